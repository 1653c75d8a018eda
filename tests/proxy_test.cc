// The service behind a company's HTTP proxy: the Proxy key of "[Quirada]" takes every request
// (token, upload, status) through a tunnel the proxy opens, with the user and password the key
// gives, and "/VERIFICAR" shows the proxy with its password masked and says whether the
// authorization server can be reached through it. The real executable, the Firebird server, a
// real CONNECT proxy and the local platform over TLS.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "testing/connect_proxy.h"
#include "testing/erp_database.h"
#include "testing/executable_test.h"
#include "testing/local_platform.h"

namespace quirada::testing {
namespace {

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct BehindProxy {
  ErpDatabase db{"WIN1252", 3};
  LocalPlatform platform;
  ConnectProxy proxy{"empresa:s3cr3t#1"};
  RunFolder run;
  TempFolder tmp;

  BehindProxy() {
    db.InsertSettings({});
    const TDateTime today = db.ServerDate();
    for (long long seq = 1; seq <= 2; ++seq)
      db.InsertNote({.sequencial = seq, .chave = DocumentKey(seq), .xml = "<NFe/>", .data = today, .modelo = "65"});
  }
  // Points the service at the platform through the proxy, with `password` (URL-encoded).
  void Configure(const std::string& password) {
    db.WriteIni(run.dir());
    run.AppendIni(platform.IniSection() + "Proxy=http://empresa:" + password + "@127.0.0.1:" +
                  std::to_string(proxy.port()) + "\r\n");
  }
  ProcessResult Run(const std::string& sw) { return run.Run({sw}, {{"TMPDIR", tmp.path()}}); }
  std::string Log() const {
    std::string text;
    for (const auto& line : run.LogLines()) text += Latin1ToUtf8(line) + "\n";
    return text;
  }
  std::string Masked() const { return "http://empresa:********@127.0.0.1:" + std::to_string(proxy.port()); }
};

TEST(ProxyTest, EveryRequestGoesThroughTheProxyWithItsCredentials) {
  BehindProxy site;
  site.Configure("s3cr3t%231");

  const ProcessResult check = site.Run("/VERIFICAR");
  EXPECT_TRUE(Has(check.out, "[Quirada] Proxy = " + site.Masked() + "\n")) << check.out;
  EXPECT_TRUE(Has(check.out, "[Quirada] Proxy (" + site.Masked() + "): OK\n")) << check.out;

  const ProcessResult r = site.Run("/ONCE");
  EXPECT_EQ(r.exit_status, 0) << r.err << site.Log();
  EXPECT_EQ(site.db.RegisterRows().size(), 2u);
  EXPECT_EQ(site.platform.Uploads().size(), 2u);
  EXPECT_EQ(site.platform.StatusQueries().size(), 2u);

  // One tunnel for every request the platform answered (the token's included), each to the
  // platform, each with the key's credentials, decoded; the probe of /VERIFICAR opened the first.
  const auto tunnels = site.proxy.Tunnels();
  ASSERT_EQ(tunnels.size(), site.platform.Entries().size() + 1);
  for (const ConnectProxy::Tunnel& t : tunnels) {
    EXPECT_EQ(t.target, "localhost:" + std::to_string(site.platform.port()));
    EXPECT_EQ(t.credentials, "empresa:s3cr3t#1");
    EXPECT_TRUE(t.opened);
  }
  for (const std::string& said : {check.out, check.err, r.out, r.err, site.Log()}) {
    EXPECT_FALSE(Has(said, "s3cr3t")) << said;
  }
}

TEST(ProxyTest, AProxyThatRefusesTheCredentialsFailsTheCycleWithoutShowingThePassword) {
  BehindProxy site;
  site.Configure("errada");

  const ProcessResult check = site.Run("/VERIFICAR");
  EXPECT_NE(check.exit_status, 0);
  const std::string masked = "http://empresa:********@127.0.0.1:" + std::to_string(site.proxy.port());
  EXPECT_TRUE(Has(check.out, "[Quirada] Proxy (" + masked + "): FALHOU: ")) << check.out;
  EXPECT_TRUE(Has(check.out, "407")) << check.out;

  const ProcessResult r = site.Run("/ONCE");
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_TRUE(Has(site.Log(), "407")) << site.Log();
  EXPECT_TRUE(site.db.RegisterRows().empty());
  EXPECT_TRUE(site.platform.Entries().empty());
  for (const ConnectProxy::Tunnel& t : site.proxy.Tunnels()) EXPECT_FALSE(t.opened);
  for (const std::string& said : {check.out, check.err, r.out, r.err, site.Log()}) {
    EXPECT_FALSE(Has(said, "errada")) << said;
  }
}

}  // namespace
}  // namespace quirada::testing
