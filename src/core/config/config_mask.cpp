// The masked copy of the configuration and the loggable data source.
#include "core/config/config.h"
#include "core/config/secrets.h"

namespace vyro::config {

namespace {

constexpr const char* kMask = "***";

void Mask(std::string& secret) {
  if (!secret.empty()) secret = kMask;
}

// The passwords in the user information of every URL setting and the
// secret-like members of db.init.config.
void MaskSecretSettings(ConfigVyro& v) {
  auto url = [](std::string& s) { s = MaskURLPassword(s); };
  auto parsed = [](std::optional<boost::urls::url>& u) {
    if (u && u->has_password()) u->set_password(kMask);
  };
  url(v.ExternalURL);
  parsed(v.ExternalURLParsed);
  for (auto* list : {&v.Elastic.Addresses, &v.ElasticParsed.Addresses, &v.Execserver.Addresses,
                     &v.Plugin.URLs}) {
    for (auto& s : *list) url(s);
  }
  url(v.Execserver.CallbackBackendInternalURL);
  url(v.Execserver.CallbackApiInternalURL);
  parsed(v.Execserver.CallbackBackendInternalURLParsed);
  parsed(v.Execserver.CallbackApiInternalURLParsed);
  url(v.S3.Endpoint);
  ConfigReverseProxy& proxy = v.Services.Webapp.ReverseProxy;
  url(proxy.API);
  url(proxy.Backend);
  parsed(proxy.APIParsed);
  parsed(proxy.BackendParsed);
  for (auto& [name, loc] : v.DB.Init.Locations) {
    if (loc.Config.S3) url(loc.Config.S3->Endpoint);
  }
  for (auto& [key, value] : v.DB.Init.Config) {
    if (IsSecretKey(key) && !value.is_null()) {
      value = kMask;
    } else {
      MaskSecretMembers(value);
    }
  }
}

}  // namespace

std::string ConfigDB::LoggableDSN() const {
  if (Driver == "sqlite3") return DSN;
  // Other drivers than postgres cannot be opened, but their data source may
  // still hold a password: mask it the same way.
  return MaskDSN(DSN);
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
  MaskSecretSettings(v);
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
