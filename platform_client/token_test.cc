#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_client/Quirada.h"
#include "testing/client_test_fixture.h"
#include "platform_client/token_file.h"
#include "base/datetime.h"
#include "base/errors.h"
#include "testing/file_owner.h"
#include "testing/test_files.h"

using quirada::testing::ReadFileBytes;

namespace quirada {
namespace {

namespace fs = std::filesystem;
using testing::TestHttpsServer;
using testing::Report;

constexpr double kSecond = 1.0 / 86400;

// A date-time at least one whole second after now, on a whole second.
TDateTime WholeSecondsAhead(long long seconds) {
  const TDateTime now = Now();
  const TDateTime whole = std::ceil(now / kSecond) * kSecond;
  return IncSecondExact(whole, seconds);
}

std::string TokenFile(const std::string& token, TDateTime expiry) {
  return "access_token=" + token + "\r\ndata=" + DateToStr(Date()) + "\r\nhora=" + TimeToStr(expiry) +
         "\r\nExpiraData=" + DateTimeToStr(expiry) + "\r\n";
}

// A component whose token folder holds no token file yet.
class TokenTest : public testing::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    fs::remove(TokenPath());
  }
  void AnswerToken(const std::string& token = "NEW", const std::string& extra = "") {
    server_.RespondJson("HTTP/1.1 200 OK",
                        R"({"access_token":")" + token + R"(","token_type":"Bearer")" + extra + "}");
  }
  std::string FailureOfGetToken() {
    return FailureOf([&] { q_.GetToken(); });
  }
};

TEST_F(TokenTest, DecidesByTheExpiryLineAloneAndAsksOnlyWhenItHasPassed) {
  const struct {
    const char* what;
    std::optional<std::string> file;
    bool asks;
  } cases[] = {
      {"no token file", std::nullopt, true},
      {"expiry one second ahead", TokenFile("OLD", WholeSecondsAhead(1)), false},
      {"expiry 23 hours ahead", TokenFile("OLD", IncMinute(Now(), 1380)), false},
      {"expiry a minute ago", TokenFile("OLD", IncMinute(Now(), -1)), true},
      {"empty file", std::string(), true},
      {"no ExpiraData line", "access_token=OLD\r\ndata=" + DateToStr(Date()) + "\r\nhora=23:59:59\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(TokenPath());
    if (c.file) WriteTokenFile(*c.file);
    const size_t before = server_.RequestCount();
    if (c.asks) AnswerToken("NEW");
    const TRetornoPadrao result = q_.GetToken();
    EXPECT_EQ(server_.RequestCount() - before, c.asks ? 1u : 0u);
    EXPECT_EQ(q_.AccessToken(), c.asks ? "NEW" : "OLD");
    if (c.asks) {
      EXPECT_EQ(ReadFileBytes(TokenPath()).rfind("access_token=NEW\r\n", 0), 0u);
      EXPECT_EQ(result.Codigo, 200);
    } else {
      EXPECT_EQ(ReadFileBytes(TokenPath()), *c.file);
      EXPECT_EQ(result, TRetornoPadrao{});
    }
  }
}

TEST_F(TokenTest, WithoutAFileObtainsATokenAndWritesExactlyFourLines) {
  AnswerToken("abc.DEF-123");
  const TDateTime before = Now();
  const TRetornoPadrao result = q_.GetToken();
  const TDateTime after = Now();

  // Exactly four lines, each ended by CR LF, in this order.
  const std::string file = ReadFileBytes(TokenPath());
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < file.size();) {
    const size_t end = file.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << file;
    lines.push_back(file.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u) << file;
  EXPECT_EQ(lines[0], "access_token=abc.DEF-123");
  ASSERT_EQ(lines[1].substr(0, 5), "data=");
  ASSERT_EQ(lines[2].substr(0, 5), "hora=");
  ASSERT_EQ(lines[3].substr(0, 11), "ExpiraData=");
  const std::string data = lines[1].substr(5), hora = lines[2].substr(5);
  const TDateTime expiry = StrToDateTime(lines[3].substr(11));
  EXPECT_EQ(lines[3].substr(11), DateTimeToStr(expiry));  // dd/mm/yyyy hh:nn:ss
  EXPECT_GE(expiry, IncMinute(before, 1380) - kSecond);
  EXPECT_LE(expiry, IncMinute(after, 1380));
  EXPECT_TRUE(data == DateToStr(before) || data == DateToStr(after)) << data;
  EXPECT_EQ(hora, TimeToStr(expiry));

  EXPECT_EQ(q_.AccessToken(), "abc.DEF-123");
  EXPECT_EQ(q_.DataToken(), StrToDate(data));
  EXPECT_EQ(q_.HoraToken(), StrToTime(hora));
  EXPECT_EQ(q_.Retorno.Codigo, 200);
  EXPECT_EQ(q_.Retorno.Mensagem, "HTTP/1.1 200 OK");
  EXPECT_EQ(result, q_.Retorno);
  EXPECT_EQ(server_.RequestCount(), 1u);
  ASSERT_NE(q_.Response(), nullptr);
  EXPECT_STREQ((*q_.Response())["token_type"].GetString(), "Bearer");
}

TEST_F(TokenTest, TheTokenRequestGoesOutByteForByte) {
  q_.SetClientID("cliente");
  q_.SetClientSecret("segredo:x");
  q_.setAuence("https://api.quirada com.br/a\xC3\xA7\xC3\xA3o");
  AnswerToken();
  q_.GetToken();
  ASSERT_EQ(server_.RequestCount(), 1u);
  const std::string body =
      "grant_type=client_credentials&audience=https%3A%2F%2Fapi.quirada+com.br%2Fa%C3%A7%C3%A3o";
  EXPECT_EQ(server_.Requests()[0].Raw(),
            "POST /oauth/token HTTP/1.0\r\n"
            "Host: localhost:" + std::to_string(server_.port()) + "\r\n"
            "Authorization: Basic Y2xpZW50ZTpzZWdyZWRvOng=\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Connection: keep-alive\r\n"
            "\r\n" + body);
}

TEST_F(TokenTest, AnAudienceLineInTheFileReplacesThePropertyForTheRequest) {
  WriteTokenFile("audience=outra audiencia\r\n" + TokenFile("OLD", IncMinute(Now(), -5)));
  AnswerToken();
  q_.GetToken();
  EXPECT_EQ(q_.audience(), "outra audiencia");
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, "grant_type=client_credentials&audience=outra+audiencia");
}

