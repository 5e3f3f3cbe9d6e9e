/*
 * Reads and writes pools together with the settings that hang on them, on the caller's
 * transaction. Load, LoadAll and LoadByIdWithChildren share one internal load, which fetches the
 * rows, links them to separately loaded ancestors, has loadDependents attach the settings to both
 * groups and compiles the rights last; LoadAll skips the ancestors and builds the tree from the
 * full list. Save settles ids first, then writes the pools and after them the rows that carry
 * those ids. Delete reads what events and index jobs need before it removes anything. Both
 * register the cache-id increment for after the commit.
 */
#include "api/pool/pool_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "api/acl/right_store.h"
#include "api/baseconfig/file.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "db/event/event.h"
#include "db/queue/queue.h"
#include "db/sequence/sequence.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::pool {

namespace {

// Ends in WHERE, so a caller has to append a condition, written against the alias a. has_children
// is computed per row, which tells whether a pool has children without loading them.
constexpr std::string_view kSelect =
    "SELECT a.*, EXISTS(SELECT 1 FROM pool c WHERE c.id_parent = a.id) AS has_children "
    "FROM pool a WHERE ";

// The ids themselves and every ancestor, by one recursive walk; UNION (not
// UNION ALL) ends the walk on a stored cycle.
constexpr std::string_view kSelectWithAncestors =
    "WITH RECURSIVE anc(id) AS (SELECT id FROM pool WHERE id IN ? "
    "UNION SELECT p.id_parent FROM pool p JOIN anc ON p.id = anc.id "
    "WHERE p.id_parent IS NOT NULL) "
    "SELECT a.*, EXISTS(SELECT 1 FROM pool c WHERE c.id_parent = a.id) AS has_children "
    "FROM pool a WHERE a.id IN (SELECT id FROM anc)";

// Takes id and version as they stand at the call, so a new pool must have its id before its event
// is built.
std::shared_ptr<event::Event> poolEvent(event::EventType type, const Pool& p) {
  auto ev = std::make_shared<event::Event>();
  ev->Type = type;
  ev->Basetype = "pool";
  ev->ObjectId = p.Id;
  ev->ObjectVersion = p.Version;
  ev->Schema = "BASE";
  return ev;
}

// Sorting comes first because std::unique drops only neighbouring duplicates: 7, 3, 7 becomes 3,
// 7, 7 and then 3, 7.
std::vector<int64_t> distinct(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The stored values of a row into a pool that keeps its identity and
// links.
void fill(Pool& p, Pool row) {
  // Assigns into the existing object, so everyone who holds a pointer to this pool sees the loaded
  // values. The lists are emptied because loadDependents appends to them.
  p = std::move(row);
  p.Parent = nullptr;
  p.Children.clear();
  p.Transitions.clear();
  p.Tags.clear();
  p.StandardMasks.clear();
  p.RightList.clear();
  p.Owner = acl::Who::NewWhoFromId(p.OwnerUserId, p.OwnerGroupId);
  p.ContactUser = p.ContactUserID ? acl::Who::NewWhoFromId(p.ContactUserID, std::nullopt) : nullptr;
  // Just the file id is known here; loadDependents loads the rest of the file record.
  if (p.WatermarkImage) {
    p.Watermark = std::make_shared<baseconfig::File>();
    p.Watermark->Id = *p.WatermarkImage;
  } else {
    p.Watermark = nullptr;
  }
  try {
    p.customDataFiles = baseconfig::CustomData(p.CustomData).Files();
  } catch (const std::exception&) {
    // Stored data was checked when it was saved; a reference that no longer
    // reads as a file registers nothing.
    p.customDataFiles.clear();
  }
}

// Everything that hangs on the pools, one query per kind for all of them.
void loadDependents(database::Tx& tx, const std::vector<Pool*>& pools) {
  if (pools.empty()) return;
  // One id can stand for several records: the list may repeat it, and a listed pool may also be
  // loaded as the ancestor of another. If 3 and its child 5 are both listed, 3 exists twice, and
  // both records must get the settings.
  std::unordered_map<int64_t, std::vector<Pool*>> byId;
  for (Pool* p : pools) byId[p->Id].push_back(p);
  std::vector<int64_t> ids;
  ids.reserve(byId.size());
  for (const auto& [id, ps] : byId) ids.push_back(id);
  // The map has no defined order, so sorting gives the queries below a stable id list.
  std::sort(ids.begin(), ids.end());

  // The watermark files with their versions: the pool's answer carries
  // the file's record, not its id alone.
  baseconfig::FileList watermarks;
  for (Pool* p : pools) {
    if (p->Watermark != nullptr) watermarks.push_back(p->Watermark);
  }
  baseconfig::FileLoadContext withVersions;
  withVersions.Children = true;
  base::WithContext("PoolList.Load: Problem loading files",
                    [&] { baseconfig::Load(tx, watermarks, withVersions); });
  try {
    for (const auto& t : transition::LoadTransitionsWhere(tx, "WHERE pool_id IN ?", {ids})) {
      if (!t->PoolId) continue;
      auto it = byId.find(*t->PoolId);
      if (it == byId.end()) continue;
      for (Pool* p : it->second) p->Transitions.push_back(t);
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PoolList.Load: Problem loading transitions");
  }
  try {
    for (const auto& t : privatetag::load(tx, "pool_id", "pool_tag", ids)) {
      auto it = byId.find(t->PoolId);
      if (it == byId.end()) continue;
      for (Pool* p : it->second) p->Tags.push_back(t);
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PoolList.Load: Problem loading tags");
  }
  try {
    std::vector<PoolStandardMask> masks;
    // The order of the rows becomes the order of each pool's StandardMasks, since they are
    // appended as they come: grouped by object type, then by position.
    tx.Query(masks,
             "SELECT * FROM pool_standard_mask WHERE pool_id IN ? "
             "ORDER BY pool_id, objecttype_id, position",
             {ids});
    for (const PoolStandardMask& m : masks) {
      auto it = byId.find(m.PoolId);
      if (it == byId.end()) continue;
      for (Pool* p : it->second) p->StandardMasks.push_back(m);
    }
  } catch (const std::exception& e) {
    throw base::Wrap(e, "PoolList.Load: Problem loading standard masks");
  }
  mapping::MappingList mappings;
  std::map<int64_t, std::shared_ptr<mapping::Mapping>> byMapping;
  for (Pool* p : pools) {
    mapping::MappingList own;
    p->setMappings(&own);
    for (auto* slot : {&p->MappingDcExport, &p->MappingImageExport, &p->MappingImageImport}) {
      if (*slot == nullptr) continue;
      // emplace keeps the first entry for an id, and later slots are pointed at it. If two pools
      // export with mapping 4, mappings holds it once and one load serves both slots.
      auto [it, added] = byMapping.emplace((*slot)->Id, *slot);
      if (added) mappings.push_back(*slot);
      *slot = it->second;
    }
  }
  base::WithContext("Mapping load failed", [&] { mappings.Load(tx); });
  acl::RightListMap acls;
  base::WithContext("PoolList.Load", [&] { acls = acl::byTypeId(tx, acl::kTargetPool, ids); });
  for (const auto& [id, ps] : byId) {
    const acl::RightList rows = acls.Get(id);
    for (Pool* p : ps) p->RightList = rows;
  }
}

// Appends bound values in the order of their placeholders, so args must already hold those of the
// condition. With the argument 7, limit 10 and offset 20 the text ends in LIMIT ? OFFSET ? and
// args are 7, 10, 20. An offset without a limit is ignored.
std::string orderAndLimit(const LoadContext& o, rowsmith::Args& args) {
  std::string out;
  if (o.OrderBy == PoolOrder::kId) out += " ORDER BY a.id";
  if (o.Limit) {
    out += " LIMIT ?";
    args.push_back(*o.Limit);
    if (o.Offset) {
      out += " OFFSET ?";
      args.push_back(*o.Offset);
    }
  }
  return out;
}

}  // namespace

std::string PoolLookup::String() const { return json::Write(json::Encode(*this)); }

void PoolLookups::Find(database::Tx& tx) {
  if (empty()) return;
  // Lookups are grouped by reference, so a reference posted several times is queried once and its
  // row answers all of them.
  std::map<std::string, std::vector<PoolLookup*>> byRef;
  for (const auto& l : *this) byRef[l->Reference].push_back(l.get());
  std::vector<std::string> refs;
  for (const auto& [ref, ls] : byRef) refs.push_back(ref);
  std::vector<Pool> rows;
  base::WithContext("PoolLookups.Find",
                    [&] { tx.Query(rows, "SELECT * FROM pool WHERE reference IN ?", {refs}); });
  for (const Pool& row : rows) {
    auto it = row.Reference ? byRef.find(*row.Reference) : byRef.end();
    if (it == byRef.end()) throw base::Panic("PoolLookups: Ref returned wasn't requested.");
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      PoolLookup* l = it->second[i];
      l->found = true;
      if (!l->afterLoad) continue;
      // The number in the message counts within the lookups that share this reference, not within
      // the whole list.
      base::WithContext(base::Sprintf("PoolLookups: AfterLoad error: #%d", i),
                        [&] { l->afterLoad(row); });
    }
  }
  // Checked after the rows are handled, so the callbacks of the lookups that were found have
  // already run when a missing one throws.
  for (const auto& l : *this) {
    if (!l->found) throw base::Error("PoolLookups: Did not find lookup: " + l->String());
  }
}

namespace {

// Load; without ancestors the list must hold every parent itself (the
// whole table), and the caller links and compiles it.
void load(database::Tx& tx, PoolList& list, const LoadContext& options, bool withAncestors) {
  const global::Context& ctx = tx.Ctx();
  // A condition load appends what it finds and the count check below compares against the whole
  // list, so entries already present would confuse the two ways of loading.
  if (options.Where && !list.empty()) {
    throw base::Error("PoolList.Load: Unable to use LoadContext.Where on non-empty list");
  }
  if (!options.Where && list.empty()) return;

  // Maps an id to every list entry that asks for it, because the query returns a row once however
  // often its id is listed.
  std::unordered_map<int64_t, std::vector<std::shared_ptr<Pool>>> wanted;
  std::vector<Pool> rows;
  try {
    if (options.Where) {
      rowsmith::Args args = options.WhereArgs;
      std::string stmt = std::string(kSelect) + std::string(options.Where->Text);
      stmt += orderAndLimit(options, args);
      tx.Query(rows, stmt, args);
    } else {
      std::vector<int64_t> ids;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]->Id == 0) {
          throw base::Error(base::Sprintf("Unable to load pool #%d with ID 0", i));
        }
        wanted[list[i]->Id].push_back(list[i]);
        ids.push_back(list[i]->Id);
      }
      tx.Query(rows, std::string(kSelect) + "(a.id IN ?)", {distinct(std::move(ids))});
    }
  } catch (const base::Error& e) {
    // The error for ID 0 is thrown inside this try block and must keep its own text; other errors
    // get the PoolList.Load prefix.
    if (std::string_view(e.what()).starts_with("Unable to load pool #")) throw;
    throw base::Wrap(e, "PoolList.Load");
  }

