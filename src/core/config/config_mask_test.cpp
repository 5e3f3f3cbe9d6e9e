#include <gtest/gtest.h>

#include <string>

#include "core/config/config.h"
#include "json/json.h"

namespace vyro::config {
namespace {

// A record with a distinct secret in every secret member.
Config WithAllSecrets() {
  Config c;
  ConfigVyro& v = c.Vyro;
  v.Name = "instance";
  v.EncryptionKey = "secret-encryption-key-0123456789";
  v.URLSigningKey = "secret-url-signing-key";
  v.Elastic.Username = "elastic-user";
  v.Elastic.Password = "secret-elastic-password";
  v.ElasticParsed.Password = "secret-elastic-parsed-password";
  v.S3.SecretAccessKey = "secret-s3-access-key";
  v.Services.Webapp.OAuth2.ClientID = "webapp-client";
  v.Services.Webapp.OAuth2.ClientSecret = "secret-webapp-client";
  v.Services.API.OAuth2Server.SigningSecret = "secret-signing-secret-0123456789";
  v.DB.Init.RootPassword = "secret-root-password";
  v.Services.Webapp.BasicAuth["alice"] = "secret-basic-alice";
  v.Services.Webapp.BasicAuth["bob"] = "secret-basic-bob";
  v.Services.API.OAuth2Server.Clients["c1"].Secret = "secret-oauth-client";
  v.Services.API.OAuth2Server.Clients["c1"].Scopes = {"read"};
  v.DB.Driver = "postgres";
  v.DB.DSN = "host=db user=u password=secret-dsn-password dbname=x";
  InitS3Config clear;
  clear.Bucket = "bucket-a";
  clear.SecretKey = "secret-location-clear";
  v.DB.Init.Locations["a"].Config.S3 = clear;
  InitS3Config encrypted;
  encrypted.SecretKey = "secret-location-decrypted";
  encrypted.SecretKeyEncrypted = "secret-location-encrypted";
  v.DB.Init.Locations["b"].Config.S3 = encrypted;
  v.DB.Init.Locations["c"].Config.File = InitFileConfig{"/files"};
  return c;
}

TEST(RemoveSensitiveInformation, HidesEverySecretFromTheDump) {
  const Config source = WithAllSecrets();
  const Config masked = source.RemoveSensitiveInformation();
  const std::string dump =
      json::Write(ConfigToJson(masked), {.Indent = "    ", .EscapeHtml = false});
  EXPECT_EQ(dump.find("secret-"), std::string::npos) << dump;
  // The dump of the masked copy still shows what is not secret.
  for (const char* shown : {"instance", "elastic-user", "webapp-client", "bucket-a", "/files",
                            "host=db user=u password=*** dbname=x", "\"read\""}) {
    EXPECT_NE(dump.find(shown), std::string::npos) << shown;
  }
  // Members outside the dump are masked as well.
  EXPECT_EQ(masked.Vyro.ElasticParsed.Password, "***");
  EXPECT_EQ(masked.Vyro.DB.Init.Locations.at("b").Config.S3->SecretKeyEncrypted, "");
}

TEST(RemoveSensitiveInformation, MasksEachSecretAndKeepsTheSource) {
  const Config source = WithAllSecrets();
  const Config m = source.RemoveSensitiveInformation();
  const ConfigVyro& v = m.Vyro;
  for (const std::string* s :
       {&v.EncryptionKey, &v.URLSigningKey, &v.Elastic.Password, &v.ElasticParsed.Password,
        &v.S3.SecretAccessKey, &v.Services.Webapp.OAuth2.ClientSecret,
        &v.Services.API.OAuth2Server.SigningSecret, &v.DB.Init.RootPassword,
        &v.Services.Webapp.BasicAuth.at("alice"), &v.Services.Webapp.BasicAuth.at("bob"),
        &v.Services.API.OAuth2Server.Clients.at("c1").Secret,
        &v.DB.Init.Locations.at("a").Config.S3->SecretKey}) {
    EXPECT_EQ(*s, "***");
  }
  EXPECT_EQ(v.DB.Init.Locations.at("b").Config.S3->SecretKey, "*****");
  EXPECT_EQ(source.Vyro.DB.Init.Locations.at("b").Config.S3->SecretKeyEncrypted,
            "secret-location-encrypted");
  EXPECT_EQ(source.Vyro.Services.Webapp.BasicAuth.at("alice"), "secret-basic-alice");
  EXPECT_EQ(source.Vyro.DB.DSN, "host=db user=u password=secret-dsn-password dbname=x");

  // Empty secrets stay empty, so that a display shows what is not set.
  const Config empty = Config().RemoveSensitiveInformation();
  EXPECT_EQ(empty.Vyro.EncryptionKey, "");
  EXPECT_EQ(empty.Vyro.DB.Init.RootPassword, "");
}

TEST(LoggableDSN, HidesEveryPassword) {
  struct Case {
    const char* driver;
    const char* dsn;
    const char* want;
  };
  const Case cases[] = {
      {"postgres", "host=h password=pw dbname=d", "host=h password=*** dbname=d"},
      {"postgres", "password=pw host=h", "password=*** host=h"},
      {"postgres", "host=h password=pw", "host=h password=***"},
      {"postgres", "host=h password='a b\\' c' dbname=d", "host=h password=*** dbname=d"},
      {"postgres", "host=h password = pw dbname=d", "host=h password=*** dbname=d"},
      {"postgres", "postgres://u@h/d?password=pw&sslmode=disable",
       "postgres://u@h/d?password=***&sslmode=disable"},
      {"postgres", "postgres://u@h/d?sslmode=disable&password=pw",
       "postgres://u@h/d?sslmode=disable&password=***"},
      {"postgres", "postgres://u:pw@h:5432/d", "postgres://u:***@h:5432/d"},
      {"postgres", "postgresql://u:p@w@h/d?password=x&a=1",
       "postgresql://u:***@h/d?password=***&a=1"},
      {"postgres", "host=h dbname=d", "host=h dbname=d"},
      {"sqlite3", "/data/x.db?_busy_timeout=1", "/data/x.db?_busy_timeout=1"},
      {"", "host=h password=pw", "host=h password=***"},
  };
  for (const Case& c : cases) {
    ConfigDB db;
    db.Driver = c.driver;
    db.DSN = c.dsn;
    EXPECT_EQ(db.LoggableDSN(), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace vyro::config