TEST_F(TokenTest, AnIntegrationKeyLineInTheFileSetsIntegrationKey) {
  q_.setIntegrationKey("FROM-CYCLE");
  WriteTokenFile(TokenFile("OLD", IncMinute(Now(), 60)) + "integrationKey=K=9 x\r\n");
  q_.GetToken();
  EXPECT_EQ(q_.IntegrationKey(), "K=9 x");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TokenTest, FailuresOfTheExchangeRaiseTheirMessageFillStatusAndLeaveTheFileAlone) {
  const struct {
    const char* what;
    std::function<void(TestHttpsServer&)> answer;
    const char* message;
    int codigo;
    const char* mensagem;
  } cases[] = {
      {"401 from the authorization server",
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 401 Unauthorized", R"({"error":"invalid_client"})"); },
       "HTTP/1.1 401 Unauthorized", 401, "HTTP/1.1 401 Unauthorized"},
      {"answer without access_token",
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 200 OK", R"({"token":"x"})"); },
       "Value 'access_token' not found", 200, "HTTP/1.1 200 OK"},
      {"answer that is no JSON",
       [](TestHttpsServer& s) { s.Respond("HTTP/1.1 200 OK", {}, "<html>ok</html>"); },
       "The token response is not a JSON object", 200, "HTTP/1.1 200 OK"},
      {"answer that is a JSON array",
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 200 OK", R"([{"access_token":"x"}])"); },
       "The token response is not a JSON object", 200, "HTTP/1.1 200 OK"},
      {"token with a line break",
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 200 OK", R"({"access_token":"x\r\nExpiraData=01/01/2099"})"); },
       "The access token holds control characters", 200, "HTTP/1.1 200 OK"},
      {"connection closed without answer",
       [](TestHttpsServer& s) { s.CloseWithoutAnswer(); }, nullptr, -1, ""},
  };
  const std::string old = TokenFile("OLD", IncMinute(Now(), -5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTokenFile(old);
    q_.Retorno.CodRetorno = "kept";
    q_.Retorno.Id = "kept-id";
    const size_t before = server_.RequestCount();
    const int connections = server_.ConnectionCount();
    c.answer(server_);
    const std::string message = FailureOfGetToken();
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
    else EXPECT_NE(message, "no failure");
    EXPECT_EQ(q_.Retorno.Codigo, c.codigo);
    EXPECT_EQ(q_.Retorno.Mensagem, c.mensagem);
    EXPECT_EQ(q_.Retorno.CodRetorno, "kept");
    EXPECT_EQ(q_.Retorno.Id, "kept-id");
    EXPECT_EQ(ReadFileBytes(TokenPath()), old);
    EXPECT_EQ(server_.ConnectionCount() - connections, 1);
    EXPECT_LE(server_.RequestCount() - before, 1u);
  }
}

TEST_F(TokenTest, ATokenFileThatCannotBeWrittenFailsButTheNewTokenIsInMemory) {
  q_.setCaminhoArquivoToken((dir_ / "missing-folder").string() + "/");
  AnswerToken("NEW");
  EXPECT_EQ(FailureOfGetToken(), "File not found");
  EXPECT_EQ(q_.AccessToken(), "NEW");
  EXPECT_EQ(q_.Retorno.Codigo, 200);
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

TEST_F(TokenTest, UnconvertibleDatesFailWithTheConversionMessageAndNoRequest) {
  const std::string ok_date = DateToStr(Date());
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"data=2025-12-09\r\nhora=10:00:00\r\nExpiraData=" + ok_date + "\r\n",
       "'2025-12-09' is not a valid date"},
      {"data=" + ok_date + "\r\nhora=10h00\r\nExpiraData=" + ok_date + "\r\n",
       "'10h00' is not a valid time"},
      {"data=" + ok_date + "\r\nhora=10:00:00\r\nExpiraData=12/31/2099 10:00:00\r\n",
       "'12/31/2099 10:00:00' is not a valid date and time"},
  };
  for (const auto& c : cases) {
    WriteTokenFile(c.file);
    EXPECT_EQ(FailureOfGetToken(), c.message);
    EXPECT_EQ(ReadFileBytes(TokenPath()), c.file);
  }
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

TEST_F(TokenTest, KeysCountOnlyAtTheStartOfALine) {
  const TDateTime expiry = IncMinute(Now(), 30);
  WriteTokenFile("access_token=tok-data-hora-ExpiraData=x\r\n"
                 "xdata=not a date\r\n"
                 " hora=not a time\r\n"
                 "metadata=ExpiraData=01/01/1990\r\n"
                 "data=" + DateToStr(Date()) + "\r\n"
                 "hora=" + TimeToStr(expiry) + "\r\n"
                 "ExpiraData=" + DateTimeToStr(expiry) + "\r\n");
  EXPECT_EQ(FailureOfGetToken(), "no failure");
  EXPECT_EQ(q_.AccessToken(), "tok-data-hora-ExpiraData=x");
  EXPECT_EQ(q_.HoraToken(), StrToTime(TimeToStr(expiry)));
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

// Only a regular file of this user's, at most 64 KiB, is a token file: anything else at its path
// (planted or broken) is treated as absent, a new token is asked for and the file replaced.
TEST_F(TokenTest, WhatIsNoTokenFileOfThisUserIsReplacedByANewOne) {
  const fs::path planted = dir_ / "planted";
  WriteFileBytes(planted, TokenFile("PLANTED", IncMinute(Now(), 60)));
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
#ifndef _WIN32
      // Not on Windows: making a symbolic link there takes a privilege a test cannot count on,
      // and FIFOs are no files there.
      {"a link to a valid token file", [&] { fs::create_symlink(planted, TokenPath()); }},
      {"a link to /proc/self/mem", [&] { fs::create_symlink("/proc/self/mem", TokenPath()); }},
#endif
      {"a folder", [&] { fs::create_directories(TokenPath() / "inside"); }},
#ifndef _WIN32
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(TokenPath().c_str(), 0600), 0); }},
#endif
      {"a 2 GB sparse file",
       [&] {
         WriteTokenFile(TokenFile("BIG", IncMinute(Now(), 60)));
         fs::resize_file(TokenPath(), 2ULL << 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(TokenPath());
    c.make();
    const int connections = server_.ConnectionCount();
    AnswerToken("NEW");
    EXPECT_EQ(FailureOfGetToken(), "no failure");
    EXPECT_EQ(server_.ConnectionCount() - connections, 1);
    EXPECT_EQ(q_.AccessToken(), "NEW");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(TokenPath())));
    EXPECT_EQ(ReadFileBytes(TokenPath()).rfind("access_token=NEW\r\n", 0), 0u);
  }
  EXPECT_EQ(ReadFileBytes(planted).rfind("access_token=PLANTED\r\n", 0), 0u) << "a link's target is left alone";
}

