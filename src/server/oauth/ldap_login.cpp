/*
 * Signs a user in against a directory and writes the outcome to the database. Control runs through
 * ldapLoginUser: connect, find the user's entry, bind as it to prove the password, map attributes
 * to user fields, find or make the stored user, turn directory groups into memberships, save. A
 * LoginRun gathers the log lines on the way, and a guard object stores them as an event after a
 * failure or with Debug on. The one connection is bound in turn as the reading user and as the
 * person, so the order of searches and binds matters.
 */
#include "server/oauth/ldap_login.h"

#include <ldap.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/ldap.h"
#include "api/collection/collection_store.h"
#include "api/collection/contents/validity.h"
#include "api/group/group.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "server/oauth/throttle.h"

namespace vyro::oauth {

namespace {

using base::Sprintf;

// Borrowed from the connection object: nothing here unbinds the handle.
LDAP* handle(baseconfig::LDAPConn& conn) { return static_cast<LDAP*>(conn.Handle()); }

// The diagnostic text belongs to the handle's last operation, so this has to run before anything
// else is sent on ld.
std::string resultText(LDAP* ld, int rc) {
  std::string text =
      Sprintf("LDAP Result Code %d %q", int64_t(rc), std::string(ldap_err2string(rc)));
  char* diag = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += Sprintf(": %s", std::string(diag));
    // The library allocates the text for the caller, so an empty one needs freeing too.
    ldap_memfree(diag);
  }
  return text;
}

// Blank text gives an empty string, and that check has to come before the arithmetic. For "  a b "
// b is 2 and the last non-blank is at 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string trimSpace(std::string_view s) {
  const std::string_view ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Go's %#v of a map[string]string: keys sorted.
std::string goMapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += Sprintf("%q:%q", k, v);
  }
  return out + "}";
}

// Go's %v of a []string or []int64.
template <class T>
std::string goListText(const std::vector<T>& list) {
  // Goes through a JSON array because %v prints one the Go way, as in [staff-a staff-b guest].
  boost::json::array a;
  for (const T& v : list) a.emplace_back(v);
  return Sprintf("%v", boost::json::value(std::move(a)));
}

// The lazy match ends a name at the first ")s", so "%(cn)s-%(mail)s" holds two names and "%(cn)d"
// alone holds none. Compiled once, on first use.
const std::regex& placeholderRegex() {
  static const std::regex re(R"(%\((.+?)\)[s])");
  return re;
}

// The state of one login: its log, the failure kinds and the connection.
struct LoginRun {
  // References, not copies: the context and the settings must outlive the run.
  const global::Context& ctx;
  const baseconfig::BaseConfigLDAP& settings;
  // Gets every line whatever the log level, since a failed login is stored with its full log even
  // without Debug.
  std::vector<std::string> lines;
  // Index of the connection being tried or used; it tags the lines in the server log.
  int64_t server = 0;

  void log(const std::string& line) {
    lines.push_back(line);
    logging::Logger l = global::Log(ctx);
    (settings.Debug ? l.Debug() : l.Trace())
        .Str("login", settings.ModuleType)
        .Int("server", server)
        .Msg(line);
  }
  // This callback and the one for dialing capture this, so neither may be kept longer than the
  // run.
  LDAPLogFunc logFunc() {
    return [this](const std::string& line) { log(line); };
  }
  std::function<void(std::string_view)> dialLog() {
    return [this](std::string_view line) { log(std::string(line)); };
  }
  // Adds a debug message of its own to the server log and then ends like quietFail, which serves
  // unknown users and wrong passwords.
  [[noreturn]] void fail(const std::exception& e) {
    global::Log(ctx).Debug().Err(e).Msg("Method LDAP failed");
    quietFail(e);
  }
  // Puts the error into the login log as its last line, then throws it again. Neither this nor
  // fail returns, so code after a call can rely on the condition that was checked.
  [[noreturn]] void quietFail(const std::exception& e) {
    log(Sprintf("error: %s", std::string(e.what())));
    base::Capture(e)->Rethrow();
    // Tells the compiler that Rethrow does not come back, as [[noreturn]] requires.
    __builtin_unreachable();
  }
};

