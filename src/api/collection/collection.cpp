#include "api/collection/collection.h"

#include <algorithm>
#include <map>

#include <boost/url.hpp>

#include "api/collection/create_object.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/query.h"
#include "base/slices.h"
#include "core/global/global.h"

namespace vyro::collection {

namespace {

const user::User* sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

bool grants(const acl::RightList& rows, const acl::Who& who, std::string_view name) {
  right::Check check;
  check.RightName = std::string(name);
  return rows.ReduceForWho(who).MatchesFirstRight(check) != nullptr;
}

bool ownerCovers(const Collection& c, const acl::Who& who) {
  return c.Owner != nullptr && c.Owner->MatchesWho(who);
}

}  // namespace

// ---- Collection

std::vector<const Collection*> Collection::Path() const {
  std::vector<const Collection*> path;
  for (const Collection* p = Parent.get(); p != nullptr; p = p->Parent.get()) {
    // A stored cycle cannot be followed to its end; the save refuses to
    // make one, so meeting a member twice means the data was changed
    // outside the server.
    if (std::find(path.begin(), path.end(), p) != path.end() || p == this) {
      throw base::Panic("collection tree has a cycle at " + std::to_string(p->Id));
    }
    path.push_back(p);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

acl::WhoList Collection::GetWhos() const {
  acl::WhoList whos;
  if (Owner != nullptr) whos.push_back(Owner);
  for (const auto& r : RightList) {
    if (r->Who != nullptr) whos.push_back(r->Who);
  }
  return whos;
}

const acl::RightList& Collection::CompiledObjectRightList() const {
  static const acl::RightList kNone;
  return InvalidAcl ? kNone : CompiledRightList;
}

std::string Collection::String() const {
  std::string name = Displayname.Best({});
  return name + " [id: " + std::to_string(Id) + "] acl: " + std::to_string(RightList.size()) +
         " owner: " + (Owner != nullptr ? Owner->String() : "<nil>");
}

std::string Collection::FSBase(const global::Context& ctx) const {
  if (!IdParent) return "";
  const std::vector<const Collection*> path = Path();
  if (path.empty()) return "root";
  if (path.size() == 1) {
    if (OwnerUser != nullptr) return OwnerUser->CompileDisplayname();
    return Owner != nullptr ? Owner->String() : "";
  }
  const user::PrefLang langs = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  return Displayname.Best(langs.Frontend);
}

std::string Collection::FSName(const global::Context& ctx, std::string_view ancestorUUID) const {
  if (!ancestorUUID.empty() && ancestorUUID == UUID) return "/" + UUID;
  std::vector<std::string> parts;
  // Ancestors above the one with the uuid are skipped; an unknown uuid
  // skips them all.
  bool met = ancestorUUID.empty();
  for (const Collection* a : Path()) {
    if (!met) {
      if (a->UUID != ancestorUUID) continue;
      met = true;
      parts.push_back(a->UUID);
      continue;
    }
    parts.push_back(a->FSBase(ctx));
  }
  parts.push_back(FSBase(ctx));
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out;
}

std::string Collection::DeepLinkURL(const global::Context&, const user::User& recipient) const {
  boost::urls::url u(global::G().ExtUrl().String());
  u.set_path("/collection/" + UUID);
  std::map<std::string, std::string> query;
  if (recipient.Type == user::kTypeEmail && recipient.Email && !recipient.Email->empty()) {
    query["email"] = *recipient.Email;
    query["uuid"] = recipient.UUID;
  } else if (recipient.Type == user::kTypeCollection && recipient.Login &&
             !recipient.Login->empty()) {
    query["collection"] = *recipient.Login;
  }
  if (query.empty()) {
    u.remove_query();
  } else {
    std::string q;
    for (const auto& [k, v] : query) {
      if (!q.empty()) q += '&';
      base::AppendQueryEscaped(q, k);
      q += '=';
      base::AppendQueryEscaped(q, v);
    }
    u.set_encoded_query(q);
  }
  return std::string(u.buffer());
}

acl::RightList Collection::CompileRightList() const {
  acl::RightList rows;
  std::vector<const Collection*> nodes = Path();
  nodes.push_back(this);
  for (const Collection* n : nodes) {
    if (n->PrivateAcl) {
      rows.EraseIf([](const std::shared_ptr<acl::Right>& r) { return !r->Sticky; });
    }
    rows.insert(rows.end(), n->RightList.begin(), n->RightList.end());
  }
  return rows;
}

std::optional<acl::AclItemRights> Collection::CompileGeneratedRights(
    const global::Context& ctx) const {
  const user::User* u = sessionUser(ctx);
  if (u == nullptr) return std::nullopt;
  acl::AclItemRights out;
  const acl::Who who = u->Who();
  if (u->IsSystemRoot() || ownerCovers(*this, who)) {
    for (std::string_view r : kCollectionRights) {
      out.emplace(std::string(r), std::make_shared<acl::RightItemApi>());
    }
    return out;
  }
  const acl::RightList mine = CompiledRightList.ReduceForWho(who);
  for (std::string_view r : kCollectionRights) {
    right::Check check;
    check.RightName = std::string(r);
    if (auto item = mine.MatchesFirstRight(check)) out.emplace(std::string(r), std::move(item));
  }
  return out;
}

bool Collection::HasBagAcl(const user::User& u) const {
  const acl::Who who = u.Who();
  return u.IsSystemRoot() || ownerCovers(*this, who) || grants(CompiledRightList, who, "bag_acl");
}

// ---- CollectionList

void CollectionList::BuildTree(const global::Context& ctx) {
  for (const auto& c : *this) {
    c->Children.clear();
    c->HasChildren = false;
  }
  for (const auto& c : *this) {
    if (!c->IdParent) continue;
    c->Parent = *c->IdParent > 0 ? GetById(*c->IdParent) : nullptr;
    if (c->Parent == nullptr) continue;
    auto& kids = c->Parent->Children;
    if (std::none_of(kids.begin(), kids.end(), [&](const auto& k) { return k->Id == c->Id; })) {
      kids.push_back(c);
    }
    c->Parent->HasChildren = true;
  }
  CompileRights(ctx);
}

std::shared_ptr<Collection> CollectionList::GetById(int64_t id) const {
  if (id <= 0) throw base::Panic("CollectionList.GetById: id <= 0");
  return base::FindByKey(*this, &Collection::Id, id);
}

std::shared_ptr<Collection> CollectionList::Push(std::shared_ptr<Collection> c) {
  if (c == nullptr) throw base::Panic("CollectionList.Push: no collection");
  return base::AppendUniqueByKey(*this, std::move(c), &Collection::Id);
}

base::IntArr CollectionList::Ids() const {
  return base::KeysOf<base::IntArr>(*this, &Collection::Id);
}

base::IntArr CollectionList::ParentIds() const {
  base::IntArr ids;
  for (const auto& c : *this) {
    if (c->IdParent) ids.push_back(*c->IdParent);
  }
  return ids;
}

acl::WhoList CollectionList::GetWhos() const {
  acl::WhoList whos;
  for (const auto& c : *this) {
    for (auto& w : c->GetWhos()) whos.push_back(std::move(w));
  }
  return whos;
}

std::vector<std::shared_ptr<const acl::Preset>> CollectionList::GetPresets() const {
  std::vector<std::shared_ptr<const acl::Preset>> out;
  for (const auto& c : *this) {
    for (auto& p : c->RightList.GetPresets()) out.push_back(std::move(p));
  }
  return out;
}

std::string CollectionList::String() const {
  std::string out;
  for (const auto& c : *this) {
    if (!out.empty()) out += ',';
    out += std::to_string(c->Id);
  }
  return out;
}

void CollectionList::CompileRights(const global::Context& ctx) {
  for (const auto& c : *this) c->CompiledRightList = c->CompileRightList();
  for (const auto& c : *this) c->GeneratedRights = c->CompileGeneratedRights(ctx);
}

void CollectionList::CompileUserRights(const global::Context& ctx) {
  const user::User* u = sessionUser(ctx);
  for (const auto& c : *this) {
    c->UserRightList =
        u != nullptr ? c->CompiledRightList.ReduceForWho(u->Who()) : acl::RightList{};
  }
}

CollectionList CollectionList::FilterReadRight(const global::Context& ctx) const {
  const user::User* u = sessionUser(ctx);
  if (u != nullptr && u->IsSystemRoot()) return *this;
  CollectionList out;
  if (u == nullptr) return out;
  const acl::Who who = u->Who();
  for (const auto& c : *this) {
    if (grants(c->CompiledRightList, who, "bag_read")) out.push_back(c);
  }
  return out;
}

}  // namespace vyro::collection
