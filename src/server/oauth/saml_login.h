// oauth SAML login: the login method that takes the SAML session of the
// browser (the attributes of the identity provider's assertion) into the
// directory procedure, or starts the SAML authentication flow without one.
//
// Contract: the method holds the request and its response writer for one
// call of Login; it writes the answer only when it starts the flow.
#pragma once

#include <memory>

#include "api/baseconfig/base_config.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "server/oauth/ldap_login.h"

namespace vyro::saml {
struct Session;
}

namespace vyro::oauth {

struct LoginMethodSAML : LoginMethod {
  baseconfig::BaseConfigIDP SAML;
  const http::Request* HttpRequest = nullptr;
  http::ResponseWriter* HttpResponseWriter = nullptr;
  oauth::AuthMethod AuthMethod() const override { return "saml"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  // The user of the SAML session; without one the flow is started on the
  // response and the result is null. Throws "SAML login error" around a
  // failure of the service provider.
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;
};

// One entry without a name, one attribute per SAML attribute.
LDAPSearchResult ldapSearchResultFromSession(const saml::Session& session);

}  // namespace vyro::oauth
