#include "dispatch/pending_walk.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dispatch/erp_queries.h"
#include "dispatch/xml_file.h"
#include "testing/character_cases.h"
#include "testing/erp_database.h"

namespace quirada {
namespace {

using testing::CharacterCase;
using testing::CharacterCases;
using testing::ErpDatabase;
using testing::StoredDocument;

// The walk gives each document's XML with the character set its kind's column keeps it in, and the
// file made of it holds what the platform must receive: the table the executable's end-to-end test
// holds the uploads to, here through this build's own Firebird client (the Windows build's under
// Wine), so that both builds send the same bytes.
TEST(PendingWalk, EachDocumentsFileHoldsTheCharactersStoredAsTheFieldTableSays) {
  for (const CharacterCase& c : CharacterCases()) {
    SCOPED_TRACE(c.what);
    ErpDatabase db(c.charset, c.dialect);
    testing::FillCharacterCase(db, c);
    ErpComponents erp;
    erp.Connquendalor.Params = db.ConnectionParams();
    erp.Connquendalor.Connect();
    erp.TBPadraoII.Open();
    std::map<std::string, XmlFileContent> files;  // by key
    PercorrerPendentes(erp, [&](FbQuery& documento) {
      files[documento.FieldAsString("CHAVE")] = XmlFileBytes(LerXmlGuardado(erp, documento));
      return true;
    });
    erp.Connquendalor.Disconnect();
    ASSERT_EQ(files.size(), c.documents.size());

    for (const StoredDocument& d : c.documents) {
      SCOPED_TRACE("document " + std::to_string(d.seq));
      const XmlFileContent& file = files[testing::DocumentKey(d.seq)];
      if (!d.content) {
        EXPECT_EQ(file.bytes, "");
        EXPECT_NE(file.failure.find(testing::RefusedAtText(d.refused_at)), std::string::npos) << file.failure;
        continue;
      }
      EXPECT_EQ(file.failure, "");
      const std::optional<std::string> read = testing::AsXmlReadsIt(file.bytes);
      ASSERT_TRUE(read) << "not text of its declared encoding \"" << testing::DeclaredLabel(file.bytes) << "\"";
      EXPECT_EQ(testing::Content(*read), *d.content);
      if (d.same_bytes) {
        EXPECT_EQ(file.bytes, d.stored + "\r\n");
      }
    }
  }
}

// What the walk gives of each row, as the cycle reads it.
struct Row {
  std::string key;
  FbText xml;
};

std::vector<Row> Rows(ErpComponents& erp, FbQuery& pendentes) {
  std::vector<Row> rows;
  for (; !pendentes.Eof(); pendentes.Next())
    rows.push_back({pendentes.FieldAsString("CHAVE"), LerXmlGuardado(erp, pendentes)});
  return rows;
}

// Where every XML column keeps its text in ISO8859_1 or WIN1252, the walk reads the stored bytes on
// an attachment of its own and turns them into characters itself: it must give, byte for byte, what
// the server gives over the service's UTF8 connection, for every byte a column can hold (WIN1252's
// undefined ones included), in keys too. Where the XML columns differ, the walk stays on the
// service's connection.
TEST(PendingWalk, ItsOwnAttachmentGivesEveryStoredByteAsTheUtf8ConnectionGivesIt) {
  std::string every_byte;
  for (int b = 0x01; b <= 0xFF; ++b) every_byte += b == '\'' ? std::string("''") : std::string(1, static_cast<char>(b));
  const struct {
    const char* charset;
    std::vector<std::string> setup;
    bool own_attachment;
  } cases[] = {
      {"WIN1252", {}, true},
      {"ISO8859_1", {}, true},
      {"ISO8859_1",
       {"ALTER TABLE XML_CANCELAMENTO DROP XML", "ALTER TABLE XML_CANCELAMENTO ADD XML BLOB SUB_TYPE TEXT CHARACTER SET UTF8"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + (c.own_attachment ? "" : ", cancellations in UTF8"));
    ErpDatabase db(c.charset);
    for (const std::string& sql : c.setup) db.Execute(sql);
    db.InsertSettings({});
    db.ExecuteIn("NONE",
                 "INSERT INTO NOTASENTRADASESAIDAS (SEQUENCIAL, CHAVENFE, XMLNFE, DATA, MODELONOTAFISCAL, "
                 "EMISSAO, STATUSNFE) VALUES (1, 'NFe35\xC7\x80\x81\xE3', '<x>" + every_byte +
                     "</x>', CAST('TODAY' AS DATE), '55', 'P', 'E')");
    db.ExecuteIn("NONE",
                 "INSERT INTO XML_CANCELAMENTO (SEQUENCIAL, CHAVE_CANC, XML, DATA) VALUES (2, 'NFe35\x93\x94', "
                 "'" + std::string(c.own_attachment ? "<x>\x80\x8D\xE7</x>" : "<x>\xC3\xA7</x>") + "', CAST('TODAY' AS DATE))");

    ErpComponents erp;
    erp.Connquendalor.Params = db.ConnectionParams();
    erp.Connquendalor.Connect();
    erp.TBPadraoII.Open();
    FbQuery& pendentes = AbrirPendentes(erp);
    EXPECT_EQ(&pendentes == &erp.TBXmlGuardado, c.own_attachment);
    EXPECT_EQ(erp.ConnPendentes.Connected(), c.own_attachment);
    const std::vector<Row> walked = Rows(erp, pendentes);
    FecharPendentes(erp);
    EXPECT_FALSE(erp.ConnPendentes.Connected());

    erp.TBXml.SetSQL(SqlTBXml(erp.Connquendalor.sql_dialect()));
    VincularSelecao(erp.TBPadraoII, erp.TBXml);
    erp.TBXml.Open();
    const std::vector<Row> over_utf8 = Rows(erp, erp.TBXml);
    erp.Connquendalor.Disconnect();

    ASSERT_EQ(walked.size(), 2u);
    ASSERT_EQ(over_utf8.size(), 2u);
    for (size_t i = 0; i < walked.size(); ++i) {
      EXPECT_EQ(walked[i].key, over_utf8[i].key);
      EXPECT_EQ(walked[i].xml.bytes, over_utf8[i].xml.bytes);
      EXPECT_EQ(walked[i].xml.raw, over_utf8[i].xml.raw);
      EXPECT_EQ(walked[i].xml.charset.id, over_utf8[i].xml.charset.id);
      EXPECT_EQ(walked[i].xml.charset.name, over_utf8[i].xml.charset.name);
    }
    // The bytes reached the characters: the first note is 255 characters long between its tags.
    EXPECT_GT(walked[0].xml.bytes.size(), 255u + 7u);
  }
}

}  // namespace
}  // namespace quirada