// Fails inside a catch block: the current exception is the cause.
#define VYRO_LDAP_FAIL(run, expr)     \
  try {                               \
    expr;                             \
  } catch (const base::Panic&) {      \
    throw;                            \
  } catch (const std::exception& e) { \
    (run).fail(e);                    \
  }

// A search takes one filter, so a placeholder with several values is refused: two mail values
// would give two filters. The typed login and the user's entry both enter their filters through
// this function, which escapes them. With plain, the template's error passes on unchanged and wrap
// is not used.
std::string oneFilter(LoginRun& run, const std::string& tmpl, const LDAPSearchResult& entries,
                      bool plain, const char* wrap) {
  std::vector<std::string> filters;
  try {
    filters = replaceFromEntryLDAP(tmpl, entries, EscapeLDAPFilterValue);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (plain) throw;
    run.fail(base::Wrap(e, wrap));
  }
  if (filters.size() != 1) {
    run.fail(base::Error(Sprintf("Unable to use filter with %d entries", int64_t(filters.size()))));
  }
  return filters.front();
}

// Sets the mapped fields of the user; throws the template's error.
void applyUserMapping(LoginRun& run, user::User& u, const LDAPSearchResult& entries) {
  for (const auto& [field, tmpl] : run.settings.Config.UserMapping) {
    std::vector<std::string> values = replaceFromEntryLDAP(tmpl, entries, nullptr);
    if (values.size() != 1) {
      throw base::Error(
          Sprintf("Unable to map %q to %q, cannot use multiple entries", field, tmpl));
    }
    const std::string v = trimSpace(values.front());
    // A blank value leaves the field as it was, so the DN and the typed login set as defaults
    // survive a blank "reference" or "login".
    if (v.empty()) continue;
    if (field == "email") {
      u.Email = v;
      run.log(Sprintf("user email %q", v));
    } else if (field == "login") {
      u.Login = v;
      run.log(Sprintf("user login %q", v));
    } else if (field == "reference") {
      u.Reference = v;
      run.log(Sprintf("user reference %q", v));
    } else if (field == "displayname") {
      u.Displayname = v;
      run.log(Sprintf("user displayname %q", v));
    }
  }
}

// An empty type counts as "api": type "", group 5, user 7 and type "api", group 5, user 7 are the
// same membership.
bool sameMembership(const user::UserGroup& a, const user::UserGroup& b) {
  auto type = [](const std::string& t) { return t.empty() ? std::string("api") : t; };
  return type(a.Type) == type(b.Type) && a.GroupId == b.GroupId && a.UserId == b.UserId;
}

// The memberships of the other types, and those of this login type that
// the directory grants now.
user::UserGroups mergeMemberships(const user::UserGroups& existing, const user::UserGroups& fresh,
                                  const std::string& moduleType) {
  auto has = [](const user::UserGroups& list, const user::UserGroup& ug) {
    return std::any_of(list.begin(), list.end(),
                       [&](const user::UserGroup& o) { return sameMembership(o, ug); });
  };
  // With api:5, ldap:7 and ldap:9 existing, ldap:7 and ldap:8 fresh and the type ldap, the result
  // is api:5, ldap:7, ldap:8. Here ldap:7 is the existing row and not the fresh one, so whatever
  // else it holds is kept.
  user::UserGroups out;
  for (const user::UserGroup& ug : existing) {
    if (ug.Type != moduleType || has(fresh, ug)) out.push_back(ug);
  }
  for (const user::UserGroup& ug : fresh) {
    if (!has(out, ug)) out.push_back(ug);
  }
  return out;
}

