/*
 * Loads, saves and finds users together with their memberships, right rows and pin codes, and
 * queues the mails sent to them. The finders all end in Load, which fills the rows first, then
 * what hangs on them, and compiles the rights last. Save takes the opposite way on the caller's
 * transaction: it settles ids, writes the user rows and then replaces the dependent rows. A change
 * mark per user, kept in process memory, is raised after a commit so that readers can tell that a
 * user has changed. The mail functions store a notification and, where needed, an action code on
 * the same transaction.
 */
#include "api/user/user_store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/acl/right_store.h"
#include "api/notification/notification.h"
#include "api/schedule/schedule.h"
#include "api/user/action_code.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/verrors.h"
#include "crypto/crypto.h"
#include "crypto/uuid.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::user {

namespace {

// The mutex covers `next` as well as the map. `next` counts over all users, so a newer mark is
// greater than any older one.
struct ChangeMarks {
  std::shared_mutex mu;  // guards marks
  std::unordered_map<int64_t, int64_t> marks;
  int64_t next = 0;
};

ChangeMarks& changeMarks() {
  // Created on the first call, which the language makes thread-safe, and shared by the whole
  // process.
  static ChangeMarks m;
  return m;
}

// The ids of the stored users whose tokens go with this save: their
// password changed, or they can no longer log in.
base::IntArr revokedBySave(database::Tx& tx, const UserList& users, const base::IntArr& existing) {
  // Reads just the columns that the comparison needs, not the full user row.
  struct Stored {
    int64_t Id = 0;
    std::string Password;
    bool LoginDisabled = false;
    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(
          Field("Id", &Stored::Id).Column("id"),
          Field("Password", &Stored::Password).Column("password"),
          Field("LoginDisabled", &Stored::LoginDisabled).Column("login_disabled"));
    }
  };
  base::IntArr out;
  if (existing.empty()) return out;
  std::vector<Stored> rows;
  tx.Query(rows, R"(SELECT id, password, login_disabled FROM "user" WHERE id IN ?)", {existing});
  for (const Stored& r : rows) {
    const auto u = users.ById(r.Id);
    if (u == nullptr) continue;
    // Disabling counts when it is new: a login that was already disabled, with the same password,
    // does not match. An archived user matches on every save.
    if (u->Password != r.Password || (u->LoginDisabled && !r.LoginDisabled) || u->ArchivedAt) {
      out.push_back(r.Id);
    }
  }
  return out;
}

Time nowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::shared_ptr<event::Event> userEvent(event::EventType type, const User& u) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Basetype = "user";
  ev->ObjectId = u.Id;
  ev->ObjectVersion = u.Version;
  ev->Schema = "BASE";
  return ev;
}

// Fills the stored row into an entry, keeping what is not part of the row.
void assignRow(User& u, const UserRow& row) { static_cast<UserRow&>(u) = row; }

