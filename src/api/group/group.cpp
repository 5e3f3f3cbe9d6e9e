/*
 * Holds the group record and its list: loading, saving and deleting with rights, auth mapping
 * rules, index jobs and events, plus the subnet, rule and pseudonymization checks. The list works
 * on shared pointers, so a load fills the caller's own objects. Load, Save and Delete run in the
 * caller's transaction; Save and Delete register the raise of the cache id for after its commit.
 * Version 1 marks a group to insert, another version one to update. A separate step turns a
 * group's owner and rights rows into the keys a search uses to filter readers.
 */
#include "api/group/group.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json.hpp>

#include "api/acl/right_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::group {

namespace {

// The 4-byte form of an IPv4 or IPv4-mapped IPv6 address, else the address.
std::vector<uint8_t> unmapped(const std::vector<uint8_t>& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Addresses and networks both pass through here, so an IPv4 client that arrives in mapped form
  // still matches an IPv4 network.
  if (a.size() == 16 && std::memcmp(a.data(), kMapped, 12) == 0) {
    return std::vector<uint8_t>(a.begin() + 12, a.end());
  }
  return a;
}

std::shared_ptr<event::Event> groupEvent(event::EventType type, const Group& g) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Basetype = "group";
  // Id and version are copied now, so a new group needs its final id before its event is built.
  ev->ObjectId = g.Id;
  ev->ObjectVersion = g.Version;
  ev->Schema = "BASE";
  return ev;
}

// Events are a record of what happened, not part of it: a failing insert
// is rolled back to a savepoint, so that the transaction (which
// PostgreSQL would otherwise abort) carries on.
void saveEventsIgnoringFailure(database::Tx& tx, event::EventList& events) {
  if (events.Empty()) return;
  tx.Exec("SAVEPOINT group_events");
  try {
    events.Save(tx);
    tx.Exec("RELEASE SAVEPOINT group_events");
  } catch (const std::exception&) {
    tx.Exec("ROLLBACK TO SAVEPOINT group_events");
    // Rolling back to a savepoint keeps it defined, so it is released separately.
    tx.Exec("RELEASE SAVEPOINT group_events");
  }
}

// One index job per membership row of the groups: the members' documents
// show their groups.
void indexDependentGroups(database::Tx& tx, const base::IntArr& ids) {
  if (ids.empty()) return;
  // The arguments fill the marks in order: the two table names for the @ signs, then the ids for
  // the question mark.
  tx.Exec(
      "INSERT INTO @ (type, object_id, action) SELECT 'user', user_id, 'index' FROM @ "
      "WHERE group_id IN ?",
      {"index_queue", "user_group", ids});
}

std::string jsonQuoted(std::string_view text) { return json::Write(boost::json::value(text)); }

}  // namespace

bool Network::Contains(const global::IPAddr& addr) const {
  const std::vector<uint8_t> a = unmapped(std::vector<uint8_t>(addr.begin(), addr.end()));
  // After unmapping, a length difference means IPv4 against IPv6, which never match.
  if (a.size() != Ip.size()) return false;
  int bits = Bits;
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared with 0xff, the last partial one with its leading bits. For /20 the
    // third byte has 4 bits left and the mask 0xf0, so 31 matches 16 and 32 does not. The fourth
    // byte is not looked at, and /0 matches every address of the same length.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (Ip[i] & mask)) return false;
  }
  return true;
}

std::optional<Network> ParseNetwork(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host(cidr.substr(0, slash));
  const std::string_view bitsText = cidr.substr(slash + 1);
  if (bitsText.empty()) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
    // Checked at each digit, so a long run of digits stops before bits can overflow.
    if (bits > 128) return std::nullopt;
  }
  Network n;
  n.Text = std::string(cidr);
  n.Bits = bits;
  uint8_t buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    n.Ip.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    n.Ip.assign(buf, buf + 16);
    const std::vector<uint8_t> v4 = unmapped(n.Ip);
    // The 96 bits of the mapped prefix are taken off with its bytes: a mapped /120 becomes an IPv4
    // /24. A shorter prefix ends inside those bytes and has no IPv4 form, so it stays at 16 bytes.
    if (v4.size() == 4 && n.Bits >= 96) {
      n.Ip = v4;
      n.Bits -= 96;
    }
  } else {
    return std::nullopt;
  }
  // The digit check only knows the IPv6 limit; this one refuses an IPv4 /33.
  if (n.Bits > static_cast<int>(n.Ip.size()) * 8) return std::nullopt;
  return n;
}