  std::vector<Pool*> prepared;
  prepared.reserve(rows.size());
  if (options.Where) list.reserve(list.size() + rows.size());
  for (Pool& row : rows) {
    if (options.Where) {
      auto p = std::make_shared<Pool>();
      fill(*p, std::move(row));
      list.push_back(p);
      prepared.push_back(p.get());
      continue;
    }
    auto it = wanted.find(row.Id);
    if (it == wanted.end()) throw base::Panic("PoolList.Load: DB returned unrequested pool id.");
    for (const auto& p : it->second) {
      // The row is copied, not moved, since the next entry with the same id needs it too.
      fill(*p, row);
      prepared.push_back(p.get());
    }
  }
  // Counts filled entries, not rows: for the ids 3, 3, 8 with no row for 8, two entries are filled
  // out of three and the load fails. In a condition load both grow together, so no match is not an
  // error.
  if (prepared.size() < list.size()) {
    throw base::Error("PoolList.Load: Not all pools found in database.");
  }

  // The parents, with their own ancestors, as records of their own.
  std::vector<int64_t> parentIds;
  for (Pool* p : prepared) {
    if (!p->IdParent) continue;
    // Catches a pool that is its own parent before any linking; this check runs for LoadAll too.
    if (*p->IdParent == p->Id) {
      throw base::Error(base::Sprintf("Unable to load self-referencing parent %d", p->Id));
    }
    parentIds.push_back(*p->IdParent);
  }
  parentIds = distinct(std::move(parentIds));
  // Without parent ids the ancestor query and the linking are skipped; BuildTree does the linking
  // for LoadAll.
  if (!withAncestors) parentIds.clear();
  PoolList ancestors;
  std::unordered_map<int64_t, std::shared_ptr<Pool>> byId;
  if (!parentIds.empty()) {
    std::vector<Pool> ancRows;
    base::WithContext("PoolList.Load: Problem loading pools",
                      [&] { tx.Query(ancRows, kSelectWithAncestors, {parentIds}); });
    for (const Pool& row : ancRows) {
      auto p = std::make_shared<Pool>();
      fill(*p, row);
      byId.emplace(p->Id, p);
      ancestors.push_back(std::move(p));
    }
    // Each direct parent must have come back, or the at() that links the listed pools further down
    // would throw a less helpful error.
    for (int64_t id : parentIds) {
      if (!byId.contains(id)) {
        throw base::Error(
            "PoolList.Load: Problem loading pools: PoolList.Load: Not all pools found in "
            "database.");
      }
    }
    for (const auto& p : ancestors) {
      if (!p->IdParent) continue;
      auto it = byId.find(*p->IdParent);
      if (it == byId.end()) {
        throw base::Error(
            "PoolList.Load: Problem loading pools: PoolList.Load: Not all pools found in "
            "database.");
      }
      p->Parent = it->second;
    }
    // A stored cycle would make the chain own itself.
    for (const auto& p : ancestors) {
      std::size_t steps = 0;
      for (const Pool* q = p.get(); q != nullptr; q = q->Parent.get()) {
        // A chain without a cycle visits each ancestor at most once, so more steps than ancestors
        // prove a repeat. With 2 and 3 as each other's parent, the third step exceeds the two
        // records.
        if (++steps > ancestors.size()) {
          // Pools in a cycle hold each other through shared pointers and would never be freed, so
          // the links are cut before throwing.
          for (const auto& a : ancestors) a->Parent = nullptr;
          throw base::Error(base::Sprintf("Unable to load self-referencing parent %d", p->Id));
        }
      }
    }
  }
  if (withAncestors) {
    for (Pool* p : prepared) {
      if (p->IdParent) p->Parent = byId.at(*p->IdParent);
    }
  }

