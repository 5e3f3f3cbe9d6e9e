// saml: the SAML 2.0 service provider of the API listener, on Lasso: its
// metadata, the start of a login at the identity provider (HTTP-Redirect
// binding), the assertion consumer (HTTP-POST binding), single logout, and
// the session cookie "vyro-saml-token" that carries the assertion's
// attributes to the SAML login method.
//
// Contract: everything works on the service provider of the request's base
// configuration (baseconfig::SamlSP), shared read-only. An assertion is
// taken only when it answers a request this browser started (a signed
// cookie per request), is signed by a certificate of the identity
// provider's metadata, names this service provider as its audience and
// recipient, and is valid now. The session cookie is signed with a key
// derived from the service provider's private key and lasts one hour.
// Lasso calls are serialized process-wide.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "api/baseconfig/saml.h"
#include "base/error.h"
#include "core/global/context_fwd.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vyro::saml {

inline constexpr const char* kSessionCookie = "vyro-saml-token";

// The SAML session of a browser: the subject and the attributes of its
// assertion (name to values).
struct Session {
  std::string NameID;
  std::map<std::string, std::vector<std::string>> Attributes;
};

// The request carries no valid SAML session.
class ErrNoSession : public base::Error {
 public:
  ErrNoSession() : base::Error("saml: session not present") {}
};

// The service provider's metadata document.
std::string Metadata(const baseconfig::SamlSP& sp);

// The session of the request's cookie; throws ErrNoSession when there is
// none, it is not signed by this service provider or it has expired.
Session SessionFromRequest(const baseconfig::SamlSP& sp, const http::Request& req);

// Answers with a redirect to the identity provider's single sign-on
// service carrying a new authentication request; the assertion consumer
// sends the browser back to the request's own address afterwards.
void StartAuthFlow(const baseconfig::SamlSP& sp, const http::Request& req, http::ResponseWriter& w);

// Serves "<prefix>metadata", "<prefix>acs" and "<prefix>slo" of the
// request path; anything else is 404.
void ServeHTTP(const global::Context& ctx, const baseconfig::SamlSP& sp, http::Request& req,
               http::ResponseWriter& w);

}  // namespace vyro::saml
