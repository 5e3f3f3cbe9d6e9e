// Deleting, archiving and unarchiving users, and the pseudonymisation of
// archived users.
#include <array>
#include <map>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/user/session.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/verrors/verrors.h"
#include "crypto/random.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/systemconfig/systemconfig.h"
#include "loca/localization.h"

namespace vyro::user {

namespace {

// The "system:" prefix matters in UserList::Delete: a system-type user whose reference starts with
// it is refused for root too.
constexpr std::string_view kPlaceholderRef = "system:deleted_user";

// The references handed to the placeholder user, in order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMovedRefs = {{
    {"pool", "contact_user_id"},
    {"pool", "owner_user_id"},
    {"object", "owner_user_id"},
    {"object", "create_user_id"},
    {"object", "update_user_id"},
    {"object", "delete_user_id"},
}};

// Without an installed localization table the key itself is returned, so the dialog still shows
// some text.
std::string localized(const global::Context& ctx, std::string_view key) {
  const loca::Localization* table = global::G().Loca.get();
  if (table == nullptr) return std::string(key);
  const PrefLang langs = PrefLangOf(ctx, SessionFromContext(ctx));
  return table->Get(key, langs.Frontend);
}

// Builds the question that Delete throws for policy "ask". The choices mirror the checks Delete
// makes afterwards: with 2 archived and 1 active user neither "archive" nor "unarchive" could
// pass, so "delete" is the one option left.
verrors::Response202 askPolicy(const global::Context& ctx, size_t archived, size_t active) {
  verrors::TaskField field;
  field.Type = "options";
  field.Name = "delete_policy";
  field.Options.push_back({localized(ctx, "user.Delete.Policy.Delete"), "delete", false});
  if (archived == 0) {
    field.Options.push_back({localized(ctx, "user.Delete.Policy.Archive"), "archive", false});
  } else if (active == 0) {
    field.Options.push_back({localized(ctx, "user.Delete.Policy.Unarchive"), "unarchive", false});
  }
  verrors::Task task;
  task.Title = localized(ctx, "user.Delete.Title");
  task.Msg = localized(ctx, "user.Delete.Msg");
  task.Form.push_back(std::move(field));
  task.Buttons.push_back({localized(ctx, "object.Delete.Button"), "confirm", "delete"});
  verrors::Response202 r;
  r.Tasks.push_back(std::move(task));
  return r;
}

// A rule other than "clear" or "random" leaves the value as it is. An empty value stays empty
// under "random", so a missing name does not turn into an invented one.
void pseudoText(std::string& value, std::string_view rule) {
  if (rule == "clear") {
    value.clear();
  } else if (rule == "random" && !value.empty()) {
    value = crypto::RandStr(6);
  }
}

// A cleared login or address is stored as NULL: the columns are unique,
// and many archived users share "no login".
void pseudoOptional(std::optional<std::string>& value, std::string_view rule) {
  if (!value) return;
  pseudoText(*value, rule);
  // "random" leaves six characters, so this applies after "clear" and to a value that was already
  // empty.
  if (value->empty()) value.reset();
}

}  // namespace

// Applies the rules of the user's groups one after the other to the same fields. "clear" wins in
// either order, because "random" skips an emptied value. The memberships must carry their group
// records, since those hold the rules.
void Pseudonymize(User& u) {
  std::map<int64_t, bool> seen;
  for (const UserGroup& ug : u.Groups) {
    // The null test comes first, so a membership without its record does not mark the group as
    // seen; a later one with the record still counts. That also keeps `seen` empty when no rules
    // were applied, which the fallback login below relies on.
    if (ug.Group == nullptr || seen[ug.GroupId]) continue;
    seen[ug.GroupId] = true;
    const group::GroupPseudoUser& p = ug.Group->Pseudonymization.User;
    pseudoText(u.FirstName, p.FirstName);
    pseudoText(u.LastName, p.LastName);
    pseudoText(u.Department, p.Department);
    pseudoOptional(u.Login, p.Login);
    pseudoOptional(u.Email, p.Emails);
  }
  // A user needs a login or an address; one that has lost both keeps a
  // login that names no person.
  if (!u.Login && !u.Email && !seen.empty()) u.Login = "archived:" + u.UUID;
}

