// The identity provider's metadata: the reader of the fetched document,
// then, for what it takes, the service provider built on it as a login
// starts (its entity handed to Lasso, an authentication request to its
// single sign-on service).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "api/baseconfig/saml.h"
#include "base/error.h"
#include "http/recorder.h"
#include "http/request.h"
#include "saml_sp.h"
#include "server/saml/saml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::KeyPair own = [] {
    // Lasso warns on each entity it cannot take; the runs go to the inputs.
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    return fuzz::SelfSigned("sp");
  }();
  std::shared_ptr<const vyro::baseconfig::IDPMetadata> idp;
  try {
    idp = std::make_shared<const vyro::baseconfig::IDPMetadata>(vyro::baseconfig::ParseIDPMetadata(
        std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const base::Error&) {
    return 0;
  }
  const vyro::baseconfig::SamlSP sp = fuzz::MakeSP(own, idp);
  http::Request req;
  req.Method = "GET";
  req.Path = "/api/oauth2/authorize";
  http::Recorder w;
  try {
    vyro::saml::StartAuthFlow(sp, req, w);
  } catch (const base::Error&) {
  }
  return 0;
}