// The largest token the platform may send (its answers are taken up to 1 MiB) is cached like any
// other: the next operation reads it back instead of asking for a new one.
TEST_F(TokenTest, ATokenOfNearlyAMebibyteIsCachedAndReadBack) {
  const std::string big(900 * 1024, 't');
  AnswerToken(big);
  EXPECT_EQ(FailureOfGetToken(), "no failure");
  q_.SetAccessToken("");
  EXPECT_EQ(FailureOfGetToken(), "no failure");
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(q_.AccessToken(), big);
}

// SolicitarToken asks whatever the cache holds; when the server fails, the cached token stays.
TEST_F(TokenTest, SolicitarTokenAsksEvenWithAValidCachedTokenAndKeepsItOnFailure) {
  const std::string cached = TokenFile("CACHED", IncMinute(Now(), 60));
  WriteTokenFile(cached);
  server_.RespondJson("HTTP/1.1 503 Service Unavailable", R"({"error":"down"})");
  EXPECT_NE(FailureOf([&] { q_.SolicitarToken(); }), "no failure");
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(ReadFileBytes(TokenPath()), cached);

  AnswerToken("FRESH");
  EXPECT_EQ(FailureOf([&] { q_.SolicitarToken(); }), "no failure");
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(ReadFileBytes(TokenPath()).rfind("access_token=FRESH\r\n", 0), 0u);
}