// ---- auth mapping rules and pseudonymization

void GroupAuthGroupRules::check() const {
  // Throws at the first rule that is neither "eq" nor a "regexp" that compiles. The pattern is
  // compiled only as a test here; matching compiles its own copy.
  for (const GroupAuthGroupRule& r : *this) {
    if (r.Method == "eq") continue;
    if (r.Method == "regexp") {
      RE2 re(r.Value, RE2::Quiet);
      if (!re.ok()) {
        throw base::Error(
            base::Sprintf("Unable to compile rule regexp %s: %s", jsonQuoted(r.Value), re.error()));
      }
      continue;
    }
    throw base::Error(
        base::Sprintf("_auth_method_group_maps rule %s unknown.", jsonQuoted(r.Method)));
  }
}

GroupAuthGroupRules GroupApiAuthGroups::ApiToObject() const {
  GroupAuthGroupRules ldap;
  GroupAuthGroupRules sso;
  if (Ldap) ldap = GroupAuthGroupRules(Ldap->begin(), Ldap->end());
  if (Sso) sso = GroupAuthGroupRules(Sso->begin(), Sso->end());
  // Both sides are checked before a rule is taken over, so one bad rule rejects the whole mapping.
  ldap.check();
  sso.check();
  GroupAuthGroupRules out;
  for (GroupAuthGroupRule r : ldap) {
    // The side the rule was given on decides its type, whatever the rule itself says. The group id
    // is cleared because GroupList::Save fills it in, when the id of a new group is known.
    r.Type = "ldap";
    r.GroupID = 0;
    out.push_back(std::move(r));
  }
  for (GroupAuthGroupRule r : sso) {
    r.Type = "sso";
    r.GroupID = 0;
    out.push_back(std::move(r));
  }
  return out;
}

GroupApiAuthGroups GroupAuthGroupRules::ObjectToApi() const {
  GroupApiAuthGroups out;
  for (const GroupAuthGroupRule& r : *this) {
    // Any type other than "ldap" goes to the sso side. A side is created with its first rule, so a
    // side without rules stays unset.
    auto& side = r.Type == "ldap" ? out.Ldap : out.Sso;
    if (!side) side.emplace();
    side->push_back(r);
  }
  return out;
}

GroupAuthGroupRules GroupAuthGroupRules::Filter(
    const std::function<bool(const GroupAuthGroupRule&)>& pred) const {
  GroupAuthGroupRules out;
  for (const GroupAuthGroupRule& r : *this) {
    // An empty predicate keeps every rule.
    if (!pred || pred(r)) out.push_back(r);
  }
  return out;
}

std::function<bool(const GroupAuthGroupRule&)> GroupAuthRuleMatch(std::string name) {
  return [name = std::move(name)](const GroupAuthGroupRule& r) {
    if (r.Method == "eq") return r.Value == name;
    if (r.Method != "regexp") return false;
    // The pattern is compiled at the first match and kept with the rule, so later names reuse it.
    // PartialMatch finds the pattern anywhere in the name: "admin" matches "sysadmins" unless the
    // rule sets anchors. A pattern that does not compile matches nothing.
    if (r.compiled == nullptr) r.compiled = std::make_shared<const RE2>(r.Value, RE2::Quiet);
    return r.compiled->ok() && RE2::PartialMatch(name, *r.compiled);
  };
}

void GroupPseudo::CheckAndSetDefault() {
  static const std::vector<std::string> kKeepRandom = {"keep", "random"};
  static const std::vector<std::string> kKeepRandomClear = {"keep", "random", "clear"};
  static const std::vector<std::string> kKeepClear = {"keep", "clear"};
  // Pairs each field of this object with its allowed values. Empty fields are set to "keep" along
  // the way, so the object may already be partly filled in when a later field throws.
  const std::pair<std::string*, const std::vector<std::string>*> rules[] = {
      {&User.Login, &kKeepRandom},         {&User.FirstName, &kKeepRandomClear},
      {&User.LastName, &kKeepRandomClear}, {&User.Department, &kKeepRandomClear},
      {&User.Emails, &kKeepClear},
  };
  for (const auto& [value, allowed] : rules) {
    if (value->empty()) {
      *value = "keep";
      continue;
    }
    if (std::find(allowed->begin(), allowed->end(), *value) == allowed->end()) {
      std::string list = "[";
      for (size_t i = 0; i < allowed->size(); ++i) list += (i ? " " : "") + (*allowed)[i];
      list += "]";
      throw base::Error(
          base::Sprintf("_pseudonymization: %s not allowed in %s", jsonQuoted(*value), list));
    }
  }
}

