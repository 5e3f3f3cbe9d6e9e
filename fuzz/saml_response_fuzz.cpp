// The identity provider's answer at the assertion consumer: the input is
// the response document, posted base64-encoded (HTTP-POST binding) with the
// relay state and request cookie of a login this browser started, so that
// it reaches Lasso's reader and the signature and assertion checks. No
// database: the refusal's event fails to save, as it may in service.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/baseconfig/saml.h"
#include "base/error.h"
#include "base/query.h"
#include "base/recover.h"
#include "crypto/base64.h"
#include "http/recorder.h"
#include "http/request.h"
#include "piece_body.h"
#include "saml_target.h"
#include "server/saml/saml.h"

namespace {

struct Setup : fuzz::SamlTarget {
  // The refusal's event finds no database; its recovery line stays quiet.
  bool quietRecover = [] {
    base::SetRecoverLog([](base::RecoverLevel, std::string_view, std::string_view) {});
    return true;
  }();
  // The started login: its cookie lives 90 s, so it is renewed every minute.
  std::string relay;
  std::string cookie;
  std::chrono::steady_clock::time_point startedAt;

  void StartLogin() {
    http::Request req;
    req.Method = "GET";
    req.Path = "/api/oauth2/authorize";
    http::Recorder w;
    vyro::saml::StartAuthFlow(sp, req, w);
    const std::string set(w.headers.Get("Set-Cookie"));
    cookie = set.substr(0, set.find(';'));
    const std::string prefix = "vyro-saml-request-";
    relay = cookie.substr(prefix.size(), cookie.find('=') - prefix.size());
    startedAt = std::chrono::steady_clock::now();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  if (s.cookie.empty() || std::chrono::steady_clock::now() - s.startedAt > std::chrono::minutes(1))
    s.StartLogin();
  std::string body = "SAMLResponse=";
  base::AppendQueryEscaped(
      body, crypto::Base64Std(std::string_view(reinterpret_cast<const char*>(data), size)));
  body += "&RelayState=";
  base::AppendQueryEscaped(body, s.relay);
  fuzz::TextBody reader(body);
  http::Request req;
  req.Method = "POST";
  req.Path = "/api/saml/acs";
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Set("Cookie", s.cookie);
  req.Body = &reader;
  http::Recorder w;
  try {
    vyro::saml::ServeHTTP(s.ctx, s.sp, req, w);
  } catch (const base::Error&) {
  }
  return 0;
}
