// The upload decision: which objects receive a file dropped into a folder.
#include "api/webdav/upload.h"

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "api/collection/collection.h"
#include "api/collection/collection_store.h"
#include "api/collection/create_object.h"
#include "api/datamodel/datamodel.h"
#include "api/filesync/filesync.h"
#include "api/object/model/load_context.h"
#include "api/object/model/merge.h"
#include "api/object/model/object_files.h"
#include "api/object/model/object_tags.h"
#include "api/object/model/value.h"
#include "api/object/store/lookup_find.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_store.h"
#include "api/tag/tag.h"
#include "api/vcontext/output.h"
#include "api/webdav/errors.h"
#include "api/webdav/resource.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/logging/log.h"

namespace vyro::webdav {
namespace {

using datamodel::types::ValueType;
using object::Object;
using object::Record;
using object::Value;

// The settings in force for the resource's folder: its own, those of the
// collections above it on the path, then those of the ancestors above the
// path's first collection.
std::shared_ptr<const collection::CollectionCreateObject> SettingsOf(database::Tx& tx,
                                                                     const Resource& r) {
  // Counting down from the last collection lets the nearest settings win. With settings on the
  // first and third of three collections, the third's are returned whole and nothing is merged in
  // from the first.
  for (size_t i = r.colPath.size(); i-- > 0;) {
    if (r.colPath[i]->CreateObject != nullptr) return r.colPath[i]->CreateObject;
  }
  // This reads colPath[0] unchecked, so the path must not be empty. ComparesSiblings and
  // compileUploadInfo both rule that out before they call.
  std::optional<int64_t> up = r.colPath[0]->IdParent;
  // A tree is shallow; the bound only stops a loop in broken data.
  for (int depth = 0; up && depth < 1000; ++depth) {
    const std::shared_ptr<collection::Collection> c = collection::LoadById(tx, *up);
    if (c == nullptr) break;
    if (c->CreateObject != nullptr) return c->CreateObject;
    up = c->IdParent;
  }
  return nullptr;
}

// Falls back to a bare object type, holding just the ApiId and the table, when the context has no
// list or the list lacks the table, so the result is never null. The bare one refers to the table
// by plain pointer and does not keep it alive.
std::shared_ptr<const objecttype::Objecttype> ObjecttypeOf(const global::Context& ctx,
                                                           const datamodel::Table& table) {
  if (const auto* cached = ctx.Find(objecttype::kObjecttypeListKey)) {
    if (auto ot = cached->ByApiId(table.ApiId)) return ot;
  }
  auto made = std::make_shared<objecttype::Objecttype>();
  made->ApiId = table.ApiId;
  made->Table = &table;
  return made;
}

// The cached pool of the id for an object of a table that uses pools.
std::shared_ptr<pool::Pool> PoolOf(const global::Context& ctx, const datamodel::Table& table,
                                   const std::optional<int64_t>& id) {
  if (!table.Pool || !id) return nullptr;
  pool::PoolList list;
  auto p = std::make_shared<pool::Pool>();
  p->Id = *id;
  list.push_back(p);
  pool::LoadFromCache(ctx, list);
  // The entry is read back from the list instead of returning p, so a pool that the cache load
  // puts in its place is the one used.
  return list[0];
}

// The object of a table and mask, as new objects of the decision are made.
void Retarget(const global::Context& ctx, Object& o, const datamodel::Table& table,
              const datamodel::Mask* mask) {
  o.Objecttype = ObjecttypeOf(ctx, table);
  o.TableApiId = table.ApiId;
  o.DatamodelId = table.DatamodelId;
  o.SetMask(mask);
}

// The new object starts on the settings' own table and mask, with an empty record.
// compileUploadInfo retargets it later if it turns out to stand for a linked or reverse-nested
// object of another table.
std::shared_ptr<Object> NewLike(const global::Context& ctx,
                                const collection::CollectionCreateObject& co) {
  auto o = std::make_shared<Object>();
  o->Version = 1;
  // The object holds the data model itself, because its mask and object type are reached through
  // plain pointers into it.
  o->context_.datamodel = ctx.FindShared(datamodel::kCurrentKey);
  Retarget(ctx, *o, *co.Mask->Table, co.Mask);
  o->Record = std::make_shared<Record>();
  return o;
}

// The holder of a listed file as the listing shares it.
std::shared_ptr<Object> SharedHolder(const Resource& file) {
  // objFile names its object by plain pointer only, so shared ownership has to come from the
  // listing's object list, matched by address. The result is null when that object is not itself
  // an element of the list; version matching then skips the sibling, while series joining fails.
  if (file.objFile == nullptr || file.objects == nullptr) return nullptr;
  for (const auto& o : *file.objects) {
    if (o.get() == file.objFile->Object) return o;
  }
  return nullptr;
}

// The sibling's base name with its own recognised extension; none when its
// name is no uploadable name at all.
std::optional<std::string> SiblingBaseName(const global::Context& ctx, const Resource& s) {
  // A sibling of an unknown file type still takes part in the comparison, because that exception
  // carries the extension it found. Other failures give no name, which equals no base name, so the
  // sibling is passed over without failing the upload.
  try {
    return s.NameWithoutExt(filesync::CompileClassExtensionMaxSize(ctx, s.displayname).Extension);
  } catch (const filesync::UnknownFiletype& e) {
    return s.NameWithoutExt(e.Found.Extension);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The one object whose search field holds the full name, else the base
// name; none when neither finds exactly one.
std::shared_ptr<Object> FindExisting(database::Tx& tx, const collection::CollectionCreateObject& co,
                                     const std::vector<std::string>& names) {
  // Without a usable search field nothing is ever found: "upsert" then inserts, and "update" ends
  // with the insert error of step 8.
  const datamodel::Field* sf = co.UpdateSearchField;
  if (sf == nullptr || sf->Column == nullptr) return nullptr;
  const std::string key =
      sf->Column->IsTopLevel ? sf->FullApiName() : sf->FullApiNameWithoutTableName();
  object::LoadContext lc;
  lc.Values = true;
  lc.Reverse = true;
  lc.Children = true;
  lc.MaxDepth = 1;
  lc.Mask = co.Mask;
  lc.Debug = "webdav";
  for (const std::string& name : names) {
    const std::map<std::string, std::string, std::less<>> texts{
        {"_objecttype", co.Mask->Table->Name}, {key, name}};
    object::ObjectList found;
    try {
      found = object::LookupByMap(tx, texts, lc);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // Only a lookup without a hit moves on to the next name. Any other failure stops the upload,
      // since treating it as "not found" would let "upsert" create a second object.
      if (base::Is(e, "LookupNotFound")) continue;
      tx.Log().Debug().Err(e).Msg("Lookup failed for file update");
      throw base::Error("Unable to update file");
    }
    // Several hits count like none, so an ambiguous full name still gives the base name a chance,
    // and no object is picked arbitrarily.
    if (found.size() == 1) return found[0];
  }
  return nullptr;
}

std::shared_ptr<object::ValueFile> NewEntry(bool preferred) {
  auto entry = std::make_shared<object::ValueFile>();
  entry->Preferred = preferred;
  return entry;
}

// The field of the link column that a reverse field mirrors, in the
// reverse field's sub-mask or else in the target table's fields.
const datamodel::Field* BackLinkField(const datamodel::Field& reverse) {
  // The column on the other side is the link that a reverse child uses to point at its parent.
  // Null means the child could not be tied to its parent, and step 9 rejects the path.
  const datamodel::Column* back = reverse.Column->OtherColumn;
  if (back == nullptr) return nullptr;
  if (reverse.SubMask != nullptr) {
    if (const datamodel::Field* f = reverse.SubMask->FieldByColumn(*back)) return f;
  }
  const datamodel::Table* t = reverse.Column->OtherTable;
  return t != nullptr ? t->FieldByFullApiName(back->FullApiName(), false) : nullptr;
}

// Step 9 gives every linked object and every reverse child an auto-added parent, which leaves the
// outermost object as the one without.
bool IsTopLevel(const Object& o) { return o.Context().autoAddedParent == nullptr; }

}  // namespace

// The first group is greedy, so only the last number is split off: "shot_01_02.tif" has the stem
// "shot_01". "scan002.tif" is no member for lack of a separator, nor is "scan_002.tar.gz", since
// one extension must end the name. "_1.tif" is a member with an empty stem, which differs from
// none.
std::optional<std::string> SeriesStem(const std::string& name) {
  std::smatch m;
  if (!std::regex_match(name, m, kSeriesPattern)) return std::nullopt;
  return m[1].str();
}

std::shared_ptr<Record> uploadInfo::getRecord() {
  std::shared_ptr<Value> v;
  try {
    v = object::NewValue(createObject->Mask, *createObject->UxoField);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Unable to create value: %q", std::string(e.what())));
  }
  // The same entry is kept in valueFile and in the value, so setting the file on valueFile later
  // also fills the record. A second call would redirect valueFile to a new entry.
  valueFile = NewEntry(true);
  v->Files.push_back(valueFile);
  return std::make_shared<Record>(Record{v});
}

bool ComparesSiblings(database::Tx& tx, const Resource& r) {
  // SettingsOf needs a first collection, so the empty path is answered here.
  if (r.colPath.empty()) return false;
  const std::shared_ptr<const collection::CollectionCreateObject> co = SettingsOf(tx, r);
  return co != nullptr && (co->RecognizeVersion || co->RecognizeSeries);
}

uploadInfo compileUploadInfo(database::Tx& tx, const Resource& r) {
  const global::Context& ctx = tx.Ctx();
  const auto& log = tx.Log();
  // 1.
  if (!r.displayname.empty() && r.displayname.front() == '.') throw ErrDotFilenameNotAllowed();
  // Must come before the next line, which dereferences the last collection.
  if (r.colPath.empty()) throw ErrNotExist();
  const collection::Collection& folder = *r.LastCollection();

  // 2. Settings whose mask or field the data model no longer has count as
  // none.
  uploadInfo info;
  info.createObject = SettingsOf(tx, r);
  const collection::CollectionCreateObject* co = info.createObject.get();
  if (co == nullptr || co->Mask == nullptr || co->Mask->Table == nullptr ||
      co->UxoField == nullptr || co->UxoField->Column == nullptr) {
    log.Debug().Msgf("File %q: No upload configured.", folder.String());
    throw base::Error("Upload for collection not configured");
  }
  const datamodel::Table& table = *co->Mask->Table;

  // 3.
  const filesync::ClassExtensionMaxSize cem = base::WithContext("File cannot be uploaded", [&] {
    try {
      return filesync::CompileClassExtensionMaxSize(ctx, r.displayname);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      log.Debug().Err(e).Msgf("File %q cannot be uploaded", r.displayname);
      throw;
    }
  });
  const std::string baseName = r.NameWithoutExt(cem.Extension);

  // 4.
  std::shared_ptr<Object> found;
  bool insertAllowed = false;
  // "insert" never searches, "update" needs a hit, and "upsert" inserts only without one. Hence
  // insertAllowed implies that found is null, which steps 7, 10 and 12 rely on.
  if (co->UpdateMode == "insert") {
    insertAllowed = true;
  } else if (co->UpdateMode == "update" || co->UpdateMode == "upsert") {
    found = FindExisting(tx, *co, {r.displayname, baseName});
    insertAllowed = found == nullptr && co->UpdateMode == "upsert";
  } else {
    throw base::Error(base::Sprintf("Unsupported update mode %q", co->UpdateMode));
  }

  // 5.
  if (found != nullptr) {
    const int64_t column = co->UxoField->Column->ApiId;
    const vcontext::Output noLinks;
    for (const object::ObjectFile& f : object::FilesWithLinked(*found, noLinks)) {
      // The first file in the upload column decides and the function returns from this loop. If
      // the found object has no such file, even the "refuse" policy does not apply, and the object
      // goes on to step 13.
      if (f.Value == nullptr || f.Value->ColumnApiId != column) continue;
      if (co->UpdatePolicy == "refuse") {
        log.Debug().Msgf("File %q: Refuse to update per policy.", r.displayname);
        throw base::Error("Updates are not allowed");
      }
      object::ValueFiles& files = f.Value->Files;
      info.valueFile = NewEntry(false);
      if (co->UpdatePolicy == "create_version") {
        files.push_back(info.valueFile);
      } else if (co->UpdatePolicy == "create_version_preferred") {
        // The old entries lose the mark first, so that the new one is the only preferred entry of
        // the value.
        for (const auto& e : files) e->Preferred = false;
        info.valueFile->Preferred = true;
        files.push_back(info.valueFile);
      } else if (co->UpdatePolicy == "replace") {
        info.valueFile->Preferred = true;
        const auto idx = static_cast<size_t>(f.ValueFileIdx);
        // The index is trusted only while it still leads to the very entry that was listed;
        // otherwise the new entry is appended, so that no other entry is overwritten.
        if (idx < files.size() && files[idx] == f.ValueFile) {
          files[idx] = info.valueFile;
        } else {
          files.push_back(info.valueFile);
        }
      } else {
        throw base::Error(base::Sprintf("Unsupported update policy %q", co->UpdatePolicy));
      }
      found->SaveAsNewVersion();
      info.objectList.push_back(found);
      return info;
    }
  }

  // 6.
  if (r.IsFile()) {
    log.Debug().Msgf("File %q: already exists", r.String());
    throw base::Error("File already exists");
  }

  // 7.
  if (insertAllowed && co->RecognizeVersion) {
    // With "photo.jpg" in the folder, an uploaded "photo.tif" has the same base name "photo" and
    // becomes a further version in the sibling's value. The first sibling that matches and has a
    // holder wins, and its preferred file stays the one shown.
    for (const Resource& s : r.Children) {
      if (!s.IsFile() || s.objFile == nullptr || s.objFile->Value == nullptr) continue;
      if (SiblingBaseName(ctx, s) != baseName) continue;
      const std::shared_ptr<Object> holder = SharedHolder(s);
      if (holder == nullptr) continue;
      object::ValueFiles& files = s.objFile->Value->Files;
      log.Debug().Msgf("File %q. Adding non preferred version to %q. File count before: %d",
                       r.displayname, s.displayname, files.size());
      info.valueFile = NewEntry(false);
      files.push_back(info.valueFile);
      holder->SaveAsNewVersion();
      info.objectList.push_back(holder);
      return info;
    }
  }

  // 8.
  if (!insertAllowed && found == nullptr) {
    log.Warn().Msgf("File %q: Unable to insert new file", r.displayname);
    throw base::Error(base::Sprintf("Unable to insert file %q", r.displayname));
  }

  // 9.
  std::shared_ptr<Object> current = NewLike(ctx, *co);
  std::vector<std::shared_ptr<Object>> list{current};
  std::shared_ptr<Record> w = info.getRecord();
  const std::string uxoName = co->UxoField->FullApiName();
  const auto unsupported = [&] {
    return base::Error(base::Sprintf("Unsupported path to create object: %q", uxoName));
  };
  bool linkLevel = false;
  bool nestedLevel = false;
  bool reverseLevel = false;
  std::shared_ptr<Record> nestedRow;
  std::shared_ptr<Object> reverseChild;
  const std::vector<const datamodel::Field*> path = co->UxoField->Path();
  // Builds from the inside out. The last path element is the upload field, already wrapped by
  // getRecord, so the loop starts one before it; a path of one element skips the loop. On each
  // round w is the record built so far and current is the object that will own it.
  for (size_t i = path.size() - 1; i-- > 0;) {
    const datamodel::Field& f = *path[i];
    const std::string type = f.Column != nullptr ? f.Column->Type : "";
    if (type == "link" && f.Column->OtherTable != nullptr) {
      linkLevel = true;
      const datamodel::Mask* linkMask = f.LinkMask;
      // current was created for the settings' table, but now proves to be the link's target. For a
      // path link A, link B, files, the first round makes it an object of B's table, and its new
      // parent becomes A's in the second.
      Retarget(ctx, *current, *f.Column->OtherTable, linkMask);
      current->Record = w;
      current->Pool = PoolOf(ctx, *f.Column->OtherTable, co->LinkedPoolID);
      std::shared_ptr<Object> parent = NewLike(ctx, *co);
      current->SetAutoAdded(parent.get());
      const std::shared_ptr<Value> link = object::NewValue(f.Mask, f);
      link->LinkedObject = current;
      w = std::make_shared<Record>(Record{link});
      // The linked object already stands in the list, so it is saved before the parent that refers
      // to it.
      list.push_back(parent);
      current = std::move(parent);
    } else if (type == "nested") {
      if (nestedLevel) throw unsupported();
      nestedLevel = true;
      const std::shared_ptr<Value> nested = base::WithContext("Unable to create object", [&] {
        try {
          return object::NewValue(f.Mask, f);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception& e) {
          log.Error().Err(e).Msg("Unable to create object");
          throw;
        }
      });
      nested->Nested.push_back(w);
      // Kept for step 10, which may add this same row to an existing object's nested value.
      nestedRow = w;
      w = std::make_shared<Record>(Record{nested});
    } else if (type == "reverse" && f.Column->OtherTable != nullptr) {
      if (reverseLevel) throw unsupported();
      reverseLevel = true;
      std::shared_ptr<Object> parent = NewLike(ctx, *co);
      parent->Pool = PoolOf(ctx, table, co->PoolID);
      Retarget(ctx, *current, *f.Column->OtherTable, f.SubMask.get());
      const datamodel::Field* back = BackLinkField(f);
      if (back == nullptr) throw unsupported();
      const std::shared_ptr<Value> link = object::NewValue(back->Mask, *back);
      link->LinkedObject = parent;
      // The child's record receives the link back to its parent next to the values built so far.
      w->push_back(link);
      current->Record = w;
      parent->AppendReverseChild(f, current);
      current->SetAutoAdded(parent.get());
      // Here the parent goes to the front, the reverse of the link case, because the child's link
      // refers to it.
      list.insert(list.begin(), parent);
      // The child hangs on the parent as a reverse child, not as a value, so the parent's own
      // record starts empty.
      w = std::make_shared<Record>();
      reverseChild = current;
      current = std::move(parent);
    } else {
      log.Error().Msgf("compileUploadInfo: Unsupported type: %q", type);
      throw ErrNotExist();
    }
  }
  if (nestedLevel && reverseLevel) throw unsupported();
  const std::shared_ptr<Object> top = current;
  top->Record = w;
  top->Pool = PoolOf(ctx, table, co->PoolID);

  // 10.
  bool joined = false;
  // A series member is another row or another reverse child of one object, so a path with neither
  // level has nowhere to add it.
  const std::optional<std::string> stem =
      insertAllowed && co->RecognizeSeries && (nestedLevel || reverseLevel)
          ? SeriesStem(r.displayname)
          : std::nullopt;
  if (stem) {
    for (const Resource& s : r.Children) {
      if (!s.IsFile() || s.objFile == nullptr || s.objFile->Value == nullptr) continue;
      // With "scan_001.tif" in the folder, "scan_002.tif" shares the stem "scan" and joins its
      // object. The file must also lie in the same upload field. Only the first match is tried: if
      // it cannot take the member, the upload fails instead of creating a separate object.
      if (s.objFile->Value->FullApiName() != uxoName || SeriesStem(s.displayname) != stem) {
        continue;
      }
      const std::shared_ptr<Object> holder = SharedHolder(s);
      bool attached = false;
      for (const Value* step : s.objFile->Value->Path()) {
        Value& v = const_cast<Value&>(*step);
        if (nestedLevel && v.Type == ValueType::kNested) {
          v.Nested.push_back(nestedRow);
          attached = true;
        }
        if (reverseLevel && v.Type == ValueType::kReverseNested && holder != nullptr) {
          // For a reverse child, joining means turning its back link from the newly made top
          // object to the existing holder.
          for (const auto& link : *reverseChild->Record) {
            if (link->Type == ValueType::kLinked && link->LinkedObject == top) {
              link->LinkedObject = holder;
              attached = true;
            }
          }
        }
      }
      if (!attached || holder == nullptr) {
        throw base::Error(base::Sprintf("Unable to attach series to %q", s.displayname));
      }
      // The holder takes the place of the new top object, which is therefore not saved; other
      // objects built in step 9 stay in the list.
      for (auto& o : list) {
        if (o == top) o = holder;
      }
      holder->SaveAsNewVersion();
      joined = true;
      break;
    }
  }

  // 11.
  std::shared_ptr<Object> topLevel;
  int topCount = 0;
  for (const auto& o : list) {
    if (!IsTopLevel(*o)) continue;
    ++topCount;
    topLevel = o;
  }
  if (topCount != 1) {
    log.Debug().Msgf("File %q: %d top level objects", r.displayname, topCount);
    throw base::Error("Unable to insert objects, with no clear top level object");
  }

  // 12.
  if (insertAllowed && !joined && table.Tags) {
    topLevel->Tags.clear();
    for (const auto& t : co->TagList) {
      auto entry = std::make_shared<object::ObjectTag>();
      entry->TagId = t->Id;
      entry->tag = t;
      topLevel->Tags.push_back(std::move(entry));
    }
    topLevel->TagsSent = true;
  }

  // 13. An object found without a file in the upload field takes the new
  // value; behind a link or a reverse link the new value lies in another
  // object than the found one, which would leave two top-level objects.
  if (found != nullptr) {
    // Must precede the merge, so that found is still unchanged when this fails.
    if (linkLevel || reverseLevel) {
      throw base::Error("Unable to update an object through a link or reverse link");
    }
    object::MergeRecord(ctx, *top, *found);
    found->SaveAsNewVersion();
    // The merge works on top, whose record found then takes over, keeping its own identity. The
    // loop below puts found into the list in place of top.
    found->Record = top->Record;
    for (auto& o : list) {
      if (o->GetReverseNestedDepth() == 0) o = found;
    }
  }

  // 14.
  for (auto& o : list) info.objectList.push_back(std::move(o));
  return info;
}

}  // namespace vyro::webdav