// ---- the record

const std::string& Group::Ref() const {
  // Static, because a reference is returned and has to outlive the call.
  static const std::string kNone;
  return Reference ? *Reference : kNone;
}

std::string Group::CompileDisplayname(std::span<const loca::LanguageTag> languages) const {
  // The fallbacks end at the id, so the result is never empty for lack of names: a group 7 with no
  // display name, name or reference shows as "7", and String gives "7[7]".
  if (!Displayname.Entries().empty()) return Displayname.Best(languages);
  if (!Name.empty()) return Name;
  if (!Ref().empty()) return Ref();
  return std::to_string(Id);
}

std::string Group::String() const { return CompileDisplayname() + "[" + std::to_string(Id) + "]"; }

std::string Group::IndexValue() const { return "group:" + std::to_string(Id); }

acl::Who Group::Who() const {
  acl::Who w;
  w.GroupId = Id;
  return w;
}

void Group::HasSystemRight(std::span<const std::string> expressions) const {
  SystemRights.HasSystemRight(expressions);
}

const std::vector<Network>& Group::Networks() const {
  // Parsed once, even with several threads asking. Entries that are not valid networks are left
  // out, and a change to IPSubnetFilter after the first call does not reach the stored list.
  std::call_once(nets_->once, [&] {
    for (const std::string& entry : IPSubnetFilter) {
      if (auto n = ParseNetwork(entry)) nets_->nets.push_back(std::move(*n));
    }
  });
  return nets_->nets;
}

// ---- the list

