// user storage: users loaded from and saved to table "user" with their
// memberships ("user_group"), collection pin codes, ACL rows and owners;
// the pending account mails sent before a save; deleting, archiving and
// unarchiving users under a delete policy.
//
// Contract: everything runs on the caller's transaction (the Tx);
// saves and deletes need the request's write transaction and leave commit
// and rollback to its owner. Loads end by compiling each user's effective
// groups (IP subnet filters ignored) and rights for the context's session.
// A UserList owns its records. Failures are thrown as base::Error with the
// wrapping texts given at each member (a wrap reads "<text>: <cause>"),
// typed errors (acl/errors.h) where named.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/group/group.h"
#include "api/user/user.h"
#include "base/intarr.h"
#include "base/list.h"
#include "base/query.h"
#include "core/global/context_fwd.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {

class UserLookups;

// Options of loading users and of converting posted users.
struct LoadContext {
  bool RightList = false;    // the ACL rows whose target is the user
  bool Groups = false;       // memberships with their groups
  std::string Where;         // SQL condition on "user" with "?" placeholders
  rowsmith::Args WhereArgs;  // its arguments
  int Depth = 0;             // nesting level; owners load below 2
  bool ForUpdate = false;    // lock the user rows read (PostgreSQL only)
  // Conversions only.
  UserLookups* Lookups = nullptr;
  group::GroupLookups* GroupLookups = nullptr;
  bool SkipSystemRightErrors = false;
  bool ReadPasswordHash = false;
};

// A pending lookup of a stored user by its reference.
struct UserLookup {
  std::string Reference;
  bool Found = false;
  std::vector<std::function<void(int64_t id, int64_t version)>> AfterLoad;
};

class UserLookups : public base::List<std::shared_ptr<UserLookup>> {
 public:
  using List::push_back;
  // Resolves every lookup with one query and runs its functions with the
  // found user's id and version. Throws LookupNotFound (verrors) with the
  // lookup's JSON text for a reference without user.
  void Find(database::Tx& tx) const;
};

class UserList : public base::List<std::shared_ptr<User>> {
 public:
  using List::insert;
  using List::List;
  using List::operator[];
  using List::at;
  using List::front;
  using List::push_back;
  using List::reserve;

  // Without Where: fills the listed users (each carrying its id; an id may
  // be listed several times) and throws UserNotFound when one is missing.
  // With Where (only on an empty list): appends the users it selects.
  void Load(database::Tx& tx, const LoadContext& options);
  // Inserts new users (version 1: without id they take the next ids of
  // "user.id"; with an id of their own they keep it and raise the
  // sequence) and updates the others by id, replacing memberships, pin
  // codes and ACLs; queues index jobs and records events.
  void Save(database::Tx& tx);
  // SendEmails for each user, then Save.
  void SendEmailsAndSave(database::Tx& tx);
  // Applies the policy ("ask", "delete", "archive", "unarchive"; empty:
  // the configured default). "ask" throws the verrors::Response202 that
  // offers the policies that apply. The users must be loaded with their
  // memberships when archiving.
  void Delete(database::Tx& tx, std::string_view policy);

  std::shared_ptr<User> ById(int64_t id) const;
  base::IntArr Ids() const;
  std::shared_ptr<User> ByRef(std::string_view ref) const;
  // Stable, by display name in byte order.
  void Sort();
  // The top-level collections of the users whose memberships differ from
  // their stored state (CurrentUser), whose ACL validity must be checked
  // again, with true; none and false when no membership changed. The query
  // values are not read.
  std::pair<base::IntArr, bool> ChangedCollectionIDs(database::Tx& tx,
                                                     const base::UrlValues* query) const;
  // Every user's CompileRights.
  void CompileRights(const global::Context& ctx);
};

// Process-wide change marks of stored users, rising numbers. A save or
// delete of stored users marks them once its transaction has committed, so
// that what was cached from an earlier load (the sessions of their tokens)
// can tell that it is stale: take ChangeMarksTaken before loading; the
// cached copy is stale once ChangeMark of its user is higher. A user never
// marked has the mark 0.
int64_t ChangeMark(int64_t userId);
int64_t ChangeMarksTaken();
void MarkChanged(std::span<const int64_t> userIds);

// One record per id in order, loaded with ACL and memberships.
UserList LoadUsersByIds(database::Tx& tx, std::span<const int64_t> ids);
// The users matching the condition, loaded with ACL and memberships.
UserList FindUsers(database::Tx& tx, std::string condition, rowsmith::Args args);
// The first user whose column equals the value; null when none.
std::shared_ptr<User> loadUserByCol(database::Tx& tx, std::string_view column,
                                    rowsmith::Value value);

// Queues the pending confirmation and welcome mails of a user with an
// e-mail address (and clears their flags, sets their sent times); a user
// without address keeps its flags.
void SendEmails(database::Tx& tx, User& u);

// Makes and stores an action code (600 s) for a user with an e-mail
// address and queues its mail (template named like the action, data
// "UserActionCode"); returns the code with its secret. Throws "Login %q has
// been found but, no Email. Contact support." (the subject) without
// address.
struct UserActionCode;
UserActionCode SendActionCode(database::Tx& tx, const std::shared_ptr<User>& u,
                              std::string_view action, std::string_view subject);
// The forgotten-password mail: the one user of a password type ("ambrel",
// "email", "ambrel_self_register") whose login or address is the text gets
// a "set_password" code (SendActionCode). Every text that finds no such
// single user who may log in and has an address gives the same empty
// answer, so that a caller can answer all texts alike; the reason is
// logged at info level only.
std::optional<UserActionCode> NotificationEmailForgot(database::Tx& tx, std::string_view text);

// Pseudonymises the user's login, names, department and e-mail address by
// the policies of its memberships' groups, each group once, in order.
void Pseudonymize(User& u);

}  // namespace vyro::user
