/*
 * Links pools into a tree and works out what they inherit from the pools above them.
 * PoolList::BuildTree sets Parent and Children by id, then CompileRights runs a TreeCompiler that
 * goes from the top down and stores rows, tag settings and bag rights in the pools of the list.
 * HasRight, FilterReadRight and CompileGeneratedRights read those stored rows, so they need
 * CompileRights first. Watermark, mapping and preferred mask lookups store nothing and climb the
 * Parent links on each call. The one state shared by the whole process is the installed object
 * type mask function.
 */
#include "api/pool/pool.h"

#include <algorithm>
#include <array>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "api/datamodel/datamodel.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/slices.h"
#include "base/sprintf.h"
#include "core/global/context.h"

namespace vyro::pool {

namespace {

ObjecttypeMasksFn& objecttypeMasks() {
  // A function-local static exists from its first use, so an initialiser in another source file
  // can install the function without depending on the order in which globals are set up.
  static ObjecttypeMasksFn fn;
  return fn;
}

// Lists of loaded pools grow by moving their records.
static_assert(std::is_nothrow_move_constructible_v<Pool>);

// The order matters: FirstMatches and bagChecks are indexed by it, and holdsBagRead relies on
// "bag_read" being at index 0.
constexpr std::array<std::string_view, 5> kBagRights = {"bag_read", "bag_write", "bag_acl",
                                                        "bag_create", "bag_delete"};

// The questions for the bag rights, in kBagRights order.
const std::array<right::Check, 5>& bagChecks() {
  static const std::array<right::Check, 5> checks = [] {
    std::array<right::Check, 5> out;
    for (std::size_t i = 0; i < kBagRights.size(); ++i) out[i].RightName = kBagRights[i];
    return out;
  }();
  return checks;
}

// A small set of ids, kept sorted.
class IdSet {
 public:
  void Reserve(std::size_t n) { ids_.reserve(n); }
  void Clear() { ids_.clear(); }
  // False when the id is in the set already.
  bool Insert(int64_t id) {
    // lower_bound finds the first id that is not less than the new one. Inserting 5 into {2, 7}
    // stops at 7 and puts 5 before it, which keeps the order that the next search depends on.
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it != ids_.end() && *it == id) return false;
    ids_.insert(it, id);
    return true;
  }

 private:
  std::vector<int64_t> ids_;
};

// The session user with what the checks of one compile need, worked out
// once.
struct Requester {
  const user::User* User = nullptr;
  acl::Who Who;
  bool Root = false;
};

std::optional<Requester> requesterOf(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) return std::nullopt;
  // User is a plain pointer to the session's user, so a Requester must not outlive the session it
  // came from.
  return Requester{s->User.get(), s->User->Who(), s->User->IsSystemRoot()};
}

bool anyMaskIds(const acl::AclItemRights& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const auto& e) { return e.second != nullptr && e.second->MaskApiIds; });
}

// Copying the map alone would still share the items behind its pointers, so each item is
// duplicated. A null item stays in the map as a null entry under its name.
acl::AclItemRights copyItems(const acl::AclItemRights& items) {
  acl::AclItemRights out;
  for (const auto& [name, item] : items) {
    out.emplace(name, item != nullptr ? std::make_shared<acl::RightItemApi>(*item) : nullptr);
  }
  return out;
}

// The row as this pool compiles it: rows whose items carry mask ids are
// copied (with their preset) before their ids are compiled against the
// pool, so rows that other pools, presets and the cache share stay as they
// are.
std::shared_ptr<acl::Right> rowForPool(const global::Context& ctx,
                                       const std::shared_ptr<acl::Right>& row, const Pool& holder) {
  if (!anyMaskIds(row->GetRights())) return row;
  // This copy still points to the same items and preset as the original row. Both branches below
  // replace what is shared before CompileMaskIds runs; without them the ids compiled for this pool
  // would show up in other holders of the row.
  auto copy = std::make_shared<acl::Right>(*row);
  // Rights of the row's own come before the preset: when they are set, only they are duplicated
  // and the preset stays shared.
  if (copy->Rights) {
    copy->Rights = copyItems(*copy->Rights);
  } else if (copy->Preset != nullptr) {
    auto preset = std::make_shared<acl::Preset>(*copy->Preset);
    preset->Rights = copyItems(preset->Rights);
    copy->Preset = std::move(preset);
  }
  copy->CompileMaskIds(ctx, holder);
  return copy;
}

