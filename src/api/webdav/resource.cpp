// Path resolution and folder listings, each checked for the requester.
#include "api/webdav/resource.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <set>
#include <utility>

#include "api/bestmask/bestmask.h"
#include "api/collection/collection_store.h"
#include "api/collection/contents/contents.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/export.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/file_rights.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_list.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/right/right.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "api/webdav/errors.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"

namespace vyro::webdav {
namespace {

// The most object rows one listing reads.
constexpr int64_t kMaxObjectRows = 100000;

std::vector<std::string_view> Segments(std::string_view path) {
  std::string_view rest = path.size() > kPrefixLength ? path.substr(kPrefixLength) : "";
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const size_t slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<loca::LanguageTag> RequesterLanguages(const global::Context& ctx) {
  return user::PrefLangOf(ctx, user::SessionFromContext(ctx)).Data.Tags().Items();
}

// The owner's database languages; the requester's for a collection without
// owner user.
std::vector<loca::LanguageTag> OwnerLanguages(const global::Context& ctx,
                                              const collection::Collection& c) {
  if (c.OwnerUser == nullptr) return RequesterLanguages(ctx);
  return user::UserPrefLang(ctx, *c.OwnerUser).Data.Tags().Items();
}

std::string ChildHref(std::string_view parent, std::string_view name) {
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  std::string out(parent);
  out += '/';
  base::AppendPathEscaped(out, name, false);
  return out;
}

std::string BaseName(std::string_view filename) {
  const size_t cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

// AccessFile as a yes or no: a refusal throws there.
bool MayAccess(database::Tx& tx, const baseconfig::File& f, const std::string& right) {
  try {
    object::AccessFile(tx, f, right);
    return true;
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// The holder's own grant, read from the loaded object without a
// statement: root, the uploader, or "asset_show" or "asset_download" of
// the file's column and version on the holder. Anything else is left to
// AccessFile, which also weighs the system-file row and the other holders.
bool HolderShows(const global::Context& ctx, const object::Object& holder,
                 const std::set<const object::Value*>& ownValues, const object::ObjectFile& f,
                 const std::string& right) {
  const user::Session* s = user::SessionFromContext(ctx);
  if (s == nullptr || s->User == nullptr) return false;
  if (s->User->IsSystemRoot()) return true;
  if (f.File->UploadUserId && *f.File->UploadUserId == s->User->Id) return true;
  if (f.Value == nullptr || !f.Value->ColumnApiId || ownValues.count(f.Value) == 0) return false;
  const acl::Who who = s->User->Who();
  // A holder the caller may not read lends nothing, as in AccessFile.
  right::Check read;
  read.RightName = "read";
  read.ObjecttypeId = holder.Objecttype != nullptr ? holder.Objecttype->ApiId : holder.TableApiId;
  if (!object::HasRight(ctx, &holder, &who, read)) return false;
  right::Check check;
  check.ColumnApiId = f.Value->ColumnApiId;
  check.Version = right;
  for (const char* name : {"asset_show", "asset_download"}) {
    check.RightName = name;
    if (object::HasRight(ctx, &holder, &who, check)) return true;
  }
  return false;
}

bool Shows(database::Tx& tx, const object::Object& holder,
           const std::set<const object::Value*>& ownValues, const object::ObjectFile& f,
           const std::string& right) {
  return HolderShows(tx.Ctx(), holder, ownValues, f, right) || MayAccess(tx, *f.File, right);
}

std::string UserText(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User != nullptr ? s->User->String() : "<nil>";
}

// Whether every file an object shows lies in its own value rows (nested
// rows included) or in those of an object linking to it: no table is
// hierarchical, and no table that a reverse field reaches has reverse
// fields of its own.
bool FilesWithinOneLink(const global::Context& ctx) {
  const datamodel::Datamodel* dm = ctx.Find(datamodel::kCurrentKey);
  if (dm == nullptr) return false;
  const auto reverse = [](const datamodel::Table& t, auto&& each) {
    bool ok = true;
    t.AllFieldsMask().CrawlFields([&](const datamodel::Field& f, int64_t) {
      const std::string_view type = f.Column != nullptr ? f.Column->Type : "";
      if (type == "reverse_hierarchical" || (type == "reverse" && !each(f))) {
        ok = false;
        return datamodel::Walk::kStop;
      }
      return type == "reverse" ? datamodel::Walk::kSkipNested : datamodel::Walk::kContinue;
    });
    return ok;
  };
  for (const auto& t : dm->Tables) {
    if (t == nullptr) continue;
    if (t->AnyHierarchical()) return false;
    const bool ok = reverse(*t, [&](const datamodel::Field& f) {
      const datamodel::Table* other = f.Column->OtherTable;
      return other != nullptr && !other->AnyHierarchical() &&
             reverse(*other, [](const datamodel::Field&) { return false; });
    });
    if (!ok) return false;
  }
  return true;
}

// The pattern of LIKE ... ESCAPE '!' matching texts that end with name.
std::string EndsWithPattern(std::string_view name) {
  std::string out = "%";
  for (const char ch : name) {
    if (ch == '!' || ch == '%' || ch == '_') out += '!';
    out += ch;
  }
  return out;
}

// The system object ids of the members of the collection that may show a
// file of that name: a stored file whose name ends with it lies in the
// member's own value rows or in those of an object linking to it.
std::set<int64_t> MayShowName(database::Tx& tx, int64_t collectionId, std::string_view name) {
  std::vector<int64_t> ids;
  const std::string pattern = EndsWithPattern(name);
  // Each branch walks from the member rows by index (SQLite keeps the
  // order of a CROSS JOIN): the cost follows the folder, not the tables.
  tx.Query(
      ids,
      "SELECT o.system_object_id FROM collection_object co CROSS JOIN \"object\" o CROSS "
      "JOIN \"value\" v CROSS JOIN \"file\" f WHERE co.collection_id = ? AND "
      "o.system_object_id = co.system_object_id AND o.latest_version = TRUE AND v.object_id "
      "= o.id AND f.id = v.file_id AND f.filename LIKE ? ESCAPE '!' UNION SELECT "
      "co.system_object_id FROM collection_object co CROSS JOIN \"value\" l CROSS JOIN "
      "\"object\" o CROSS JOIN \"value\" v CROSS JOIN \"file\" f WHERE co.collection_id = ? "
      "AND l.linked_system_object_id = co.system_object_id AND l.linked_version IS NOT NULL AND "
      "o.id = l.object_id AND "
      "o.latest_version = TRUE AND v.object_id = o.id AND f.id = v.file_id AND f.filename "
      "LIKE ? ESCAPE '!'",
      {collectionId, pattern, collectionId, pattern});
  return {ids.begin(), ids.end()};
}

// Fills r.Children: the readable sub-collections, then the files of the
// member objects; with onlyName only the files of that name, of the
// members that may show one. subs are the last collection's
// sub-collections where the caller has just loaded them.
void ListChildren(Resource& r, database::Tx& tx, Reading reading, const std::string* onlyName,
                  const collection::CollectionList* subs = nullptr) {
  if (r.colPath.empty()) return;
  const std::shared_ptr<collection::Collection> c = r.LastCollection();
  const global::Context& ctx = tx.Ctx();
  const std::vector<loca::LanguageTag> langs = OwnerLanguages(ctx, *c);
  std::vector<Resource>& children = r.Children;
  children.clear();
  try {
    // Sub-collections the requester reads.
    const collection::CollectionList loadedSubs =
        subs != nullptr ? collection::CollectionList() : collection::LoadChildren(tx, *c);
    for (const auto& sub : subs != nullptr ? *subs : loadedSubs) {
      if (!HasBagRight(*sub, "bag_read")) continue;
      Resource child;
      child.colPath = r.colPath;
      child.colPath.push_back(sub);
      child.displayname = sub->Displayname.Best(langs);
      child.href = ChildHref(r.href, child.displayname);
      children.push_back(std::move(child));
    }
    // The member objects in one load: of every member, or of those that
    // may show the one name.
    auto loaded = std::make_shared<object::ObjectList>();
    base::WithContext("Loading collection objects failed", [&] {
      std::vector<int64_t> members;  // system object ids by position
      std::optional<std::set<int64_t>> wanted;
      if (onlyName != nullptr) wanted = MayShowName(tx, c->Id, *onlyName);
      // No member may show the name: none is listed, however many rows.
      if (wanted && wanted->empty()) return;
      const int64_t rows =
          wanted ? tx.Get<int64_t>("SELECT COUNT(*) FROM collection_object WHERE collection_id = ?",
                                   {c->Id})
                       .value_or(0)
                 : 0;
      if (wanted && rows <= kMaxObjectRows) {
        // Every row is within the rows a listing reads.
        if (!wanted->empty()) {
          tx.Query(members,
                   "SELECT system_object_id FROM collection_object WHERE collection_id = ? AND "
                   "system_object_id IN ? ORDER BY position",
                   {c->Id, std::vector<int64_t>(wanted->begin(), wanted->end())});
        }
      } else {
        const collection::contents::CollectionObjects page =
            collection::contents::LoadCollectionObjects(tx, c, 0, kMaxObjectRows);
        for (const auto& row : page.Objects) {
          if (!row->SystemObjectId || *row->SystemObjectId == 0) continue;
          if (wanted && wanted->count(*row->SystemObjectId) == 0) continue;
          members.push_back(*row->SystemObjectId);
        }
      }
      for (const int64_t id : members) {
        auto o = std::make_shared<object::Object>();
        o->SystemObjectId = id;
        loaded->push_back(std::move(o));
      }
      if (loaded->empty()) return;
      object::LoadContext lc;
      lc.Values = true;
      lc.Reverse = true;
      lc.Children = true;
      lc.FilesOnly = reading == Reading::kShow;
      lc.MaxDepth = 1;
      lc.Debug = "webdav";
      object::Load(tx, *loaded, lc);
    });
    // An object is shown as GET shows it: through the requester's best
    // mask, with "read" and "mask" on it; its files are those of that mask.
    const std::optional<bestmask::BestMaskFilter> masks = bestmask::CompileBestMaskFilter(ctx);
    std::set<const object::Object*> readable;
    for (const auto& o : *loaded) {
      const datamodel::Mask* mask = masks ? object::BestMask(*o, *masks) : nullptr;
      if (masks && mask == nullptr) continue;
      if (object::FilterReadRight(ctx, object::ObjectList{o}, mask).empty()) continue;
      if (mask != nullptr) o->SetMask(mask);
      readable.insert(o.get());
    }
    // The owner's view, where the collection has an owner user.
    std::optional<database::Tx> ownerTx;
    if (c->OwnerUser != nullptr) {
      ownerTx.emplace(
          tx.For(user::SessionWithUser(ctx, std::make_shared<user::User>(*c->OwnerUser))));
    }
    const vcontext::Output noLinks;
    for (const auto& o : *loaded) {
      if (readable.count(o.get()) == 0) continue;
      // The values of the object itself, not of the objects it links.
      std::set<const object::Value*> ownValues;
      for (const object::ObjectFile& f : object::Files(*o)) ownValues.insert(f.Value);
      for (const object::ObjectFile& f : object::FilesWithLinked(*o, noLinks).Preferred()) {
        if (f.File == nullptr) continue;
        const std::string right = object::FileVersionText(*f.File);
        const std::string name = BaseName(f.File->Filename);
        if (onlyName != nullptr && name != *onlyName) continue;
        bool allowed = Shows(tx, *o, ownValues, f, right);
        std::string refused = allowed ? "" : UserText(ctx);
        if (allowed && ownerTx && !Shows(*ownerTx, *o, ownValues, f, right)) {
          allowed = false;
          refused = UserText(ownerTx->Ctx());
        }
        if (!allowed) {
          tx.Log().Debug().Msgf("WebDAV: Skipping file %q, %q not allowed for user %q", name, right,
                                refused);
          continue;
        }
        Resource child;
        child.displayname = name;
        child.href = ChildHref(r.href, name);
        child.ExpFile =
            std::make_shared<exports::ExportFile>(exports::ExportFileFromFile(ctx, f.File));
        child.objFile = std::make_shared<object::ObjectFile>(f);
        child.objects = loaded;
        child.size = f.File->Filesize;
        child.colPath = r.colPath;
        children.push_back(std::move(child));
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    throw;
  }
}

}  // namespace

bool HasBagRight(const collection::Collection& c, std::string_view right) {
  return c.GeneratedRights && c.GeneratedRights->Find(right) != nullptr;
}

std::string Resource::NameWithoutExt(std::string_view extension) const {
  if (displayname.empty()) return "";
  const size_t cut = extension.size() + 1;
  return cut >= displayname.size() ? "" : displayname.substr(0, displayname.size() - cut);
}

std::string Resource::String() const {
  if (!Exists()) return href + " [new]";
  return href + (IsFile() ? " [file]" : " [dir]");
}

void Resource::Dump() const {
  const std::string shown = href.size() > kPrefixLength ? href.substr(kPrefixLength) : "";
  std::fprintf(stderr, "%s\n", shown.c_str());
  for (const auto& c : colPath) {
    std::fprintf(stderr, " >  %lld %s %s\n", static_cast<long long>(c->Id), c->UUID.c_str(),
                 c->Displayname.Best({}).c_str());
  }
}

void Resource::loadChildren(database::Tx& tx, Reading reading) {
  ListChildren(*this, tx, reading, nullptr);
}

namespace {

// Steps of NewResourceFromPath up to the listing: the collections of the
// path, and for a last segment naming no readable sub-collection the name
// as a new resource (lastSubs then holds the sub-collections of the last
// collection as they were loaded for the match). A root that is missing
// or unreadable leaves colPath empty.
Resource ResolveCollections(database::Tx& tx, std::string_view path,
                            collection::CollectionList& lastSubs) {
  Resource r;
  r.href = std::string(path);
  const std::vector<std::string_view> segs = Segments(path);
  collection::CollectionList roots;
  collection::LoadContext lc;
  lc.Where = "a.\"uuid\" = ?";
  lc.WhereArgs = {std::string(segs[0])};
  roots.Load(tx, lc);
  // A collection the requester may not read resolves as none.
  if (roots.size() != 1 || !HasBagRight(*roots[0], "bag_read")) {
    r.doesntExist = true;
    r.displayname = std::string(segs[0]);
    return r;
  }
  r.colPath.push_back(roots[0]);
  const std::vector<loca::LanguageTag> langs = RequesterLanguages(tx.Ctx());
  for (size_t i = 1; i < segs.size(); ++i) {
    std::shared_ptr<collection::Collection> found;
    collection::CollectionList subs = collection::LoadChildren(tx, *r.LastCollection());
    for (const auto& sub : subs) {
      if (HasBagRight(*sub, "bag_read") && sub->Displayname.Best(langs) == segs[i]) {
        found = sub;
        break;
      }
    }
    if (found != nullptr) {
      r.colPath.push_back(std::move(found));
    } else if (i + 1 == segs.size()) {
      r.doesntExist = true;
      r.displayname = std::string(segs[i]);
      lastSubs = std::move(subs);
    } else {
      throw ErrNotExist();
    }
  }
  return r;
}

void NameFolder(database::Tx& tx, Resource& r) {
  if (!r.IsDir()) return;
  const collection::Collection& folder = *r.LastCollection();
  r.displayname = folder.Displayname.Best(OwnerLanguages(tx.Ctx(), folder));
}

}  // namespace

Resource NewResourceFromPath(database::Tx& tx, std::string_view path, Reading reading) {
  collection::CollectionList lastSubs;
  Resource r = ResolveCollections(tx, path, lastSubs);
  if (r.colPath.empty()) return r;
  // A name that is no folder needs only the objects that may show it.
  if (r.doesntExist && FilesWithinOneLink(tx.Ctx())) {
    ListChildren(r, tx, reading, &r.displayname, &lastSubs);
  } else if (r.doesntExist) {
    ListChildren(r, tx, reading, nullptr, &lastSubs);
  } else {
    r.loadChildren(tx, reading);
  }
  if (r.doesntExist) {
    for (const Resource& child : r.Children) {
      if (child.displayname != r.displayname) continue;
      r.ExpFile = child.ExpFile;
      r.objFile = child.objFile;
      r.objects = child.objects;
      r.size = child.size;
      r.doesntExist = false;
    }
  }
  NameFolder(tx, r);
  r.lock = FindLock(tx, r.href);
  return r;
}

Resource NewPathTarget(database::Tx& tx, std::string_view path) {
  collection::CollectionList lastSubs;
  Resource r = ResolveCollections(tx, path, lastSubs);
  if (r.colPath.empty()) return r;
  NameFolder(tx, r);
  r.lock = FindLock(tx, r.href);
  return r;
}

}  // namespace vyro::webdav
