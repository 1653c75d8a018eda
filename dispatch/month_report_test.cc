// The month's close without a database: the month read, each document classified, and the three
// forms (terminal, CSV, HTML) of a report built in memory, hostile texts included.
#include <gtest/gtest.h>

#include <sstream>

#include "dispatch/month_report.h"
#include "dispatch/month_report_html.h"
#include "dispatch/month_report_text.h"

namespace quirada {
namespace {

TDocumentoDoMes Documento(const std::string& tipo, long long sequencial, const std::string& chave = "",
                          TDateTime emissao = 0, TSituacao situacao = TSituacao::kPendente) {
  TDocumentoDoMes d;
  d.tipo = tipo;
  d.sequencial = sequencial;
  d.chave = chave;
  d.emissao = emissao;
  d.situacao = situacao;
  return d;
}

TEST(RelatorioMes, LeOMesAAAAMMERecusaOResto) {
  const struct {
    const char* texto;
    int ano, mes;  // 0: refused
  } casos[] = {{"2026-11", 2026, 11}, {"2026-01", 2026, 1}, {"1999-12", 1999, 12}, {"2026-13", 0, 0},
               {"2026-00", 0, 0},     {"2026-1", 0, 0},     {"26-11", 0, 0},        {"2026/11", 0, 0},
               {"2026-11 ", 0, 0},    {"", 0, 0},           {"+026-11", 0, 0},      {"11-2026", 0, 0}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    const std::optional<TMes> mes = LerMes(c.texto);
    if (c.ano == 0) {
      EXPECT_FALSE(mes);
    } else {
      ASSERT_TRUE(mes);
      EXPECT_EQ(mes->ano, c.ano);
      EXPECT_EQ(mes->mes, c.mes);
    }
  }
}

TEST(RelatorioMes, ClassificaPeloRegistroPelaListaDeNaoEnviadosEPelaJanela) {
  TNaoEnviados lista;
  lista.Anotar("N", 2, "k2", "Documento k2 recusado pela plataforma: HTTP 422", 1'800'000'000);
  const struct {
    const char* o_que;
    long long sequencial;
    bool registrado, na_janela;
    TSituacao situacao;
    std::string motivo;
  } casos[] = {
      {"recorded", 1, true, true, TSituacao::kEnviado, ""},
      {"recorded, even in the list and out of the window", 2, true, false, TSituacao::kEnviado, ""},
      {"refused", 2, false, true, TSituacao::kNaoEnviado, "Documento k2 recusado pela plataforma: HTTP 422"},
      {"refused and out of the window: the refusal says more", 2, false, false, TSituacao::kNaoEnviado,
       "Documento k2 recusado pela plataforma: HTTP 422"},
      {"out of the window", 3, false, false, TSituacao::kNaoEnviado, kForaDaJanela},
      {"waiting for a cycle", 3, false, true, TSituacao::kPendente, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.o_que);
    TDocumentoDoMes d = Documento("N", c.sequencial);
    Classificar(d, c.registrado, c.na_janela, lista);
    EXPECT_EQ(d.situacao, c.situacao);
    EXPECT_EQ(d.motivo, c.motivo);
  }
  TDocumentoDoMes cancelamento = Documento("C", 2);
  Classificar(cancelamento, false, true, lista);
  EXPECT_EQ(cancelamento.situacao, TSituacao::kPendente) << "another kind's number is another document";
}

// A report of November 2026 whose texts try to break each form.
TRelatorioMes Hostil() {
  TRelatorioMes r;
  r.mes = {2026, 11};
  r.documentos = {Documento("N", 1, "NFe1", EncodeDateTime({2026, 11, 3}), TSituacao::kEnviado),
                  Documento("N", 2, "NFe;2\"x", EncodeDateTime({2026, 11, 3})),
                  Documento("C", 3, "<script>alert(1)</script>", EncodeDateTime({2026, 11, 30}), TSituacao::kNaoEnviado)};
  r.documentos[0].enviado_em = EncodeDateTime({2026, 11, 3, 14, 5, 9});
  r.documentos[0].id_envio = "L-1";
  r.documentos[0].codigo_retorno = "S";
  r.documentos[2].motivo = "=HYPERLINK(\"x\");\x1b[2J fim";
  return r;
}

TEST(RelatorioMes, OTerminalMostraATabelaEOsQuePedemAtencaoSemCaracteresDeControle) {
  std::ostringstream out;
  EscreverRelatorio(Hostil(), out);
  EXPECT_EQ(out.str(),
            "Fechamento de 11/2026\n\n"
            "Tipo                    No ERP  Enviados  Pendentes  Não enviados\n"
            "nota(s) fiscal(is) (N)       2         1          1             0\n"
            "cancelamento(s) (C)          1         0          0             1\n"
            "Total                        3         1          1             1\n\n"
            "Documentos que pedem atenção:\n"
            "pendente NFe;2\"x 03/11/2026\n"
            "nao_enviado <script>alert(1)</script> 30/11/2026 =HYPERLINK(\"x\"); [2J fim\n");
}

TEST(RelatorioMes, OCsvAbreNumaPlanilhaBrasileiraSemFormulasNemCamposQuebrados) {
  EXPECT_EQ(RelatorioCsv(Hostil()),
            "\xEF\xBB\xBFtipo;sequencial;chave;emissao;situacao;enviado_em;id_envio;codigo_retorno;motivo\r\n"
            "N;1;NFe1;03/11/2026;enviado;03/11/2026 14:05:09;L-1;S;\r\n"
            "N;2;\"NFe;2\"\"x\";03/11/2026;pendente;;;;\r\n"
            "C;3;<script>alert(1)</script>;30/11/2026;nao_enviado;;;;\"'=HYPERLINK(\"\"x\"\"); [2J fim\"\r\n");
}

TEST(RelatorioMes, AHtmlEhUmaPaginaSoSemScriptComOGraficoDeCadaDiaEOsTextosEscapados) {
  const std::string html = RelatorioHtml(Hostil());
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n")) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find('\x1b'), std::string::npos);
  for (const char* externo : {"src=", "href=", "@import", "url("}) EXPECT_EQ(html.find(externo), std::string::npos) << externo;
  EXPECT_NE(html.find("@page { size: A4"), std::string::npos);
  // One bar per day and situation that has documents: the 3rd (sent, pending), the 30th (not sent).
  size_t barras = 0;
  for (size_t at = html.find("<rect class=\"s"); at != std::string::npos; at = html.find("<rect class=\"s", at + 1)) ++barras;
  EXPECT_EQ(barras, 3u);
  EXPECT_NE(html.find("<rect class=\"s2\""), std::string::npos);
  // Every day of November on the axis, and none after it.
  EXPECT_NE(html.find("text-anchor=\"middle\">30</text>"), std::string::npos);
  EXPECT_EQ(html.find("text-anchor=\"middle\">31</text>"), std::string::npos);
  EXPECT_NE(html.find("<tr><td>cancelamento(s) (C)</td><td>1</td><td>0</td><td>0</td><td>1</td></tr>"), std::string::npos);
}

}  // namespace
}  // namespace quirada