ResolvedMapping resolveMapping(const Pool* p, PoolMapping (*of)(const Pool&)) {
  for (; p != nullptr; p = p->Parent.get()) {
    const PoolMapping m = of(*p);
    // A profile wins over the word, but only with a nonzero id; a Mapping with id 0 is treated as
    // if there were none.
    if (m.Mapping != nullptr && m.Mapping->Id != 0) return {m.Mapping, ""};
    if (m.Word == kMappingParent && p->Parent != nullptr) continue;
    if (!m.Word.empty()) return {nullptr, m.Word};
    break;
  }
  return {nullptr, std::string(kMappingNone)};
}

PoolMapping dcExport(const Pool& p) {
  return {p.MappingDcExportID, p.MappingDcExportS, p.MappingDcExport};
}
PoolMapping imageExport(const Pool& p) {
  return {p.MappingImageExportID, p.MappingImageExportS, p.MappingImageExport};
}
PoolMapping imageImport(const Pool& p) {
  return {p.MappingImageImportID, p.MappingImageImportS, p.MappingImageImport};
}

void setMapping(const Pool& p, std::optional<int64_t>& id, std::string& word,
                std::shared_ptr<mapping::Mapping>& m, mapping::MappingList* toLoad) {
  if (id) {
    // A fresh Mapping replaces whatever was linked before. The pool and toLoad hold the same
    // object, so a loader that fills the entries of toLoad also fills the pool's mapping.
    m = std::make_shared<mapping::Mapping>();
    m->Id = *id;
    if (toLoad != nullptr) toLoad->push_back(m);
    return;
  }
  if (word.empty()) word = std::string(p.IdParent ? kMappingParent : kMappingObjecttype);
}

}  // namespace

void SetObjecttypePreferredMasks(ObjecttypeMasksFn fn) { objecttypeMasks() = std::move(fn); }

std::string PoolWatermarkParams::CompileGravity() const {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"c", "Center"},     {"n", "North"},      {"e", "East"},
      {"s", "South"},      {"w", "West"},       {"sw", "SouthWest"},
      {"nw", "NorthWest"}, {"ne", "NorthEast"}, {"se", "SouthEast"}};
  // The whole text is compared and case counts: "nw" gives "NorthWest", while "NW" or an empty
  // gravity comes back unchanged.
  for (const auto& [from, to] : kTable) {
    if (Gravity == from) return std::string(to);
  }
  return Gravity;
}

std::vector<const Pool*> Pool::Path() const {
  // The pointers own nothing; they stay valid because this pool keeps its ancestors alive through
  // Parent. Climbing collects the pool itself first, hence the reversal afterwards.
  std::vector<const Pool*> path;
  for (const Pool* p = this; p != nullptr; p = p->Parent.get()) path.push_back(p);
  std::reverse(path.begin(), path.end());
  return path;
}