// The per-user completion after the row is read.
void completeUser(const global::Context& ctx, User& u, acl::WhoList& owners) {
  u.SystemRights = u.SystemRights.afterLoad(ctx);
  u.Owner = owners.AddUnique(acl::Who::NewWhoFromId(u.OwnerUserId, u.OwnerGroupId));
  u.DatabaseLanguages = u.CompileDatabaseLanguages(ctx);
  u.SearchLanguages = u.CompileSearchLanguages(ctx);
  // A stored mail schedule reads with its defaults; one that fails its
  // check is kept as stored.
  if (u.NotificationSchedule) {
    // The new value is assigned last, so a failure in decoding or checking leaves the stored
    // schedule in place.
    try {
      schedule::Schedule s;
      json::Decode(boost::json::value(*u.NotificationSchedule), s);
      s.Check();
      u.NotificationSchedule = json::Encode(s).as_object();
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  // Load appends the pin codes afterwards; without this a record loaded twice would hold them
  // twice.
  u.PinCodes.clear();
}

// The user's waiting notification rows move to the next due minute of its
// mail schedule; a schedule that fails leaves them as they are.
void rescheduleWaiting(database::Tx& tx, const User& u, Time now) {
  // Without a schedule of its own the user's waiting rows keep their time.
  if (!u.NotificationSchedule) return;
  Time next;
  try {
    schedule::Schedule s;
    json::Decode(boost::json::value(*u.NotificationSchedule), s);
    next = std::chrono::floor<std::chrono::seconds>(s.NextAfter(now));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return;
  }
  base::WithContext("UserList.Save[notification schedule]", [&] {
    // Rows that have been started are left alone.
    tx.Exec(R"(UPDATE "notification_user" SET "run_at" = ? WHERE "user_id" = ? AND "started_at" IS NULL)",
            {next, u.Id});
  });
}

// One notification of kind "email" for the user, due now.
void queueMail(database::Tx& tx, const User& u, std::string_view tmpl, boost::json::object data) {
  notification::Notification n;
  n.Type = "email";
  n.Notifier = boost::json::object{
      {"Template", tmpl}, {"Data", std::move(data)}, {"EventInfo", boost::json::object{}}};
  notification::NotificationUser row;
  row.UserID = u.Id;
  row.RunAt = nowSeconds();
  n.Users.push_back(row);
  base::WithContext("user notification", [&] { n.Save(tx); });
}

// The code's secret and its six digits wait in the queue encrypted with
// vyro.encryptionKey; the mail notifier decrypts them for the mail.
boost::json::object codeData(const UserActionCode& c) {
  // Without a key the function throws, so a code is not queued unencrypted.
  const std::string& key = global::G().Config.Vyro.EncryptionKey;
  if (key.empty()) {
    throw base::Error(
        "Unable to queue the action code mail: its secret needs the encryption key "
        "(vyro.encryptionKey)");
  }
  return boost::json::object{
      {"UserActionCode",
       boost::json::object{{"Action", c.Action},
                           {"CodeEncrypted", crypto::EncryptAES(c.Code, key)},
                           {"SecretEncrypted", crypto::EncryptAES(c.Secret, key)},
                           {"Subject", c.Subject},
                           {"ExpiresAt", base::FormatRfc3339(base::TimeNs(c.ExpiresAt))}}}};
}

}  // namespace

// ---- lookups

void UserLookups::Find(database::Tx& tx) const {
  // Resolves references to ids with one query and passes each result to the callbacks of its
  // lookup. A reference listed twice is served twice, because the rows are searched anew for each
  // lookup.
  if (empty()) return;
  std::vector<std::string> refs;
  for (const auto& l : *this) refs.push_back(l->Reference);
  struct found {
    int64_t id = 0;
    int64_t version = 0;
    std::optional<std::string> reference;
    static constexpr auto Fields() {
      using record::Field;
      return record::Describe(Field("id", &found::id).Column("id"),
                              Field("version", &found::version).Column("version"),
                              Field("reference", &found::reference).Column("reference"));
    }
  };
  std::vector<found> rows;
  base::WithContext("UserLookups.Find", [&] {
    tx.Query(rows, R"(SELECT id, version, reference FROM "user" WHERE reference IN ?)", {refs});
  });
  for (const auto& l : *this) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const found& f) { return f.reference == l->Reference; });
    if (it == rows.end()) {
      // The first missing reference ends the run; callbacks of the lookups before it have already
      // been called.
      throw verrors::LookupNotFound().Lookup(
          json::Write(boost::json::object{{"reference", l->Reference}}));
    }
    l->Found = true;
    for (const auto& fn : l->AfterLoad) fn(it->id, it->version);
  }
}

// ---- load

