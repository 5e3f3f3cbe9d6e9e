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

#include <glib.h>

#include "api/baseconfig/saml.h"
#include "base/error.h"
#include "base/query.h"
#include "base/recover.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "crypto/base64.h"
#include "http/recorder.h"
#include "http/request.h"
#include "saml_sp.h"
#include "server/saml/saml.h"

namespace {

class Body : public http::BodyReader {
 public:
  explicit Body(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

struct Setup {
  // Quiet, so that the runs go to the inputs: Lasso's warnings on every
  // refused response, and the recovery line of the refusal's event, which
  // finds no database.
  bool quiet = [] {
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    base::SetRecoverLog([](base::RecoverLevel, std::string_view, std::string_view) {});
    return true;
  }();
  fuzz::KeyPair own = fuzz::SelfSigned("sp");
  fuzz::KeyPair idp = fuzz::SelfSigned("idp");
  vyro::baseconfig::SamlSP sp = fuzz::MakeSP(
      own, std::make_shared<const vyro::baseconfig::IDPMetadata>(
               vyro::baseconfig::ParseIDPMetadata(fuzz::IDPMetadataXML(idp.cert.get()))));
  vyro::global::Context ctx = vyro::global::WithLog(vyro::global::Context::Background(),
                                                    std::make_shared<vyro::logging::Logger>());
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
  Body reader(body);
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
