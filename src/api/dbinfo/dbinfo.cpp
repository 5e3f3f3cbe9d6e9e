#include "api/dbinfo/dbinfo.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/acl/right_list.h"
#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/privatetag/privatetag.h"
#include "api/right/right.h"
#include "api/user/pref_lang.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/json.h"
#include "record/record.h"

namespace vyro::dbinfo {
namespace {

// The four fields of the posted object.
struct requestFields {
  std::string Objecttype;
  int64_t PoolId = 0;
  std::optional<std::vector<int64_t>> TagIds;
  std::optional<std::vector<int64_t>> ObjectIds;

  static constexpr auto Fields() {
    using record::Field;
    using R = requestFields;
    return record::Describe(Field("Objecttype", &R::Objecttype).Json("objecttype"),
                            Field("PoolId", &R::PoolId).Json("pool_id"),
                            Field("TagIds", &R::TagIds).Json("tag_ids"),
                            Field("ObjectIds", &R::ObjectIds).Json("object_ids"));
  }
};

const user::User& sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) throw acl::ErrAuthSessRequired();
  return *s->User;
}

// The pools below the top of the tree, in the cached list's order.
pool::PoolList nonRootPools(const global::Context& ctx) {
  return ctx.Get(pool::kPoolListKey).Filter([](const pool::Pool& p) {
    return p.IdParent.has_value();
  });
}

using PoolPtr = std::shared_ptr<pool::Pool>;

PoolPtr poolById(const pool::PoolList& pools, int64_t id) {
  for (const auto& p : pools) {
    if (p->Id == id) return p;
  }
  return nullptr;
}

// The requested pool among the non-root pools; ids below 1 name none.
PoolPtr requestedPool(const pool::PoolList& pools, int64_t id) {
  PoolPtr p = id > 0 ? poolById(pools, id) : nullptr;
  if (p == nullptr) throw base::Error(base::Sprintf("Pool %d not found", id));
  return p;
}

std::set<int64_t> maskFilterIds(const objecttype::Objecttype& ot) {
  std::set<int64_t> ids;
  for (const auto& row : ot.Tagfilters) {
    if (row != nullptr) ids.insert(row->MaskApiId.value_or(0));
  }
  return ids;
}

// The tag settings of the pool for the object type.
privatetag::TagList poolTags(const global::Context& ctx, const pool::Pool& p,
                             const objecttype::Objecttype& ot) {
  return p.CompileTags(ctx, ot.PrivateTags ? &ot.Tags : nullptr, ot.ApiId, ot.Name());
}

const privatetag::Tag* findTag(const privatetag::TagList& tags, int64_t id) {
  for (const auto& t : tags) {
    if (t->TagId == id) return t.get();
  }
  return nullptr;
}

right::Check check(std::string_view name) {
  right::Check c;
  c.RightName = std::string(name);
  return c;
}

// The masks the user may use first, in the order the object type (or the
// pool for it) prefers them; all others keep their order.
MaskList sortedByPreferrence(const MaskList& list, const global::Context& ctx,
                             const objecttype::Objecttype& ot, const pool::Pool* p) {
  const std::vector<const datamodel::Mask*> preferred =
      p != nullptr ? p->PreferredMasks(ctx, ot.ApiId) : ot.PreferredMasks();
  MaskList out;
  out.reserve(list.size());
  std::set<std::string> taken;
  for (const datamodel::Mask* m : preferred) {
    if (m == nullptr) continue;
    auto it =
        std::find_if(list.begin(), list.end(), [m](const Mask& e) { return e.Id == m->ApiId; });
    if (it == list.end()) continue;
    out.push_back(*it);
    taken.insert(it->Name);
  }
  for (const Mask& e : list) {
    if (!taken.contains(e.Name)) out.push_back(e);
  }
  return out;
}

boost::json::array masksJson(const MaskList& masks) {
  boost::json::array a;
  for (const Mask& m : masks) {
    boost::json::object o;
    if (m.Id != 0) o["_id"] = m.Id;
    o["name"] = m.Name;
    a.push_back(std::move(o));
  }
  return a;
}

boost::json::array tagsJson(const std::vector<Tag>& tags) {
  boost::json::array a;
  for (const Tag& t : tags) {
    boost::json::object o{{"_id", t.Id}};
    if (t.IsDefault) o["is_default"] = true;
    a.push_back(std::move(o));
  }
  return a;
}

