/*
 * Turns credentials into a user: Login of each method either returns one user or throws, on the
 * caller's transaction. The password, e-mail, collection and anonymous methods look users up
 * through findUsers, which attaches group memberships, while action codes bring their user along.
 * Authenticate drives the password path: log in, check that the user may log in, compile the
 * groups, register the event, fill the session. That order matters, because UserEvent reads the
 * compiled groups. The event is only queued on the transaction and is saved after it has ended.
 */
#include "server/oauth/login.h"

#include <map>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/user/action_code.h"
#include "api/user/password.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/run.h"
#include "crypto/uuid.h"
#include "json/json.h"
#include "server/oauth/errors.h"
#include "server/oauth/session.h"
#include "server/oauth/store.h"
#include "server/oauth/throttle.h"

namespace vyro::oauth {

namespace {

// Names are compared exactly, so case matters. "auto" is absent because NewAuthMethods handles it
// before searching here.
constexpr std::string_view kAcceptedMethods[] = {"ldap",      "saml",       "email",      "ambrel",
                                                 "anonymous", "collection", "action_code"};

// Text made only of whitespace gives "", which NewAuthMethods then reads as "auto".
std::string trimLoginSpace(std::string_view s) {
  const std::string_view ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The single user of the condition, else UserNotFound.
std::shared_ptr<user::User> onlyUser(database::Tx& tx, std::string_view where,
                                     const rowsmith::Args& args) {
  // No match and several matches end in the same error, so an ambiguous condition never picks a
  // user by chance.
  auto users = findUsers(tx, where, args);
  if (users.size() != 1) throw acl::ErrUserNotFound();
  return users.front();
}

// "<acting login>/<acting password>": the login ends at the first "/"
// after at least one character, the password has at least one; no line
// break on either side.
std::optional<std::pair<std::string, std::string>> actingPassword(std::string_view password) {
  if (password.find('\n') != std::string_view::npos) return std::nullopt;
  // The search starts at index 1, so a leading "/" belongs to the login. "root/rootpw" gives
  // "root" and "rootpw", "a/b/c" gives "a" and "b/c", while "/x" and "root/" give nothing.
  size_t slash = password.find('/', 1);
  if (slash == std::string_view::npos || slash + 1 >= password.size()) return std::nullopt;
  return std::make_pair(std::string(password.substr(0, slash)),
                        std::string(password.substr(slash + 1)));
}

// A stored password that no password matches, for the checks of logins
// that do not exist.
const std::string& dummyPasswordHash() {
  // Hashed once, on the first call, and then kept for the life of the process, so later checks pay
  // only for the verification.
  static const std::string hash = user::hashPassword("sha-512-crypt", crypto::NewUUID());
  return hash;
}

// The configured frontend languages guide the choice of name. Without a base configuration in the
// context, the group's own default applies.
std::string groupName(const global::Context& ctx, const user::Group& g) {
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    return g.CompileDisplayname(bc->FrontendLanguages);
  }
  return g.CompileDisplayname();
}

}  // namespace

std::string AuthMethods::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ",";
    out += (*this)[i];
  }
  return out;
}

// Walks the text comma by comma, keeping order and duplicates. A trailing comma yields one more
// empty piece: "ldap," gives "ldap,auto", and empty text gives "auto".
AuthMethods NewAuthMethods(std::string_view text) {
  AuthMethods out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string name = trimLoginSpace(piece);
    if (name.empty() || name == "auto") {
      out.push_back("auto");
    } else if (std::find(std::begin(kAcceptedMethods), std::end(kAcceptedMethods), name) !=
               std::end(kAcceptedMethods)) {
      out.push_back(name);
    } else {
      // The message quotes the untrimmed piece, so stray blanks in a configured list stay visible.
      throw base::Error(base::Sprintf("Unknown auth method %q", std::string(piece)));
    }
    // The last piece is handled before the loop ends, which is why the test stands here and not in
    // the loop condition.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<int64_t> systemRootId(database::Tx& tx) {
  return tx.Get<int64_t>(R"(SELECT id FROM "user" WHERE reference = ?)",
                         {std::string("system:root")});
}