void GroupList::Load(database::Tx& tx, const LoadContext& options) {
  const global::Context& ctx = tx.Ctx();
  const bool byWhere = !options.Where.empty();
  // Two ways to load: with a Where clause the list must be empty and is filled with the rows
  // found; without one the entries name the wanted ids and are filled in place.
  if (byWhere && !empty()) {
    throw base::Error("GroupList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  if (!byWhere && empty()) return;

  std::map<int64_t, std::vector<Group*>> byId;
  std::vector<int64_t> requested;
  if (!byWhere) {
    for (size_t k = 0; k < size(); ++k) {
      Group* g = (*this)[k].get();
      if (g == nullptr) throw base::Error("Unable to load <nil> group");
      if (g->Id == 0) {
        throw base::Error(base::Sprintf("Unable to load Group #%d with ID 0.", k));
      }
      // The same id may stand in the list several times. Ids 5, 5, 9 are requested as 5, 9, and
      // the row of 5 is copied to both entries.
      auto& entries = byId[g->Id];
      if (entries.empty()) requested.push_back(g->Id);
      entries.push_back(g);
    }
  }

  std::vector<Group> rows;
  base::WithContext("GroupList.Load", [&] {
    if (byWhere) {
      rowsmith::Args args{"group"};
      args.insert(args.end(), options.WhereArgs.begin(), options.WhereArgs.end());
      tx.Query(rows, "SELECT * FROM @ WHERE " + options.Where, args);
    } else {
      tx.Query(rows, "SELECT * FROM @ WHERE (id IN ?)", {"group", requested});
    }
  });

  std::vector<Group*> loaded;
  base::IntArr ids;
  for (Group& row : rows) {
    std::vector<Group*> targets;
    if (byWhere) {
      auto g = std::make_shared<Group>(std::move(row));
      push_back(g);
      targets.push_back(g.get());
    } else {
      auto it = byId.find(row.Id);
      if (it == byId.end()) {
        throw base::Error(base::Sprintf("GroupList: DB returned unrequested group id %d", row.Id));
      }
      // The caller's objects are kept and only these fields are overwritten; a field not named
      // here keeps the value it had.
      for (Group* g : it->second) {
        g->Version = row.Version;
        g->Name = row.Name;
        g->Comment = row.Comment;
        g->Type = row.Type;
        g->Reference = row.Reference;
        g->Displayname = row.Displayname;
        g->Pseudonymization = row.Pseudonymization;
        g->IPSubnetFilter = row.IPSubnetFilter;
        g->OwnerGroupId = row.OwnerGroupId;
        g->OwnerUserId = row.OwnerUserId;
        g->SystemRights = row.SystemRights;
        targets.push_back(g);
      }
    }
    ids.push_back(row.Id);
    for (Group* g : targets) {
      g->SystemRights = g->SystemRights.afterLoad(ctx);
      g->Owner = acl::Who::NewWhoFromId(g->OwnerUserId, g->OwnerGroupId);
      // Cleared so that loading an object again does not add its rules a second time.
      g->AuthGroups.clear();
      loaded.push_back(g);
    }
  }
  // Counts entries, not rows: with ids 5, 5, 9 and no row for 9, loaded has 2 of 3 and this
  // throws. The group GET endpoint recognizes the message text.
  if (loaded.size() < size()) throw base::Error("GroupList.Load: Not all groups found in DB.");
  // A Where clause that found nothing ends here, before an IN with an empty list would be built.
  if (ids.empty()) return;

  // Built anew because byId is filled only when loading by id.
  std::map<int64_t, std::vector<Group*>> loadedById;
  for (Group* g : loaded) loadedById[g->Id].push_back(g);

  std::vector<GroupAuthGroupRule> rules;
  base::WithContext("GroupList.Load: Loading of auth mapping failed", [&] {
    tx.Query(rules, "SELECT * FROM @ WHERE group_id IN ?", {"group_auth_mapping", ids});
  });
  for (const GroupAuthGroupRule& r : rules) {
    auto it = loadedById.find(r.GroupID);
    if (it == loadedById.end()) continue;
    for (Group* g : it->second) g->AuthGroups.push_back(r);
  }

  if (options.RightList) {
    acl::RightListMap acls;
    base::WithContext("GroupList.Load", [&] { acls = acl::ByGroupId(tx, ids); });
    for (Group* g : loaded) g->RightList = acls.Get(g->Id);
  } else {
    // Without the option the rights are emptied, so rights from an earlier load are not mistaken
    // for current ones.
    for (Group* g : loaded) g->RightList.clear();
  }
  // The rows generated for a session user are added by the user side;
  // without one the compiled list is the stored one.
  for (Group* g : loaded) {
    g->CompiledRightList = g->RightList;
    g->GeneratedRights.reset();
  }
}

void GroupList::Save(database::Tx& tx) {
  int64_t count = 0;
  int64_t highest = 0;
  for (const auto& g : *this) {
    // The first pass looks only at new groups. Those with a given positive id are allowed; it is
    // checked against the sequence below, before any id is drawn.
    if (g->Version != 1) continue;
    if (g->Id < 0) {
      throw base::Error(
          base::Sprintf("GroupList.Save: Unable to use id %d for a new group.", g->Id));
    }
    sequence::IncNewAndMax(*g, count, highest);
  }
  sequence::CheckGivenId(tx, "group.id", highest, "group");
  std::vector<int64_t> newIds;
  base::WithContext("GroupList.Save[SEQ] failed", [&] {
    // All missing ids are drawn in one call and handed out in list order.
    if (count > 0) newIds = sequence::GetNewIds(tx, "group.id", count, 0);
  });

  const Time now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  queue::IndexQueuer jobs = queue::NewIndexQueuer();
  event::EventList events;
  acl::RightListMap acls;
  base::IntArr keptIds;
  base::IntArr allIds;
  std::vector<Group*> inserts;
  std::vector<GroupAuthGroupRule> rules;
  size_t next = 0;
  for (const auto& g : *this) {
    if (g->Id != 0) {
      // Groups that came with an id may have stored mapping rules to replace. A fresh id has none,
      // so it is left out of the later delete.
      keptIds.push_back(g->Id);
    } else {
      // at() throws if more groups lack an id than were counted above, instead of reading past the
      // end.
      g->Id = newIds.at(next++);
    }
    allIds.push_back(g->Id);
    jobs.Add(*g, "index");
    // The Owner pointer decides; the two columns are derived from it on each save, and a group
    // without an owner has both emptied.
    g->OwnerUserId = g->Owner != nullptr ? g->Owner->UserId : std::nullopt;
    g->OwnerGroupId = g->Owner != nullptr ? g->Owner->GroupId : std::nullopt;
    acls[g->Id] = g->RightList;
    // Updates are written one by one here, inserts are collected and written together after the
    // loop.
    if (g->Version == 1) {
      g->CreatedAt = now;
      inserts.push_back(g.get());
      events.Add(groupEvent(event::OBJECT_INSERT, *g));
    } else {
      g->UpdatedAt = now;
      base::WithContext("GroupList.Update failed", [&] { tx.Update("group", *g); });
      events.Add(groupEvent(event::OBJECT_UPDATE, *g));
    }
    for (GroupAuthGroupRule r : g->AuthGroups) {
      // The rules get the id only now, when it is settled for new groups too.
      r.GroupID = g->Id;
      rules.push_back(std::move(r));
    }
  }
  if (!inserts.empty()) {
    base::WithContext("GroupList.InsertBulk failed", [&] { tx.InsertBulk("group", inserts); });
  }
  // The mapping rules are replaced as a whole: stored ones are deleted first, then the list's
  // rules inserted. A group saved with no rules therefore ends up with none.
  if (!keptIds.empty()) {
    base::WithContext("GroupList.Save: Unable to delete", [&] {
      tx.Exec("DELETE FROM @ WHERE group_id IN ?", {"group_auth_mapping", keptIds});
    });
  }
  if (!rules.empty()) {
    base::WithContext("GroupList.Save: Unable to save",
                      [&] { tx.InsertBulk("group_auth_mapping", rules); });
  }
  base::WithContext("GroupList.Save: Update ACL", [&] { acls.SaveForGroup(tx); });
  base::WithContext("indexDependentGroups failed", [&] { indexDependentGroups(tx, allIds); });
  jobs.Save(tx);
  saveEventsIgnoringFailure(tx, events);
  // Deferred to the commit, so that caches reloading under the new id find the saved rows.
  tx.AfterCommit(&systemconfig::IncCacheID);
}

void GroupList::Delete(database::Tx& tx) const {
  if (empty()) return;
  base::IntArr ids;
  event::EventList events;
  for (const auto& g : *this) {
    ids.push_back(g->Id);
    events.Add(groupEvent(event::OBJECT_DELETE, *g));
  }
  // The members' documents list their groups: they are queued while the
  // memberships still exist, as a save queues them.
  base::WithContext("indexDependentGroups failed", [&] { indexDependentGroups(tx, ids); });
  base::WithContext("Error delete", [&] {
    tx.Exec("DELETE FROM @ WHERE id IN ?", {"group", ids});
  });
  base::WithContext("Queueing group delete", [&] {
    queue::IndexQueuer jobs = queue::NewIndexQueuer();
    // The group's own search document is removed by a "delete" job, while the members' documents
    // were queued for indexing above.
    jobs.AddIDs("group", ids.Items(), "delete");
    jobs.Save(tx);
  });
  saveEventsIgnoringFailure(tx, events);
  tx.AfterCommit(&systemconfig::IncCacheID);
}

std::shared_ptr<Group> GroupList::ById(int64_t id) const {
  // Empty entries are skipped and the first match wins; null means no match.
  for (const auto& g : *this) {
    if (g != nullptr && g->Id == id) return g;
  }
  return nullptr;
}

std::shared_ptr<Group> GroupList::ByRef(std::string_view ref) const {
  for (const auto& g : *this) {
    // A group without a reference never matches, not even an empty search text.
    if (g != nullptr && g->Reference && *g->Reference == ref) return g;
  }
  return nullptr;
}

base::IntArr GroupList::Ids() const {
  base::IntArr ids;
  ids.reserve(size());
  for (const auto& g : *this) ids.push_back(g->Id);
  return ids;
}

GroupList GroupList::Filter(const std::function<bool(const Group&)>& pred) const {
  GroupList out;
  for (const auto& g : *this) {
    // The result shares its groups with this list, so changing one changes both. Without a
    // predicate all entries are taken over.
    if (!pred || pred(*g)) out.push_back(g);
  }
  return out;
}

void GroupList::Dump() const {
  std::string out = base::Sprintf("GroupList: %d entries\n", size());
  for (size_t k = 0; k < size(); ++k) {
    out += base::Sprintf("#%d: %s\n", k, (*this)[k]->String());
  }
  global::G().Logger.Debug().Msg(out);
}

std::shared_ptr<Group> LoadGroupById(database::Tx& tx, int64_t id) {
  auto g = std::make_shared<Group>();
  g->Id = id;
  // The list holds the same pointer as g, so loading the list fills g. An id without a row makes
  // Load throw; null is never returned.
  GroupList list{g};
  base::WithContext("group.LoadById: Error loading",
                    [&] { list.Load(tx, LoadContext{.RightList = true}); });
  return g;
}

// ---- lookups

std::string GroupLookup::String() const {
  return json::Write(boost::json::object{{"reference", Reference}});
}

void GroupLookups::Find(database::Tx& tx) const {
  if (empty()) return;
  std::map<std::string, std::vector<GroupLookup*>, std::less<>> byRef;
  std::vector<std::string> refs;
  for (const auto& l : *this) {
    // Several lookups may ask for one reference; each is marked and called back for the same row.
    byRef[l->Reference].push_back(l.get());
    refs.push_back(l->Reference);
  }
  std::vector<Group> rows;
  base::WithContext("GroupLookups.Find", [&] {
    tx.Query(rows, "SELECT * FROM @ WHERE reference IN ?", {"group", refs});
  });
  for (const Group& row : rows) {
    auto it = byRef.find(row.Ref());
    if (it == byRef.end()) throw base::Panic("GroupLookups: Ref returned wasn't requested.");
    for (size_t k = 0; k < it->second.size(); ++k) {
      GroupLookup* l = it->second[k];
      l->Found = true;
      // The callbacks get the bare table row: rights and mapping rules are not loaded for it.
      for (const auto& fn : l->afterLoad_) {
        base::WithContext(base::Sprintf("GroupLookups: AfterLoad error: #%d", k), [&] { fn(row); });
      }
    }
  }
  // Checked at the end, so the callbacks of the found lookups have already run when a missing one
  // throws.
  for (const auto& l : *this) {
    if (!l->Found) throw base::Error("GroupLookups: Did not find lookup: " + l->String());
  }
}

// ---- read filter

RightFilter compileRightFilter(const acl::Who* owner, const acl::RightList& rows,
                               const right::Check& check) {
  RightFilter f;
  // The owner reads without needing a row in the list.
  if (owner != nullptr) f.Right.push_back(owner->IndexValue());
  // The named right and those above it, so a row that grants only a higher right counts as well.
  const right::Ladder ladder = right::EqualOrHigher(check.RightName);
  for (const auto& row : rows) {
    // An inactive row grants nothing, so it names no reader either.
    if (row == nullptr || !row->Active) continue;
    const right::RightContext context = row->Context();
    // Presets belong to the object and collection contexts, whose read
    // right takes no object types: the search judges their key against
    // the presets as they are then. On a row of another context (a pool,
    // an object type) the preset's items must satisfy the check like the
    // row's own would, or a preset naming no object type would let every
    // object of the pool through.
    const bool presetKey = context == right::RightContext::kObject ||
                           context == right::RightContext::kCollection || row->Preset == nullptr;
    // Reached with a preset id alone too: presetKey is true when the preset object is not loaded,
    // whatever the context.
    if ((row->Preset != nullptr || row->PresetId) && presetKey) {
      acl::PresetRightFilter p{row->Who, row->Preset};
      if (p.Preset != nullptr) {
        f.Preset.push_back(p.IndexValue());
      } else {
        // With only the id at hand, the key is put together from the reader's index value, a colon
        // and the preset id; reader "group:7" with preset 3 gives "group:7:3".
        f.Preset.push_back(row->Who->IndexValue() + ":" + std::to_string(*row->PresetId));
      }
      continue;
    }
    for (std::string_view name : ladder) {
      const acl::RightItemApi* item = row->GetRight(name);
      if (item != nullptr && item->MatchesCheck(context, check)) {
        f.Right.push_back(row->Who->IndexValue());
        // One matching right is enough; going on would add the same reader again for each higher
        // right.
        break;
      }
    }
  }
  return f;
}

}  // namespace vyro::group
