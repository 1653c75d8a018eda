#include "dispatch/erp_queries.h"

#include <set>
#include <string>
#include <vector>

#include "dispatch/document_kinds.h"
#include "firebird/column_charset.h"

namespace quirada {

void PrepararTBEnviosXML(FbQuery& TBEnviosXML, FbTransaction& TransReadWrite) {
  TBEnviosXML.SetUpdateTarget(std::string(kTabelaEnviosXML), {"SEQUENCIAL", "TIPOXML"}, TransReadWrite);
  TBEnviosXML.SetSingleRowLookup(true);
}

ErpComponents::ErpComponents() {
  // Every register write goes through the cycle's claim on the register (register_check.h).
  TransReadWrite.SetReservedTable(std::string(kTabelaEnviosXML));
  PrepararTBEnviosXML(TBEnviosXML, TransReadWrite);
}

void VincularSelecao(FbQuery& TBPadraoII, FbQuery& consulta) {
  consulta.SetParamDateTime("DATA", TBPadraoII.FieldAsDateTime("QUIRADA_DATAINICIALENVIO"));
  for (const TipoDocumento& tipo : kTiposDocumento)
    consulta.SetParamString(tipo.parametro, TBPadraoII.FieldAsString(tipo.flag));
}

namespace {

// Whether the program reads a text of character set `id` from a connection in NONE as the server
// gives it over UTF8 (firebird/fb_message.h): the two single-byte sets it converts itself, or (with
// `sem_conversao`) also those the server never converts: no character set, and UTF-8 itself.
bool LidoComoOServidor(unsigned id, bool sem_conversao) {
  if (id == kFbCsIso8859_1 || id == kFbCsWin1252) return true;
  return sem_conversao && (id == kFbCsNone || id == kFbCsOctets || id == kFbCsUtf8);
}

// Binds the pending query's parameters from the open settings row and opens it.
void AbrirPendentes(FbQuery& TBPadraoII, FbQuery& TBXml) {
  TBXml.Close();
  VincularSelecao(TBPadraoII, TBXml);
  TBXml.Open();
}

}  // namespace

std::string SqlTBXml(int dialect) {
  std::string sql(kSqlTBXml);
  if (dialect >= 3) return sql;
  constexpr std::string_view kJanela = "CURRENT_DATE - 180";
  for (size_t at = sql.find(kJanela); at != std::string::npos; at = sql.find(kJanela, at))
    sql.replace(at, kJanela.size(), "CAST('TODAY' AS DATE) - 180");
  return sql;
}

FbQuery& AbrirPendentes(ErpComponents& erp) {
  erp.TBXml.Close();
  erp.TBXmlGuardado.Close();
  erp.ConjuntosXml.clear();
  std::set<unsigned> xml, chave;
  for (const TipoDocumento& tipo : kTiposDocumento) {
    if (erp.ConjuntosXml.count(tipo.letra)) continue;  // a letter has one table and columns
    const FbCharacterSet conjunto =
        ColumnCharacterSet(erp.Connquendalor, erp.TransReadOnly, tipo.tabela, tipo.coluna_xml);
    erp.ConjuntosXml.emplace(std::string(tipo.letra), conjunto);
    xml.insert(conjunto.id);
    chave.insert(ColumnCharacterSet(erp.Connquendalor, erp.TransReadOnly, tipo.tabela, tipo.coluna_chave).id);
  }
  // One character set for all the XML, and one for all the keys: the union's branches then give
  // their rows unconverted.
  const bool guardado = xml.size() == 1 && LidoComoOServidor(*xml.begin(), false) && chave.size() == 1 &&
                        LidoComoOServidor(*chave.begin(), true);
  FbQuery& pendentes = guardado ? erp.TBXmlGuardado : erp.TBXml;
  if (guardado) {
    std::vector<std::string> parametros;
    for (const std::string& linha : erp.Connquendalor.Params)
      if (linha.rfind("CharacterSet=", 0) != 0) parametros.push_back(linha);
    parametros.push_back("CharacterSet=NONE");
    if (erp.ConnPendentes.Params != parametros) erp.ConnPendentes.Disconnect();  // other credentials
    erp.ConnPendentes.Params = std::move(parametros);
    erp.ConnPendentes.Connect();
  }
  pendentes.SetSQL(SqlTBXml(erp.Connquendalor.sql_dialect()));
  AbrirPendentes(erp.TBPadraoII, pendentes);
  return pendentes;
}

void FecharPendentes(ErpComponents& erp) {
  erp.TBXml.Close();
  erp.TBXmlGuardado.Close();
  erp.ConnPendentes.Disconnect();
}

long long ContarPendentes(ErpComponents& erp) {
  FbQuery contagem(erp.Connquendalor, erp.TransReadOnly,
                   "SELECT COUNT(*) AS N FROM (" + SqlTBXml(erp.Connquendalor.sql_dialect()) + ")");
  AbrirPendentes(erp.TBPadraoII, contagem);
  return contagem.FieldAsInteger("N");
}

}  // namespace quirada
