/*
 * Checks that the masked copy of a configuration hides its secrets and leaves the source as it
 * was. One helper fills a configuration with recognisable secrets, and both tests mask it through
 * RemoveSensitiveInformation. The first test searches the JSON dump as a whole, which also catches
 * a leak from a member nobody listed. The second looks at members one by one, some of them outside
 * the dump, and then at the source.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/indexer/elastic_config.h"
#include "cmd/sections.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/database/db_config.h"
#include "json/json.h"
#include "server/httpserver/httpserver.h"
#include "server/oauth/server_config.h"

namespace vyro::config {
namespace {

// A record with a distinct secret in every secret member.
Config WithAllSecrets() {
  // Masking walks the registered sections, so the secrets of an unregistered section would stay
  // readable in the copy.
  cmd::RegisterSections();
  Config c;
  ConfigVyro& v = c.Vyro;
  v.Name = "instance";
  // Each secret value contains "secret-" and the ordinary values do not, so one search of the dump
  // finds a leak. A secret added here needs the same marker, or the search passes without testing
  // it.
  v.EncryptionKey = "secret-encryption-key-0123456789";
  v.URLSigningKey = "secret-url-signing-key";
  indexer::ConfigElastic& elastic = c.Section(indexer::kElasticSection);
  elastic.Username = "elastic-user";
  elastic.Password = "secret-elastic-password";
  elastic.ElasticParsed.Password = "secret-elastic-parsed-password";
  c.Section(kS3Section).SecretAccessKey = "secret-s3-access-key";
  httpserver::ConfigWebapp& web = c.Section(httpserver::kWebappSection);
  web.OAuth2.ClientID = "webapp-client";
  web.OAuth2.ClientSecret = "secret-webapp-client";
  web.BasicAuth["alice"] = "secret-basic-alice";
  web.BasicAuth["bob"] = "secret-basic-bob";
  oauth::ConfigOAuth2Server& oauth = c.Section(oauth::kOAuth2ServerSection);
  oauth.SigningSecret = "secret-signing-secret-0123456789";
  oauth.Clients["c1"].Secret = "secret-oauth-client";
  oauth.Clients["c1"].Scopes = {"read"};
  database::ConfigDB& db = c.Section(database::kDBSection);
  db.Init.RootPassword = "secret-root-password";
  db.Driver = "postgres";
  db.DSN = "host=db user=u password=secret-dsn-password dbname=x";
  database::InitS3Config clear;
  clear.Bucket = "bucket-a";
  clear.SecretKey = "secret-location-clear";
  db.Init.Locations["a"].Config.S3 = clear;
  // Location a holds only a clear key, location b a key together with its encrypted form. They are
  // masked differently: a ends as "***", b as "*****" with the encrypted form emptied.
  database::InitS3Config encrypted;
  encrypted.SecretKey = "secret-location-decrypted";
  encrypted.SecretKeyEncrypted = "secret-location-encrypted";
  db.Init.Locations["b"].Config.S3 = encrypted;
  db.Init.Locations["c"].Config.File = database::InitFileConfig{"/files"};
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
  EXPECT_EQ(masked.Section(indexer::kElasticSection).ElasticParsed.Password, "***");
  EXPECT_EQ(
      masked.Section(database::kDBSection).Init.Locations.at("b").Config.S3->SecretKeyEncrypted,
      "");
}

TEST(RemoveSensitiveInformation, MasksEachSecretAndKeepsTheSource) {
  const Config source = WithAllSecrets();
  const Config m = source.RemoveSensitiveInformation();
  const ConfigVyro& v = m.Vyro;
  const auto& elastic = m.Section(indexer::kElasticSection);
  const auto& web = m.Section(httpserver::kWebappSection);
  const auto& oauth = m.Section(oauth::kOAuth2ServerSection);
  const auto& db = m.Section(database::kDBSection);
  // The pointers lead into m, which outlives the loop. The key of location b is checked apart from
  // these because its mask has five asterisks, not three.
  for (const std::string* s :
       {&v.EncryptionKey, &v.URLSigningKey, &elastic.Password, &elastic.ElasticParsed.Password,
        &m.Section(kS3Section).SecretAccessKey, &web.OAuth2.ClientSecret, &oauth.SigningSecret,
        &db.Init.RootPassword, &web.BasicAuth.at("alice"), &web.BasicAuth.at("bob"),
        &oauth.Clients.at("c1").Secret, &db.Init.Locations.at("a").Config.S3->SecretKey}) {
    EXPECT_EQ(*s, "***");
  }
  EXPECT_EQ(db.Init.Locations.at("b").Config.S3->SecretKey, "*****");
  // The source is read again after masking: a mask that wrote through data shared with the copy
  // would show up here as a changed location, map entry or DSN.
  const auto& sourceDB = source.Section(database::kDBSection);
  EXPECT_EQ(sourceDB.Init.Locations.at("b").Config.S3->SecretKeyEncrypted,
            "secret-location-encrypted");
  EXPECT_EQ(source.Section(httpserver::kWebappSection).BasicAuth.at("alice"), "secret-basic-alice");
  EXPECT_EQ(sourceDB.DSN, "host=db user=u password=secret-dsn-password dbname=x");

  // Empty secrets stay empty, so that a display shows what is not set.
  const Config empty = Config().RemoveSensitiveInformation();
  EXPECT_EQ(empty.Vyro.EncryptionKey, "");
  EXPECT_EQ(empty.Section(database::kDBSection).Init.RootPassword, "");
}

}  // namespace
}  // namespace vyro::config