  // Ancestors need their settings as well, because their ACL rows are used when their rights are
  // compiled.
  std::vector<Pool*> all = prepared;
  for (const auto& p : ancestors) all.push_back(p.get());
  loadDependents(tx, all);
  if (!withAncestors) return;
  // Ancestors go first, so that each listed pool finds its Parent already compiled.
  ancestors.CompileRights(ctx);
  list.CompileRights(ctx);
}

}  // namespace

void Load(database::Tx& tx, PoolList& list, const LoadContext& options) {
  load(tx, list, options, true);
}

PoolList LoadAll(database::Tx& tx) {
  const global::Context& ctx = tx.Ctx();
  PoolList list;
  // The condition that is true for every row is needed because load returns at once for an empty
  // list without one.
  load(tx, list, LoadContext{.Where = Condition("1=1"), .OrderBy = PoolOrder::kId}, false);
  list.BuildTree(ctx);
  return list;
}

// The walk starts at the direct children, so a given id appears in the result only if it lies
// below a given pool. With 1 above 2 above 3, the input 1, 2 yields 2 and 3; callers that add
// their own ids must therefore remove duplicates. UNION also ends the walk on a stored cycle.
std::vector<int64_t> findChildIds(database::Tx& tx, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::vector<int64_t> out;
  base::WithContext("Finding children failed", [&] {
    tx.Query(out,
             "WITH RECURSIVE sub(id) AS (SELECT id FROM pool WHERE id_parent IN ? "
             "UNION SELECT p.id FROM pool p JOIN sub ON p.id_parent = sub.id) "
             "SELECT id FROM sub ORDER BY id",
             {ids});
  });
  return out;
}