// Without a token folder no token is read or written anywhere (the working folder least of all),
// and nothing is asked of the server.
TEST_F(TokenTest, WithoutATokenFolderNothingIsReadWrittenOrAsked) {
  const fs::path work = fs::current_path();
  fs::current_path(dir_);
  WriteFileBytes(dir_ / "token.dm", TokenFile("WORKING-FOLDER", IncMinute(Now(), 60)));
  q_.setCaminhoArquivoToken("");
  const std::string failure = FailureOf([&] { q_.GetToken(); });
  const std::string upload_failure = FailureOf([&] { q_.StatusFile("lote"); });
  fs::current_path(work);
  EXPECT_NE(failure.find("pasta"), std::string::npos) << failure;
  EXPECT_EQ(upload_failure, failure);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_NE(q_.AccessToken(), "WORKING-FOLDER");
}

// A valid token file that another user wrote (planted where the service keeps its own) is never
// used: its token goes nowhere, a new one is asked for and the file replaced.
TEST_F(TokenTest, AnotherUsersTokenFileIsNeverUsed) {
  WriteTokenFile(TokenFile("OTHER", IncMinute(Now(), 60)));
  if (!testing::GiveToAnotherUser(TokenPath())) GTEST_SKIP() << "this process may not give a file away here";
  AnswerToken("NEW");
  EXPECT_EQ(FailureOfGetToken(), "no failure");
  EXPECT_EQ(server_.ConnectionCount(), 1);
  EXPECT_EQ(q_.AccessToken(), "NEW");
  EXPECT_EQ(ReadFileBytes(TokenPath()).rfind("access_token=NEW\r\n", 0), 0u);
}

