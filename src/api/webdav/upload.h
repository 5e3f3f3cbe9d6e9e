// webdav uploads: a file stored into a folder becomes objects. The
// folder's upload settings (its collection's own or its nearest
// ancestor's) decide which objects receive the file (compileUploadInfo);
// Put stores the body as the folder owner's upload and links the file to
// those objects in a write transaction of its own; a background task then
// merges what the file's metadata maps to into a new object.
//
// Contract: the decision runs on the linking transaction, whose context
// carries the owner's session, and changes nothing stored: it prepares the
// objects in memory. Every write is also checked for the requester (the
// context of the request): its upload right bounds the class and size of
// the stored body, a new object needs its "create_in_collection" on the
// folder, a changed object its "write". Failures throw base::Error with
// the texts below, ErrDotFilenameNotAllowed, ErrResourceLocked, NotExist
// and the rights errors of acl.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/object/model/object.h"
#include "core/global/context_fwd.h"

namespace vyro::baseconfig {
struct File;
}
namespace vyro::collection {
struct CollectionCreateObject;
}
namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {
class Mask;
}
namespace vyro::fileupload {
class Stream;
}
namespace vyro::mapping {
struct Mapping;
}
namespace vyro::user {
struct User;
}

namespace vyro::webdav {

struct Resource;

// A numbered member of a series: the stem, separators, a number, a dot and
// an extension ("scan_002.tif" has the stem "scan").
inline const std::regex kSeriesPattern("^(.*)[_\\- ]+[0-9]+\\.[a-zA-Z]+[a-zA-Z0-9]*$");
// The stem of a series member; none when the name is no member.
std::optional<std::string> SeriesStem(const std::string& name);

// What the decision prepared.
struct uploadInfo {
  // The objects to save, in order.
  object::ObjectList objectList;
  // The entry that will point to the uploaded file.
  std::shared_ptr<object::ValueFile> valueFile;
  // The settings used.
  std::shared_ptr<const collection::CollectionCreateObject> createObject;

  // A record holding one new files value of the upload field with one
  // preferred entry, which becomes valueFile. Throws "Unable to create
  // value: %q".
  std::shared_ptr<object::Record> getRecord();
};

// Decides, on the owner's transaction, which objects receive a file of the
// resource's name stored in its folder (r is a name that does not exist,
// resolved with Reading::kWrite; its folder's children listed where
// ComparesSiblings says so).
uploadInfo compileUploadInfo(database::Tx& tx, const Resource& r);

// Whether the decision for r compares its name with the folder's other
// files: the settings in force recognise versions or series.
bool ComparesSiblings(database::Tx& tx, const Resource& r);

// Builds an object from a file's metadata through a mapping and a mask.
using MetadataMapper = std::function<std::shared_ptr<object::Object>(
    database::Tx& tx, baseconfig::File& file, const mapping::Mapping& m,
    const datamodel::Mask& mask)>;

// How long the metadata task waits for the file's processing.
struct MetadataWait {
  int rounds = 1200;
  std::chrono::milliseconds interval{500};
};

// The metadata task of a new object: the settings' mapping (or with
// MappingStandard the object's image-import mapping) applied to the file
// once its status is "done" or "error" (or after the wait), the linked
// objects the mapping created saved once per equal content, and the
// result merged into the object's next version, each step in its own
// transaction on the background context. An object above version 1 or
// without mapping ends it at once. Errors are logged as "Unable to map
// metadata from file: %s".
struct MetadataTask {
  std::shared_ptr<object::Object> top;
  std::shared_ptr<const collection::CollectionCreateObject> createObject;
  std::shared_ptr<baseconfig::File> file;
  // The owner that new linked objects get, and the folder's owner user
  // whose session writes (none: the background context's).
  std::shared_ptr<const acl::Who> collectionOwner;
  std::shared_ptr<user::User> owner;
  MetadataMapper mapper;
  MetadataWait wait;

  // Ends early when stop is requested while waiting.
  void Run(const global::Context& bg, std::stop_token stop = {}) const;

 private:
  void RunSteps(const global::Context& bg, std::stop_token stop) const;
};

// The mapper that Put's metadata tasks use; object::ObjectFromMetadata
// unless replaced (tests).
MetadataMapper& PutMetadataMapper();
MetadataWait& PutMetadataWait();

// Links the stored file to the objects the decision prepared and saves
// them into the folder's collection (the owner's transaction tx); the
// requester's rights are checked on the context req. Starts the metadata
// task on bg. Returns the saved objects.
object::ObjectList linkToObject(database::Tx& tx, const global::Context& req,
                                const global::Context& bg, const Resource& r,
                                const std::shared_ptr<baseconfig::File>& file);

// Stores the body as a new file of the folder's owner and links it to
// objects; r is the path as NewPathTarget (or NewResourceFromPath)
// resolved it before the body. An existing file of the name is replaced:
// the body is stored first, then in one write transaction the name is
// resolved again, its file removed as DELETE removes it (Delete of
// write.h, with the token), the name resolved again, decided and linked; a
// failure leaves the old file as it was (the stored body stays). Returns
// the saved objects.
object::ObjectList Put(const global::Context& req, const global::Context& bg, const Resource& r,
                       fileupload::Stream& body, std::string_view token);

}  // namespace vyro::webdav
