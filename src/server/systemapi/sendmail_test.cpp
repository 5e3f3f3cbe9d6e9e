// The test mail from outside: POST "/api/v1/system/sendmail" on a real
// listener, on both databases, delivered to the smtp-server peers of
// scripts/test-servers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/baseconfig/base_config.h"
#include "core/database/db_testing.h"
#include "crypto/random.h"
#include "db/systemconfig/systemconfig.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/systemapi/endpoints.h"

namespace vyro::systemapi {
namespace {

namespace fs = std::filesystem;
using apiserver::testing::CurlAnswer;

// An unset variable fails the test but does not stop it; "" is returned because a std::string must
// not be built from a null pointer.
std::string MailEnv(const char* name) {
  const char* v = std::getenv(name);
  EXPECT_NE(v, nullptr) << name << " is not set: start the test servers (scripts/test-servers)";
  return v == nullptr ? "" : v;
}

// The raw message of the set-up's spool whose envelope names the recipient.
std::string CapturedMail(const std::string& setup, const std::string& rcpt, std::string* envelope) {
  // The mail may reach the spool after the HTTP answer, so the directory is scanned again every 20
  // ms for up to two seconds, and at least once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    std::error_code ec;
    // With the error_code overloads a missing set-up directory ends the loop instead of throwing,
    // and the next round tries again.
    for (fs::directory_iterator it(fs::path(MailEnv("VYRO_TEST_SMTP_SPOOL")) / setup, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      std::ifstream in(it->path());
      std::stringstream env;
      env << in.rdbuf();
      // The quotes make the address match a whole JSON string, not the tail of a longer address.
      if (env.str().find("\"" + rcpt + "\"") == std::string::npos) continue;
      *envelope = env.str();
      fs::path eml = it->path();
      // replace_extension changes eml in place, so x.json leads to x.eml beside it. Binary mode
      // keeps the CRLF line ends that the header checks look for.
      std::ifstream raw(eml.replace_extension(".eml"), std::ios::binary);
      std::stringstream ss;
      ss << raw.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  // On a timeout the envelope is left as it was, so callers check for an empty message before they
  // parse it.
  return "";
}

// Lets a test choose the mail settings of a running server: Settings stores them in email_, and
// the load hook added by SetUp puts them into the configuration.
class SendMailRoute : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    ApiBlackBox::AddRoutes(s, v1);
    RegisterSystemRoutes(
        v1, [](const global::Context&, bool, std::string_view) {},
        [](const global::Context&, bool) {});
  }
  void SetUp() override {
    // Set before the base set-up, so that whatever it starts already finds the test server's CA in
    // the environment.
    setenv("SSL_CERT_FILE", MailEnv("VYRO_TEST_SMTP_CA").c_str(), 1);
    ApiBlackBox::SetUp();
    server_->CacheLoads.push_back(
        {.name = "mail settings", .failureMessage = "", .load = [this](const global::Context& work, database::Tx&) {
           // The hook changes a copy of the configuration and returns a context that holds it, so
           // the object in the context it was given stays as it is.
           auto bc = std::make_shared<baseconfig::BaseConfig>(work.Get(baseconfig::kBaseConfigKey));
           bc->Email = email_;
           return work.With(baseconfig::kBaseConfigKey, bc);
         }});
    root_ = AddUser("root", 1, R"({"system.root": {}})");
    AddUser("plain", 3, R"({"system.api.publish": {"get": true}})");
  }
  void Settings(baseconfig::Email e) {
    // The settings are stored before the cache id is raised: a load set off by the new id must
    // already find them in email_.
    email_ = std::move(e);
    systemconfig::IncCacheID();
  }

  baseconfig::Email email_;
  std::shared_ptr<user::User> root_;
};

TEST_P(SendMailRoute, DeliversWithACopyToTheCallerAndRecordsTheEvent) {
  // Random addresses keep mails left in the spool by an earlier run, or by the run on the other
  // database, from being taken for this one.
  const std::string to = "admin-" + crypto::RandStr(10) + "@example.org";
  const std::string copy = "root-" + crypto::RandStr(10) + "@example.org";
  root_->Email = copy;
  baseconfig::Email e;
  e.From = "Vyro <vyro@example.org>";
  e.ServerAddr = MailEnv("VYRO_TEST_SMTP_STARTTLS");
  e.StartTLS = true;
  e.LoginAuth = {"", MailEnv("VYRO_TEST_SMTP_USER"), MailEnv("VYRO_TEST_SMTP_PASSWORD")};
  Settings(e);

  CurlAnswer a = Curl("POST", "/api/v1/system/sendmail", "root", R"({"to": ")" + to + R"("})");
  EXPECT_EQ(a.status, 200) << a.body;
  // Only the start of the body is fixed; more text may follow the status object.
  EXPECT_EQ(a.body.find(R"({"status":"ok"})"), 0u) << a.body;
  std::string envelope;
  const std::string raw = CapturedMail("starttls", to, &envelope);
  ASSERT_FALSE(raw.empty());
  // Compared as parsed JSON, so spacing does not matter but the order does: the recipient first,
  // then the caller's copy.
  EXPECT_EQ(json::ParseStrict(envelope).at("to"), json::ParseStrict("[\"" + to + "\",\"" + copy + "\"]"));
  EXPECT_NE(raw.find("Cc: <" + copy + ">\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("From: \"Vyro\" <vyro@example.org>\r\n"), std::string::npos) << raw;
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'EMAIL_SENT'"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'EMAIL_SENT' AND info LIKE ?",
                       {"%\"UserID\":1%"}),
            1);