// The entries with the values of password attributes masked: a directory
// that lets the searching user read them must not leak them into the log.
LDAPSearchResult withoutPasswords(LDAPSearchResult entries) {
  // The entries came by value, so the masking touches a copy. Names are compared in lower case
  // because LDAP attribute names are not case-sensitive.
  for (LDAPEntry& e : entries) {
    for (LDAPAttribute& a : e.Attributes) {
      std::string name = a.Name;
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name == "userpassword" || name == "authpassword" || name == "unicodepwd") {
        for (std::string& v : a.Values) v = "*****";
      }
    }
  }
  return entries;
}

}  // namespace

std::string EscapeLDAPFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Unsigned, since a negative char would miss the check from 0x80. For "*", 0x2a, the shift
    // gives 2 and the mask gives 10, which makes "\2a".
    const auto c = static_cast<unsigned char>(ch);
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// Works in three passes: find the placeholders, collect the distinct values of each name over all
// entries, build the texts. With memberOf g1, g2, g1, g3 and cn Ann, "%(memberOf)s-%(cn)s" gives
// g1-Ann, g2-Ann, g3-Ann. At most one name may have several values, as it sets the number of
// texts. The result is never empty: a template without placeholders comes back as it is, even with
// no entries.
std::vector<std::string> replaceFromEntryLDAP(
    std::string_view tmpl, const LDAPSearchResult& entries,
    const std::function<std::string(std::string_view)>& valueFn) {
  struct Placeholder {
    size_t begin, end;
    std::string name;
  };
  std::vector<Placeholder> found;
  // The regex matches hold iterators into the text, so it must be a string that lives through the
  // loop.
  const std::string text(tmpl);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholderRegex());
       it != std::sregex_iterator(); ++it) {
    found.push_back(
        {size_t(it->position(0)), size_t(it->position(0) + it->length(0)), (*it)[1].str()});
  }
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> multi;
  for (const Placeholder& p : found) {
    // A name used twice is collected once; otherwise it could enter multi twice and be refused as
    // two names.
    if (values.contains(p.name)) continue;
    std::vector<std::string>& vs = values[p.name];
    for (const LDAPEntry& e : entries) {
      if (p.name == "DN") {
        // An entry without a name, such as the SAML login's, adds nothing, so "%(DN)s" then ends
        // as not found.
        if (!e.DN.empty()) vs.push_back(e.DN);
        continue;
      }
      for (const LDAPAttribute& a : e.Attributes) {
        if (a.Name != p.name) continue;
        for (const std::string& v : a.Values) {
          // Values are pooled over the entries, first seen first: two group entries with cn admins
          // and editors give two texts.
          if (std::find(vs.begin(), vs.end(), v) == vs.end()) vs.push_back(v);
        }
        break;
      }
    }
    if (vs.empty()) throw base::Error(Sprintf("Replacement for %q not found", p.name));
    if (vs.size() > 1) multi.push_back(p.name);
  }
  if (multi.size() > 1) {
    throw base::Error(
        Sprintf("More than one key with more than one replacement found %v", goListText(multi)));
  }
  // Each name has at least one value by now, so n is at least 1 and front() below is valid.
  const size_t n = multi.empty() ? 1 : values[multi.front()].size();
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    size_t at = 0;
    for (const Placeholder& p : found) {
      s.append(text, at, p.begin - at);
      const std::vector<std::string>& vs = values[p.name];
      // The name with several values moves on with i, the others repeat their single value.
      const std::string& v = vs.size() > 1 ? vs[i] : vs.front();
      s += valueFn ? valueFn(v) : v;
      at = p.end;
    }
    s.append(text, at);
    out.push_back(std::move(s));
  }
  return out;
}

std::string prettyPrintLdapEntries(const LDAPSearchResult& entries) {
  std::string out;
  for (const LDAPEntry& e : entries) {
    out += Sprintf("%sDN: %s\n", "", e.DN);
    for (const LDAPAttribute& a : e.Attributes) {
      std::string values = "[";
      for (size_t i = 0; i < a.Values.size(); ++i) {
        if (i > 0) values += " ";
        values += a.Values[i];
      }
      out += Sprintf("%s%s: %s\n", "  ", a.Name, values + "]");
    }
  }
  return out;
}

