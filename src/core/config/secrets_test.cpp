#include "core/config/secrets.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <string>

#include "api/baseconfig/plugin_config.h"
#include "api/indexer/elastic_config.h"
#include "base/error.h"
#include "cmd/sections.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/config/testutil_test.h"
#include "core/database/db_config.h"
#include "json/json.h"
#include "server/httpserver/httpserver.h"

namespace vyro::config {
namespace {

constexpr std::string_view kMarker = "SECRET-MARKER";

TEST(Secrets, MaskURLPassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://u:SECRET-MARKER@es:9200/x", "https://u:***@es:9200/x"},
      {"http://u:p@ss:SECRET-MARKER@h/", "http://u:***@h/"},
      {"u:SECRET-MARKER@host:9200", "u:***@host:9200"},
      {"http://u:SECRET-MARKER/x@h", "http://u:***@h"},  // malformed: masks more, never less
      {"http://u@h:9200/", "http://u@h:9200/"},
      {"http://h:9200/a", "http://h:9200/a"},
      {"embedded:/data/es", "embedded:/data/es"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPassword(c.in), c.want) << c.in;
}

TEST(Secrets, MaskDSNHidesSslPassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"host=h sslpassword=SECRET-MARKER dbname=d", "host=h sslpassword=*** dbname=d"},
      {"host=h sslpassword='a SECRET-MARKER' password=x", "host=h sslpassword=*** password=***"},
      {"postgres://u:SECRET-MARKER@h/d?sslpassword=SECRET-MARKER&sslmode=require",
       "postgres://u:***@h/d?sslpassword=***&sslmode=require"},
      {"postgres://u@h/d?sslmode=require&sslpassword=SECRET-MARKER",
       "postgres://u@h/d?sslmode=require&sslpassword=***"},
      // The driver decodes the keywords of the URL form.
      {"postgres://u@h/d?pass%77ord=SECRET-MARKER&sslmode=require",
       "postgres://u@h/d?pass%77ord=***&sslmode=require"},
      {"postgres://u@h/d?SSL%50ASSWORD=SECRET-MARKER", "postgres://u@h/d?SSL%50ASSWORD=***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskDSN(c.in), c.want) << c.in;
    database::ConfigDB db;
    db.Driver = "postgres";
    db.DSN = c.in;
    EXPECT_EQ(db.LoggableDSN().find(kMarker), std::string::npos) << c.in;
  }
}

TEST(Secrets, SecretKeys) {
  for (const char* k : {"password", "DB_PASSWORD", "clientSecret", "apiToken", "KEY", "ssh_key"})
    EXPECT_TRUE(IsSecretKey(k)) << k;
  for (const char* k : {"name", "host", "pw_hint", "url"}) EXPECT_FALSE(IsSecretKey(k)) << k;
}

TEST(Secrets, MaskedDumpShowsNoMarker) {
  cmd::RegisterSections();
  Config c;
  ConfigVyro& v = c.Vyro;
  const std::string m(kMarker);
  v.Name = "instance";
  v.ExternalURL = "https://admin:" + m + "@example.org/";
  indexer::ConfigElastic& elastic = c.Section(indexer::kElasticSection);
  elastic.Addresses = {"http://elastic:" + m + "@es1:9200", "http://es2:9200"};
  elastic.ElasticParsed.Addresses = elastic.Addresses;
  ConfigExecserverClient& ex = c.Section(kExecserverClientSection);
  ex.Addresses = {"http://x:" + m + "@exec:9090"};
  ex.CallbackBackendInternalURL = "http://cb:" + m + "@backend:9081/cb";
  ex.CallbackApiInternalURL = "http://cb:" + m + "@api:9080";
  ex.CallbackApiInternalURLParsed = URL::Parse(ex.CallbackApiInternalURL);
  c.Section(baseconfig::kPluginSection).URLs = {"https://p:" + m + "@plugins.example.org/"};
  c.Section(kS3Section).Endpoint = "https://k:" + m + "@s3.example.org";
  c.Section(httpserver::kWebappSection).ReverseProxy.API = "http://r:" + m + "@api";
  database::ConfigDB& db = c.Section(database::kDBSection);
  db.Driver = "postgres";
  db.DSN = "postgres://u:" + m + "@db/x?sslpassword=" + m;
  db.Init.Locations["a"].Config.S3 = database::InitS3Config{};
  db.Init.Locations["a"].Config.S3->Endpoint = "http://k:" + m + "@minio";
  db.Init.Config["smtp"] = boost::json::parse(
      R"({"host":"mail","Password":"SECRET-MARKER","nested":[{"apiKey":"SECRET-MARKER"}],
          "oauth":{"clientSecret":"SECRET-MARKER","accessToken":{"v":"SECRET-MARKER"}}})");
  db.Init.Config["signingKey"] = m;