TEST_F(TokenTest, TheTokenFileIsPrivateAndReplacedWhole) {
  WriteTokenFile(TokenFile("OLD", IncMinute(Now(), -5)));
  fs::permissions(TokenPath(), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  AnswerToken("NEW");
  q_.GetToken();
#ifndef _WIN32
  // Permission bits are Linux's: on Windows the file has the access rules of its folder.
  struct stat st {};
  ASSERT_EQ(::stat(TokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(ReadFileBytes(TokenPath()).rfind("access_token=NEW\r\n", 0), 0u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"token.dm"});
}

TEST_F(TokenTest, ANumericExpiresInShorterThan23HoursShortensTheCachedLifetime) {
  const struct {
    const char* expires_in;
    long long lifetime_seconds;
  } cases[] = {
      {"3600", 3540},
      {"82799", 82739},
      {"82800", 1380 * 60},
      {"86400", 1380 * 60},
      {"\"3600\"", 1380 * 60},
      {"600.9", 540},
      {"30", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    fs::remove(TokenPath());
    const size_t before = server_.RequestCount();
    AnswerToken("T", std::string(",\"expires_in\":") + c.expires_in);
    const TDateTime start = Now();
    q_.GetToken();
    const TDateTime end = Now();
    const std::string file = ReadFileBytes(TokenPath());
    const size_t at = file.find("ExpiraData=");
    ASSERT_NE(at, std::string::npos);
    const TDateTime expiry = StrToDateTime(file.substr(at + 11, file.size() - at - 13));
    EXPECT_GE(expiry, IncSecondExact(start, c.lifetime_seconds) - kSecond);
    EXPECT_LE(expiry, IncSecondExact(end, c.lifetime_seconds));
    // Even a token that has already expired when it is re-read is asked for only once.
    EXPECT_EQ(server_.RequestCount() - before, 1u);
    EXPECT_EQ(q_.AccessToken(), "T");
  }
}

TEST_F(TokenTest, TheHandlerHearsTokenCreatedOnceForEachTokenReceived) {
  RecordReports();
  const struct {
    const char* what;
    std::optional<std::string> file;
    std::function<void(TestHttpsServer&)> answer;
    std::vector<Report> reports;
  } cases[] = {
      {"token obtained", std::nullopt,
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 200 OK", R"({"access_token":"A"})"); },
       {{TRequestType::rtGetToken, "Token created", 200}}},
      {"token obtained with 201", std::nullopt,
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 201 Created", R"({"access_token":"A"})"); },
       {{TRequestType::rtGetToken, "Token created", 201}}},
      {"cached token still valid", TokenFile("OLD", IncMinute(Now(), 60)),
       [](TestHttpsServer&) {}, {}},
      {"refused", std::nullopt,
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 401 Unauthorized", "{}"); }, {}},
      {"answer that is no JSON", std::nullopt,
       [](TestHttpsServer& s) { s.Respond("HTTP/1.1 200 OK", {}, "x"); }, {}},
      {"answer without token", std::nullopt,
       [](TestHttpsServer& s) { s.RespondJson("HTTP/1.1 200 OK", "{}"); },
       {{TRequestType::rtGetToken, "Token created", 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(TokenPath());
    if (c.file) WriteTokenFile(*c.file);
    reports_.clear();
    c.answer(server_);
    FailureOfGetToken();
    EXPECT_EQ(reports_, c.reports);
  }
}

TEST_F(TokenTest, AHandlerThatFailsOnTheReportFailsTheExchange) {
  q_.onExecuteRequest([](TRequestType, std::string, int32_t) { throw Exception("handler broke"); });
  AnswerToken("NEW");
  EXPECT_EQ(FailureOfGetToken(), "handler broke");
  EXPECT_FALSE(fs::exists(TokenPath()));
  EXPECT_EQ(q_.Retorno.Codigo, 200);
  EXPECT_EQ(q_.AccessToken(), "");
}

TEST_F(TokenTest, ARejectedTokenFileIsRemovedOnlyFor401) {
  const struct {
    int status;
    bool removed;
  } cases[] = {{401, true}, {403, false}, {500, false}, {200, false}, {-1, false}};
  for (const auto& c : cases) {
    WriteTokenFile(TokenFile("T", IncMinute(Now(), 60)));
    DiscardRejectedTokenFile(TokenPath().string(), c.status);
    EXPECT_EQ(!fs::exists(TokenPath()), c.removed) << c.status;
  }
  fs::remove(TokenPath());
  DiscardRejectedTokenFile(TokenPath().string(), 401);  // nothing to remove: no failure either
  EXPECT_FALSE(fs::exists(TokenPath()));
}

}  // namespace
}  // namespace quirada
