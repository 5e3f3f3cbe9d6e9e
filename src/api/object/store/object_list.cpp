/*
 * Keeps an identity index beside an object list and offers lookups, selections, rights compilation
 * and counting over such lists. Find and the AppendUnique methods ask the index for candidate
 * positions, then let Equals decide on the real entries. The index is built on the first lookup
 * and catches up with appended entries on later ones, so push_back need not touch it. Code that
 * changes an indexed object's identity keys has to call Reindex, or lookups by the new keys miss
 * it.
 */
#include "api/object/store/object_list.h"

#include <algorithm>
#include <unordered_map>

#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "base/error.h"
#include "base/with_context.h"

namespace vyro::object {

// Positions by each identity key. An entry is filed under the keys it had
// when indexed (and again under those it has at Reindex), so a key list may
// name a position twice; lookups merge and order them.
struct ObjectList::Index {
  size_t indexed = 0;
  // Keyed by address, without ownership. emplace keeps the first position when the same object is
  // in the list twice.
  std::unordered_map<const Object*, size_t> position;
  std::unordered_map<int64_t, std::vector<size_t>> byId, bySystemId;
  std::unordered_map<std::string, std::vector<size_t>> byUuid;
  std::unordered_map<int64_t, std::unordered_map<int64_t, std::vector<size_t>>> byObjectId;

  // Zero ids and empty uuids are not filed; otherwise all objects without that key would become
  // candidates for each other. An object id counts only together with its table. Candidates has to
  // use the same conditions.
  void File(const Object& o, size_t pos) {
    if (o.Id > 0) byId[o.Id].push_back(pos);
    if (o.SystemObjectId > 0) bySystemId[o.SystemObjectId].push_back(pos);
    if (!o.Uuid.empty()) byUuid[o.Uuid].push_back(pos);
    if (o.ObjectId > 0 && o.TableApiId > 0) byObjectId[o.TableApiId][o.ObjectId].push_back(pos);
  }