PoolList LoadByIdWithChildren(database::Tx& tx, int64_t id) {
  PoolList top;
  // This first load settles whether the pool exists; the second fetches the pool together with its
  // descendants.
  Load(tx, top, LoadContext{.Where = Condition("a.id = ?"), .WhereArgs = {id}});
  if (top.empty()) return {};
  std::vector<int64_t> ids = findChildIds(tx, {id});
  ids.push_back(id);
  PoolList out;
  // No order is requested, so callers must not expect the pool itself to come first.
  Load(tx, out, LoadContext{.Where = Condition("a.id IN ?"), .WhereArgs = {ids}});
  return out;
}

void LoadFromCache(const global::Context& ctx, PoolList& list) {
  const PoolList* cached = ctx.Find(kPoolListKey);
  for (const auto& p : list) {
    // An absent cache, an id of zero or below and an unknown id all end in the same error. Entries
    // ahead of the failing one have been overwritten by then.
    std::shared_ptr<Pool> found = cached != nullptr && p->Id > 0 ? cached->ById(p->Id) : nullptr;
    if (found == nullptr) {
      throw base::Error(base::Sprintf("Pool.LoadFromCache: Pool %d not found.", p->Id));
    }
    *p = *found;
  }
  list.CompileRights(ctx);
}