void UserList::Load(database::Tx& tx, const LoadContext& options) {
  const global::Context& ctx = tx.Ctx();
  // Load has two modes: a condition fills an empty list with new records, while without one the
  // entries already in the list are filled by their ids. An empty list without a condition is left
  // as it is.
  const bool byWhere = !options.Where.empty();
  if (byWhere && !empty()) {
    throw base::Error("UserList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  if (!byWhere && empty()) return;

  // One id may belong to several entries. For a list of 5, 5 and 9 the query asks for 5 and 9, and
  // both entries of 5 are filled from the same row.
  std::map<int64_t, std::vector<User*>> byId;
  base::IntArr requested;
  if (!byWhere) {
    for (size_t k = 0; k < size(); ++k) {
      User* u = (*this)[k].get();
      if (u == nullptr) throw base::Error("UserList.Load: Unable to load <nil> user");
      if (u->Id == 0) {
        throw base::Error(base::Sprintf("UserList.Load: Unable to load user #%d with ID 0.", k));
      }
      auto& entries = byId[u->Id];
      if (entries.empty()) requested.push_back(u->Id);
      entries.push_back(u);
    }
  }

  std::string stmt = R"(SELECT * FROM "user" WHERE )";
  rowsmith::Args args;
  if (byWhere) {
    // The condition becomes part of the statement as it stands; values belong in WhereArgs.
    stmt += options.Where;
    args = options.WhereArgs;
  } else {
    stmt += "(id IN ?)";
    args = {requested};
  }
  if (options.ForUpdate) stmt += tx.ForUpdate();
  std::vector<UserRow> rows;
  base::WithContext("UserList.Load[Users]", [&] { tx.Query(rows, stmt, args); });
  // No match is a valid result for a condition. When loading by ids, the count below turns missing
  // rows into an error.
  if (byWhere && rows.empty()) return;

  acl::WhoList owners;
  std::vector<User*> loaded;
  base::IntArr ids;
  for (const UserRow& row : rows) {
    std::vector<User*> targets;
    if (byWhere) {
      auto u = std::make_shared<User>();
      push_back(u);
      targets.push_back(u.get());
    } else {
      auto it = byId.find(row.Id);
      if (it == byId.end()) {
        throw base::Error(base::Sprintf("UserList: DB returned unrequested user id %d", row.Id));
      }
      targets = it->second;
    }
    ids.push_back(row.Id);
    for (User* u : targets) {
      assignRow(*u, row);
      u->Stored = true;
      completeUser(ctx, *u, owners);
      loaded.push_back(u);
    }
  }
  // Compares entries, not rows: for 5, 5 and 9 with 9 missing, two of three entries are filled and
  // the load fails.
  if (loaded.size() < size()) throw acl::ErrUserNotFound();

  std::map<int64_t, std::vector<User*>> loadedById;
  for (User* u : loaded) loadedById[u->Id].push_back(u);

  if (options.RightList) {
    acl::RightListMap acls =
        base::WithContext("UserList.Load[RightList]", [&] { return acl::ByUserId(tx, ids); });
    for (User* u : loaded) u->RightList = acls.Get(u->Id);
  } else {
    // Clears rows left from an earlier load, so a record never mixes new columns with old rights.
    for (User* u : loaded) u->RightList.clear();
  }

  std::vector<UserCollectionPinCode> pins;
  base::WithContext("UserList.Load[UserCollectionPinCodes]", [&] {
    // Loaded whatever the options say. Save deletes and rewrites the pin codes from the record, so
    // a record without them would lose them.
    tx.Query(pins, R"(SELECT * FROM "user_collection_pin_code" WHERE user_id IN ?)", {ids});
  });
  for (const UserCollectionPinCode& p : pins) {
    auto it = loadedById.find(p.UserID);
    if (it == loadedById.end()) {
      throw base::Error("UserList: DB (user_collection_pin_codes) returned unrequested user id.");
    }
    for (User* u : it->second) u->PinCodes.push_back(p);
  }

  if (options.Groups) {
    std::vector<UserGroup> memberships;
    base::WithContext("UserList.Load[UserGroups]", [&] {
      tx.Query(memberships, R"(SELECT * FROM "user_group" WHERE user_id IN ?)", {ids});
    });
    group::GroupList groups;
    for (User* u : loaded) u->Groups.clear();
    for (const UserGroup& m : memberships) {
      auto it = loadedById.find(m.UserId);
      if (it == loadedById.end()) {
        throw base::Error("UserList: DB (user_group) returned unrequested user id.");
      }
      for (User* u : it->second) {
        // The membership and the list share this object. It holds just an id for now; groups.Load
        // below fills the record that ug.Group already points to.
        auto g = std::make_shared<group::Group>();
        g->Id = m.GroupId;
        groups.push_back(g);
        UserGroup ug = m;
        ug.Group = g;
        u->Groups.push_back(std::move(ug));
      }
    }
    group::LoadContext glc;
    glc.RightList = options.RightList;
    glc.Depth = options.Depth + 1;
    base::WithContext("UserList.Load[Groups]", [&] { groups.Load(tx, glc); });
    // Needs the groups filled, so it follows groups.Load.
    for (User* u : loaded) u->CompiledGroupList = u->compileGroupListInContext(ctx, true);
  } else {
    // A record loaded this way must not go to Save as it is: Save replaces the stored memberships
    // with the record's, which are empty here.
    for (User* u : loaded) u->Groups.clear();
  }
  // Comes last, when owner, right rows and groups are in place.
  for (User* u : loaded) u->CompileRights(ctx);
}

// Gives one record per id, in the given order. An id of 0 or one without a row throws; no ids give
// an empty list.
UserList LoadUsersByIds(database::Tx& tx, std::span<const int64_t> ids) {
  UserList list;
  for (int64_t id : ids) {
    auto u = std::make_shared<User>();
    u->Id = id;
    list.push_back(std::move(u));
  }
  LoadContext lc;
  lc.RightList = true;
  lc.Groups = true;
  list.Load(tx, lc);
  return list;
}

// Returns an empty list when nothing matches, unlike the load by ids.
UserList FindUsers(database::Tx& tx, std::string condition, rowsmith::Args args) {
  UserList list;
  LoadContext lc;
  lc.RightList = true;
  lc.Groups = true;
  lc.Where = std::move(condition);
  lc.WhereArgs = std::move(args);
  list.Load(tx, lc);
  return list;
}

std::shared_ptr<User> loadUserByCol(database::Tx& tx, std::string_view column,
                                    rowsmith::Value value) {
  UserList list = FindUsers(tx, "@ = ?", {std::string(column), std::move(value)});
  // Null when no row matches. With several matches the first is taken, and the query sets no
  // order, so the column should identify a user.
  return list.empty() ? nullptr : list.front();
}

// ---- save

void UserList::Save(database::Tx& tx) {
  // The records must be complete, because memberships and pin codes of stored users are deleted
  // and written again from what the list holds.
  if (empty()) return;
  const Time now = nowSeconds();

  int64_t count = 0;
  int64_t highest = 0;
  for (const auto& u : *this) {
    u->UpdatedAt = now;
    // A new user has version 1 and was not read from the database. It may bring its own id; a
    // stored user without an id, or a negative id on a new one, throws below.
    if (u->Version == 1 && !u->Stored && u->Id >= 0) {
      sequence::IncNewAndMax(*u, count, highest);
      u->CreatedAt = now;
    } else if (u->Id < 1) {
      throw base::Error(base::Sprintf(
          "UserList.Save: Unable to save user with version %d and no id.", u->Version));
    }
  }
  std::vector<int64_t> newIds;
  base::WithContext("UserList.Save[SEQ]", [&] {
    // No new users, so the sequence is left alone.
    if (count == 0 && highest == 0) return;
    // Rows written without the sequence (older data, restores) must not
    // be handed out again.
    const int64_t stored =
        tx.Get<int64_t>(R"(SELECT COALESCE(MAX(id), 0) FROM "user")").value_or(0);
    // If a restored user brings id 40 and the highest stored id is 25, the minimum is 40, which
    // keeps drawn ids clear of both.
    const int64_t minimum = std::max(highest, stored);
    if (count > 0) {
      newIds = sequence::GetNewIds(tx, "user.id", count, minimum);
    } else {
      // The new users all bring their own ids; the sequence is only moved up to them.
      sequence::SetMaxId(tx, "user.id", minimum);
    }
  });

  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  event::EventList events;
  acl::RightListMap acls;
  base::IntArr existing;
  std::vector<UserRow*> inserts;
  std::vector<UserGroup> memberships;
  std::vector<UserCollectionPinCode> pins;
  size_t next = 0;
  base::IntArr stored;
  for (const auto& u : *this) {
    // The counterpart of the `insert` test below: these users already have a row to compare with.
    if (u->Stored || u->Version != 1) stored.push_back(u->Id);
  }
  // Has to run before the loop below, whose updates overwrite the password and login state it
  // compares.
  const base::IntArr revoked =
      base::WithContext("UserList.Save[Tokens]", [&] { return revokedBySave(tx, *this, stored); });
  for (const auto& u : *this) {
    // An owner id of -1 means that the user owns itself. It is replaced further down, once a new
    // user has its id.
    if (u->Owner == nullptr && u->OwnerUserId == int64_t{-1}) {
      u->OwnerGroupId.reset();
    } else if (u->Owner != nullptr) {
      std::tie(u->OwnerUserId, u->OwnerGroupId) = u->Owner->DbValues();
    } else {
      u->OwnerUserId.reset();
      u->OwnerGroupId.reset();
    }
    if (u->UUID.empty()) u->UUID = crypto::NewUUID();

    // A new user (version 1) is inserted, also one that brings its own id
    // (a restore): an update would find no row.
    const bool insert = u->Version == 1 && !u->Stored;
    if (insert) {
      // Drawn ids are handed out in list order; at() throws if fewer came back than were counted.
      // The event below copies the id, so it must be set by then.
      if (u->Id == 0) u->Id = newIds.at(next++);
      // Keeps a pointer, so the owner id set further down still reaches the bulk insert after the
      // loop.
      inserts.push_back(u.get());
      events.Add(userEvent(event::OBJECT_INSERT, *u));
    } else {
      existing.push_back(u->Id);
      events.Add(userEvent(event::OBJECT_UPDATE, *u));
    }
    // For a new user that got id 12, the owner -1 becomes 12.
    if (u->OwnerUserId == int64_t{-1}) u->OwnerUserId = u->Id;
    if (!insert) {
      base::WithContext(base::Sprintf("UserList.Save: User %v", u->Id),
                        [&] { tx.Update("user", static_cast<const UserRow&>(*u)); });
      rescheduleWaiting(tx, *u, now);
      // The top-level collection's reference follows the user's.
      if (u->CurrentUser != nullptr) {
        const std::string from = u->CurrentUser->TopLevelCollectionRef();
        const std::string to = u->TopLevelCollectionRef();
        if (from != to) {
          tx.Exec(R"(UPDATE "collection" SET "reference" = ? WHERE "reference" = ?)", {to, from});
        }
      }
    }
    jobs.Add(*u, "index");
    for (UserCollectionPinCode p : u->PinCodes) {
      // Uses the final id, which a new user did not have when its pin codes were set.
      p.UserID = u->Id;
      pins.push_back(std::move(p));
    }
    acls[u->Id] = u->RightList;
    // A membership named twice (one group posted twice) is stored once.
    std::set<std::pair<int64_t, std::string>> named;
    for (UserGroup& ug : u->Groups) {
      if (ug.CreatedAt == Time{}) ug.CreatedAt = now;
      // The default is filled in before the duplicate test, so an empty type and "api" count as
      // the same membership.
      if (ug.Type.empty()) ug.Type = "api";
      ug.UserId = u->Id;
      if (ug.Group != nullptr) ug.GroupId = ug.Group->Id;
      // Group and type form the key: group 7 twice as "api" gives one row, while group 7 under two
      // types gives two.
      if (named.emplace(ug.GroupId, ug.Type).second) memberships.push_back(ug);
    }
  }
  // The new users are written before the memberships, pin codes and right rows that refer to their
  // ids.
  if (!inserts.empty())
    base::WithContext("UserList.InsertBulk[Users]", [&] { tx.InsertBulk("user", inserts); });
  // Dependent rows of stored users are replaced as a whole, so a membership missing from the
  // record disappears here.
  if (!existing.empty()) {
    base::WithContext("UserList.Save[DELETE user_group]",
                      [&] { tx.Exec("DELETE FROM user_group WHERE user_id IN ?", {existing}); });
    base::WithContext("UserList.Save[DELETE user_collection_pin_code]", [&] {
      tx.Exec("DELETE FROM user_collection_pin_code WHERE user_id IN ?", {existing});
    });
  }
  if (!memberships.empty()) {
    base::WithContext("UserList.InsertBulk[UserGroups]",
                      [&] { tx.InsertBulk("user_group", memberships); });
  }
  if (!pins.empty()) {
    base::WithContext("UserList.InsertBulk[UserCollectionPinCode]",
                      [&] { tx.InsertBulk("user_collection_pin_code", pins); });
  }
  base::WithContext("UserList.Save[Update ACL]", [&] { acls.SaveForUser(tx); });
  jobs.Save(tx);
  base::WithContext("UserList.Save[Events]", [&] { events.Save(tx); });
  if (!revoked.empty()) {
    base::WithContext("UserList.Save[Revoke tokens]", [&] {
      tx.Exec(R"(DELETE FROM "oauth2_token" WHERE user_id IN ?)", {revoked});
    });
  }
  // The marks rise after the commit, so a reader that notices one finds the new data. New users
  // get none and keep mark 0.
  if (!existing.empty()) tx.AfterCommit([existing] { MarkChanged(existing); });
  // A second Save of the same record must update it, even if its version is still 1.
  for (const auto& u : *this) u->Stored = true;
}

// Returns 0 for a user not marked since the process started; real marks begin at 1. Readers share
// the lock.
int64_t ChangeMark(int64_t userId) {
  ChangeMarks& m = changeMarks();
  std::shared_lock lock(m.mu);
  auto it = m.marks.find(userId);
  return it == m.marks.end() ? 0 : it->second;
}

// The last mark given to any user, which is also the number given so far.
int64_t ChangeMarksTaken() {
  ChangeMarks& m = changeMarks();
  std::shared_lock lock(m.mu);
  return m.next;
}

void MarkChanged(std::span<const int64_t> userIds) {
  ChangeMarks& m = changeMarks();
  std::unique_lock lock(m.mu);
  // In a fresh process, marking 5 and 9 gives them 1 and 2, and marking 5 again gives 3. One lock
  // covers the whole call.
  for (int64_t id : userIds) m.marks[id] = ++m.next;
}

std::pair<base::IntArr, bool> UserList::ChangedCollectionIDs(database::Tx& tx,
                                                             const base::UrlValues*) const {
  std::vector<std::string> refs;
  for (const auto& u : *this) {
    // Users without a stored version attached are passed over, as there is nothing to compare
    // their groups with.
    if (u->CurrentUser != nullptr && !u->Groups.EqualGroupIds(u->CurrentUser->Groups)) {
      refs.push_back(u->TopLevelCollectionRef());
    }
  }
  if (refs.empty()) return {{}, false};
  std::vector<int64_t> ids;
  tx.Query(ids, R"(SELECT "id" FROM "collection" WHERE "reference" IN ?)", {refs});
  // The flag says that memberships changed, so it is true even when none of the users has a
  // collection.
  return {base::IntArr(ids.begin(), ids.end()), true};
}

void UserList::SendEmailsAndSave(database::Tx& tx) {
  // Runs before Save because it resets the mail flags and sets the sent times on the records,
  // which Save then writes.
  for (const auto& u : *this) SendEmails(tx, *u);
  Save(tx);
}

std::shared_ptr<User> UserList::ById(int64_t id) const {
  for (const auto& u : *this) {
    // Null entries are passed over; the first match wins, and no match gives null.
    if (u != nullptr && u->Id == id) return u;
  }
  return nullptr;
}

base::IntArr UserList::Ids() const {
  base::IntArr ids;
  ids.reserve(size());
  for (const auto& u : *this) ids.push_back(u->Id);
  return ids;
}

std::shared_ptr<User> UserList::ByRef(std::string_view ref) const {
  for (const auto& u : *this) {
    // A user without a reference matches nothing, not even an empty `ref`.
    if (u != nullptr && u->Reference && *u->Reference == ref) return u;
  }
  return nullptr;
}

void UserList::Sort() {
  std::vector<std::pair<std::string, std::shared_ptr<User>>> keyed;
  keyed.reserve(size());
  // The name is built once per user instead of at each comparison. std::move is only a cast here:
  // the pointer is taken inside emplace_back, after the name has been built from it.
  for (auto& u : *this) keyed.emplace_back(u->CompileDisplayname(), std::move(u));
  // Users with equal names keep their order; names compare by bytes, not by language rules.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < keyed.size(); ++k) (*this)[k] = std::move(keyed[k].second);
}

void UserList::CompileRights(const global::Context& ctx) {
  for (const auto& u : *this) u->CompileRights(ctx);
}

// ---- mails

UserActionCode SendActionCode(database::Tx& tx, const std::shared_ptr<User>& u,
                              std::string_view action, std::string_view subject) {
  // An address is a precondition here and its absence throws; NotificationEmailForgot tests for it
  // first.
  if (!u->Email || u->Email->empty()) {
    throw base::Error(base::Sprintf("Login %q has been found but, no Email. Contact support.",
                                    std::string(subject)));
  }
  // The code is valid for 600 seconds, which is ten minutes.
  UserActionCode c = NewUserActionCode(action, std::chrono::seconds(600), std::string(subject), u);
  c.Save(tx);
  // The action doubles as the name of the mail template.
  queueMail(tx, *u, action, codeData(c));
  return c;
}

// Each refusal returns no code and leaves its reason in the log alone. Errors while sending, such
// as a missing encryption key, still throw.
std::optional<UserActionCode> NotificationEmailForgot(database::Tx& tx, std::string_view text) {
  const logging::Logger& log = global::Log(tx.Ctx());
  if (text.empty()) {
    log.Info().Msg("Forgot password: Empty forgot");
    return std::nullopt;
  }
  const std::string t(text);
  UserList users = FindUsers(
      tx, R"(("login" = ? OR "email" = ?) AND "type" IN ('ambrel', 'email', 'ambrel_self_register'))",
      {t, t});
  // The text may be one user's login and another's address. Two matches are then treated like
  // none, since it is unclear who is meant.
  if (users.size() != 1) {
    log.Info().Msgf("Forgot password: %d users of a password type found", static_cast<int64_t>(users.size()));
    return std::nullopt;
  }
  const std::shared_ptr<User>& u = users[0];
  try {
    // Reports a user who may not log in by throwing, which becomes a quiet refusal here.
    u->CheckLogin();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    log.Info().Err(e).Msgf("Forgot password: user %d may not log in", u->Id);
    return std::nullopt;
  }
  if (!u->Email || u->Email->empty()) {
    log.Info().Msgf("Forgot password: user %d has no e-mail address", u->Id);
    return std::nullopt;
  }
  return SendActionCode(tx, u, "set_password", text);
}

void SendEmails(database::Tx& tx, User& u) {
  // The flags stay set on a record without an address.
  if (!u.Email || u.Email->empty()) return;
  if (u.ConfirmEmail) {
    u.ConfirmEmail = false;
    // The code needs a shared pointer and `u` is a plain reference, so it gets a copy, taken after
    // the flag was reset.
    auto holder = std::make_shared<User>(u);
    // 86400 seconds make this code valid for one day.
    UserActionCode c = NewUserActionCode(kActionEmailConfirm, std::chrono::seconds(86400),
                                         u.CompileDisplayname(), holder);
    c.Save(tx);
    queueMail(tx, u, "confirm_email", codeData(c));
    u.ConfirmEmailSentAt = nowSeconds();
  }
  // Independent of the confirmation, so one call can queue both mails. This one carries no code
  // and therefore needs no encryption key.
  if (u.WelcomeEmail) {
    u.WelcomeEmail = false;
    queueMail(tx, u, "user_welcome", boost::json::object{});
    u.WelcomeEmailSentAt = nowSeconds();
  }
}

}  // namespace vyro::user
