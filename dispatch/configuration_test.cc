#include "dispatch/configuration.h"

#include <gtest/gtest.h>

#include <string>

#include "platform_client/Quirada.h"

namespace quirada {
namespace {

// The INI's entries as ParseIni reads `text`.
IniFileContents Ini(const std::string& text) {
  IniText parsed = ParseIni(text);
  return IniFileContents{parsed.encoding, parsed.entries};
}

TEST(ConfiguracaoDaInstancia, AFolderWithoutAnIniHasEveryDefaultInThatFolder) {
  const TConfiguracao c = ConfiguracaoDaInstancia("/srv/q/acme/", IniFileContents{}, false);
  EXPECT_EQ(c.arquivo_ini, "/srv/q/acme/Morvant.ini");
  EXPECT_FALSE(c.codificacao.has_value());
  EXPECT_EQ(c.banco.Servidor, "localhost");
  EXPECT_EQ(c.banco.Caminho, "/srv/q/acme/MORVANT.FDB");
  EXPECT_EQ(c.banco.Usuario, "SYSDBA");
  EXPECT_EQ(c.banco.Senha, "");
  EXPECT_EQ(c.api_url, kDefaultApiUrl);
  EXPECT_EQ(c.auth_url, kDefaultAuthUrl);
  EXPECT_EQ(c.rota.ca_file, "");
  EXPECT_EQ(c.intervalo_ms, 3'600'000u);
}

TEST(ConfiguracaoDaInstancia, TakesEveryValueTheIniGives) {
  const TConfiguracao c = ConfiguracaoDaInstancia(
      "/srv/q/acme/",
      Ini("[Morvant]\r\nServidor=erp/3051\r\nCaminho=/dados/ACME.FDB\r\nUsuario=QUIRADA\r\n"
          "Senha=s\r\n[Quirada]\r\nApiUrl=https://api.local\r\nAuthUrl=https://auth.local\r\n"
          "CAFile=/etc/ca.pem\r\nProxy=http://proxy:3128\r\nIntervaloSegundos=600\r\n"),
      false);
  EXPECT_EQ(c.banco.Conexao(), "erp/3051:/dados/ACME.FDB");
  EXPECT_EQ(c.banco.Usuario, "QUIRADA");
  EXPECT_EQ(c.banco.Senha, "s");
  EXPECT_EQ(c.api_url, "https://api.local");
  EXPECT_EQ(c.auth_url, "https://auth.local");
  EXPECT_EQ(c.rota.ca_file, "/etc/ca.pem");
  EXPECT_EQ(c.rota.proxy, "http://proxy:3128");
  EXPECT_EQ(c.intervalo_ms, 600'000u);
}

// "/VERIFICAR" shows the proxy in effect with nothing of its password, however it was typed.
TEST(ConfiguracaoDaInstancia, TheProxyIsShownWithItsPasswordMasked) {
  const struct {
    const char* valor;
    const char* mostrado;
  } casos[] = {
      {"", "(nenhum)"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://joao@proxy:3128", "http://joao@proxy:3128"},
      {"http://joao:segredo@proxy:3128", "http://joao:********@proxy:3128"},
      {"joao:segredo@proxy:3128", "joao:********@proxy:3128"},
      {"http://joao:se@gr:edo@proxy:3128/", "http://joao:********@proxy:3128/"},
      {"http://joao:s%40g@[fd00::1]:3128", "http://joao:********@[fd00::1]:3128"},
  };
  const TChaveIni* proxy = nullptr;
  for (const TChaveIni& chave : ChavesIni())
    if (std::string(chave.nome) == "Proxy") proxy = &chave;
  ASSERT_NE(proxy, nullptr);
  for (const auto& caso : casos) {
    const TConfiguracao c = ConfiguracaoDaInstancia(
        "/srv/q/acme/", Ini(std::string("[Quirada]\r\nProxy=") + caso.valor + "\r\n"), false);
    EXPECT_EQ(proxy->mostrar(c), caso.mostrado) << caso.valor;
  }
}

TEST(ConfiguracaoDaInstancia, APeriodThatIsNoWholeNumberOfSecondsFromOneTo4MillionIsAnHour) {
  for (const char* value : {"0", "-5", "abc", "60s", " ", "4000001", "99999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ConfiguracaoDaInstancia("/q/", Ini(std::string("[Quirada]\nIntervaloSegundos=") + value + "\n"), false)
                  .intervalo_ms,
              3'600'000u);
  }
  EXPECT_EQ(ConfiguracaoDaInstancia("/q/", Ini("[Quirada]\nIntervaloSegundos=4000000\n"), false).intervalo_ms,
            4'000'000'000u);
}

TEST(ConfiguracaoDaInstancia, TheLogsLimitIsAWholeNumberOfMebibytesFromOneTo4096ElseTen) {
  const struct {
    const char* valor;
    uint64_t bytes;
  } casos[] = {{nullptr, 10ULL << 20}, {"1", 1ULL << 20},   {"4096", 4096ULL << 20}, {"0", 10ULL << 20},
               {"4097", 10ULL << 20}, {"-1", 10ULL << 20}, {"2.5", 10ULL << 20},  {"5MB", 10ULL << 20},
               {" ", 10ULL << 20}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.valor == nullptr ? "(missing)" : c.valor);
    const std::string ini = c.valor == nullptr ? "[Quirada]\n" : std::string("[Quirada]\nLogMaximoMB=") + c.valor + "\n";
    EXPECT_EQ(ConfiguracaoDaInstancia("/q/", Ini(ini), false).log_maximo_bytes, c.bytes);
  }
}

// The executable's own folder keeps its token in the private folder itself; every other folder has a token
// folder of its own, which two folders of the same name elsewhere never share.
TEST(ConfiguracaoDaInstancia, EachInstanceFolderHasATokenFolderOfItsOwn) {
  EXPECT_EQ(ConfiguracaoDaInstancia("/opt/quirada-contabil/", {}, true).pasta_token, "");
  const std::string acme = ConfiguracaoDaInstancia("/srv/q/acme/", {}, false).pasta_token;
  const std::string outra_acme = ConfiguracaoDaInstancia("/srv/outro/acme/", {}, false).pasta_token;
  EXPECT_TRUE(acme.starts_with("instancia-acme-")) << acme;
  EXPECT_NE(acme, outra_acme);
  EXPECT_EQ(acme, ConfiguracaoDaInstancia("/srv/q/acme/", {}, false).pasta_token) << "stable";
  const std::string estranha = ConfiguracaoDaInstancia("/srv/q/../Ação Ltda/", {}, false).pasta_token;
  EXPECT_EQ(estranha.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"),
            std::string::npos)
      << estranha;
}

}  // namespace
}  // namespace quirada