void Save(database::Tx& tx, const PoolList& list) {
  const global::Context& ctx = tx.Ctx();
  if (list.empty()) return;
  // One time in whole seconds serves the whole list, so pools saved together carry equal stamps.
  const Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  event::EventList events;
  int64_t count = 0;
  int64_t highest = 0;
  for (const auto& p : list) {
    // The version, not a missing id, marks a pool as new: a restored pool has version 1 and an id
    // already.
    if (p->Version == 1) {
      p->CreatedAt = now;
      sequence::IncNewAndMax(*p, count, highest);
    } else {
      p->UpdatedAt = now;
      events.Add(poolEvent(event::OBJECT_UPDATE, *p));
    }
  }
  std::vector<int64_t> newIds;
  base::WithContext("PoolList.Save[SEQ]", [&] {
    newIds = sequence::GetNewIds(tx, "pool.id", count, highest);
    // Pools restored under their ids raise the sequence also when none is
    // taken, or a later new pool would get a restored pool's id.
    if (count == 0 && highest > 0) sequence::SetMaxId(tx, "pool.id", highest);
  });

  const user::Session* session = user::SessionFromContext(ctx);
  // Stays null without a session user, in which case a new pool without an owner is stored without
  // one.
  std::shared_ptr<const acl::Who> sessionOwner;
  if (session != nullptr && session->User != nullptr) {
    sessionOwner = acl::Who::NewWhoFromId(session->User->Id, std::nullopt);
  }
  std::vector<Pool*> inserts;
  acl::RightListMap acls;
  transition::TransitionList transitions;
  // The -1 keeps the list for NOT IN from being empty when no transition has an id yet.
  std::vector<int64_t> keptTransitions{-1};
  std::vector<privatetag::Tag> tags;
  std::vector<PoolStandardMask> masks;
  baseconfig::SystemFiles files;
  queue::IndexQueuer queuer = queue::NewIndexQueuer();
  std::vector<int64_t> ids;
  std::size_t next = 0;
  for (const auto& p : list) {
    if (p->Id == 0) {
      // The default owner is given just to pools that receive a fresh id here; a restored pool
      // without an owner stays without one.
      if (p->Owner == nullptr) p->Owner = sessionOwner;
      // Ids are handed out in list order. The assignment has to come before the event and before
      // all rows below that copy p->Id. at() throws if more pools lack an id than were reserved.
      p->Id = newIds.at(next++);
      events.Add(poolEvent(event::OBJECT_INSERT, *p));
    }
    // The id columns are derived from the linked objects on every save, so setting OwnerUserId,
    // OwnerGroupId, ContactUserID or WatermarkImage alone has no effect; change Owner, ContactUser
    // or Watermark instead.
    const auto [ownerUser, ownerGroup] =
        p->Owner != nullptr ? p->Owner->DbValues()
                            : std::pair<std::optional<int64_t>, std::optional<int64_t>>{};
    p->OwnerUserId = ownerUser;
    p->OwnerGroupId = ownerGroup;
    p->ContactUserID = p->ContactUser != nullptr ? p->ContactUser->UserId : std::nullopt;
    p->WatermarkImage =
        p->Watermark != nullptr ? std::optional<int64_t>(p->Watermark->Id) : std::nullopt;
    acls[p->Id] = p->RightList;
    // Stored pools are updated right away, while new ones are collected for a single bulk insert
    // after the loop.
    if (p->Version == 1) {
      inserts.push_back(p.get());
    } else {
      base::WithContext("PoolList.Update", [&] { tx.Update("pool", *p); });
    }
    for (std::size_t i = 0; i < p->Transitions.size(); ++i) {
      const auto& t = p->Transitions[i];
      // The place in the list decides the position, whatever the caller had set. The transition
      // itself is changed here, whereas tags and masks are copied first and leave the caller's
      // records as they were.
      t->Position = static_cast<int64_t>(i);
      t->PoolId = p->Id;
      t->ObjecttypeId.reset();
      if (t->Id != 0) keptTransitions.push_back(t->Id);
      transitions.push_back(t);
    }
    for (const auto& t : p->Tags) {
      privatetag::Tag row = *t;
      row.PoolId = p->Id;
      row.ObjecttypeId = 0;
      tags.push_back(row);
    }
    for (std::size_t i = 0; i < p->StandardMasks.size(); ++i) {
      PoolStandardMask m = p->StandardMasks[i];
      m.PoolId = p->Id;
      m.Position = static_cast<int64_t>(i);
      masks.push_back(m);
    }
    queuer.Add(*p, "index");
    for (const auto& f : p->customDataFiles) {
      if (f == nullptr) continue;
      baseconfig::SystemFile row;
      row.FileID = f->Id;
      row.PoolID = p->Id;
      files.push_back(row);
    }
    ids.push_back(p->Id);
  }

  // New pools are inserted before the ACL, tag, transition, mask and file rows that carry their
  // ids.
  if (!inserts.empty()) {
    base::WithContext("PoolList.Save: InsertBulk", [&] { tx.InsertBulk("pool", inserts); });
  }
  base::WithContext("PoolList.Save: Update ACL", [&] { acls.SaveForPool(tx); });
  // Tags are replaced as a whole, so a tag missing from the list is gone after the save and an
  // empty list clears them. Standard masks are handled the same way.
  base::WithContext("PoolList.Save: Delete Tags",
                    [&] { tx.Exec("DELETE FROM pool_tag WHERE pool_id IN ?", {ids}); });
  if (!tags.empty()) {
    base::WithContext("PoolList.Save: INSERT Tags", [&] { tx.InsertBulk("pool_tag", tags); });
  }
  base::WithContext("PoolList.Save: Transitions", [&] {
    // Transitions that already have an id survive the delete and keep it. If 11, 12 and 13 are
    // stored and the list holds 11, 13 and a new one, the kept ids are -1, 11, 13 and only 12 is
    // removed before the save.
    tx.Exec("DELETE FROM transition WHERE pool_id IN ? AND id NOT IN ?", {ids, keptTransitions});
    transitions.Save(tx);
  });
  base::WithContext("PoolList.Save: Delete Standard Masks",
                    [&] { tx.Exec("DELETE FROM pool_standard_mask WHERE pool_id IN ?", {ids}); });
  if (!masks.empty()) {
    base::WithContext("PoolList.Save: INSERT Standard Masks",
                      [&] { tx.InsertBulk("pool_standard_mask", masks); });
  }
  base::WithContext("PoolList.Save: Delete system_file failed",
                    [&] { tx.Exec("DELETE FROM system_file WHERE pool_id IN ?", {ids}); });
  base::WithContext("PoolList.Save: Insert system_file failed", [&] { files.Insert(tx); });
  queuer.Save(tx);
  base::WithContext("PoolList.Save[Events]", [&] { events.Save(tx); });
  tx.AfterCommit(&systemconfig::IncCacheID);
}

