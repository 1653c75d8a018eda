// The documents not sent: when a try's line goes to the log, when a document leaves, the bound,
// and the file's text read back.
#include "dispatch/unsent_documents.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/datetime.h"

namespace quirada {
namespace {

// Noon of a local day, and hours after it.
int64_t Meiodia(int dia) {
  DateTimeParts p{};
  p.year = 2026;
  p.month = 11;
  p.day = dia;
  p.hour = 12;
  const int64_t aproximado = static_cast<int64_t>((EncodeDateTime(p) - 25569.0) * 86400.0);
  return aproximado - UtcOffsetAt(aproximado);
}

TEST(NaoEnviados, UmaLinhaPorDiaParaOMesmoMotivoEUmaNovaQuandoOMotivoMuda) {
  TNaoEnviados lista;
  const int64_t dia1 = Meiodia(10);
  const struct {
    const char* o_que;
    int64_t quando;
    const char* motivo;
    bool ao_log;
  } tentativas[] = {
      {"the first try", dia1, "recusado: HTTP 422", true},
      {"an hour later, same reason", dia1 + 3600, "recusado: HTTP 422", false},
      {"eleven hours later, same day", dia1 + 11 * 3600, "recusado: HTTP 422", false},
      {"a new reason the same day", dia1 + 11 * 3600 + 60, "sem XML no banco de dados", true},
      {"that reason again", dia1 + 11 * 3600 + 120, "sem XML no banco de dados", false},
      {"the next day", dia1 + 24 * 3600, "sem XML no banco de dados", true},
  };
  long long vezes = 0;
  for (const auto& t : tentativas) {
    SCOPED_TRACE(t.o_que);
    EXPECT_EQ(lista.Anotar("N", 7, "NFe351", t.motivo, t.quando), t.ao_log);
    const TDocumentoNaoEnviado* d = lista.Procurar("N", 7);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->vezes, ++vezes);
    EXPECT_EQ(d->motivo, t.motivo);
    EXPECT_EQ(d->primeira, dia1);
    EXPECT_EQ(d->ultima, t.quando);
  }
  // The same number of another kind is another document.
  EXPECT_TRUE(lista.Anotar("C", 7, "NFe351", "recusado: HTTP 422", dia1 + 24 * 3600));
  EXPECT_EQ(lista.Documentos().size(), 2u);
  EXPECT_TRUE(lista.Retirar("N", 7));
  EXPECT_FALSE(lista.Retirar("N", 7));
  EXPECT_EQ(lista.Procurar("N", 7), nullptr);
  ASSERT_EQ(lista.Documentos().size(), 1u);
  EXPECT_EQ(lista.Documentos()[0].tipo, "C");
}

TEST(NaoEnviados, OTextoVoltaComoFoiSemCaracteresDeControleEPulaLinhasQueNaoSaoUma) {
  TNaoEnviados lista;
  const int64_t t = Meiodia(3);
  lista.Anotar("N", 1, "NFe1", "recusado:\tHTTP 422\r\nlinha forjada", t);
  lista.Anotar("C", 2, "NFe\x1b[2J", "AÇÚCAR: sem XML", t + 5);
  lista.Anotar("C", 2, "NFe\x1b[2J", "AÇÚCAR: sem XML", t + 50);
  const std::string texto = lista.Texto();
  EXPECT_EQ(texto.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(texto.begin(), texto.end(), '\n'), 3) << texto;

  const TNaoEnviados lida =
      TNaoEnviados::DoTexto(texto + "lixo\n" + "N\tx\tNFe\t-\t-\t-\t1\tm\n" + "N\t1\tdup\t" +
                            FormatIso8601(t) + "\t" + FormatIso8601(t) + "\t" + FormatIso8601(t) + "\t1\tdup\n");
  ASSERT_EQ(lida.Documentos().size(), 2u);
  EXPECT_FALSE(lida.Mudou());
  const TDocumentoNaoEnviado& a = lida.Documentos()[0];
  EXPECT_EQ(a.tipo, "N");
  EXPECT_EQ(a.sequencial, 1);
  EXPECT_EQ(a.chave, "NFe1");
  EXPECT_EQ(a.motivo, "recusado: HTTP 422  linha forjada");
  EXPECT_EQ(a.vezes, 1);
  const TDocumentoNaoEnviado& b = lida.Documentos()[1];
  EXPECT_EQ(b.chave, "NFe [2J");
  EXPECT_EQ(b.motivo, "AÇÚCAR: sem XML");
  EXPECT_EQ(b.primeira, t + 5);
  EXPECT_EQ(b.ultima, t + 50);
  EXPECT_EQ(b.no_log, t + 5);
  EXPECT_EQ(b.vezes, 2);
  EXPECT_EQ(lida.Texto(), texto);
}

TEST(NaoEnviados, OLimiteTiraOsTentadosHaMaisTempoEDizQuantos) {
  TNaoEnviados lista;
  const int64_t t = Meiodia(1);
  size_t sairam = 99;
  for (size_t i = 0; i < kMaxDocumentos; ++i) {
    lista.Anotar("N", static_cast<long long>(i), "k", "m", t + static_cast<int64_t>(i), &sairam);
    ASSERT_EQ(sairam, 0u);
  }
  // Document 0 tried again: now document 1 is the one tried longest ago.
  lista.Anotar("N", 0, "k", "m", t + 100000, &sairam);
  EXPECT_TRUE(lista.Anotar("N", 999999, "k", std::string(3 * kMaxMotivo, 'x'), t + 100001, &sairam));
  EXPECT_EQ(sairam, 1u);
  EXPECT_EQ(lista.Documentos().size(), kMaxDocumentos);
  EXPECT_EQ(lista.Procurar("N", 1), nullptr);
  EXPECT_NE(lista.Procurar("N", 0), nullptr);
  ASSERT_NE(lista.Procurar("N", 999999), nullptr);
  EXPECT_EQ(lista.Procurar("N", 999999)->motivo.size(), kMaxMotivo);
  EXPECT_LE(lista.Texto().size(), kMaxBytesNaoEnviados);
  EXPECT_EQ(TNaoEnviados::DoTexto(lista.Texto()).Documentos().size(), kMaxDocumentos);
}

}  // namespace
}  // namespace quirada