boost::json::array idsJson(const std::vector<int64_t>& ids) {
  boost::json::array a;
  for (int64_t id : ids) a.push_back(id);
  return a;
}

// How many of the objects a key was counted for.
class Counter {
 public:
  void Add(int64_t key) { ++counts_[key]; }
  // The keys counted for all n objects, in ascending order.
  std::vector<int64_t> All(size_t n) const {
    std::vector<int64_t> out;
    for (const auto& [k, c] : counts_) {
      if (c == n) out.push_back(k);
    }
    return out;
  }

 private:
  std::map<int64_t, size_t> counts_;
};

}  // namespace

Request DecodeRequest(const boost::json::value& doc) {
  const boost::json::object* o = doc.if_object();
  if (o == nullptr) throw base::Error("the request must be a JSON object");
  requestFields f;
  json::Decode(doc, f);
  Request r;
  r.Objecttype = std::move(f.Objecttype);
  r.PoolId = f.PoolId;
  r.TagIds = std::move(f.TagIds);
  if (f.ObjectIds) r.ObjectIds = std::move(*f.ObjectIds);
  for (const auto& [key, value] : *o) r.Raw[std::string(key)] = json::Write(value);
  return r;
}

boost::json::value Create::ToJson() const {
  boost::json::object o;
  if (AvailableObjecttypes) {
    boost::json::array a;
    for (const Objecttype& ot : *AvailableObjecttypes) {
      boost::json::object e{{"_id", ot.Id}, {"name", ot.Name}};
      if (ot.PoolIds) e["pool_ids"] = idsJson(*ot.PoolIds);
      a.push_back(std::move(e));
    }
    o["_available_objecttypes"] = std::move(a);
  }
  if (AvailableMasks) o["_available_masks"] = masksJson(*AvailableMasks);
  if (AvailableTags) o["_available_tags"] = tagsJson(*AvailableTags);
  return o;
}

boost::json::value Update::ToJson() const {
  boost::json::object o;
  if (AvailableMasks) o["_available_masks"] = masksJson(*AvailableMasks);
  if (AvailableTags) o["_available_tags"] = tagsJson(*AvailableTags);
  if (AvailablePools) o["_available_pools"] = idsJson(*AvailablePools);
  boost::json::object rights;
  for (const std::string& r : GeneratedRights) rights[r] = boost::json::object();
  o["_generated_rights"] = std::move(rights);
  return o;
}

