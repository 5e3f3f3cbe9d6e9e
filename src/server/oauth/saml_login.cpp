/*
 * Lets a SAML login reuse the LDAP login: the session's attributes are repacked as a directory
 * search result, which the LDAP procedure takes to a user.
 */
#include "server/oauth/saml_login.h"

#include <boost/json.hpp>

#include "base/error.h"
#include "server/saml/saml.h"

namespace vyro::oauth {

LDAPSearchResult ldapSearchResultFromSession(const saml::Session& session) {
  LDAPEntry entry;
  for (const auto& [name, values] : session.Attributes) entry.Attributes.push_back({name, values});
  return {std::move(entry)};
}

event::Info LoginMethodSAML::EventInfo(const global::Context&) const {
  return {{"idp", boost::json::value(SAML.URL)}};
}

std::shared_ptr<user::User> LoginMethodSAML::Login(database::Tx& tx) const {
  if (SAML.SamlSP == nullptr || HttpRequest == nullptr || HttpResponseWriter == nullptr) {
    throw base::Error("SAML login error: no service provider");
  }
  saml::Session session;
  try {
    session = saml::SessionFromRequest(*SAML.SamlSP, *HttpRequest);
  } catch (const saml::ErrNoSession&) {
    try {
      saml::StartAuthFlow(*SAML.SamlSP, *HttpRequest, *HttpResponseWriter);
    } catch (const base::Panic&) {
      // A Panic passes through as it is; other exceptions get the login prefix.
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "SAML login error");
    }
    // Null tells the caller that nobody is logged in yet and that the response now belongs to the
    // started flow.
    return nullptr;
  }
  const LDAPSearchResult result = ldapSearchResultFromSession(session);
  LoginMethodLDAP directory;
  // Name and password stay empty because the prepared search result names the user.
  return directory.ldapLoginUser("", "", tx, &result, SAML.LDAP);
}

}  // namespace vyro::oauth