// Reads the user rows first, then all their memberships in one query, then the groups, and joins
// them in memory. The condition is pasted into the SQL as it stands, so it must be fixed text,
// with values passed through args.
std::vector<std::shared_ptr<user::User>> findUsers(database::Tx& tx, std::string_view where,
                                                   const rowsmith::Args& args) {
  std::vector<user::UserRow> rows;
  try {
    tx.Query(rows, std::string(R"(SELECT * FROM "user" WHERE )") + std::string(where), args);
  } catch (const base::Panic&) {
    // Handlers are tried in order, so this clause must come first to keep a panic from being
    // wrapped as LoginInternal.
    throw;
  } catch (const std::exception& e) {
    throw ErrLoginInternal().Err(base::Capture(e));
  }
  std::vector<std::shared_ptr<user::User>> users;
  users.reserve(rows.size());
  // Leaving here also means the membership query below never gets an empty id list for its IN.
  if (rows.empty()) return users;
  base::IntArr ids;
  for (user::UserRow& r : rows) {
    auto u = std::make_shared<user::User>();
    // Moves the row into the user's base part. The row is spent afterwards, so the id is read from
    // the new user.
    static_cast<user::UserRow&>(*u) = std::move(r);
    ids.push_back(u->Id);
    users.push_back(std::move(u));
  }
  // Every membership counts, whatever its group's type: the groups are read
  // with their ACL rows here, not taken from the request cache (which holds
  // only the system groups).
  try {
    std::vector<user::UserGroup> memberships;
    tx.Query(memberships,
             R"(SELECT * FROM "user_group" WHERE user_id IN ? ORDER BY user_id, group_id)", {ids});
    group::GroupList groups;
    std::map<int64_t, std::shared_ptr<group::Group>> byId;
    for (const user::UserGroup& m : memberships) {
      // A reference to the map slot: a new group is stored through it, and a group already seen is
      // skipped. Two users in group 7 thus lead to one load and share one group object.
      auto& g = byId[m.GroupId];
      if (g != nullptr) continue;
      g = std::make_shared<group::Group>();
      g->Id = m.GroupId;
      groups.push_back(g);
    }
    // Fills the group objects in place, so the pointers held in byId see the loaded data. It has
    // to run before the groups are handed to the users.
    if (!groups.empty()) groups.Load(tx, group::LoadContext{.RightList = true});
    // The query's order carries over: each user's Groups end up sorted by group id.
    for (user::UserGroup& m : memberships) {
      m.Group = byId[m.GroupId];
      for (auto& u : users) {
        if (u->Id == m.UserId) u->Groups.push_back(m);
      }
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw ErrLoginInternal().Err(base::Capture(e));
  }
  return users;
}

event::Info LoginMethodActionCode::EventInfo(const global::Context&) const {
  return {{"action_code", boost::json::value(Code)}};
}

std::shared_ptr<user::User> LoginMethodActionCode::Login(database::Tx& tx) const {
  user::UserActionCode code;
  try {
    code = user::FindActionCode(tx, user::kActionLogin, Secret, Code);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // Every failure of the lookup except a panic is reported as an unknown user, whatever its
    // cause.
    throw acl::ErrUserNotFound();
  }
  // Stays outside the try block, so a failure to mark the code reaches the caller unchanged and no
  // user is returned.
  code.MarkUsed(tx);
  return code.User;
}

event::Info LoginMethodAnonymous::EventInfo(const global::Context&) const {
  boost::json::object bc;
  bc["UUID"] = BrowserClient.UUID;
  bc["Language"] = BrowserClient.Language.String();
  return {{"browser_client", std::move(bc)}};
}

// The browser's UUID doubles as the login of its guest user. The first visit creates that user,
// and later visits with the same UUID find it again.
std::shared_ptr<user::User> LoginMethodAnonymous::Login(database::Tx& tx) const {
  const global::Context& ctx = tx.Ctx();
  if (BrowserClient.UUID.empty()) {
    throw base::Error("Unable to login anonymously with no client id in session");
  }
  const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc == nullptr || !bc->AllowGuest) {
    throw base::Error("Unable to authenticate guests, this needs to be configured");
  }
  auto found = findUsers(tx, "login = ? AND type IN ('anonymous')", {BrowserClient.UUID});
  if (found.size() == 1) return found.front();
  // Only zero matches go on to create a user; several are an error.
  if (found.size() > 1) throw base::Error("Unable to login anonymous user");

  auto u = std::make_shared<user::User>();
  u->Type = std::string(user::kTypeAnonymous);
  u->Login = BrowserClient.UUID;
  u->UUID = crypto::NewUUID();
  u->FrontendLanguage = BrowserClient.Language.String();
  u->Version = 1;
  try {
    // The owner stays unset if there is no "system:root" user; the guest is created all the same.
    if (auto root = systemRootId(tx)) u->Owner = acl::Who::NewWhoFromId(*root, std::nullopt);
    // The id comes from the users' id sequence, as for every other user.
    user::UserList{u}.Save(tx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to store anonymous user");
  }
  return u;
}

event::Info LoginMethodCollection::EventInfo(const global::Context&) const {
  return {{"login", boost::json::value(CredLogin)}};
}

std::shared_ptr<user::User> LoginMethodCollection::Login(database::Tx& tx) const {
  return onlyUser(tx, R"("login" = ? AND "uuid" = ? AND "type" IN ('collection'))",
                  {CredLogin, CredUUID});
}

event::Info LoginMethodEmail::EventInfo(const global::Context&) const {
  return {{"email", boost::json::value(CredEmail)}};
}

// The e-mail address is matched against the login column, not the email column, and the UUID must
// belong to the same row.
std::shared_ptr<user::User> LoginMethodEmail::Login(database::Tx& tx) const {
  return onlyUser(tx, R"("login" = ? AND "uuid" = ? AND "type" IN ('email'))",
                  {CredEmail, CredUUID});
}

event::Info LoginMethodAmbrel::EventInfo(const global::Context&) const {
  return {{"login", boost::json::value(CredLogin)}};
}

// Tries the password as the found user's own first. If that fails and it has the form
// "login/password", the second part must log in the acting user, who must also hold system root.
// The result is still the user named by CredLogin.
std::shared_ptr<user::User> LoginMethodAmbrel::Login(database::Tx& tx) const {
  const global::Context& ctx = tx.Ctx();
  std::shared_ptr<user::User> found;
  std::shared_ptr<const base::Error> passwordErr;
  // The callback has three outcomes: true if the own password matches, an exception if the user is
  // not found or the password is simply wrong, and false if the wrong password could be an acting
  // one. For user "ada", "nope" throws and "root/rootpw" returns false. It fills found and
  // passwordErr for the code below.
  const bool passed = Throttled(
      CredLogin, global::IPAddrStr(ctx),
      [&] {
        try {
          found = onlyUser(
              tx,
              "(login = ? OR email = ?) AND type IN ('ambrel', 'system', 'ambrel_self_register')",
              {CredLogin, CredLogin});
        } catch (const acl::ErrUserNotFoundError&) {
          // As long as the check of a stored password: the time tells
          // nothing about whether the login exists.
          (void)user::VerifyPassword(dummyPasswordHash(), CredPassword);
          throw;
        }
        try {
          found->CheckPassword(CredPassword);
          return true;
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          // Kept so that a failed acting login can still answer with the error of the first
          // password check.
          passwordErr = base::Capture(e);
        }
        // An acting root's password is checked (and throttled) under the
        // acting login below.
        if (!actingPassword(CredPassword)) passwordErr->Rethrow();
        return false;
      },
      [] { throw acl::ErrWrongPassword(); });
  if (passed) return found;
  // Recorded before the acting login is tried, so the miss on the own password is noted whatever
  // comes of that login.
  LoginThrottle::Logins().Failed(LoginThrottle::GuessKey(CredLogin, global::IPAddrStr(ctx)),
                                 LoginThrottle::Logins().FreeLoginFailures());
  auto acting = actingPassword(CredPassword);

  auto warn = [&](const std::exception& e) {
    global::Log(ctx)
        .Warn()
        .Err(e)
        .Int("onbehalfuser", found->Id)
        .Str("onbehalfusername", found->CompileDisplayname())
        .Str("username", acting->first)
        .Msg("Unable to use system.root user as password");
  };
  LoginMethodAmbrel actingMethod;
  actingMethod.CredLogin = acting->first;
  actingMethod.CredPassword = acting->second;
  std::shared_ptr<user::User> actingUser;
  try {
    // Runs this same method for the acting login. Its password may again contain "/", but it is
    // shorter on each level, so the recursion ends.
    actingUser = actingMethod.Login(tx);
  } catch (const acl::ErrUserNotFoundError&) {
    // An unknown acting login most likely means an ordinary wrong password containing "/", so no
    // warning is logged.
    passwordErr->Rethrow();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    warn(e);
    passwordErr->Rethrow();
  }
  try {
    // The group list is compiled before the right is checked. Both checks refuse by throwing, and
    // from here on their own error goes out instead of passwordErr.
    actingUser->CompiledGroupList = actingUser->compileGroupListInContext(ctx, false);
    actingUser->HasSystemRoot();
    actingUser->CheckLogin();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    warn(e);
    throw;
  }
  return found;
}

void UserEvent(database::Tx& tx, const user::User& u, event::EventType type,
               const LoginMethod* method, const event::Info* info) {
  const global::Context& ctx = tx.Ctx();
  boost::json::array groups;
  // Without a compiled list the event carries an empty "groups" array. A group named "Editors"
  // with id 7 is written as "Editors [7]".
  if (u.CompiledGroupList) {
    for (const auto& g : *u.CompiledGroupList) {
      if (g == nullptr) continue;
      groups.emplace_back(base::Sprintf("%s [%d]", groupName(ctx, *g), g->Id));
    }
  }
  // Works on a copy, so the caller's facts stay untouched. Both info and method may be null.
  event::Info facts = info != nullptr ? *info : event::Info{};
  if (method != nullptr) {
    facts.Set("method", boost::json::value(method->AuthMethod()));
    facts.Add(method->EventInfo(ctx));
  }
  facts.Set("groups", std::move(groups));

  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->UserID = u.Id;
  ev->Info = std::move(facts);
  auto evUser = std::make_shared<event::EventUser>();
  evUser->Id = u.Id;
  evUser->Login = u.Login;
  evUser->Reference = u.Reference;
  ev->User = std::move(evUser);
  // The event outlives the request's transaction: it is saved in a
  // transaction of its own once that one has ended, whatever its outcome.
  tx.AfterTransaction([ev, ctx]() {
    // Takes the ended transaction out of the context, so the save cannot pick it up.
    global::Context plain = database::WithTX(ctx, nullptr);
    try {
      event::EventList{ev}.SaveWithTX(plain);
    } catch (const std::exception&) {
      // logged by the save ("event save failed"); the login stands
    }
  });
}

void OauthStore::Authenticate(database::Tx& tx, std::string_view username,
                              std::string_view password) const {
  const global::Context& ctx = tx.Ctx();
  Request* request = ctx.Find(kAccessRequestKey);
  // Thrown before the try block: a missing request is a programming error and must not turn into
  // the "not found" answer.
  if (request == nullptr) throw base::Panic("Authenticate: no access request in context");
  try {
    LoginMethodAmbrel method;
    method.CredLogin = std::string(username);
    method.CredPassword = std::string(password);
    std::shared_ptr<user::User> u = method.Login(tx);
    // Login does not check this for the returned user, so a disabled account is stopped here, also
    // when an acting root logs in for it.
    u->CheckLogin();
    if (!u->CompiledGroupList) u->CompiledGroupList = u->compileGroupListInContext(ctx, false);
    event::Info facts{{"client", boost::json::value(request->Client ? request->Client->ID : "")}};
    UserEvent(tx, *u, event::USER_LOGIN, &method, &facts);
    global::Log(ctx).Debug().Str("Name", username).Msg("Authenticated Password Credential Flow");
    // Comes last, so the session gets a user only after every check has passed.
    SetUserInSession(request->Session, *u);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Info().Str("Name", username).Err(e).Msg("Authentication failed");
    // One answer for every failure: whether the login exists, the
    // password matched or the account is disabled stays in the log.
    throw ErrNotFound();
  }
}

}  // namespace vyro::oauth