// Checks the whole list before the first write. Archiving and unarchiving then go through Save,
// user by user, while deletions are collected and carried out together after the loop.
void UserList::Delete(database::Tx& tx, std::string_view policyIn) {
  const global::Context& ctx = tx.Ctx();
  if (empty()) return;
  const Session* s = SessionFromContext(ctx);
  // 0 stands for "no session user" and switches off the self-delete check below.
  const int64_t sessionUserId = s != nullptr && s->User != nullptr ? s->User->Id : 0;
  const bool sessionRoot = s != nullptr && s->User != nullptr && s->User->IsSystemRoot();
  std::string policy(policyIn);
  if (policy.empty()) {
    // An empty policy falls back to the base configuration, and to "ask" when that has none.
    const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey);
    policy = bc != nullptr && !bc->UserDefaultDeletePolicy.empty() ? bc->UserDefaultDeletePolicy
                                                                   : std::string("ask");
  }

  size_t archived = 0, active = 0;
  for (const auto& u : *this) {
    if (sessionUserId != 0 && u->Id == sessionUserId) throw acl::ErrUserDeleteSelf();
    // Root removes a "system" user that someone made, never one that the
    // system made for itself.
    const bool builtIn = u->Reference && u->Reference->starts_with("system:");
    // Root may remove a system-type user with the reference "import", but not one with
    // "system:deleted_user".
    if (u->Type == kTypeSystem && (builtIn || !sessionRoot)) throw acl::ErrDeleteSystemUser();
    (u->ArchivedAt ? archived : active)++;
  }
  // Thrown after the loop because the choices need the final counts, and because users that may
  // not be removed should be refused before the question is put.
  if (policy == "ask") throw askPolicy(ctx, archived, active);
  // Archiving an archived user again would replace its ArchivedAt and run the pseudonymisation a
  // second time.
  if (policy == "archive" && archived > 0) throw acl::ErrUserDeletePolicy();
  if (policy == "unarchive" && active > 0) throw acl::ErrUserDeletePolicy();
  if (policy != "archive" && policy != "unarchive" && policy != "delete") {
    throw acl::ErrUnknownDeletePolicy().Policy(policy);
  }

  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  base::IntArr deleted;
  event::EventList events;
  for (const auto& u : *this) {
    if (policy == "archive" || policy == "unarchive") {
      const bool archive = policy == "archive";
      if (archive) {
        // Has to run before Save, which writes the changed fields. Save also deletes the tokens of
        // a stored user whose ArchivedAt is set.
        Pseudonymize(*u);
        u->ArchivedAt = now;
      } else {
        u->ArchivedAt.reset();
      }
      try {
        UserList one{u};
        one.Save(tx);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Wrap(base::Wrap(e, "Error saving user"),
                         archive ? "Unable to archive user" : "Unable to unarchive user");
      }
      continue;
    }
    deleted.push_back(u->Id);
    auto ev = std::make_shared<event::Event>();
    ev->Type = event::OBJECT_DELETE;
    ev->Basetype = "user";
    ev->ObjectId = u->Id;
    ev->ObjectVersion = u->Version;
    ev->Schema = "BASE";
    events.Add(std::move(ev));
  }

  // Stays empty for "archive" and "unarchive", whose events and index jobs come from Save.
  if (!deleted.empty()) {
    base::WithContext("Deleting user failed", [&] {
      const std::optional<int64_t> placeholder = tx.Get<int64_t>(
          R"(SELECT id FROM "user" WHERE reference = ?)", {std::string(kPlaceholderRef)});
      // Stops before the first UPDATE, as there would be no user to take over the references.
      if (!placeholder) throw base::Error("placeholder user \"system:deleted_user\" not found");
      std::vector<std::pair<std::string_view, std::string_view>> moved;
      std::map<std::string_view, bool> exists;
      for (const auto& ref : kMovedRefs) {
        // The existence of a table is asked once although "pool" is listed twice and "object" four
        // times; columns of an absent table are left out.
        auto [it, fresh] = exists.try_emplace(ref.first, false);
        if (fresh) it->second = database::TableExists(tx, ref.first);
        if (it->second) moved.push_back(ref);
      }
      // ACL rows that name a deleted user go with it (the foreign key
      // cascades); the tag tree and the pools hold such rows in the caches
      // kept per cache id.
      if (tx.Get<int64_t>(R"(SELECT 1 FROM "right" WHERE who_user_id IN ? LIMIT 1)", {deleted})) {
        tx.AfterCommit(&systemconfig::IncCacheID);
      }
      // With both tables present each user takes six updates and one delete. The updates come
      // first, so that none of these columns still names the user when its row goes.
      for (int64_t id : deleted) {
        for (const auto& [table, column] : moved) {
          tx.Exec("UPDATE @ SET @ = ? WHERE @ = ?",
                  {std::string(table), std::string(column), *placeholder, std::string(column), id});
        }
        tx.Exec(R"(DELETE FROM "user" WHERE id = ?)", {id});
      }
    });
    // The callback holds its own copy of the ids because it runs after this function's locals are
    // gone.
    tx.AfterCommit([deleted] { MarkChanged(deleted); });
    base::WithContext("Queuing delete job", [&] {
      queue::IndexQueuer jobs = queue::NewIndexQueuer();
      jobs.AddIDs("user", deleted.Items(), "delete");
      jobs.Save(tx);
    });
  }
  base::WithContext("UserList.Delete[Events]", [&] { events.Save(tx); });
}

}  // namespace vyro::user