  // The positions that can hold an object equal to o: equality needs one
  // shared key.
  std::vector<size_t> Candidates(const Object& o) const {
    std::vector<size_t> out;
    auto add = [&out](const auto& map, const auto& key) {
      auto it = map.find(key);
      if (it != map.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    if (o.Id > 0) add(byId, o.Id);
    if (o.SystemObjectId > 0) add(bySystemId, o.SystemObjectId);
    if (!o.Uuid.empty()) add(byUuid, o.Uuid);
    if (o.ObjectId > 0 && o.TableApiId > 0) {
      auto t = byObjectId.find(o.TableApiId);
      if (t != byObjectId.end()) add(t->second, o.ObjectId);
    }
    // Sorting puts the earliest entry first, which decides what AppendUnique returns, and unique
    // needs sorted input. Positions 3 by id and 1, 3 by uuid become 1, 3.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
};

// Files only the entries added since the last call, so a run of appends does not index the list
// again each time. If the list has become shorter than the indexed part, the index is rebuilt from
// the start. The test compares sizes only.
ObjectList::Index& ObjectList::index() const {
  const auto& items = Items();
  if (index_.p == nullptr || index_.p->indexed > items.size()) index_.p = std::make_shared<Index>();
  Index& ix = *index_.p;
  for (; ix.indexed < items.size(); ++ix.indexed) {
    const Object* o = items[ix.indexed].get();
    // Null entries still advance the counter, which keeps positions equal to those in Items().
    if (o == nullptr) continue;
    ix.position.emplace(o, ix.indexed);
    ix.File(*o, ix.indexed);
  }
  return ix;
}

// Returns all equal entries in list order. Equals is needed because a position may still be filed
// under keys the object no longer has.
std::vector<std::shared_ptr<Object>> ObjectList::Find(const Object& o) const {
  std::vector<std::shared_ptr<Object>> out;
  for (size_t pos : index().Candidates(o)) {
    const auto& have = Items()[pos];
    if (have != nullptr && have->Equals(o)) out.push_back(have);
  }
  return out;
}

// Returns the entry already in the list with true, or the appended object with false. The new
// entry is indexed at the next lookup.
std::pair<std::shared_ptr<Object>, bool> ObjectList::AppendUnique(std::shared_ptr<Object> o) {
  if (o == nullptr) throw base::Panic("ObjectList.AppendUnique: <nil> object.");
  for (size_t pos : index().Candidates(*o)) {
    const auto& have = Items()[pos];
    if (have != nullptr && have->Equals(*o)) return {have, true};
  }
  push_back(o);
  return {std::move(o), false};
}

std::pair<std::shared_ptr<Object>, bool> ObjectList::AppendUniqueSameMask(
    std::shared_ptr<Object> o) {
  if (o == nullptr) throw base::Panic("ObjectList.AppendUnique: <nil> object.");
  for (size_t pos : index().Candidates(*o)) {
    const auto& have = Items()[pos];
    if (have == nullptr || !have->Equals(*o)) continue;
    if (have->Mask() == o->Mask()) return {have, true};
    // Only the first equal entry is compared by mask. If it has another mask, the object is
    // appended, so equal objects can stand in the list under different masks.
    break;
  }
  push_back(o);
  return {std::move(o), false};
}

// The object is found by address, so it must be the listed one and not a copy. Old keys stay
// filed, and Equals discards what they wrongly bring up. Without an index there is nothing to do,
// as the first build reads the current keys.
void ObjectList::Reindex(const Object& o) {
  if (index_.p == nullptr) return;
  Index& ix = index();
  auto it = ix.position.find(&o);
  if (it != ix.position.end()) ix.File(o, it->second);
}

std::shared_ptr<Object> GetBySystemObjectId(const ObjectList& list, int64_t systemObjectId) {
  if (systemObjectId <= 0) return nullptr;
  for (const auto& o : list) {
    if (o != nullptr && o->SystemObjectId == systemObjectId) return o;
  }
  return nullptr;
}

std::shared_ptr<Object> GetById(const ObjectList& list, int64_t id) {
  for (const auto& o : list) {
    if (o != nullptr && o->Id == id) return o;
  }
  return nullptr;
}

int64_t GetIdxByCallbackHash(const ObjectList& list, const std::string& hash) {
  int64_t i = 0;
  for (const auto& o : list) {
    if (o != nullptr && o->CallbackHash == hash) return i;
    // Null entries count too, so the result is a valid position in the list.
    ++i;
  }
  return -1;
}

// One id per entry, repeats and zeros included, so result positions match the list. Entries must
// not be null.
std::vector<int64_t> SystemObjectIds(const ObjectList& list) {
  std::vector<int64_t> out;
  out.reserve(list.size());
  for (const auto& o : list) out.push_back(o->SystemObjectId);
  return out;
}

std::vector<int64_t> Ids(const ObjectList& list) {
  std::vector<int64_t> out;
  out.reserve(list.size());
  for (const auto& o : list) out.push_back(o->Id);
  return out;
}

std::vector<std::string> DebugIds(const ObjectList& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o != nullptr ? o->DebugId() : "<nil>");
  return out;
}

std::string StringShort(const ObjectList& list) {
  std::string out;
  for (const auto& o : list) {
    // Tests the text so far, not the position: an empty first text followed by "a" gives "a"
    // without a separator.
    if (!out.empty()) out += "; ";
    out += StringShort(o.get());
  }
  return out;
}

void Dump(std::ostream& out, const ObjectList& list) {
  for (const auto& o : list) {
    if (o != nullptr) o->Dump(out, 0);
  }
}

// The result shares the objects with the input list. A predicate gets each entry dereferenced, so
// nulls are allowed only without one.
ObjectList Filter(const ObjectList& list, const std::function<bool(const Object&)>& keep) {
  ObjectList out;
  for (const auto& o : list) {
    if (!keep || keep(*o)) out.push_back(o);
  }
  return out;
}

ObjectList Delivered(const ObjectList& list) {
  return Filter(list, [](const Object& o) { return o.Context().autoAddedParent == nullptr; });
}

ObjectList TopLevel(const ObjectList& list) {
  return Filter(list, [](const Object& o) { return o.GetReverseNestedDepth() == 0; });
}

bool HasGroupMode(const ObjectList& list) {
  return std::any_of(list.begin(), list.end(),
                     [](const auto& o) { return o != nullptr && o->Context().groupMode; });
}

void SetMask(ObjectList& list, const datamodel::Mask* mask) {
  for (const auto& o : list) o->SetMask(mask);
}

void CompileRights(const global::Context& ctx, ObjectList& list) {
  for (const auto& o : list) {
    // Deferred objects keep the rights they already have.
    if (o->Context().deferred) continue;
    o->CompiledRightList = CompileRightList(ctx, *o);
    o->GeneratedRights = CompileGeneratedRights(ctx, *o).value_or(acl::AclItemRights{});
  }
}

ObjectList ObjectListFromSysIds(database::Tx& tx, const std::vector<int64_t>& systemObjectIds,
                                const LoadContext& lc) {
  ObjectList list;
  // A repeated id gives two separate objects, since nothing is merged before the load.
  for (int64_t id : systemObjectIds) {
    auto o = std::make_shared<Object>();
    o->SystemObjectId = id;
    list.push_back(std::move(o));
  }
  base::WithContext("ObjectListFromSysIds failed", [&] { Load(tx, list, lc); });
  return list;
}

// Counts add up over calls. An object passed twice counts twice and is returned twice, while its
// system object id is kept once.
ObjectList CountMap::AddToCountMap(const ObjectList& objects, bool withReverseChildren) {
  ObjectList out;
  auto count = [&](const std::shared_ptr<Object>& o) {
    const datamodel::Mask* m = o->Mask();
    // Stays empty without a mask or table; such objects are counted together under the empty name.
    std::string name;
    if (m != nullptr && m->Table != nullptr) {
      name = m->Table->NameLocalized.IsEmpty() ? m->Table->Name
                                               : m->Table->NameLocalized.Best(frontend_);
    }
    counts_[name] += 1;
    sysIds_.Add(o->SystemObjectId);
    out.push_back(o);
  };
  for (const auto& o : objects) {
    count(o);
    if (withReverseChildren) {
      for (const auto& child : o->ReverseObjects()) count(child);
    }
  }
  return out;
}

// The map orders the names: one Image and two Detail objects give "2 Detail, 1 Image".
std::string CountMap::String() const {
  std::string out;
  for (const auto& [name, n] : counts_) {
    if (!out.empty()) out += ", ";
    out += std::to_string(n) + " " + name;
  }
  return out;
}

}  // namespace vyro::object