  // Without an address of its own the caller gets no copy.
  root_->Email.reset();
  const std::string alone = "alone-" + crypto::RandStr(10) + "@example.org";
  a = Curl("POST", "/api/v1/system/sendmail", "root", R"({"to": ")" + alone + R"("})");
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_FALSE(CapturedMail("starttls", alone, &envelope).empty());
  EXPECT_EQ(json::ParseStrict(envelope).at("to"), json::ParseStrict("[\"" + alone + "\"]"));
}

TEST_P(SendMailRoute, Failures) {
  baseconfig::Email e;
  e.From = "vyro@example.org";
  e.ServerAddr = MailEnv("VYRO_TEST_SMTP_TLS");
  e.TLS = true;
  // A distinctive wrong password, so that a leak into an answer or an event can be found by a
  // plain text search.
  e.PlainAuth = {"", MailEnv("VYRO_TEST_SMTP_USER"), "not-the-password-77"};
  Settings(e);
  // A null code means that the error code is not compared; failedEvent tells whether the case adds
  // an EMAIL_SENT_FAILED event.
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* code;
    bool failedEvent;
  };
  const Case cases[] = {
      {"wrong password", R"({"to": "x@example.org"})", 400, "EmailSent", true},
      {"empty recipient", R"({"to": ""})", 400, "EmailSent", true},
      {"body that does not decode", R"({"to": )", 400, nullptr, false},
      {"unknown member", R"({"to": "x@example.org", "bcc": "y@example.org"})", 400, nullptr, false},
  };
  // Events add up over the cases, so the expected count is a running one: 1, 2, 2, 2. The two
  // bodies refused in decoding record nothing.
  int failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlAnswer a = Curl("POST", "/api/v1/system/sendmail", "root", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.code != nullptr) {
      EXPECT_EQ(a.Code(), c.code) << a.body;
    }
    EXPECT_FALSE(a.BodyHas("not-the-password-77")) << a.body;
    if (c.failedEvent) ++failed;
    EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'EMAIL_SENT_FAILED'"), failed);
  }
  // Searches events of every type, not just the failed sends counted above.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE info LIKE ?", {"%not-the-password-77%"}), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, SendMailRoute, ::testing::Values("postgres", "sqlite3"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::systemapi