  const Config masked = c.RemoveSensitiveInformation();
  const std::string dump = json::Write(ConfigToJson(masked), {.EscapeHtml = false});
  EXPECT_EQ(dump.find(kMarker), std::string::npos) << dump;
  for (const char* shown : {"es1:9200", "http://es2:9200", "\"host\":\"mail\"", "cb:***@backend"})
    EXPECT_NE(dump.find(shown), std::string::npos) << shown;
  EXPECT_EQ(masked.Section(kExecserverClientSection).CallbackApiInternalURLParsed->String(),
            "http://cb:***@api:9080");
  // The source keeps its secrets.
  EXPECT_NE(c.Section(indexer::kElasticSection).Addresses[0].find(kMarker), std::string::npos);
}

class SecretsLoad : public ::testing::Test {
 protected:
  SecretsLoad() { cmd::RegisterSections(); }
  std::string Message(const std::string& yaml) {
    const std::string path = dir_.Write("etc/vyro.yml", yaml);
    std::filesystem::create_directories(dir_.Path() / "work");
    testutil::CwdGuard cwd((dir_.Path() / "work").string());
    try {
      LoadConfig(path, {}, "VYRO_");
    } catch (const base::Error& e) {
      return e.Message();
    }
    return "<loaded>";
  }
  testutil::TempDir dir_;
};

TEST_F(SecretsLoad, ErrorsNameTheSettingNotThePassword) {
  const std::string exec = "  services:\n    execserver: {addr: \":9090\"}\n";
  struct Case {
    std::string yaml;
    const char* setting;
  } cases[] = {
      {"vyro:\n  execserver:\n    callbackBackendInternalURL: \"http://u:SECRET-MARKER@h/a b\"\n" +
           exec,
       "vyro.execserver.callbackBackendInteralURL"},
      {"vyro:\n  externalURL: \"http://u:SECRET-MARKER@[h/\"\n" + exec, "vyro.externalURL"},
      {"vyro:\n  services:\n    execserver: {addr: \":9090\"}\n    webapp:\n      reverseProxy:\n"
       "        api: \"http://u:SECRET-MARKER@h/a b\"\n",
       "vyro.services.webapp.reverseProxy.api"},
  };
  for (const auto& c : cases) {
    std::string msg = Message(c.yaml);
    EXPECT_NE(msg.find(c.setting), std::string::npos) << c.yaml << msg;
    EXPECT_EQ(msg.find(kMarker), std::string::npos) << msg;
  }
}

TEST_F(SecretsLoad, ShortUrlSigningKeyRefused) {
  const std::string exec = "  services:\n    execserver: {addr: \":9090\"}\n";
  EXPECT_EQ(Message("vyro:\n  urlSigningKey: \"k\"\n" + exec),
            "Error setting default for config: vyro.urlSigningKey must be at least 32 bytes long, "
            "if set. Current length is 1");
  EXPECT_EQ(Message("vyro:\n  urlSigningKey: \"" + std::string(32, 'k') + "\"\n" + exec),
            "<loaded>");
  EXPECT_EQ(Message("vyro:\n" + exec), "<loaded>");
}

}  // namespace
}  // namespace vyro::config
