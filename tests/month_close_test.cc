// What the accountant asks at the month's close, against the real executable, the real Firebird
// server and the local platform: the documents not sent kept by the instance (one log line a day),
// "/REENVIAR <chave>" and "/RELATORIO <AAAA-MM>".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/datetime.h"
#include "base/platform.h"
#include "base/text.h"
#include "testing/erp_database.h"
#include "testing/executable_test.h"
#include "testing/local_platform.h"
#include "testing/service_process.h"

namespace quirada::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class MonthCloseTest : public ExecutableTest {
 protected:
  std::string NaoEnviados() const { return ReadFileBytes(run_.dir() + "QuiradaContabil.naoenviados"); }
};

// A document the platform refuses hour after hour writes one line that day, and is kept, with its
// tries counted, in the instance's private list until the platform takes it.
TEST_F(MonthCloseTest, ARefusedDocumentLogsOnceADayAndLeavesTheListWhenRecorded) {
  AddNotes(1, 2);
  {
    LocalPlatform platform({"upload:" + DocumentNumber(2) + "=422"});
    Configure(platform);
    for (int i = 0; i < 3; ++i) {
      const ProcessResult r = Run({"/ONCE"});
      EXPECT_EQ(r.exit_status, 3) << r.err;
    }
    EXPECT_EQ(platform.Uploads().size(), 4u) << "the refused one is offered every cycle";
  }
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u) << ReadFileBytes(run_.log_path());
  EXPECT_TRUE(Has(log[0], "Documento " + DocumentKey(2) + " recusado pela plataforma")) << log[0];
  const std::string lista = NaoEnviados();
  EXPECT_TRUE(Has(lista, "N\t2\t" + DocumentKey(2) + "\t")) << lista;
  EXPECT_TRUE(Has(lista, "\t3\tDocumento " + DocumentKey(2) + " recusado pela plataforma")) << lista;
  EXPECT_FALSE(Has(lista, DocumentKey(1))) << lista;
  struct stat st {};
  ASSERT_EQ(::stat((run_.dir() + "QuiradaContabil.naoenviados").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  LocalPlatform platform;
  Configure(platform);
  const ProcessResult r = Run({"/ONCE"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Ciclo concluído: 1 enviado(s), 0 não enviado(s).\n");
  EXPECT_FALSE(Has(NaoEnviados(), DocumentKey(2))) << NaoEnviados();
  EXPECT_EQ(Log().size(), 1u);
}

// "/REENVIAR <chave>": the row goes, under the claim, with a line saying what it held and who
// asked; the next cycle sends that document and only it. A key the register does not hold, and a
// user who may not delete from the register, change nothing and exit 1 saying why.
TEST_F(MonthCloseTest, ReenviarRemovesTheRowAndTheNextCycleSendsThatDocumentAlone) {
  AddNotes(1, 3);
  LocalPlatform platform;
  Configure(platform);
  ASSERT_EQ(Run({"/ONCE"}).exit_status, 0);
  ASSERT_EQ(db_.RegisterRows().size(), 3u);
  const RegisterRow antes = db_.RegisterRows().at(1);
  ASSERT_EQ(antes.sequencial, 2);

  const ProcessResult r = Run({"/REENVIAR", "  " + DocumentKey(2) + " "});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string esperado = "Reenvio pedido por " + CurrentUserName() + ": o documento " + DocumentKey(2) +
                               " (N 2) saiu do registro de envios; tinha o lote " + antes.id_envio + " de " +
                               FormatLogStamp(antes.data_hora_envio) + ". O próximo ciclo o envia de novo.";
  EXPECT_EQ(r.out, esperado + "\n");
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].substr(22), esperado);
  std::vector<long long> ficaram;
  for (const RegisterRow& row : db_.RegisterRows()) ficaram.push_back(row.sequencial);
  EXPECT_EQ(ficaram, (std::vector<long long>{1, 3}));

  const struct {
    const char* what;
    std::string chave;
    std::string diz;
  } nada[] = {
      {"removed already", DocumentKey(2), "O documento " + DocumentKey(2) + " não está no registro de envios"},
      {"a key the ERP does not hold", DocumentKey(99), "Nenhum documento de chave " + DocumentKey(99)},
  };
  for (const auto& c : nada) {
    SCOPED_TRACE(c.what);
    const ProcessResult n = Run({"--reenviar=" + c.chave});
    EXPECT_EQ(n.exit_status, 1);
    EXPECT_EQ(n.out, "");
    EXPECT_TRUE(Has(n.err, c.diz)) << n.err;
    EXPECT_EQ(Log().size(), 1u) << "nothing done, nothing logged";
  }

  const size_t enviados = platform.Uploads().size();
  const ProcessResult once = Run({"/ONCE"});
  EXPECT_EQ(once.out, "Ciclo concluído: 1 enviado(s), 0 não enviado(s).\n") << once.err;
  ASSERT_EQ(platform.Uploads().size(), enviados + 1);
  EXPECT_EQ(platform.Uploads().back().at("file"), DocumentNumber(2) + ".xml");
  EXPECT_EQ(db_.RegisterRows().size(), 3u);
}

TEST_F(MonthCloseTest, ReenviarByAUserWhoMayNotDeleteGivesTheGrantAndChangesNothing) {
  AddNotes(1, 1);
  db_.InsertRegister({1, "N", today_, "lote-1", "S"});
  const std::string user = "QREENV" + std::to_string(::getpid());
  db_.Execute("CREATE USER " + user + " PASSWORD 'segredo'");
  for (const char* table : {"PADRAOII", "NOTASENTRADASESAIDAS", "XML_CANCELAMENTO", "QUIRADA_ENVIOS_XML"})
    db_.Execute(std::string("GRANT SELECT ON ") + table + " TO " + user);
  db_.Execute("GRANT INSERT, UPDATE ON QUIRADA_ENVIOS_XML TO " + user);
  LocalPlatform platform;
  fs::remove(run_.dir() + "Morvant.ini");
  db_.WriteIni(run_.dir());
  run_.AppendIni("Usuario=" + user + "\r\nSenha=segredo\r\n" + platform.IniSection());

  const ProcessResult r = Run({"/REENVIAR", DocumentKey(1)});
  db_.Execute("DROP USER " + user);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(Has(r.err, "não tem permissão de DELETE na tabela QUIRADA_ENVIOS_XML: conceda-a com GRANT DELETE ON "
                         "QUIRADA_ENVIOS_XML TO " + user)) << r.err;
  EXPECT_EQ(db_.RegisterRows().size(), 1u);
  EXPECT_FALSE(fs::exists(run_.log_path()));
}

// "/RELATORIO" over a table of months: documents sent, pending and refused of every kind, one dated
// before the start date, a note the ERP cancelled (not selected), its cancellation XML (a kind of
// its own), one older than the cycle's window; the terminal's counts, the CSV's rows, the exit.
TEST_F(MonthCloseTest, RelatorioCountsEveryMonthByTheCyclesRulesAndWritesItsCsv) {
  const auto dia = [](TDateTime referencia, int d) {
    DateTimeParts p = DecodeDateTime(referencia);
    p.day = d;
    p.hour = p.minute = p.second = p.millisecond = 0;
    return EncodeDateTime(p);
  };
  const auto mes = [](TDateTime data) {
    const DateTimeParts p = DecodeDateTime(data);
    char texto[8];
    std::snprintf(texto, sizeof texto, "%04d-%02d", p.year, p.month);
    return std::string(texto);
  };
  const TDateTime anterior = today_ - 31, antigo = today_ - 200, seguinte = today_ + 31;
  db_.Execute("UPDATE PADRAOII SET QUIRADA_DATAINICIALENVIO = '" + mes(antigo) + "-05'");
  // Sent by a cycle, and one refused by the platform.
  db_.InsertDocumentOfKind("NFE_P", 2, dia(anterior, 10));
  db_.InsertDocumentOfKind("NFCE", 4, dia(anterior, 12));
  db_.InsertDocumentOfKind("SAT", 5, dia(anterior, 15));
  db_.InsertDocumentOfKind("CANC", 6, dia(anterior, 20));
  {
    LocalPlatform platform({"upload:4=422"});
    Configure(platform);
    ASSERT_EQ(Run({"/ONCE"}).exit_status, 3);
  }
  // Then, what no cycle has taken yet, and what no cycle takes.
  db_.InsertDocumentOfKind("NFE_T", 3, dia(anterior, 10));
  db_.InsertDocumentOfKind("NFCE", 8, today_);
  db_.InsertDocumentOfKind("NFE_P", 1, dia(antigo, 3));
  db_.InsertNote({.sequencial = 7, .chave = "kind7", .xml = "<nfe/>", .data = dia(anterior, 20), .modelo = "55",
                  .emissao = "P", .status = "C"});
  db_.InsertDocumentOfKind("NFE_P", 10, dia(antigo, 10));
  const std::vector<RegisterRow> registro = db_.RegisterRows();
  ASSERT_EQ(registro.size(), 3u);

  const std::string cabecalho = "Tipo                    No ERP  Enviados  Pendentes  Não enviados\n";
  const struct {
    std::string mes;
    std::string tabela;  // the rows of the kinds and the total
    std::vector<std::string> atencao;  // its lines
    std::vector<std::string> csv;      // the rows without the header
    int status;
  } casos[] = {
      {mes(anterior),
       "nota(s) fiscal(is) (N)       4         2          1             1\n"
       "cancelamento(s) (C)          1         1          0             0\n"
       "Total                        5         3          1             1\n",
       {"pendente kind3 " + DateToStr(dia(anterior, 10)),
        "nao_enviado kind4 " + DateToStr(dia(anterior, 12)) + " Documento kind4 recusado pela plataforma: "},
       {"N;2;kind2;" + DateToStr(dia(anterior, 10)) + ";enviado;" + FormatLogStamp(registro[1].data_hora_envio) + ";" +
            registro[1].id_envio + ";" + registro[1].codigo_retorno + ";",
        "N;3;kind3;" + DateToStr(dia(anterior, 10)) + ";pendente;;;;",
        // The platform's answer holds quotes: the field is quoted, its quotes doubled.
        "N;4;kind4;" + DateToStr(dia(anterior, 12)) +
            ";nao_enviado;;;;\"Documento kind4 recusado pela plataforma: {\"\"error\"\":",
        "N;5;kind5;" + DateToStr(dia(anterior, 15)) + ";enviado;" + FormatLogStamp(registro[2].data_hora_envio) + ";" +
            registro[2].id_envio + ";" + registro[2].codigo_retorno + ";",
        "C;6;kind6;" + DateToStr(dia(anterior, 20)) + ";enviado;" + FormatLogStamp(registro[0].data_hora_envio) + ";" +
            registro[0].id_envio + ";" + registro[0].codigo_retorno + ";"},
       3},
      {mes(today_),
       "nota(s) fiscal(is) (N)       1         0          1             0\n"
       "cancelamento(s) (C)          0         0          0             0\n"
       "Total                        1         0          1             0\n",
       {"pendente kind8 " + DateToStr(today_)},
       {"N;8;kind8;" + DateToStr(today_) + ";pendente;;;;"},
       3},
      {mes(antigo),
       "nota(s) fiscal(is) (N)       1         0          0             1\n"
       "cancelamento(s) (C)          0         0          0             0\n"
       "Total                        1         0          0             1\n",
       {"nao_enviado kind10 " + DateToStr(dia(antigo, 10)) + " fora da janela de 180 dias do ciclo: não será enviado"},
       {"N;10;kind10;" + DateToStr(dia(antigo, 10)) + ";nao_enviado;;;;fora da janela de 180 dias do ciclo: não será enviado"},
       3},
      {mes(seguinte),
       "nota(s) fiscal(is) (N)       0         0          0             0\n"
       "cancelamento(s) (C)          0         0          0             0\n"
       "Total                        0         0          0             0\n",
       {}, {}, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.mes);
    const std::string csv = run_.dir() + "mes.csv";
    const ProcessResult r = Run({"/RELATORIO", c.mes, "--csv", csv});
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string inicio = "Fechamento de " + c.mes.substr(5, 2) + "/" + c.mes.substr(0, 4) + "\n\n" + cabecalho +
                               c.tabela + "\n";
    ASSERT_EQ(r.out.substr(0, inicio.size()), inicio) << r.out;
    std::string resto = r.out.substr(inicio.size());
    if (c.atencao.empty()) {
      EXPECT_EQ(resto, "Todos os documentos do mês foram enviados.\nCSV gravado: " + csv + "\n");
    } else {
      ASSERT_TRUE(resto.starts_with("Documentos que pedem atenção:\n")) << resto;
      for (const std::string& linha : c.atencao) {
        const size_t at = resto.find("\n" + linha);
        EXPECT_NE(at, std::string::npos) << linha << "\n" << resto;
      }
      EXPECT_EQ(std::count(resto.begin(), resto.end(), '\n'), static_cast<long>(c.atencao.size()) + 2) << resto;
    }
    const std::string planilha = ReadFileBytes(csv);
    ASSERT_TRUE(planilha.starts_with("\xEF\xBB\xBFtipo;sequencial;chave;emissao;situacao;enviado_em;id_envio;"
                                     "codigo_retorno;motivo\r\n")) << planilha;
    std::vector<std::string> linhas;
    for (size_t at = planilha.find("\r\n") + 2; at < planilha.size();) {
      const size_t fim = planilha.find("\r\n", at);
      ASSERT_NE(fim, std::string::npos);
      linhas.push_back(planilha.substr(at, fim - at));
      at = fim + 2;
    }
    ASSERT_EQ(linhas.size(), c.csv.size()) << planilha;
    for (size_t i = 0; i < linhas.size(); ++i) EXPECT_TRUE(linhas[i].starts_with(c.csv[i])) << linhas[i];
    struct stat st {};
    ASSERT_EQ(::stat(csv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  const ProcessResult ruim = Run({"/RELATORIO", "2026-13"});
  EXPECT_EQ(ruim.exit_status, 2);
  EXPECT_EQ(ruim.err, "Mês inválido: \"2026-13\". Escreva o mês como AAAA-MM, por exemplo: /RELATORIO 2026-11\n");
}

// "/RELATORIO --html": one page, no script, no external file, well-formed, and opened by a real
// browser: Debian's chromium, headless, prints it to a PDF (skipped, saying why, only where
// chromium is not installed or cannot start at all).
TEST_F(MonthCloseTest, RelatorioHtmlIsOnePageARealBrowserPrints) {
  AddNotes(1, 2);
  db_.InsertNote({.sequencial = 3, .chave = "NFe<b>&amp;\"'3", .xml = "<NFe/>", .data = today_, .modelo = "65"});
  db_.InsertRegister({1, "N", today_, "lote-1", "S"});
  LocalPlatform platform;
  Configure(platform);
  const DateTimeParts hoje = DecodeDateTime(today_);
  char mes[8];
  std::snprintf(mes, sizeof mes, "%04d-%02d", hoje.year, hoje.month);
  const std::string html = run_.dir() + "fechamento.html";
  const ProcessResult r = Run({"/RELATORIO", mes, "--html", html});
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_TRUE(Has(r.out, "HTML gravado: " + html + "\n")) << r.out;
  const std::string page = ReadFileBytes(html);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos) << "a key from the database is text, never markup";
  EXPECT_TRUE(Has(page, "NFe&lt;b&gt;&amp;amp;&quot;&#39;3"));
  EXPECT_TRUE(Has(page, "<svg "));
  // Well-formed: an XML parser reads it whole.
  EXPECT_EQ(std::system(("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' '" + html +
                         "'").c_str()),
            0);

  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps.sh installs it)";
  const std::string flags = " --headless --no-sandbox --disable-gpu --no-pdf-header-footer --user-data-dir='" +
                            tmp_.path() + "chromium' ";
  if (std::system((std::string(chromium) + flags + "--dump-dom about:blank >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "chromium is installed but cannot start headless here";
  const std::string pdf = run_.dir() + "fechamento.pdf";
  ASSERT_EQ(std::system((std::string(chromium) + flags + "--print-to-pdf='" + pdf + "' 'file://" + html +
                         "' >/dev/null 2>&1").c_str()),
            0);
  const std::string printed = ReadFileBytes(pdf);
  EXPECT_TRUE(printed.starts_with("%PDF-")) << printed.substr(0, 16);
  EXPECT_GT(printed.size(), 2000u);
  // Laid out on A4: 595 x 842 points.
  const size_t box = printed.find("/MediaBox [0 0 ");
  ASSERT_NE(box, std::string::npos);
  char* fim = nullptr;
  const double largura = std::strtod(printed.c_str() + box + 15, &fim);
  const double altura = std::strtod(fim, nullptr);
  EXPECT_NEAR(largura, 595, 1);
  EXPECT_NEAR(altura, 842, 1);
}

}  // namespace
}  // namespace quirada::testing