void Delete(database::Tx& tx, const PoolList& list) {
  if (list.empty()) return;
  std::vector<int64_t> listed = list.Ids();
  std::vector<int64_t> all = listed;
  const std::vector<int64_t> children = findChildIds(tx, listed);
  all.insert(all.end(), children.begin(), children.end());

  // Each deleted pool is logged once, with the version it had.
  event::EventList events;
  std::set<int64_t> logged;
  for (const auto& p : list) {
    // insert reports whether the id was new, so a pool listed twice gets one event. Listed pools
    // are logged with the version of the record passed in.
    if (logged.insert(p->Id).second) events.Add(poolEvent(event::OBJECT_DELETE, *p));
  }
  std::vector<int64_t> unlisted;
  for (int64_t id : children) {
    if (!logged.contains(id)) unlisted.push_back(id);
  }
  // Descendants outside the list are known by id alone, so their rows are read for the version
  // while they still exist.
  if (!unlisted.empty()) {
    std::vector<Pool> rows;
    base::WithContext(base::Sprintf("Error loading children of pool %d", listed.front()), [&] {
      tx.Query(rows, "SELECT * FROM pool WHERE id IN ? ORDER BY id", {unlisted});
    });
    for (const Pool& row : rows) {
      if (logged.insert(row.Id).second) events.Add(poolEvent(event::OBJECT_DELETE, row));
    }
  }

  base::WithContext("Error delete", [&] {
    // The ACL rows, transitions and file rows of the pools name them
    // without a reference on every database, so they go explicitly.
    const std::vector<int64_t> ids = distinct(all);
    // The objects of the pools lose their pool: their index documents follow.
    std::vector<int64_t> objects;
    // Read before the pools are deleted, while pool_id still tells which objects belong to them.
    tx.Query(objects, "SELECT id FROM object WHERE pool_id IN ? AND latest_version", {ids});
    queue::IndexQueuer reindexObjects = queue::NewIndexQueuer();
    reindexObjects.AddIDs("object", objects, "index");
    reindexObjects.Save(tx);
    tx.Exec("DELETE FROM \"right\" WHERE pool_id IN ?", {ids});
    tx.Exec("DELETE FROM transition WHERE pool_id IN ?", {ids});
    tx.Exec("DELETE FROM system_file WHERE pool_id IN ?", {ids});
    tx.Exec("DELETE FROM pool WHERE id IN ?", {ids});
  });
  queue::IndexQueuer deletes = queue::NewIndexQueuer();
  deletes.AddIDs("pool", distinct(all), "delete");
  base::WithContext("Queueing pool delete", [&] { deletes.Save(tx); });
  std::vector<int64_t> parents;
  for (const auto& p : list) {
    if (p->IdParent) parents.push_back(*p->IdParent);
  }
  // A parent that is deleted too must not be queued for indexing again. Deleting 4 below 2 and 2
  // below 1 collects the parents 2 and 1, and just 1 remains. Parents of unlisted descendants need
  // no look, since they are among the deleted pools themselves.
  const std::set<int64_t> gone(all.begin(), all.end());
  std::erase_if(parents, [&gone](int64_t id) { return gone.contains(id); });
  if (!parents.empty()) {
    queue::IndexQueuer reindex = queue::NewIndexQueuer();
    reindex.AddIDs("pool", distinct(parents), "index");
    base::WithContext("Error delete index", [&] { reindex.Save(tx); });
  }
  base::WithContext("PoolList.Delete[Events]", [&] { events.Save(tx); });
  tx.AfterCommit(&systemconfig::IncCacheID);
}

