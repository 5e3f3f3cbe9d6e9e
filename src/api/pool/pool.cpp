#include "api/pool/pool.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "api/datamodel/datamodel.h"
#include "api/tag/tag.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/slices.h"
#include "base/sprintf.h"

namespace vyro::pool {

namespace {

ObjecttypeMasksFn& objecttypeMasks() {
  static ObjecttypeMasksFn fn;
  return fn;
}

constexpr std::array<std::string_view, 5> kBagRights = {"bag_read", "bag_write", "bag_acl",
                                                        "bag_create", "bag_delete"};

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
  return Requester{s->User.get(), s->User->Who(), s->User->IsSystemRoot()};
}

bool anyMaskIds(const acl::AclItemRights& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const auto& e) { return e.second != nullptr && e.second->MaskApiIds; });
}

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
  auto copy = std::make_shared<acl::Right>(*row);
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
  for (const auto& [from, to] : kTable) {
    if (Gravity == from) return std::string(to);
  }
  return Gravity;
}

std::vector<const Pool*> Pool::Path() const {
  std::vector<const Pool*> path;
  for (const Pool* p = this; p != nullptr; p = p->Parent.get()) path.push_back(p);
  std::reverse(path.begin(), path.end());
  return path;
}

PoolList Pool::ChildPools() const {
  PoolList out;
  for (const auto& c : Children) {
    if (auto p = c.lock()) out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::pair<std::shared_ptr<baseconfig::File>, PoolWatermarkParams>>
Pool::CompiledWatermark() const {
  for (const Pool* p = this; p != nullptr; p = p->Parent.get()) {
    if (!p->WatermarkImage) continue;
    std::shared_ptr<baseconfig::File> f = p->Watermark;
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
      counted = true;
      if (model == nullptr) continue;
      if (const datamodel::Mask* mask = model->MaskByApiId(m.MaskApiId)) out.push_back(mask);
    }
    if (counted) return out;
  }
  if (const ObjecttypeMasksFn& fn = objecttypeMasks()) {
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
  return masks.empty() ? 0 : masks.front()->ApiId;
}

privatetag::TagList Pool::CompileTags(const global::Context& ctx,
                                      const privatetag::TagList* objecttypeTags,
                                      int64_t objecttypeApiId,
                                      std::string_view objecttypeName) const {
  const tag::TagList* cached = ctx.Find(tag::kTagListKey);
  privatetag::TagList list;
  if (cached != nullptr) {
    list.reserve(cached->size());
    for (const auto& t : *cached) {
      auto s = std::make_shared<privatetag::Tag>();
      s->TagId = t->Id;
      s->Enabled = t->Enabled;
      s->IsDefault = t->IsDefault;
      s->Sticky = t->Sticky;
      s->Origin = std::string(privatetag::kOriginTags);
      list.push_back(std::move(s));
    }
  }
  auto sticky = [](const privatetag::Tag& t) { return t.Sticky; };
  auto appendCopies = [&list](const privatetag::TagList& own, const std::string& origin) {
    for (const auto& t : own) {
      if (list.ById(t->TagId) != nullptr) continue;
      auto c = std::make_shared<privatetag::Tag>(*t);
      c->Origin = origin;
      list.push_back(std::move(c));
    }
  };
  if (objecttypeTags != nullptr) {
    list = list.Filter(sticky);
    appendCopies(*objecttypeTags, base::Sprintf(std::string(privatetag::kOriginPoolObjecttype),
                                                objecttypeApiId, std::string(objecttypeName)));
  }
  for (const Pool* p : Path()) {
    if (!p->PrivateTags) continue;
    list = list.Filter(sticky);
    appendCopies(p->Tags, base::Sprintf(std::string(privatetag::kOriginPool), p->Id));
  }
  if (cached != nullptr) {
    for (const auto& t : *cached) {
      if (list.ById(t->Id) != nullptr) continue;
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
  if (Shortname && !Shortname->empty()) return *Shortname;
  return Name.Best(langs);
}

std::string Pool::String() const {
  const std::string& name = Name.Best({});
  if (IdParent) return base::Sprintf("[pool:%d/%d sys:%t] %s", Id, *IdParent, IsSystemPool, name);
  return base::Sprintf("[pool:%d/null sys:%t] %s", Id, IsSystemPool, name);
}

acl::RightList Pool::CompileRightList(const global::Context& ctx) const {
  acl::RightList out;
  for (const Pool* p : Path()) {
    if (p->PrivateAcl) out = out.Filter([](const acl::Right& r) { return r.Sticky; });
    for (const auto& row : p->RightList) out.push_back(rowForPool(ctx, row, *p));
  }
  return out;
}

namespace {

acl::AclItemRights generatedRights(const Pool& p, const Requester& r) {
  const bool all = r.Root || (p.Owner != nullptr && p.Owner->MatchesWho(r.Who));
  acl::RightList mine;
  if (!all) mine = p.CompiledRightList.ReduceForWho(r.Who);
  acl::AclItemRights out;
  for (std::string_view name : kBagRights) {
    if (name == "bag_create" && p.IsSystemPool && p.Reference == kRefNone) continue;
    if (name == "bag_delete" && p.IsSystemPool) continue;
    if (all) {
      out.emplace(std::string(name), std::make_shared<acl::RightItemApi>());
      continue;
    }
    right::Check check;
    check.RightName = std::string(name);
    if (auto item = mine.MatchesFirstRight(check)) out.emplace(std::string(name), std::move(item));
  }
  return out;
}

bool holdsBagRead(const Pool& p, const acl::Who& who) {
  right::Check check;
  check.RightName = "bag_read";
  return p.CompiledRightList.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
}

}  // namespace

acl::AclItemRights Pool::CompileGeneratedRights(const global::Context& ctx) const {
  const std::optional<Requester> r = requesterOf(ctx);
  if (!r) throw base::Panic("Pool.CompileGeneratedRights: needs a session user.");
  return generatedRights(*this, *r);
}

bool Pool::HasRight(const user::User* user, const right::Check& check) const {
  if ((check.RightName == "create" || check.RightName == "link") &&
      (Reference == kRefRoot || Reference == kRefNone)) {
    return false;
  }
  if (user == nullptr) return false;
  if (user->IsSystemRoot()) return true;
  return CompiledRightList.ReduceForWho(user->Who()).MatchesFirstRight(check) != nullptr;
}

void PoolList::BuildTree(const global::Context& ctx) {
  for (const auto& p : *this) {
    p->Children.clear();
    p->HasChildren = false;
  }
  std::unordered_map<int64_t, std::shared_ptr<Pool>> byId;
  byId.reserve(size());
  for (const auto& p : *this) byId.emplace(p->Id, p);
  for (const auto& p : *this) {
    if (!p->IdParent) continue;
    auto it = byId.find(*p->IdParent);
    if (it == byId.end()) {
      p->Parent = nullptr;
      continue;
    }
    const std::shared_ptr<Pool>& parent = it->second;
    p->Parent = parent;
    const bool there = std::any_of(parent->Children.begin(), parent->Children.end(),
                                   [&p](const std::weak_ptr<Pool>& c) {
                                     auto l = c.lock();
                                     return l != nullptr && l->Id == p->Id;
                                   });
    if (!there) parent->Children.push_back(p);
    parent->HasChildren = true;
  }
  CompileRights(ctx);
}

void PoolList::CompileRights(const global::Context& ctx) {
  const std::optional<Requester> r = requesterOf(ctx);
  for (const auto& p : *this) {
    p->CompiledRightList = p->CompileRightList(ctx);
    p->CompiledTags = p->CompileTags(ctx);
    if (r) {
      p->GeneratedRights = generatedRights(*p, *r);
    } else {
      p->GeneratedRights.reset();
    }
  }
}

PoolList PoolList::FilterReadRight(const global::Context& ctx) const {
  const std::optional<Requester> r = requesterOf(ctx);
  if (!r) return {};
  if (r->Root) return *this;
  return Filter([&r](const Pool& p) { return holdsBagRead(p, r->Who); });
}

std::shared_ptr<Pool> PoolList::ById(int64_t id) const {
  if (id <= 0) throw base::Panic("PoolList.ById: id must be greater than 0.");
  return base::FindByKey(*this, &Pool::Id, id);
}

std::shared_ptr<Pool> PoolList::ByReference(std::string_view reference) const {
  if (reference.empty()) throw base::Panic("PoolList.ByReference: empty reference.");
  for (const auto& p : *this) {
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
  return ctx.With(kPoolListKey, std::make_shared<PoolList>(*this));
}

}  // namespace vyro::pool
