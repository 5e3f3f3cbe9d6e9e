/*
 * Serves the user endpoints: handlers check the caller, load or change user records in one
 * database transaction and send the reply only after that transaction has returned. Saving runs
 * through saveUserApis, which stores the records and brings the top-level collections into step;
 * its self-registration mode leaves out the save right check. Deleting drops those collections
 * before the users go, and unarchiving sets them up again afterwards. The caller's identity comes
 * from the session in the request's context, and failures leave the handlers as exceptions.
 */
#include "server/userapi/userapi.h"

#include <algorithm>
#include <cctype>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/collection/collection.h"
#include "api/collection/collection_store.h"
#include "api/user/user_collections.h"
#include "api/rightcheck/rightcheck.h"
#include "api/search/base_search.h"
#include "api/search/base_search_users.h"
#include "api/user/password.h"
#include "api/user/session.h"
#include "api/user/user_rights.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/verrors/verrors.h"
#include "http/form.h"
#include "http/router.h"
#include "json/codec.h"
#include "json/json.h"
#include "json/util.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::userapi {

namespace {

// 64 MiB, that is 67,108,864 bytes: the most userPOST reads of a JSON body.
constexpr size_t kMaxBody = 64 << 20;

struct DeleteOpts {
  std::string DeletePolicy;
  static constexpr auto Fields() {
    return record::Describe(
        record::Field("DeletePolicy", &DeleteOpts::DeletePolicy).Json("delete_policy"));
  }
};

base::UrlValues queryOf(const http::Request& req) { return base::ParseQuery(req.RawQuery); }

// Compares without regard to case, so "TRUE" and "Yes" count as true. Everything else is false,
// including the empty text of a missing parameter, "on" and " 1" with its blank. The unsigned char
// parameter keeps std::tolower defined for bytes above 127.
bool truthy(std::string_view v) {
  std::string lower(v);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "1" || lower == "yes" || lower == "true";
}

// The reference points into the session that the context holds, so it must not be kept beyond the
// request.
const user::User& sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return *s->User;
}

void userPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  std::vector<user::UserApi> apis;
  try {
    apis = user::UserApiListFromJson(json::ParseStrict(answer::BodyText(req, kMaxBody)));
  } catch (const base::Panic&) {
    // Stands before the broader handler so that a panic goes up unchanged and is not reported as a
    // parse error.
    throw;
  } catch (const std::exception& e) {
    throw verrors::ParseError().Wrap(e);
  }
  const base::UrlValues query = queryOf(req);
  // The false keeps the save right check switched on. The saved list is turned into JSON only
  // after the write transaction has returned, so a failed save never produces an answer.
  user::UserList saved = database::ExecWriteTX(
      ctx, [&](database::Tx& tx) { return saveUserApis(tx, apis, false, query); });
  answer::Reply(ctx, w, req, user::ObjectToApiJson(saved));
}

void userListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  search::UserListQuery q;
  const base::UrlValues query = queryOf(req);
  json::JsonUnmarshalQuery(query, q);
  // "null" selects the users never archived; it is not JSON's null here.
  if (base::FirstValue(query, "archived_since") == "null") q.ArchivedSince = "null";
  // Asking for passwords goes through Require with an empty list, so no named right is offered
  // that would do; a plain session is enough only for the list without them.
  if (q.IncludePassword) {
    rightcheck::Require(ctx, std::initializer_list<std::string>{});
  } else {
    rightcheck::RequireUser(ctx);
  }
  user::UserOutput out;
  out.IncludePassword = q.IncludePassword;
  // The search result becomes JSON while the read transaction is still open; only the finished
  // value leaves it.
  boost::json::value answer = database::ExecReadTX(
      ctx, [&](database::Tx& tx) { return user::ObjectToApiJson(q.Search(tx), out); });
  answer::Reply(ctx, w, req, answer);
}

void userGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = answer::PathId(req, "id");
  const base::UrlValues query = queryOf(req);
  // The flag is read by truthy here, so "1", "yes" and "true" work; userListGET gets its flag from
  // the decoded query record instead.
  const bool includePassword = truthy(base::FirstValue(query, "include_password"));
  if (includePassword) {
    rightcheck::Require(ctx, std::initializer_list<std::string>{});
  } else {
    rightcheck::RequireUser(ctx);
  }
  user::UserOutput out;
  out.IncludePassword = includePassword;
  // Loading, right check and output share one transaction, so the rights are judged on the same
  // records that are sent.
  boost::json::value answer = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const std::vector<int64_t> ids{id};
    user::UserList users = user::LoadUsersByIds(tx, ids);
    try {
      user::CheckUserReadRight(tx.Ctx(), users);
    } catch (const acl::ErrRightRequiredError&) {
      // A user the caller may not read answers as one that does not exist.
      throw acl::ErrUserNotFound();
    }
    return user::ObjectToApiJson(users, out);
  });
  answer::Reply(ctx, w, req, answer);
}

// The event terms of the session answer, from the event search.
user::EventTerms eventTerms(database::Tx& tx) {
  auto [types, userTypes] = search::SearchableEventTerms(tx);
  return user::EventTerms{std::move(types), std::move(userTypes)};
}

void userSessionGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const user::Session* session = user::SessionFromContext(ctx);
  // A missing session is reported as an invalid token here, not by RequireUser as in the list: the
  // tests expect 400 for this route and 401 for "/user".
  if (session == nullptr) throw answer::ErrInvalidToken();
  // Its statements (the event ids, now and then the event types) need no
  // common snapshot: on PostgreSQL each goes with its own BEGIN and COMMIT.
  const rowsmith::TxOptions own{.PerStatement = true};
  // The pretty form needs a JSON value that Reply can lay out; the usual form is built as text at
  // once and skips that value.
  if (answer::Pretty(req)) {
    boost::json::value answer = database::ExecReadTX(
        ctx, [&](database::Tx& tx) { return user::SessionAnswer(tx, session, eventTerms); }, own);
    // The answer holds the access token.
    w.Header().Set("Cache-Control", "no-store");
    answer::Reply(ctx, w, req, answer);
    return;
  }
  std::string text = database::ExecReadTX(
      ctx, [&](database::Tx& tx) { return user::SessionAnswerText(tx, session, eventTerms); },
      own);
  // The text holds the token too, and the pretty branch has already returned, so the header is set
  // again; it must be in place before the reply starts.
  w.Header().Set("Cache-Control", "no-store");
  answer::ReplyText(ctx, w, std::move(text));
}

void userChangePasswordPOST(const global::Context& ctx, http::Request& req,
                            http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.user.change_password"});
  http::Form form = http::ParseForm(req);
  // Both passwords are trimmed before any comparison: " kim pw " is checked as "kim pw".
  const std::string next = user::TrimSpace(form.Value("new_password"));
  const std::string current = user::TrimSpace(form.Value("password"));
  if (current.empty()) throw base::Error("Password not supplied");
  const user::User& me = sessionUser(ctx);
  // A wrong password is signalled by a throw, as no result is read. It comes before the comparison
  // below, so only a caller who knows the current password learns that the new one equals it.
  me.CheckPassword(current);
  if (next == current) throw base::Error("New password is the same as the current");
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    // The session's user is const and was loaded earlier, so the record is read afresh in the
    // write transaction and that copy is changed.
    const std::vector<int64_t> ids{me.Id};
    user::UserList users = user::LoadUsersByIds(tx, ids);
    user::User& u = *users.front();
    // The demand for a new password is lifted in the same save that stores the new hash, so
    // neither takes effect alone.
    u.RequirePasswordChange = false;
    u.Password = user::HashPassword(tx.Ctx(), next);
    users.Save(tx);
  });
  answer::Reply(ctx, w, req, boost::json::object{{"status", "ok"}});
}

void userDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.user"});
  const int64_t id = answer::PathId(req, "id");
  DeleteOpts opts;
  // Without "delete_policy" the text stays empty; it then counts as not "unarchive" below, and the
  // collections are removed.
  json::JsonUnmarshalQuery(queryOf(req), opts);
  boost::json::value answer = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const std::vector<int64_t> ids{id};
    user::UserList users = user::LoadUsersByIds(tx, ids);
    user::CheckUserDeleteRight(tx.Ctx(), users);
    // Deleted and archived users keep no top-level collection; an "ask"
    // rolls this back with the rest.
    if (opts.DeletePolicy != "unarchive") user::DeleteUserCollections(tx, users);
    // For an unarchive the collections are synchronised only after this call, when the users are
    // active again.
    users.Delete(tx, opts.DeletePolicy);
    if (opts.DeletePolicy == "unarchive") collection::SyncTopLevelUserCollections(tx, users);
    return user::ObjectToApiJson(users);
  });
  answer::Reply(ctx, w, req, answer);
}

}  // namespace

void RegisterUserRoutes(http::Router& r) {
  // The delete route removes the users' top-level collections.
  collection::InstallUserCollectionsDeleter();
  r.Handle("POST,PUT", "/user", answer::Bind(userPOST));
  r.Get("/user", answer::Bind(userListGET));
  r.Get("/user/session", answer::Bind(userSessionGET));
  r.Post("/user/change_password", answer::Bind(userChangePasswordPOST));
  // The pattern admits only positive numbers without a leading zero, so "/user/session" and
  // "/user/0" cannot reach the id handlers.
  r.Get("/user/{id:[1-9][0-9]*}", answer::Bind(userGET));
  r.Delete("/user/{id:[1-9][0-9]*}", answer::Bind(userDELETE));
}

user::UserList saveUserApis(database::Tx& tx, const std::vector<user::UserApi>& apis,
                            bool selfRegister, const base::UrlValues&) {
  const global::Context& ctx = tx.Ctx();
  user::UserList users = user::ApiToObjectList(tx, apis);
  rightcheck::CheckUserList(ctx, users);
  if (!selfRegister) {
    std::vector<user::UserSave> saves;
    saves.reserve(users.size());
    // Pairs each new record with its current state and with what the request sent, the three
    // things the save check is given. A user without an API record keeps the default Sent.
    for (const auto& u : users) {
      user::UserSave save;
      save.User = u;
      save.Current = u->CurrentUser;
      if (u->UserApi != nullptr) save.Sent = u->UserApi->Sent;
      saves.push_back(std::move(save));
    }
    user::CheckUserSaveRight(ctx, saves);
  }
  // Saving comes first because the later steps work on stored users. All of it runs in the
  // caller's transaction, so a throw from a later step leaves no half-finished save once that
  // transaction rolls back.
  users.Save(tx);
  users.SendEmailsAndSave(tx);
  collection::SyncTopLevelUserCollections(tx, users);
  return users;
}

}  // namespace vyro::userapi
