// The OAuth2 authorization request: a query string as the authorize
// endpoint reads it, checked against a confidential and a public client;
// a refusal with a redirect address is also written back as its redirect.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/form.h"
#include "http/request.h"
#include "server/oauth/provider.h"
#include "server/oauth/server_config.h"

namespace {

const vyro::oauth::Provider& TheProvider() {
  static const vyro::oauth::Provider provider = [] {
    vyro::oauth::ConfigOAuth2Server cfg;
    cfg.SigningSecret = std::string(32, 's');
    vyro::oauth::OAuth2ClientConfig& web = cfg.Clients["web"];
    web.Secret = "web-secret";
    web.RedirectURIs = {"https://app.example/cb", "https://app.example/cb2"};
    web.Scopes = {"openid", "offline", "read", "write"};
    vyro::oauth::OAuth2ClientConfig& spa = cfg.Clients["spa"];
    spa.RedirectURIs = {"http://127.0.0.1:9/cb"};
    spa.Public = true;
    return vyro::oauth::Provider(std::move(cfg), "https://vyro.example");
  }();
  return provider;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request req;
  req.Method = "GET";
  req.RawQuery = std::string(reinterpret_cast<const char*>(data), size);
  try {
    const http::Form form = http::ParseForm(req);
    vyro::oauth::Form authForm;
    for (const auto& [name, values] : form.Values) authForm[name] = values;
    const vyro::oauth::AuthorizeRequest ar = TheProvider().ReadAuthorizeRequest(authForm);
    if (ar.Error && !ar.RedirectURI.empty()) {
      (void)vyro::oauth::Provider::AuthorizeErrorRedirect(ar);
    }
  } catch (const base::Error&) {
  }
  return 0;
}