void ldapBind(baseconfig::LDAPConn& conn, std::string_view dn, std::string_view password) {
  // A simple bind without a password is an unauthenticated bind that the
  // server accepts for any name.
  if (password.empty()) {
    throw base::Error(Sprintf("LDAP Result Code %d %q: empty password not allowed by the client",
                              int64_t(LDAP_INVALID_CREDENTIALS), "Invalid Credentials"));
  }
  LDAP* ld = handle(conn);
  // berval wants a writable pointer, and a copy of our own can be overwritten after the bind.
  std::string pw(password);
  berval cred{static_cast<ber_len_t>(pw.size()), pw.data()};
  const int rc = ldap_sasl_bind_s(ld, std::string(dn).c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                  nullptr, nullptr);
  std::fill(pw.begin(), pw.end(), '\0');
  if (rc != LDAP_SUCCESS) throw base::Error(resultText(ld, rc));
}

LDAPSearchResult ldapSearch(baseconfig::LDAPConn& conn, std::string_view baseDN,
                            std::string_view filter, const LDAPLogFunc& log,
                            const baseconfig::BaseConfigLDAP& settings) {
  const auto& cfg = settings.Config;
  // A bind changes the identity of the whole connection. The group search comes after the bind as
  // the person, so with a reading user set this switches back to it; without one the group search
  // runs as the person.
  if (!cfg.BindUsername.empty()) {
    log(Sprintf("bind read only search using user %q", cfg.BindUsername));
    try {
      ldapBind(conn, cfg.BindUsername, cfg.BindPassword);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Maschine user credentials incorrect");
    }
  } else {
    log("no bind for read only search");
  }
  log(Sprintf("search with base DN %q and filter %q", baseDN, filter));

  LDAP* ld = handle(conn);
  const int never = LDAP_DEREF_NEVER;
  ldap_set_option(ld, LDAP_OPT_DEREF, &never);
  char all[] = "*";
  char* attrs[] = {all, nullptr};
  LDAPMessage* res = nullptr;
  const int rc =
      ldap_search_ext_s(ld, std::string(baseDN).c_str(), LDAP_SCOPE_SUBTREE,
                        std::string(filter).c_str(), attrs, 0, nullptr, nullptr, nullptr, 0, &res);
  // Owned before rc is checked, because a failed search can still hand back a result that needs
  // freeing.
  std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> owned(res, ldap_msgfree);
  if (rc != LDAP_SUCCESS) throw base::Error(resultText(ld, rc));

  LDAPSearchResult out;
  for (LDAPMessage* m = ldap_first_entry(ld, res); m != nullptr; m = ldap_next_entry(ld, m)) {
    LDAPEntry entry;
    if (char* dn = ldap_get_dn(ld, m)) {
      entry.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, m, &ber); a != nullptr;
         a = ldap_next_attribute(ld, m, ber)) {
      LDAPAttribute attr{a, {}};
      if (berval** vals = ldap_get_values_len(ld, m, a)) {
        // The lengths are passed along, so binary values with NUL bytes stay whole.
        for (berval** v = vals; *v != nullptr; ++v)
          attr.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
      entry.Attributes.push_back(std::move(attr));
    }
    // The 0 leaves the buffer alone: it belongs to the message, which owned frees.
    if (ber != nullptr) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  log(Sprintf("search found %d entries", int64_t(out.size())));
  if (!out.empty()) log(prettyPrintLdapEntries(withoutPasswords(out)));
  return out;
}

event::Info LoginMethodLDAP::EventInfo(const global::Context&) const {
  return {{"login", boost::json::value(CredLogin)}};
}

std::shared_ptr<user::User> LoginMethodLDAP::Login(database::Tx& tx) const {
  const global::Context& ctx = tx.Ctx();
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr) throw base::Error("Unable to login with LDAP: no base configuration");
  // The last callback answers with the wrong-password error. The null for prepared makes the login
  // do its own user search and bind.
  return Throttled(
      CredLogin, global::IPAddrStr(ctx),
      [&] { return ldapLoginUser(CredLogin, CredPassword, tx, nullptr, bc->LoginLDAP); },
      [] { throw acl::ErrWrongPassword(); });
}

