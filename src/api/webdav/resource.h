// webdav: collections offered as WebDAV folders. A request path below
// "/api/v1/WebDAV" resolves to one Resource (a folder, a file shown in a
// folder, or a name that does not exist yet) with the children of its
// folder, its multistatus properties and its lock (lock.h).
//
// Contract: the handlers resolve one path per request inside the request's
// transaction, whose context carries the requester's session; resources
// belong to that request and are never shared or cached. Everything a
// resource shows is what both the folder's owner and the requester may
// see: the root and every collection of the path must grant the requester
// "bag_read" (otherwise the path resolves as missing), sub-collections are
// matched and listed only among those the requester reads, objects only
// when the requester reads them, and a file only when AccessFile allows it
// for the owner and for the requester. A collection owned by a group has no
// owner user and is served as the requester alone. Failures are thrown:
// NotExist (core/verrors) for a path whose middle segment names no
// readable sub-collection, the typed errors of errors.h, and load failures
// wrapped as given below.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/collection/collection.h"
#include "api/webdav/lock.h"

namespace vyro::database {
class Tx;
}
namespace vyro::exports {
struct ExportFile;
}
namespace vyro::object {
class ObjectList;
struct ObjectFile;
}  // namespace vyro::object

namespace vyro::webdav {

// What a resolution reads of the objects holding the files it shows.
enum class Reading {
  // Their rights, files and what holds the files (object::LoadContext
  // FilesOnly): for answers that show or check, never for a save.
  kShow,
  // The objects in full, with their reverse-nested objects and children,
  // as a write changes and saves them.
  kWrite,
};

// The length of "/api/v1/WebDAV", which every resolved path begins with.
inline constexpr size_t kPrefixLength = 14;

// One resolved path, or one child of a folder.
struct Resource {
  // The request path unchanged; for a child the parent's href, "/" and the
  // child's name escaped as a path segment.
  std::string href;
  // The collection of the UUID, then each sub-collection of the path; for
  // a folder the folder itself last, else the containing collection.
  collection::CollectionList colPath;
  std::string displayname;
  int64_t size = 0;  // the file's size; 0 for folders
  // Set exactly for files.
  std::shared_ptr<exports::ExportFile> ExpFile;
  std::shared_ptr<object::ObjectFile> objFile;
  // The objects the files point into; shared by the children of one
  // listing so that objFile stays valid.
  std::shared_ptr<object::ObjectList> objects;
  std::vector<Resource> Children;
  bool doesntExist = false;
  std::optional<Lock> lock;  // the unexpired lock of exactly this href

  bool Exists() const { return !doesntExist; }
  bool IsFile() const { return Exists() && ExpFile != nullptr; }
  bool IsDir() const { return Exists() && ExpFile == nullptr; }
  const std::string& Name() const { return displayname; }
  // The last collection of colPath; null without one.
  std::shared_ptr<collection::Collection> LastCollection() const {
    return colPath.empty() ? nullptr : colPath[colPath.size() - 1];
  }
  // The display name without the extension and its dot; "" stays "".
  std::string NameWithoutExt(std::string_view extension) const;
  std::vector<Resource> Files() const { return Children; }
  // href and " [new]", " [file]" or " [dir]".
  std::string String() const;
  // A debugging listing on standard error.
  void Dump() const;

  // Fills Children for the last collection of colPath (nothing without
  // one): the readable sub-collections, then the preferred files of the
  // readable objects (at most 100,000 rows) and of their linked objects.
  // Throws "Loading collection objects failed: ...".
  void loadChildren(database::Tx& tx, Reading reading);

  // The multistatus document: this resource, and for a folder with depth
  // above 0 each child. No database access.
  std::string PropstatXML(int depth) const;
};

// Resolves the path (which begins with the 14 characters of the prefix) for
// the requester of tx. A folder gets its children listed. A path naming no
// folder gets as Children the folder's sub-collections and the files of
// the objects that may hold a file of that name, found by the stored
// files' names without loading the others (where the data model lets
// every shown file lie in the object's own values or in those of objects
// linking to it; otherwise the folder is listed): the resource is the
// same as with the whole listing, its Children are not the listing.
Resource NewResourceFromPath(database::Tx& tx, std::string_view path, Reading reading);

// The path's collections and lock as NewResourceFromPath resolves them,
// without the folder's files: a folder, or a name that does not name a
// folder as a new resource (a file of that name is not looked for), with
// the lock of the href. For the checks of a write that resolves the path
// again before it changes anything. Throws as NewResourceFromPath.
Resource NewPathTarget(database::Tx& tx, std::string_view path);

// Whether the requester holds the collection right ("bag_read",
// "bag_write", "create_in_collection", ...) on c.
bool HasBagRight(const collection::Collection& c, std::string_view right);

// "Thu, 01 Jan 2026 10:00:00 GMT" of the time as it reads (no zone
// conversion).
std::string DateText(std::chrono::system_clock::time_point t);

}  // namespace vyro::webdav