Create CompileCreate(const global::Context& ctx, const Request& req) {
  const user::User& u = sessionUser(ctx);
  const bool root = u.IsSystemRoot();
  const user::PrefLang langs = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  const pool::PoolList pools = nonRootPools(ctx);
  const objecttype::ObjecttypeList& ots = ctx.Get(objecttype::kObjecttypeListKey);
  const std::string& n = req.Objecttype;
  if (!n.empty() && ots.ByName(n) == nullptr) {
    throw ErrObjecttypeNotFound().Objecttype(n);
  }

  Create out;
  out.AvailableObjecttypes.emplace();
  MaskList masks;
  std::optional<std::vector<Tag>> tags;
  const objecttype::Objecttype* chosen = nullptr;
  const pool::Pool* chosenPool = nullptr;
  for (const auto& otp : ots) {
    const objecttype::Objecttype& ot = *otp;
    if (ot.Table == nullptr) continue;
    if (!n.empty() && ot.Name() != n) continue;
    const datamodel::Table& table = *ot.Table;

    const pool::Pool* p = nullptr;
    if (req.PoolId != 0) {
      if (!table.Pool) throw base::Error(base::Sprintf("Objecttype %q has no pool", table.Name));
      p = requestedPool(pools, req.PoolId).get();
    }

    privatetag::TagList settings;
    if (table.Tags) {
      if (table.Pool) {
        if (p != nullptr) settings = poolTags(ctx, *p, ot);
      } else {
        settings = ot.CompiledTags;
      }
    }
    std::optional<std::vector<int64_t>> selected;
    if (table.Tags) {
      selected.emplace();
      if (req.TagsSent()) {
        for (int64_t id : req.TagIds.value_or(std::vector<int64_t>{})) {
          const privatetag::Tag* t = findTag(settings, id);
          if (t == nullptr) throw ErrTagNotFound().TagID(id);
          if (!t->Enabled) throw ErrTagNotEnabled().TagID(id);
          selected->push_back(id);
        }
      } else {
        for (const auto& t : settings) {
          if (t->Enabled && t->IsDefault) selected->push_back(t->TagId);
        }
      }
    }

    MaskList m;
    const std::set<int64_t> filtered = maskFilterIds(ot);
    for (const auto& mask : table.Masks) {
      if (filtered.contains(mask->ApiId)) continue;
      right::Check c = check("mask");
      c.MaskApiId = mask->ApiId;
      c.TagIds = selected;
      const bool granted = p != nullptr ? p->HasRight(&u, c) : ot.HasRight(&u, c);
      if (granted) m.push_back({mask->ApiId, mask->Name});
    }

    right::Check create = check("create");
    create.TagIds = selected;
    if (table.Pool) {
      create.ObjecttypeId = ot.ApiId;
      std::vector<int64_t> ids;
      for (const auto& q : pools) {
        if (q->HasRight(&u, create)) ids.push_back(q->Id);
      }
      if (!ids.empty()) out.AvailableObjecttypes->push_back({table.ApiId, table.Name, ids});
    } else if (ot.HasRight(&u, create)) {
      out.AvailableObjecttypes->push_back({table.ApiId, table.Name, std::nullopt});
    }

    if (root) m.push_back({0, "_all_fields"});
    if (!n.empty() && (!table.Pool || p != nullptr) && m.empty()) {
      throw ErrNoMasksForCreate().Objecttype(n).Pool(
          table.Pool && p != nullptr ? p->Name.Best(langs.Frontend) : std::string());
    }

    std::optional<std::vector<Tag>> offered;
    if (table.Tags) {
      offered.emplace();
      for (const auto& t : settings) {
        if (t->Enabled) offered->push_back({t->TagId, t->IsDefault});
      }
    }
    masks = std::move(m);
    tags = std::move(offered);
    chosen = &ot;
    chosenPool = p;
  }

  if (n.empty() || out.AvailableObjecttypes->empty() || chosen == nullptr) return out;
  if (chosen->Table->Pool && req.PoolId == 0) return out;
  out.AvailableMasks = sortedByPreferrence(masks, ctx, *chosen, chosenPool);
  if (chosen->Table->Tags) out.AvailableTags = tags.value_or(std::vector<Tag>{});
  return out;
}