// The variable current holds the user's entry first and the group entries after a group search.
// Hence the user mapping has to come before that search and the group mapping after it. The record
// in stored stays as loaded while u becomes the changed one, because later steps compare the two.
std::shared_ptr<user::User> LoginMethodLDAP::ldapLoginUser(
    const std::string& login, const std::string& password, database::Tx& tx,
    const LDAPSearchResult* prepared, const baseconfig::BaseConfigLDAP& settings) const {
  const global::Context& ctx = tx.Ctx();
  const std::string& moduleType = settings.ModuleType;
  std::string userType;
  // Rules are read by the user type, but memberships are written with the module type: a SAML
  // login uses "sso" rules and leaves "saml" memberships.
  if (moduleType == "ldap") {
    userType = std::string(user::kTypeLdap);
  } else if (moduleType == "saml") {
    userType = std::string(user::kTypeSso);
  } else {
    // Thrown before the log guard exists, so this stores no event.
    throw base::Panic(R"(unset module type, must be "ldap" or "saml")");
  }
  LoginRun run{ctx, settings, {}, 0};
  bool ok = false;
  // The login log is stored once the request's transaction has ended.
  struct StoreLog {
    LoginRun& run;
    bool& ok;
    database::Tx& tx;
    // Runs on every way out, by return or by exception. The flag ok is false until the last step
    // is done, so an early exit counts as an error and is stored whatever Debug says.
    ~StoreLog() {
      if (ok && !run.settings.Debug) return;
      const bool saml = run.settings.ModuleType == "saml";
      auto ev = std::make_shared<event::Event>();
      ev->Type = ok ? (saml ? event::SAML_DEBUG : event::LDAP_DEBUG)
                    : (saml ? event::SAML_ERROR : event::LDAP_ERROR);
      boost::json::array lines;
      for (const std::string& l : run.lines) lines.emplace_back(l);
      ev->Info = event::Info{{"log", std::move(lines)}};
      // Copied because run is gone by the time the callback is called.
      global::Context ctx = run.ctx;
      tx.AfterTransaction([ev, ctx]() {
        try {
          // Saved without the request's transaction: inside it, a rollback after a failed login
          // would take the error event along.
          event::EventList{ev}.SaveWithTX(database::WithTX(ctx, nullptr));
        } catch (const std::exception&) {
          // logged by the save ("event save failed")
        }
      });
    }
  } storeLog{run, ok, tx};

  auto u = std::make_shared<user::User>();
  u->Type = userType;
  run.log(Sprintf("starting log for %q. Debug: %t", moduleType, settings.Debug));

  std::vector<group::GroupAuthGroupRule> ruleRows;
  tx.Query(ruleRows, R"(SELECT * FROM "group_auth_mapping" WHERE type = ?)", {userType});
  const group::GroupAuthGroupRules rules(ruleRows.begin(), ruleRows.end());
  run.log(Sprintf("found %d mappable groups for type %q", int64_t(rules.size()), userType));

  const auto& cfg = settings.Config;
  // One of the two settings is enough to ask for the search; with both empty the group templates
  // read the user's own entry.
  const bool groupSearch = !cfg.GroupBaseDN.empty() || !cfg.GroupFilter.empty();
  std::unique_ptr<baseconfig::LDAPConn> conn;
  // With a prepared entry and no group search nothing needs the directory, so such a login works
  // with no connection configured.
  if (prepared == nullptr || groupSearch) {
    std::shared_ptr<const base::Error> lastErr;
    // The first server that answers wins, and run.server keeps its index. Failures before it are
    // warnings; if none answers, the error of the last one is reported.
    for (size_t i = 0; i < cfg.Connections.size() && conn == nullptr; ++i) {
      run.server = int64_t(i);
      try {
        conn = cfg.Connections[i].Dial(run.dialLog());
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        lastErr = base::Capture(base::Wrap(e, "Unable to connect LDAP server"));
        global::Log(ctx)
            .Warn()
            .Err(*lastErr)
            .Int("server", int64_t(i))
            .Msg("Connection not reachable, trying next");
      }
    }
    if (conn == nullptr) {
      if (lastErr) run.fail(*lastErr);
      run.fail(base::Error("Unable to login: no LDAP connection configured"));
    }
  }

  LDAPSearchResult current;
  if (prepared != nullptr) {
    if (prepared->empty()) run.fail(base::Error("Unable to use an empty search result for login"));
    run.log("using session info:");
    run.log(prettyPrintLdapEntries(*prepared));
    current = *prepared;
  } else {
    run.log(Sprintf("search user with filter %q", cfg.UserFilter));
    // A made-up entry lets the template code fill "%(login)s" with the typed name. For
    // "(uid=%(login)s)" and the login "a*" the filter becomes "(uid=a\2a)".
    const LDAPSearchResult creds{{"creds", {{"login", {login}}}}};
    const std::string filter =
        oneFilter(run, cfg.UserFilter, creds, false, "Error replacing user filter");
    try {
      current = ldapSearch(*conn, cfg.UserBaseDN, filter, run.logFunc(), settings);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      run.fail(base::Wrap(e, "Error searching user"));
    }
    if (current.empty()) run.quietFail(base::Error(Sprintf("User %q not found", login)));
    // The bind below needs one name, so an ambiguous filter ends the login before the password is
    // used.
    if (current.size() > 1) {
      run.fail(base::Error(
          Sprintf("Found %d user entries. Expected exactly 1", int64_t(current.size()))));
    }
    const std::string& dn = current.front().DN;
    run.log(Sprintf("binding user %q", dn));
    try {
      // This is the password check. Whatever makes it fail, the caller sees the same message.
      ldapBind(*conn, dn, password);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      run.quietFail(base::Error(Sprintf("Invalid credentials for user %q", login)));
    }
    // Defaults, set before the mapping so that mapped values replace them. A prepared login gets
    // none, so there the mapping must supply the reference.
    u->Reference = dn;
    u->Login = login;
    run.log(Sprintf("bind user successful, default reference %q, default login %q", dn, login));
  }

  run.log(Sprintf("user mapping %s", goMapText(cfg.UserMapping)));
  VYRO_LDAP_FAIL(run, applyUserMapping(run, *u, current));
  if (!u->Reference || u->Reference->empty()) {
    run.fail(base::Error(Sprintf("User %q needs a reference", u->CompileDisplayname())));
  }

  run.log(Sprintf("search user in database by reference %q", *u->Reference));
  std::shared_ptr<user::User> stored;
  try {
    stored = user::loadUserByCol(tx, "reference", *u->Reference);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    run.fail(base::Wrap(e, Sprintf("Loading user by ref %q failed", *u->Reference)));
  }
  if (stored != nullptr) {
    // Compares the newly mapped address with the stored one, before the mapping overwrites it in
    // the copy.
    const bool emailChanged = u->Email && !u->Email->empty() && u->Email != stored->Email;
    // The mapping runs again on a copy of the stored user, so fields it leaves out keep their
    // stored values, and the defaults set on u above are not carried over.
    auto copy = std::make_shared<user::User>(*stored);
    VYRO_LDAP_FAIL(run, applyUserMapping(run, *copy, current));
    copy->CurrentUser = stored;
    // Goes up with each login of a known user, changed or not.
    copy->Version = stored->Version + 1;
    // A new address from the directory counts as confirmed now, cut to whole seconds.
    if (emailChanged) {
      copy->EmailConfirmedAt =
          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    }
    u = std::move(copy);
    run.log(Sprintf("user found in vyro with id %d, version %d", u->Id, u->Version));
  } else {
    u->Version = 1;
    std::optional<int64_t> root;
    VYRO_LDAP_FAIL(run, root = systemRootId(tx));
    // Without a root user the new user owns itself: a user row needs an
    // owner.
    if (root) {
      u->Owner = acl::Who::NewWhoFromId(*root, std::nullopt);
    } else {
      u->OwnerUserId = int64_t{-1};
    }
    run.log("user new in vyro");
  }

  if (groupSearch) {
    run.log(Sprintf("search groups with filter %q", cfg.GroupFilter));
    // Filled from the user's entry, so "(member=%(DN)s)" finds the groups that list the user.
    const std::string filter = oneFilter(run, cfg.GroupFilter, current, true, "");
    try {
      current = ldapSearch(*conn, cfg.GroupBaseDN, filter, run.logFunc(), settings);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      run.fail(e);
    }
  }

  run.log(Sprintf("group mapping %v", goListText(cfg.GroupMapping)));
  std::vector<std::string> names;
  for (const std::string& tmpl : cfg.GroupMapping) {
    try {
      // One template can give several names, one per group entry or attribute value. A placeholder
      // that finds no value fails the login instead of giving no names.
      for (std::string& n : replaceFromEntryLDAP(tmpl, current, nullptr))
        names.push_back(std::move(n));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      run.fail(base::Wrap(e, Sprintf("Unable to map group %q", tmpl)));
    }
  }
  run.log(Sprintf("groups mapped: %v", goListText(names)));

  std::vector<int64_t> ids;
  for (const std::string& n : names) {
    for (const group::GroupAuthGroupRule& r : rules.Filter(group::GroupAuthRuleMatch(n))) {
      // Several names may lead to one group: staff-a and staff-b both match ^staff- and give its
      // id once.
      if (std::find(ids.begin(), ids.end(), r.GroupID) == ids.end()) ids.push_back(r.GroupID);
    }
  }
  run.log(Sprintf("group ids found in vyro: %v", goListText(ids)));

  user::UserGroups fresh;
  // Without ids the query is skipped and fresh stays empty, so the merge removes all memberships
  // of this login type.
  if (!ids.empty()) {
    group::GroupList groups;
    group::LoadContext lc;
    lc.Where = "id IN ?";
    lc.WhereArgs = {base::IntArr(ids)};
    VYRO_LDAP_FAIL(run, groups.Load(tx, lc));
    for (const auto& g : groups) {
      user::UserGroup ug;
      ug.Type = moduleType;
      ug.UserId = u->Id;
      ug.GroupId = g->Id;
      ug.Group = g;
      fresh.push_back(std::move(ug));
    }
  }
  u->Groups = mergeMemberships(u->Groups, fresh, moduleType);

  run.log(Sprintf("User logged in %q, updating record in database", u->CompileDisplayname()));
  try {
    user::UserList{u}.Save(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    run.fail(base::Wrap(e, "Unable to save user"));
  }
  // Collections shared through a group the user left or joined may now
  // grant more than their owner holds: they are checked again later.
  if (stored != nullptr && !u->Groups.EqualGroupIds(stored->Groups)) {
    run.log(
        Sprintf("Groups changed for user %q, updating collection ACL validity in the background",
                u->CompileDisplayname()));
    try {
      const auto [ids, limited] = user::UserList{u}.ChangedCollectionIDs(tx, nullptr);
      const base::UrlValues query{{"background_invalid_acl", {"true"}}};
      collection::contents::CheckCollectionValidity(
          tx,
          collection::contents::ChangedIdsLister(std::vector<int64_t>(ids.begin(), ids.end()),
                                                 limited),
          query);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      run.fail(base::Wrap(e, "Unable to sync collection ACL for user"));
    }
  }
  // Runs at every login, not just the first, and after the save, so it works with the stored user.
  try {
    collection::SyncTopLevelUserCollections(tx, user::UserList{u});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    run.fail(base::Wrap(e, "Unable to create top level collection for user"));
  }
  // Has to stay behind everything that can throw: a step placed after it could fail without an
  // error event.
  ok = true;
  return u;
}

}  // namespace vyro::oauth
