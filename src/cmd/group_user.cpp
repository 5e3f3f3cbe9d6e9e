// The group and user step of the backup: every group and user of the
// source read page by page, the principal map built from them, and two
// payloads of each: the plain records (no rights, no owner) that the
// target creates first, and the update records that carry the rights and
// owners and address the system groups and users by reference.
#include <set>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "cmd/backup_cmd.h"
#include "core/global/context.h"
#include "core/global/run.h"

namespace vyro::cmd {
namespace {

namespace bj = boost::json;

constexpr std::string_view kBackupSystemGroups[] = {
    "system::all",        "system::sso",        "system::ldap",
    "system::email",      "system::ambrel",     "system::anonymous",
    "system::collection", "system::non_system", "system::ambrel_self_register"};
constexpr std::string_view kBackupSystemUsers[] = {"system:root", "system:oai_pmh",
                                                   "system:deep_link", "system:deleted_user"};

template <size_t N>
bool among(const std::string_view (&list)[N], std::string_view v) {
  for (std::string_view x : list) {
    if (x == v) return true;
  }
  return false;
}

std::string text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t idOf(const bj::object& o) {
  const auto* v = o.if_contains("_id");
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

bool present(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && !v->is_null() && !(v->is_string() && v->as_string().empty());
}

bool nonEmptyList(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_array() && !v->as_array().empty();
}

// The record decoded as {"...": ..., kind: {...}}; throws the unmarshal
// text otherwise.
bj::object decode(const bj::value& raw, std::string_view kind, std::string_view api) {
  if (!raw.is_object() || !raw.as_object().contains(kind) ||
      !raw.as_object().at(kind).is_object()) {
    throw base::Error(base::Sprintf("could not unmarshal raw json to %s", api));
  }
  return raw.as_object();
}

// The record as the server's conversion keeps it: the keys the server
// computes for each answer are not part of what it takes back.
void dropComputed(bj::object& r) {
  r.stable_erase("_generated_rights");
  r.stable_erase("_last_seen_at");
}

void clearEntryIds(bj::object& r) {
  if (auto* acl = r.if_contains("_acl"); acl != nullptr && acl->is_array()) {
    for (bj::value& e : acl->as_array()) {
      if (e.is_object()) e.as_object().stable_erase("_id");
    }
  }
}

// One list of update records: rights and owner mapped, system records by
// reference and kept only when the target knows them.
template <size_t N>
bj::array renderUpdates(const std::vector<bj::object>& updates, std::string_view kind,
                        const whoMap& m, const std::string_view (&allowed)[N],
                        std::string_view skipText) {
  bj::array out;
  for (bj::object r : updates) {
    if (auto* acl = r.if_contains("_acl"); acl != nullptr && acl->is_array()) {
      r["_acl"] = m.mapRightList(acl->as_array());
      clearEntryIds(r);
    }
    if (auto* owner = r.if_contains("_owner"); owner != nullptr && owner->is_object()) {
      r["_owner"] = *m.mapWho(owner->as_object(), true);
    }
    bj::object& rec = r[kind].as_object();
    const std::string ref = text(rec, "reference");
    rec.stable_erase("_id");
    rec["lookup:_id"] = bj::object{{"reference", ref}};
    if (text(rec, "type") == "system") {
      rec["_version"] = 0;
      if (!among(allowed, ref)) {
        global::Log({}).Info().Msgf(std::string(skipText), ref);
        continue;
      }
      if (ref == "system:root") {
        r.stable_erase("_acl");
        r.stable_erase("_system_rights");
      }
    }
    out.emplace_back(std::move(r));
  }
  return out;
}

}  // namespace

void userPasswordHash(bj::object& user) {
  const std::string hash = text(user, "_password_insecure_hash");
  const std::string method = text(user, "_password_insecure_hash_method");
  const std::string salt = text(user, "_password_insecure_hash_salt");
  if (method == "md5") {
    user["_password_hash"] = "md5:" + hash;
  } else if (method == "sha-512") {
    user["_password_hash"] = "crypt:$6$" + salt + "$" + hash;
  }
  user.stable_erase("_password_insecure_hash");
  user.stable_erase("_password_insecure_hash_method");
  user.stable_erase("_password_insecure_hash_salt");
}

void GroupUserLists::addGroup(const bj::value& raw) {
  bj::object r = decode(raw, "group", "GroupApi");
  dropComputed(r);
  bj::object& g = r["group"].as_object();
  const int64_t id = idOf(g);
  const bool system = text(g, "type") == "system";
  if (text(g, "reference").empty()) {
    if (system) {
      global::Log({}).Warn().Msgf("Unable to backup system group with no reference set: %d", id);
      return;
    }
    g["reference"] = "group:" + std::to_string(id);
  }
  Map.Entries["group-" + std::to_string(id)] = whoByReference("group", text(g, "reference"));
  const bool needsUpdate = nonEmptyList(r, "_acl") || system;
  bj::value owner;
  if (auto* o = r.if_contains("_owner"); o != nullptr) owner = *o;
  r.stable_erase("_owner");
  g.stable_erase("_id");
  if (needsUpdate || !owner.is_null()) {
    bj::object update = r;
    update["group"].as_object()["_version"] = 2;
    if (!owner.is_null()) update["_owner"] = owner;
    clearEntryIds(update);
    GroupUpdates.push_back(std::move(update));
  }
  if (system) return;
  g["_version"] = 1;
  r["_acl"] = bj::array{};
  Groups.push_back(std::move(r));
}

void GroupUserLists::addUser(const global::Context& ctx, const bj::value& raw) {
  bj::object r = decode(raw, "user", "UserApi");
  userPasswordHash(r);
  const int64_t id = idOf(r["user"].as_object());
  if (present(r, "_archived_at")) {
    global::Log(ctx).Debug().Msgf("skip user %d (archived at %s)", id, text(r, "_archived_at"));
    return;
  }
  if (auto* memberships = r.if_contains("_groups"); memberships && memberships->is_array()) {
    std::set<int64_t> seen;
    bj::array kept;
    for (const bj::value& ms : memberships->as_array()) {
      const auto* grp = ms.is_object() ? ms.as_object().if_contains("group") : nullptr;
      // A membership that names no group cannot be restored.
      if (grp == nullptr || !grp->is_object()) continue;
      if (seen.insert(idOf(grp->as_object())).second) kept.push_back(ms);
    }
    r["_groups"] = std::move(kept);
  }
  dropComputed(r);
  bj::object& u = r["user"].as_object();
  const bool system = text(u, "type") == "system";
  if (text(u, "reference").empty()) u["reference"] = "user:" + std::to_string(id);
  if (text(u, "login").empty() && text(u, "email").empty()) {
    u["login"] = "user:" + std::to_string(id);
  }
  Map.Entries["user-" + std::to_string(id)] = whoByReference("user", text(u, "reference"));
  const bool needsUpdate = nonEmptyList(r, "_acl") || system;
  bj::value owner;
  if (auto* o = r.if_contains("_owner"); o != nullptr) owner = *o;
  r.stable_erase("_owner");
  u.stable_erase("_id");
  if (auto* memberships = r.if_contains("_groups"); memberships && memberships->is_array()) {
    bj::array byRef;
    for (const bj::value& ms : memberships->as_array()) {
      const auto* grp = ms.as_object().if_contains("group");
      const int64_t gid = grp != nullptr && grp->is_object() ? idOf(grp->as_object()) : 0;
      auto it = Map.Entries.find("group-" + std::to_string(gid));
      if (it == Map.Entries.end()) {
        // A system group without reference is not in the backup: the
        // target could not resolve the membership.
        global::Log({}).Warn().Msgf(
            "Membership of user %d in group %d dropped, the group is not backed up", id, gid);
        continue;
      }
      bj::object entry = ms.as_object();
      entry["group"] = it->second.at("group");
      byRef.emplace_back(std::move(entry));
    }
    r["_groups"] = std::move(byRef);
  }
  if (needsUpdate || !owner.is_null()) {
    bj::object update = r;
    update["user"].as_object()["_version"] = 2;
    if (!owner.is_null()) update["_owner"] = owner;
    update.stable_erase("_password_hash");
    clearEntryIds(update);
    UserUpdates.push_back(std::move(update));
  }
  if (system) return;
  u["_version"] = 1;
  r["_acl"] = bj::array{};
  Users.push_back(std::move(r));
}

bj::array GroupUserLists::GroupUpdateRecords() const {
  return renderUpdates(GroupUpdates, "group", Map, kBackupSystemGroups,
                       "Skip backup system group %q, not supported by VYRO");
}

bj::array GroupUserLists::UserUpdateRecords() const {
  return renderUpdates(UserUpdates, "user", Map, kBackupSystemUsers,
                       "Skip backup user group %q, not supported by VYRO");
}

whoMap Backup::storeGroupAndUser(const global::Context& ctx, const client::Connection& c) {
  GroupUserLists lists;
  getAll(ctx, c, "group", {}, Params.Chunk, [&](const bj::array& page) {
    for (const bj::value& raw : page) lists.addGroup(raw);
  });
  if (!lists.Groups.empty()) {
    global::Log({}).Info().Msgf("Writing %d groups.", lists.Groups.size());
    jsonimport::GroupList list;
    for (const bj::object& g : lists.Groups) list.Items.emplace_back(g);
    writeBasetype(list, "basetype");
    global::Log({}).Info().Msgf("Groups written: %d", list.Items.size());
  }
  const client::Values userQuery{
      {"type", {"system,ambrel,ambrel_self_register,email,collection,sso,ldap"}},
      {"include_password", {"true"}}};
  getAll(ctx, c, "user", userQuery, Params.Chunk, [&](const bj::array& page) {
    for (const bj::value& raw : page) lists.addUser(ctx, raw);
  });
  if (!lists.Users.empty()) {
    global::Log({}).Info().Msgf("Writing %d users.", lists.Users.size());
    jsonimport::UserList list;
    for (const bj::object& u : lists.Users) list.Items.emplace_back(u);
    writeBasetype(list, "basetype");
    global::Log({}).Info().Msgf("Users written: %d", list.Items.size());
  }
  if (!lists.GroupUpdates.empty()) {
    jsonimport::GroupList list{lists.GroupUpdateRecords()};
    writeBasetype(list, "basetype_update");
    global::Log({}).Info().Msgf("Group Updates written: %d", lists.GroupUpdates.size());
  }
  if (!lists.UserUpdates.empty()) {
    jsonimport::UserList list{lists.UserUpdateRecords()};
    writeBasetype(list, "basetype_update");
    global::Log({}).Info().Msgf("User Updates written: %d", lists.UserUpdates.size());
  }
  return lists.Map;
}

}  // namespace vyro::cmd
