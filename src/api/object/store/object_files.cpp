/*
 * Finds the objects that hold given files, widens that set to dependents whose masks show one of
 * them, and queues the result for indexing. ObjectsForFiles turns file ids into row ids, loads
 * these holders, then loads the dependents and filters them mask by mask.
 * ReindexObjectsForFileList first replaces versions by their originals, calls ObjectsForFiles and
 * adds the dependents of what it returned. The steps share the caller's transaction, whose context
 * also supplies the session user for the rights check.
 */
#include "api/object/store/object_files.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object_files.h"
#include "api/object/model/publish.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/dependents.h"
#include "api/object/store/object_load.h"
#include "api/object/store/object_save.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::object {

namespace {

// Formats row ids for error texts: rows 4 and 9 give "[4 9]", an empty list gives "[]". Entries
// must not be null.
std::string rowIds(const ObjectList& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i == 0 ? "" : " ") + std::to_string(list[i]->Id);
  }
  return out + "]";
}

// The list to load and the list to name are separate because the dependents' list is still empty
// when its load starts; the message then names the holders.
void loadFor(database::Tx& tx, ObjectList& list, const LoadContext& lc, const ObjectList& named) {
  try {
    Load(tx, list, lc);
  } catch (const base::Panic&) {
    // A panic passes unchanged; other exceptions get the text below.
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Unable to load objects %s for files: %s", rowIds(named),
                                    std::string(e.what())));
  }
}

}  // namespace

ObjectList ObjectsForFiles(database::Tx& tx, const baseconfig::FileList& files, bool dependents,
                           bool parentsDescendants) {
  ObjectList out;
  if (files.empty()) return out;
  const std::vector<int64_t> fileIds = files.Ids();
  std::vector<int64_t> objectIds;
  try {
    // One set spans all chunks, since an object with files in two chunks is found by both queries.
    // Ids ascend only within a chunk.
    std::unordered_set<int64_t> seen;
    ForIdChunks(tx, fileIds, [&](const std::vector<int64_t>& part) {
      std::vector<int64_t> found;
      tx.Query(found, "SELECT object_id FROM value_latest WHERE file_id IN ? ORDER BY object_id",
               {part});
      for (int64_t id : found) {
        if (seen.insert(id).second) objectIds.push_back(id);
      }
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Unable to find objects for files: %s", std::string(e.what())));
  }
  for (int64_t id : objectIds) {
    auto o = std::make_shared<Object>();
    o->Id = id;
    out.push_back(std::move(o));
  }
  if (out.empty()) return out;
  loadFor(tx, out, LoadContextByFormat("export"), out);
  if (!dependents) return out;

  std::vector<int64_t> dependentIds;
  base::WithContext("failed to index dependent objects", [&] {
    dependentIds = FindSystemObjectIdsToIndex(tx, out, parentsDescendants);
  });
  if (dependentIds.empty()) return out;
  ObjectList found;
  LoadContext lc = LoadContextByFormat("export");
  lc.Where = "system_object_id IN ? AND latest_version = TRUE AND deleted_at IS NULL";
  lc.WhereArgs = {dependentIds};
  loadFor(tx, found, lc, out);

  const global::Context& ctx = tx.Ctx();
  const user::Session* session = user::SessionFromContext(ctx);
  // Without a session user the masks below are tried with no rights check.
  const user::User* u = session != nullptr ? session->User.get() : nullptr;
  const acl::Who who = u != nullptr ? u->Who() : acl::Who();
  const std::unordered_set<int64_t> wanted(fileIds.begin(), fileIds.end());
  for (const auto& d : found) {
    const datamodel::Mask* m = d->Mask();
    const datamodel::Table* t = m != nullptr ? m->Table : nullptr;
    if (t == nullptr) continue;
    for (const auto& mask : t->Masks) {
      if (u != nullptr) {
        right::Check c;
        c.RightName = "mask";
        c.MaskApiId = mask->ApiId;
        if (!HasRight(ctx, d.get(), &who, c)) continue;
      }
      // The mask is set before Files is called, so each mask is tested by itself. The first one
      // showing a wanted file ends the search and stays set on the object.
      d->SetMask(mask.get());
      bool shows = false;
      for (const ObjectFile& f : Files(*d)) {
        if (f.File != nullptr && wanted.contains(f.File->Id)) shows = true;
      }
      if (shows) {
        out.AppendUnique(d);
        break;
      }
    }
  }
  return out;
}

void ReindexObjectsForFileList(database::Tx& tx, const baseconfig::FileList& files) {
  baseconfig::FileList loaded = files;
  baseconfig::Load(tx, loaded);
  baseconfig::FileList originals;
  for (const auto& f : loaded) {
    if (f == nullptr) continue;
    if (!f->VersionName.empty() && f->Parent) {
      originals.push_back(f->Parent.lock());
    } else if (!f->VersionName.empty() && f->IdParent) {
      // A stub with just the id is enough here, as ObjectsForFiles uses only the ids: a version
      // whose IdParent is 5 makes it search for file 5.
      auto p = std::make_shared<baseconfig::File>();
      p->Id = *f->IdParent;
      originals.push_back(std::move(p));
    } else {
      originals.push_back(f);
    }
  }
  const ObjectList holders = ObjectsForFiles(tx, originals, true, true);
  // These dependents are added without the mask check that ObjectsForFiles makes for the session
  // user.
  const std::vector<int64_t> more = FindSystemObjectIdsToIndex(tx, holders, true);
  std::vector<int64_t> ids;
  for (const auto& o : holders) ids.push_back(o->SystemObjectId);
  ids.insert(ids.end(), more.begin(), more.end());
  IndexSystemObjectIds(tx, ids);
}

}  // namespace vyro::object
