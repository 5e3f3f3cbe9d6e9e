// oauth directory logins: the LDAP login method and the directory
// procedure it shares with the SAML login (search, bind as the user,
// templates, user and group mapping, membership merge), with the login log
// that is stored as an event when debugging is on or the login fails.
//
// Contract: a login runs on the request's write transaction
// (database::TX of the context) and holds one directory connection from
// its start to its return. The login log never holds a password. Filter
// values taken from the typed login or a directory entry are escaped as
// LDAP filter values; values put into user fields and group names are not.
// An empty password never reaches a bind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "server/oauth/login.h"

namespace vyro::oauth {

struct LDAPAttribute {
  std::string Name;
  std::vector<std::string> Values;
};

// A directory entry; the SAML login makes one with an empty name from the
// assertion's attributes.
struct LDAPEntry {
  std::string DN;
  std::vector<LDAPAttribute> Attributes;
};

using LDAPSearchResult = std::vector<LDAPEntry>;

// Gets each line of the login log.
using LDAPLogFunc = std::function<void(const std::string& line)>;

// The value escaped for an LDAP search filter: "*", "(", ")", "\", NUL
// and bytes from 0x80 as "\" and two lower-case hexadecimal digits.
std::string EscapeLDAPFilterValue(std::string_view value);

// The texts of a template with "%(name)s" placeholders ("DN" is the
// entry's name) filled from the entries. One placeholder with several
// values gives one text per value; throws "Replacement for %q not found",
// "More than one key with more than one replacement found %v".
std::vector<std::string> replaceFromEntryLDAP(
    std::string_view tmpl, const LDAPSearchResult& entries,
    const std::function<std::string(std::string_view)>& valueFn);

// "DN: <name>" and "  <attribute>: [<values>]" lines.
std::string prettyPrintLdapEntries(const LDAPSearchResult& entries);

// A subtree search of all user attributes, aliases never dereferenced,
// after a bind as the settings' reading user when one is set.
LDAPSearchResult ldapSearch(baseconfig::LDAPConn& conn, std::string_view baseDN,
                            std::string_view filter, const LDAPLogFunc& log,
                            const baseconfig::BaseConfigLDAP& settings);

// A simple bind; an empty password is refused before anything is sent.
void ldapBind(baseconfig::LDAPConn& conn, std::string_view dn, std::string_view password);

struct LoginMethodLDAP : LoginMethod {
  std::string CredLogin;
  std::string CredPassword;
  oauth::AuthMethod AuthMethod() const override { return "ldap"; }
  event::Info EventInfo(const global::Context& ctx) const override;
  // The directory login with the "ldap" settings of the base configuration.
  std::shared_ptr<user::User> Login(database::Tx& tx) const override;

  // The directory procedure: with prepared (the SAML assertion's entry) the
  // user search and the bind are skipped. Creates or updates the user with
  // its directory memberships; stores "LDAP_ERROR"/"SAML_ERROR" when it
  // fails and "LDAP_DEBUG"/"SAML_DEBUG" with Debug on, once the context's
  // transaction ends.
  std::shared_ptr<user::User> ldapLoginUser(const std::string& login, const std::string& password,
                                            database::Tx& tx, const LDAPSearchResult* prepared,
                                            const baseconfig::BaseConfigLDAP& settings) const;
};

}  // namespace vyro::oauth