PoolList NewSystemPools(int64_t ownerUserId) {
  PoolList pools;
  // Root comes first, so the parent stands ahead of its children in the list that Save inserts.
  for (std::string_view ref : {kRefRoot, kRefStandard, kRefNone}) {
    auto p = std::make_shared<Pool>();
    // Version 1 makes Save insert these pools. Root brings its id, because the other two already
    // name it as their parent; they get theirs from the sequence.
    p->Version = 1;
    p->Reference = std::string(ref);
    p->IsSystemPool = true;
    p->Owner = acl::Who::NewWhoFromId(ownerUserId, std::nullopt);
    if (ref == kRefRoot) {
      p->Id = 1;
    } else {
      p->IdParent = 1;
    }
    pools.push_back(std::move(p));
  }
  return pools;
}

std::pair<std::vector<int64_t>, bool> ChangedCollectionIDs(database::Tx& tx, const PoolList& list) {
  std::vector<int64_t> noted;
  for (const auto& p : list) {
    // A new pool has no earlier rights to compare with. For the others CurrentPool must still hold
    // the state from before the save, or no change would show.
    if (p->CurrentPool == nullptr) continue;
    if (!p->CurrentPool->RightList.Diff(p->RightList).IsSame()) noted.push_back(p->Id);
  }
  if (noted.empty()) return {{}, false};
  std::vector<int64_t> pools = noted;
  const std::vector<int64_t> below = findChildIds(tx, noted);
  // Descendants are included along with the changed pools. A changed pool may lie below another
  // and so appear twice, which distinct removes before the query.
  pools.insert(pools.end(), below.begin(), below.end());
  std::vector<int64_t> out;
  tx.Query(out,
           "SELECT DISTINCT co.collection_id FROM collection_object co JOIN object o ON "
           "o.system_object_id = co.system_object_id WHERE o.pool_id IN ? AND o.latest_version AND "
           "o.deleted_at IS NULL ORDER BY co.collection_id",
           {distinct(pools)});
  // True says that some ACL changed, even when no collection holds an object of these pools and
  // the id list is empty.
  return {out, true};
}

}  // namespace vyro::pool