PoolList Pool::ChildPools() const {
  PoolList out;
  for (const auto& c : Children) {
    // A child whose record is gone by now fails to lock and is left out, so the result can be
    // shorter than Children.
    if (auto p = c.lock()) out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::pair<std::shared_ptr<baseconfig::File>, PoolWatermarkParams>>
Pool::CompiledWatermark() const {
  for (const Pool* p = this; p != nullptr; p = p->Parent.get()) {
    // A pool without an image is passed over together with its params, so an image is never
    // combined with the params of another pool.
    if (!p->WatermarkImage) continue;
    std::shared_ptr<baseconfig::File> f = p->Watermark;
    // The file was not loaded, so a new one carries just the id. It goes into the result and not
    // into the pool, which stays unchanged.
    if (f == nullptr) {
      f = std::make_shared<baseconfig::File>();
      f->Id = *p->WatermarkImage;
    }
    return std::make_pair(std::move(f), p->WatermarkParams);
  }
  return std::nullopt;
}

ResolvedMapping Pool::CompileMappingDcExport() const { return resolveMapping(this, &dcExport); }
ResolvedMapping Pool::CompileMappingImageExport() const {
  return resolveMapping(this, &imageExport);
}
ResolvedMapping Pool::CompileMappingImageImport() const {
  return resolveMapping(this, &imageImport);
}

void Pool::setMappings(mapping::MappingList* toLoad) {
  setMapping(*this, MappingDcExportID, MappingDcExportS, MappingDcExport, toLoad);
  setMapping(*this, MappingImageExportID, MappingImageExportS, MappingImageExport, toLoad);
  setMapping(*this, MappingImageImportID, MappingImageImportS, MappingImageImport, toLoad);
}

std::vector<const datamodel::Mask*> Pool::PreferredMasks(const global::Context& ctx,
                                                         int64_t objecttypeApiId) const {
  const datamodel::Datamodel* model = ctx.Find(datamodel::kCurrentKey);
  for (const Pool* p = this; p != nullptr; p = p->Parent.get()) {
    std::vector<const datamodel::Mask*> out;
    bool counted = false;
    for (const PoolStandardMask& m : p->StandardMasks) {
      if (m.ObjecttypeApiId != objecttypeApiId) continue;
      // Set before the mask is looked up, so that an entry whose mask no longer exists still ends
      // the climb. If a pool lists only mask 7 for the type and the model lacks 7, the answer is
      // empty and not the parent's masks.
      counted = true;
      if (model == nullptr) continue;
      if (const datamodel::Mask* mask = model->MaskByApiId(m.MaskApiId)) out.push_back(mask);
    }
    if (counted) return out;
  }
  if (const ObjecttypeMasksFn& fn = objecttypeMasks()) {
    // No value means that the function does not know the type, and the table's masks follow. An
    // empty vector is an answer and is returned as it is.
    if (auto masks = fn(ctx, objecttypeApiId)) return std::move(*masks);
  }
  std::vector<const datamodel::Mask*> out;
  if (model == nullptr) return out;
  if (const datamodel::Table* t = model->TableByApiId(objecttypeApiId)) {
    for (const auto& m : t->Masks) out.push_back(m.get());
  }
  return out;
}

int64_t Pool::GetStandardMaskApiId(const global::Context& ctx, int64_t objecttypeApiId) const {
  const std::vector<const datamodel::Mask*> masks = PreferredMasks(ctx, objecttypeApiId);
  // 0 means that there is no preferred mask at all.
  return masks.empty() ? 0 : masks.front()->ApiId;
}

privatetag::TagList Pool::CompileTags(const global::Context& ctx,
                                      const privatetag::TagList* objecttypeTags,
                                      int64_t objecttypeApiId,
                                      std::string_view objecttypeName) const {
  const tag::TagList* cached = ctx.Find(tag::kTagListKey);
  const std::vector<const Pool*> path = Path();
  // The first private level keeps only the sticky settings.
  const bool filtered =
      objecttypeTags != nullptr ||
      std::any_of(path.begin(), path.end(), [](const Pool* p) { return p->PrivateTags; });
  privatetag::TagList list;
  IdSet listed;  // the tag ids in list
  if (cached != nullptr) {
    list.reserve(cached->size());
    listed.Reserve(cached->size());
    for (const auto& t : *cached) {
      // The first private level would drop these entries anyway, so they are not even created.
      // Tags left out here can return from a private level's own settings or in the final filling
      // step.
      if (filtered && !t->Sticky) continue;
      auto s = std::make_shared<privatetag::Tag>();
      s->TagId = t->Id;
      s->Enabled = t->Enabled;
      s->IsDefault = t->IsDefault;
      s->Sticky = t->Sticky;
      s->Origin = std::string(privatetag::kOriginTags);
      list.push_back(std::move(s));
      listed.Insert(t->Id);
    }
  }
  auto keepSticky = [&list, &listed] {
    list = list.Filter([](const privatetag::Tag& t) { return t.Sticky; });
    // The index has to shrink along with the list. If the ids of dropped tags stayed in it,
    // appendCopies would skip the private level's own settings for them.
    listed.Clear();
    for (const auto& t : list) listed.Insert(t->TagId);
  };
  auto appendCopies = [&list, &listed](const privatetag::TagList& own, const std::string& origin) {
    for (const auto& t : own) {
      // An id already listed keeps its earlier setting. If sticky tag 1 survives from above and a
      // private pool sets tags 1 and 2, only 2 is taken from the pool.
      if (!listed.Insert(t->TagId)) continue;
      // Origin is written next, so the pool's or object type's own setting is copied first and
      // keeps its own origin.
      auto c = std::make_shared<privatetag::Tag>(*t);
      c->Origin = origin;
      list.push_back(std::move(c));
    }
  };
  if (objecttypeTags != nullptr) {
    keepSticky();
    appendCopies(*objecttypeTags, base::Sprintf(std::string(privatetag::kOriginPoolObjecttype),
                                                objecttypeApiId, std::string(objecttypeName)));
  }
  for (const Pool* p : path) {
    if (!p->PrivateTags) continue;
    keepSticky();
    appendCopies(p->Tags, base::Sprintf(std::string(privatetag::kOriginPool), p->Id));
  }
  if (cached != nullptr) {
    // Adds the cached tags that no level has set. With cached tags 1 (sticky), 2 and 3 and one
    // private pool that sets 2, the list is 1 from the tags, 2 from the pool and 3 filled in here.
    // Enabled and IsDefault are not taken over from the cached tag.
    for (const auto& t : *cached) {
      if (!listed.Insert(t->Id)) continue;
      auto s = std::make_shared<privatetag::Tag>();
      s->TagId = t->Id;
      s->Sticky = t->Sticky;
      s->Origin = std::string(privatetag::kOriginTagsFilled);
      list.push_back(std::move(s));
    }
  }
  return list;
}

std::string Pool::APIname(std::span<const loca::LanguageTag> langs) const {
  // An empty short name counts as not set.
  if (Shortname && !Shortname->empty()) return *Shortname;
  return Name.Best(langs);
}

std::string Pool::String() const {
  const std::string& name = Name.Best({});
  if (IdParent) return base::Sprintf("[pool:%d/%d sys:%t] %s", Id, *IdParent, IsSystemPool, name);
  return base::Sprintf("[pool:%d/null sys:%t] %s", Id, IsSystemPool, name);
}

namespace {

// The effective rows of a pool from those of its parent (none for a
// top-level pool): a private ACL keeps only the sticky ones, then the
// pool's own rows follow.
acl::RightList rightsBelow(const global::Context& ctx, const acl::RightList* above, const Pool& p) {
  acl::RightList out;
  out.reserve((above != nullptr ? above->size() : 0) + p.RightList.size());
  if (above != nullptr) {
    for (const auto& row : *above) {
      // Stickiness counts only for rows coming from above. With parent rows A (sticky) and B and
      // own row C, a private pool gets A, C and any other pool gets A, B, C.
      if (!p.PrivateAcl || row->Sticky) out.push_back(row);
    }
  }
  // Own rows go last and one for one, sticky or not. compileOne finds them again by counting back
  // from the end, so no row may be skipped or added here.
  for (const auto& row : p.RightList) out.push_back(rowForPool(ctx, row, p));
  return out;
}

}  // namespace

acl::RightList Pool::CompileRightList(const global::Context& ctx) const {
  acl::RightList out;
  // Starting from an empty list is the same as having no parent. Mask ids are compiled against the
  // pool that owns the row (*p), not against the pool being asked.
  for (const Pool* p : Path()) out = rightsBelow(ctx, &out, *p);
  return out;
}

namespace {

// Per bag right (kBagRights order) the first item that the rows grant the
// requester, or none.
using FirstMatches = std::array<std::shared_ptr<acl::RightItemApi>, kBagRights.size()>;

// The first matches of rows that follow rows whose first matches are given
// (none: the rows stand alone).
FirstMatches firstMatches(const acl::RightList& rows, const acl::Who& who,
                          const FirstMatches* before = nullptr) {
  FirstMatches out = before != nullptr ? *before : FirstMatches{};
  // With every right answered, later rows cannot change a first match, so the reduction of the
  // rows is skipped.
  if (std::all_of(out.begin(), out.end(), [](const auto& m) { return m != nullptr; })) return out;
  const acl::RightList mine = rows.ReduceForWho(who);
  if (mine.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Only open rights are asked. If the rows above already answered "bag_read", that item stays
    // even when these rows grant it too.
    if (out[i] == nullptr) out[i] = mine.MatchesFirstRight(bagChecks()[i]);
  }
  return out;
}

// What the generated rights of a pool follow from.
struct GrantBasis {
  bool All = false;  // root or owner
  bool NoCreate = false;
  bool NoDelete = false;
  FirstMatches First;  // none with All

  // The items in First are compared by pointer, not by content. Pools that inherit a match hold
  // the same pointer and compare equal; equal items from different rows do not, which costs a
  // separate map but gives the same rights.
  bool operator==(const GrantBasis&) const = default;
};

GrantBasis basisOf(const Pool& p, const Requester& r, const FirstMatches& first) {
  GrantBasis b;
  // Ownership counts for the generated rights, unlike in HasRight and holdsBagRead, which look at
  // the rows.
  b.All = r.Root || (p.Owner != nullptr && p.Owner->MatchesWho(r.Who));
  b.NoCreate = p.IsSystemPool && p.Reference == kRefNone;
  b.NoDelete = p.IsSystemPool;
  // First stays empty for root and owners, so differing rows do not keep their pools from sharing
  // one set of grants.
  if (!b.All) b.First = first;
  return b;
}

acl::AclItemRights grantsOf(const GrantBasis& b) {
  acl::AclItemRights out;
  for (std::size_t i = 0; i < kBagRights.size(); ++i) {
    const std::string& name = bagChecks()[i].RightName;
    // The exclusions come before the All case, so they hold for root and owners as well.
    if (name == "bag_create" && b.NoCreate) continue;
    if (name == "bag_delete" && b.NoDelete) continue;
    if (b.All) {
      out.emplace(name, std::make_shared<acl::RightItemApi>());
    } else if (b.First[i] != nullptr) {
      out.emplace(name, b.First[i]);
    }
  }
  return out;
}

bool holdsBagRead(const Pool& p, const acl::Who& who) {
  return p.CompiledRightList.ReduceForWho(who).MatchesFirstRight(bagChecks()[0]) != nullptr;
}

// Compiles the rows and tag settings of many pools, each pool from its
// parent's: a pool of the list keeps them in its own members, an ancestor
// outside the list (a cached record) here, so that nothing outside the
// list is written. Each pool is compiled once.
class TreeCompiler {
 public:
  TreeCompiler(const global::Context& ctx, const Requester* requester, const PoolList& list)
      : ctx_(ctx), requester_(requester) {
    done_.reserve(list.size());
    // A slot without Rights marks a pool that is in the list but not compiled yet; Compile tests
    // for exactly that. A record listed twice gets one slot.
    for (const auto& p : list) done_.emplace(p.get(), Slot{p.get()});
  }

  // Compiles p (a pool of the list) and every ancestor not compiled yet.
  void Compile(const Pool& p) {
    chain_.clear();
    const Slot* above = nullptr;
    for (const Pool* q = &p; q != nullptr; q = q->Parent.get()) {
      auto it = done_.find(q);
      // Everything above a compiled pool is compiled too, so the climb can end here. For A above B
      // above C, Compile(C) collects C, B, A and compiles them in reverse; a later Compile(B)
      // stops at once with nothing to do.
      if (it != done_.end() && it->second.Rights != nullptr) {
        above = &it->second;
        break;
      }
      chain_.push_back(q);
    }
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) above = &compileOne(**it, above);
  }

 private:
  struct Slot {
    Pool* Member = nullptr;  // the pool of the list, else none
    const acl::RightList* Rights = nullptr;
    std::shared_ptr<const privatetag::TagList> Tags{};
    FirstMatches First{};
    // The generated rights of a pool of the list, shared with the pools
    // below it that have the same basis.
    GrantBasis Basis{};
    std::shared_ptr<const acl::AclItemRights> Grants{};
  };

  const Slot& compileOne(const Pool& q, const Slot* above) {
    acl::RightList rights = rightsBelow(ctx_, above != nullptr ? above->Rights : nullptr, q);
    // Only a private level changes the tag settings below it.
    std::shared_ptr<const privatetag::TagList> tags =
        above != nullptr && !q.PrivateTags
            ? above->Tags
            : std::make_shared<const privatetag::TagList>(q.CompileTags(ctx_));
    // For an ancestor outside the list this creates a slot with no Member. The map may rehash, but
    // references to its elements stay valid, so the slot that above points to survives.
    Slot& slot = done_[&q];
    // Root needs no matches, since basisOf grants it everything. Ancestors outside the list get
    // theirs too, because the pools below continue from them.
    if (requester_ != nullptr && !requester_->Root) {
      // A private pool may have dropped the very row that gave the parent its match, so there the
      // matching starts over with all remaining rows.
      if (above != nullptr && !q.PrivateAcl) {
        // The inherited rows come first: the parent's first matches stand,
        // the pool's own rows answer the rest.
        const acl::RightList own(rights.end() - static_cast<std::ptrdiff_t>(q.RightList.size()),
                                 rights.end());
        slot.First = firstMatches(own, requester_->Who, &above->First);
      } else {
        slot.First = firstMatches(rights, requester_->Who);
      }
    }
    if (slot.Member != nullptr) {
      slot.Member->CompiledRightList = std::move(rights);
      slot.Member->CompiledTags = tags;
      slot.Rights = &slot.Member->CompiledRightList;
      if (requester_ != nullptr) {
        slot.Basis = basisOf(q, *requester_, slot.First);
        // An ancestor outside the list has no Grants, so the first listed pool below it builds its
        // own. Further down, pools with an equal basis share one map.
        slot.Grants = above != nullptr && above->Grants != nullptr && above->Basis == slot.Basis
                          ? above->Grants
                          : std::make_shared<const acl::AclItemRights>(grantsOf(slot.Basis));
      }
      // Without a requester Grants is null, which also clears rights left from an earlier compile.
      slot.Member->GeneratedRights = slot.Grants;
    } else {
      // A deque does not move its elements when it grows at the end, so the Rights pointers of
      // earlier slots stay valid; a vector would break them.
      slot.Rights = &outside_.emplace_back(std::move(rights));
    }
    slot.Tags = std::move(tags);
    return slot;
  }

  const global::Context& ctx_;
  const Requester* requester_;
  std::unordered_map<const Pool*, Slot> done_;
  std::deque<acl::RightList> outside_;
  std::vector<const Pool*> chain_;
};

}  // namespace

acl::AclItemRights Pool::CompileGeneratedRights(const global::Context& ctx) const {
  const std::optional<Requester> r = requesterOf(ctx);
  if (!r) throw base::Panic("Pool.CompileGeneratedRights: needs a session user.");
  // Matches against CompiledRightList as it stands, so for anyone but root and the owner the
  // result is empty until the rows have been compiled.
  return grantsOf(
      basisOf(*this, *r, r->Root ? FirstMatches{} : firstMatches(CompiledRightList, r->Who)));
}

bool Pool::HasRight(const user::User* user, const right::Check& check) const {
  // Tested before the root check on purpose: in these two pools the answer is no for root as well.
  if ((check.RightName == "create" || check.RightName == "link") &&
      (Reference == kRefRoot || Reference == kRefNone)) {
    return false;
  }
  if (user == nullptr) return false;
  if (user->IsSystemRoot()) return true;
  return CompiledRightList.ReduceForWho(user->Who()).MatchesFirstRight(check) != nullptr;
}

void PoolList::BuildTree(const global::Context& ctx) {
  // The values point at elements of this list, so the list must not grow or shrink while the map
  // is in use. For an id held twice, the first record is kept and becomes the parent of the
  // children.
  std::unordered_map<int64_t, const std::shared_ptr<Pool>*> byId;
  byId.reserve(size());
  bool repeated = false;
  for (const auto& p : *this) {
    // Starting from no children keeps a second BuildTree on the same list from linking them twice.
    // HasChildren then tells what this list holds, not what the load query found.
    p->Children.clear();
    p->HasChildren = false;
    if (!byId.emplace(p->Id, &p).second) repeated = true;
  }
  // A second pass is needed because a parent may stand after its child in the list.
  for (const auto& p : *this) {
    if (!p->IdParent) continue;
    auto it = byId.find(*p->IdParent);
    if (it == byId.end()) {
      p->Parent = nullptr;
      continue;
    }
    const std::shared_ptr<Pool>& parent = *it->second;
    p->Parent = parent;
    // Only a list that holds an id twice can link one child twice.
    const bool there = repeated && std::any_of(parent->Children.begin(), parent->Children.end(),
                                               [&p](const std::weak_ptr<Pool>& c) {
                                                 auto l = c.lock();
                                                 return l != nullptr && l->Id == p->Id;
                                               });
    if (!there) parent->Children.push_back(p);
    parent->HasChildren = true;
  }
  // Must follow the linking, since the compiler reaches the inherited rows and tags through
  // Parent.
  CompileRights(ctx);
}

void PoolList::CompileRights(const global::Context& ctx) {
  const std::optional<Requester> r = requesterOf(ctx);
  // The compiler keeps a pointer to the requester and a reference to the context, so both have to
  // outlive it. A missing requester still gets rows and tags compiled, only no generated rights.
  TreeCompiler compiler(ctx, r ? &*r : nullptr, *this);
  for (const auto& p : *this) compiler.Compile(*p);
}

PoolList PoolList::FilterReadRight(const global::Context& ctx) const {
  const std::optional<Requester> r = requesterOf(ctx);
  if (!r) return {};
  if (r->Root) return *this;
  // Tests the compiled rows, so a pool whose rows are not compiled yet is left out for anyone but
  // root. The result shares its pools with this list.
  return Filter([&r](const Pool& p) { return holdsBagRead(p, r->Who); });
}

std::shared_ptr<Pool> PoolList::ById(int64_t id) const {
  if (id <= 0) throw base::Panic("PoolList.ById: id must be greater than 0.");
  return base::FindByKey(*this, &Pool::Id, id);
}

std::shared_ptr<Pool> PoolList::ByReference(std::string_view reference) const {
  if (reference.empty()) throw base::Panic("PoolList.ByReference: empty reference.");
  for (const auto& p : *this) {
    // A pool without a reference never matches; if several pools share one, the first in the list
    // is returned.
    if (p->Reference == reference) return p;
  }
  return nullptr;
}

std::vector<int64_t> PoolList::Ids() const { return base::KeysOf(*this, &Pool::Id); }

std::vector<int64_t> PoolList::ParentIds() const {
  return base::KeysOf(*this, [](const Pool& p) { return p.IdParent.value_or(0); });
}

PoolList PoolList::Filter(const std::function<bool(const Pool&)>& predicate) const {
  PoolList out;
  for (const auto& p : *this) {
    if (predicate(*p)) out.push_back(p);
  }
  return out;
}

std::shared_ptr<Pool> PoolList::AppendUnique(std::shared_ptr<Pool> pool) {
  if (pool == nullptr) throw base::Panic("PoolList.AppendUnique: no pool.");
  return base::AppendUniqueByKey(*this, std::move(pool), &Pool::Id);
}

global::Context PoolList::Context(const global::Context& ctx) const {
  // The context gets its own copy of the list, so pools appended here later are not seen through
  // it. The pool records themselves are shared, and changes to them are.
  return ctx.With(kPoolListKey, std::make_shared<PoolList>(*this));
}

}  // namespace vyro::pool