Update CompileUpdate(database::Tx& tx, const Request& req) {
  const global::Context& ctx = tx.Ctx();
  if (req.Objecttype.empty() || req.ObjectIds.empty()) {
    throw base::Error("CompileUpdate: Need objecttype and object_ids.");
  }
  const user::User& u = sessionUser(ctx);
  const bool root = u.IsSystemRoot();
  const objecttype::ObjecttypeList& ots = ctx.Get(objecttype::kObjecttypeListKey);
  const std::shared_ptr<objecttype::Objecttype> otp = ots.ByName(req.Objecttype);
  if (otp == nullptr || otp->Table == nullptr) {
    throw ErrObjecttypeNotFound().Objecttype(req.Objecttype);
  }
  const objecttype::Objecttype& ot = *otp;
  const datamodel::Table& table = *ot.Table;
  const pool::PoolList pools = nonRootPools(ctx);
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);

  object::ObjectList objects;
  for (int64_t id : req.ObjectIds) {
    auto o = std::make_shared<object::Object>();
    o->ObjectId = id;
    o->TableApiId = table.ApiId;
    objects.push_back(std::move(o));
  }
  object::LoadContext lc;
  lc.Parent = true;
  lc.Collection = true;
  lc.MaxDepth = 1;
  lc.GenerateRights = true;
  object::Load(tx, objects, lc);
  const size_t k = objects.size();

  PoolPtr target;
  if (req.PoolId != 0) {
    if (!table.Pool) throw base::Error(base::Sprintf("Objecttype %q has no pool", table.Name));
    target = requestedPool(pools, req.PoolId);
  }
  std::optional<object::ObjectTagList> newTags;
  if (req.TagsSent()) {
    newTags = object::NewObjectTagListFromTagIDs(ctx, req.TagIds.value_or(std::vector<int64_t>{}));
  }
  // The tag ids of the link checks: the requested ones, else the object's.
  std::optional<std::vector<int64_t>> sentTagIds;
  if (req.TagsSent()) sentTagIds = req.TagIds.value_or(std::vector<int64_t>{});

  acl::Who who;
  who.UserId = u.Id;
  const std::set<int64_t> filtered = maskFilterIds(ot);

  Counter maskCounts, tagCounts;
  std::vector<size_t> poolCounts(pools.size(), 0);  // by position in pools
  std::unordered_map<const pool::Pool*, size_t> poolIndex;
  for (size_t i = 0; i < pools.size(); ++i) poolIndex[pools[i].get()] = i;
  std::unordered_map<std::string, size_t> rightCounts;
  std::vector<std::string> rightOrder;  // first-seen order of the right names
  auto countRight = [&](const std::string& name) {
    if (rightCounts[name]++ == 0) rightOrder.push_back(name);
  };
  // The masks of the object type's own table that the rows grant who, in
  // ascending order.
  using MaskIds = std::vector<int64_t>;
  auto ownMasks = [&](const acl::RightList& rights) {
    MaskIds ids;
    for (const datamodel::Mask* m : rights.ReduceForWho(who).CompileMaskList(ctx)) {
      if (m != nullptr && m->Table == &table) ids.push_back(m->ApiId);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  auto intersect = [](MaskIds& into, const MaskIds& other) {
    std::erase_if(
        into, [&other](int64_t id) { return !std::binary_search(other.begin(), other.end(), id); });
  };

  // The answers below depend on a pool and tag ids only, so the objects
  // share them: whether each non-root pool grants "link" with the tag ids,
  // and the masks that a pool's own rows grant who for objects of the tags.
  std::map<std::vector<int64_t>, std::vector<bool>> linkByTags;
  auto linkablePools = [&](const std::vector<int64_t>& tagIds) -> const std::vector<bool>& {
    auto [it, added] = linkByTags.try_emplace(tagIds);
    if (added) {
      it->second.reserve(pools.size());
      for (const auto& q : pools) {
        right::Check link = check("link");
        link.PoolId = q->Id;
        link.TagIds = tagIds;
        it->second.push_back(q->HasRight(&u, link));
      }
    }
    return it->second;
  };
  std::map<std::pair<size_t, std::vector<int64_t>>, MaskIds> poolMaskCache;
  auto poolMasks = [&](size_t q, const std::vector<int64_t>& tagIds) -> const MaskIds& {
    auto [it, added] = poolMaskCache.try_emplace({q, tagIds});
    if (added) {
      acl::RightList rows;
      rows.AppendWithTagfilter(pools[q]->CompiledRightList, tagIds);
      it->second = ownMasks(rows);
    }
    return it->second;
  };
  // The masks common to every pool that grants "link" with the first ids,
  // for objects of the second; none when no pool grants it.
  std::map<std::pair<std::vector<int64_t>, std::vector<int64_t>>, std::optional<MaskIds>>
      linkableMaskCache;
  auto linkableMasks = [&](const std::vector<int64_t>& linkTags,
                           const std::vector<int64_t>& tagIds) -> const std::optional<MaskIds>& {
    auto [it, added] = linkableMaskCache.try_emplace({linkTags, tagIds});
    if (added) {
      const std::vector<bool>& linkable = linkablePools(linkTags);
      for (size_t i = 0; i < pools.size(); ++i) {
        if (!linkable[i]) continue;
        if (!it->second) {
          it->second = poolMasks(i, tagIds);
        } else {
          intersect(*it->second, poolMasks(i, tagIds));
        }
      }
    }
    return it->second;
  };

  for (const auto& o : objects) {
    const PoolPtr current = o->PoolId ? poolById(pools, *o->PoolId) : nullptr;

    if (table.Tags) {
      privatetag::TagList settings;
      if (table.Pool) {
        const pool::Pool* from = target != nullptr ? target.get() : current.get();
        if (from != nullptr) settings = poolTags(ctx, *from, ot);
      } else {
        settings = ot.CompiledTags;
      }
      std::set<int64_t> seen;
      for (const auto& t : settings) {
        if (t->Enabled && seen.insert(t->TagId).second) tagCounts.Add(t->TagId);
      }
    }

    if (table.Pool && o->GeneratedRights.Find("unlink") != nullptr) countRight("unlink");

    object::Object changed = *o;
    if (table.Pool && target != nullptr) {
      changed.PoolId = target->Id;
      changed.Pool = target;
    }
    if (table.Tags && newTags) changed.Tags = *newTags;
    changed.CompiledRightList = object::CompileRightList(ctx, changed);
    if (const auto granted = object::CompileGeneratedRights(ctx, changed)) {
      for (const auto& [name, item] : *granted) {
        if (name != "unlink") countRight(name);
      }
    }

    if (!root && table.Pool && current != nullptr) {
      const size_t at = poolIndex.at(current.get());
      const size_t targetAt = target != nullptr ? poolIndex.at(target.get()) : 0;
      ++poolCounts[at];
      const std::vector<int64_t> tagIds = object::TagIds(o->Tags);
      right::Check unlink = check("unlink");
      unlink.PoolId = current->Id;
      unlink.TagIds = tagIds;
      const bool mayUnlink = current->HasRight(&u, unlink);
      const std::vector<int64_t>& linkTags = sentTagIds ? *sentTagIds : tagIds;
      if (mayUnlink) {
        const std::vector<bool>& linkable = linkablePools(linkTags);
        for (size_t i = 0; i < pools.size(); ++i) {
          if (i != at && linkable[i]) ++poolCounts[i];
        }
      }
      // The candidate pools: the current pool and the pools the object may
      // move to, or the target alone when it is one of them. Their masks,
      // with the object's stored tags in force: an object's rows in a pool
      // are its rows outside the pool (tags, collections, its own) and the
      // pool's rows that its tags pass, and the masks of rows are the union
      // of each row's; so the masks common to all candidates are those of
      // the rows outside the pool and those common to the candidates' own
      // rows, which are shared between objects.
      std::optional<MaskIds> common;
      if (target == nullptr) {
        common = poolMasks(at, tagIds);
        if (mayUnlink) {
          if (const std::optional<MaskIds>& all = linkableMasks(linkTags, tagIds)) {
            intersect(*common, *all);
          }
        }
      } else if (target == current || (mayUnlink && linkablePools(linkTags)[targetAt])) {
        common = poolMasks(targetAt, tagIds);
      }
      if (common) {
        object::Object placed = *o;
        placed.PoolId = current->Id;
        placed.Pool = current;
        acl::RightList inPool;
        inPool.AppendWithTagfilter(current->CompiledRightList, tagIds);
        std::set<const acl::Right*> fromPool;
        for (const auto& r : inPool) fromPool.insert(r.get());
        const acl::RightList outside =
            object::CompileRightList(ctx, placed).Filter([&](const acl::Right& r) {
              return !fromPool.contains(&r);
            });
        std::set<int64_t> masks(common->begin(), common->end());
        for (int64_t id : ownMasks(outside)) masks.insert(id);
        for (int64_t id : masks) maskCounts.Add(id);
      }
    } else if (!root && !table.Pool) {
      for (int64_t id : ownMasks(o->CompiledRightList)) maskCounts.Add(id);
    } else if (root) {
      if (table.Pool) {
        for (size_t& n : poolCounts) ++n;
      }
      maskCounts.Add(0);
      for (const auto& mask : table.Masks) {
        if (!filtered.contains(mask->ApiId)) maskCounts.Add(mask->ApiId);
      }
    }
  }

  Update out;
  for (const std::string& name : rightOrder) {
    if (rightCounts[name] == k) out.GeneratedRights.push_back(name);
  }
  const bool readable = std::find(out.GeneratedRights.begin(), out.GeneratedRights.end(), "read") !=
                        out.GeneratedRights.end();
  out.AvailableMasks.emplace();
  if (readable) {
    MaskList masks;
    for (int64_t id : maskCounts.All(k)) {
      if (id == 0) {
        masks.push_back({0, table.AllFieldsMask().Name});
      } else if (const datamodel::Mask* m = dm.MaskByApiId(id)) {
        masks.push_back({id, m->Name});
      }
    }
    out.AvailableMasks = sortedByPreferrence(masks, ctx, ot, target.get());
  }
  if (table.Pool) {
    out.AvailablePools.emplace();
    if (readable) {
      for (size_t i = 0; i < pools.size(); ++i) {
        if (poolCounts[i] == k) out.AvailablePools->push_back(pools[i]->Id);
      }
      std::sort(out.AvailablePools->begin(), out.AvailablePools->end());
    }
  }
  if (table.Tags) {
    out.AvailableTags.emplace();
    if (readable) {
      for (int64_t id : tagCounts.All(k)) out.AvailableTags->push_back({id, false});
    }
  }
  return out;
}

}  // namespace vyro::dbinfo
