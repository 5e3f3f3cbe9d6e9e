// The masked copy of the configuration and the loggable data source.
#include <re2/re2.h>

#include "core/config/config.h"

namespace vyro::config {

namespace {

constexpr const char* kMask = "***";

void Mask(std::string& secret) {
  if (!secret.empty()) secret = kMask;
}

// Hides the passwords of a PostgreSQL data source in URL or key=value form.
std::string MaskPostgresDSN(std::string dsn) {
  // URL form: a password parameter, then a password in the user information.
  static const RE2 urlParam(R"((\?|&)password=[^&]*)");
  const bool changed = RE2::GlobalReplace(&dsn, urlParam, R"(\1password=***)") > 0;
  if (!changed) {
    // key=value form; a quoted value may hold blanks and escaped quotes, and
    // blanks may stand around the equals sign.
    static const RE2 quoted(R"((^|\s)password\s*=\s*'(?:[^'\\]|\\.)*'?)");
    static const RE2 plain(R"((^|\s)password\s*=\s*[^\s']\S*)");
    static const RE2 empty(R"((^|\s)password\s*=\s*($|\s))");
    RE2::GlobalReplace(&dsn, quoted, R"(\1password=***)");
    RE2::GlobalReplace(&dsn, plain, R"(\1password=***)");
    RE2::GlobalReplace(&dsn, empty, R"(\1password=***\2)");
  }
  static const RE2 userInfo(R"(^([A-Za-z][A-Za-z0-9+.\-]*://[^/?#@:]*:)[^/?#]*@)");
  RE2::Replace(&dsn, userInfo, R"(\1***@)");
  return dsn;
}

}  // namespace

std::string ConfigDB::LoggableDSN() const {
  if (Driver == "sqlite3") return DSN;
  // Other drivers than postgres cannot be opened, but their data source may
  // still hold a password: mask it the same way.
  return MaskPostgresDSN(DSN);
}

Config Config::RemoveSensitiveInformation() const {
  Config c = *this;  // a deep copy: nothing below reaches the source
  ConfigVyro& v = c.Vyro;
  Mask(v.EncryptionKey);
  Mask(v.URLSigningKey);
  Mask(v.Elastic.Password);
  Mask(v.ElasticParsed.Password);
  Mask(v.S3.SecretAccessKey);
  Mask(v.Services.Webapp.OAuth2.ClientSecret);
  Mask(v.Services.API.OAuth2Server.SigningSecret);
  Mask(v.DB.Init.RootPassword);
  for (auto& [user, password] : v.Services.Webapp.BasicAuth) Mask(password);
  for (auto& [id, client] : v.Services.API.OAuth2Server.Clients) Mask(client.Secret);
  v.DB.DSN = v.DB.LoggableDSN();
  for (auto& [name, loc] : v.DB.Init.Locations) {
    if (!loc.Config.S3) continue;
    InitS3Config& s3 = *loc.Config.S3;
    if (!s3.SecretKeyEncrypted.empty()) {
      s3.SecretKey = "*****";
      s3.SecretKeyEncrypted.clear();
    } else {
      Mask(s3.SecretKey);
    }
  }
  return c;
}

}  // namespace vyro::config
