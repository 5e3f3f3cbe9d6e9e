// File: the stored file records that configuration values and custom data
// refer to, as far as the base configuration needs them (id, class, status,
// versions, the API form), and SystemFile, the rows of table "system_file"
// that mark a file as used outside object values.
//
// Records are shared by reference: a value that refers to a file, the typed
// settings made from that value and a FileList collected from them all hold
// the same record, so one Load fills every holder. Load and the API form
// come from the file package, which installs its loader once at start-up
// (SetFileLoader) before requests run; without a loader no file row can be
// read, so every Load of a non-empty list fails as "not found".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/list.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::baseconfig {

struct File {
  int64_t Id = 0;
  std::string Class;   // "image" for the logo and the login background
  std::string Status;  // "done", "error", or a production state

  // Set by the loader: the uploading user when known, and whether the file
  // is an original or a produced version of that name.
  std::optional<int64_t> UploadUserId;
  bool IsOriginal = true;
  std::string VersionName;
  // Further attributes of the API form ("_id" excluded), set by the loader.
  boost::json::object Attributes;
  std::vector<std::shared_ptr<File>> Versions;
  // Run by Load once the record is filled; an error fails the load.
  std::function<void(const File&)> LoadHook;
};

using FileList = std::vector<std::shared_ptr<File>>;

// What the API form of a file includes.
struct ApiFlags {
  bool Versions = false;
};

// What a load reads besides the records themselves.
struct FileLoadOptions {
  bool ChildVersions = false;
};

// The API form of a file: "_id", the attributes and, with Versions, the
// key "versions" (the versions' API forms).
boost::json::object ObjectToApi(const File& file, const ApiFlags& flags);

// A record from the API form of a file, of which "_id" (an integer) is
// required. Throws base::Error ("json: ...") for another shape.
std::shared_ptr<File> FileFromApi(const boost::json::value& api);

// Fills every record in place from the stored rows; what is read is the
// installed loader's business. Throws "Unable to load file #<i> with ID 0."
// for a record without id, "FileList.Load: Not all files found in DB.
// Loaded: <n>, Expected: <m>." when rows are missing, and then runs each
// record's LoadHook.
void Load(database::Tx& tx, FileList& files, const FileLoadOptions& options = {});

// The loader: fills the records it finds, returns how many. Installed once,
// before requests run (nullptr uninstalls it).
using FileLoader = std::function<size_t(database::Tx&, FileList&, const FileLoadOptions&)>;
void SetFileLoader(FileLoader loader);

// One row of "system_file": a file and its one owner.
struct SystemFile {
  int64_t FileID = 0;
  std::optional<int64_t> BaseconfigID;
  std::optional<int64_t> PoolID;
  std::optional<int64_t> UserID;
  std::optional<int64_t> ObjecttypeID;

  static constexpr auto Fields() {
    using record::Field;
    using S = SystemFile;
    return record::Describe(Field("FileID", &S::FileID).Column("file_id"),
                            Field("BaseconfigID", &S::BaseconfigID).Column("baseconfig_id"),
                            Field("PoolID", &S::PoolID).Column("pool_id"),
                            Field("UserID", &S::UserID).Column("user_id"),
                            Field("ObjecttypeID", &S::ObjecttypeID).Column("objecttype_id"));
  }
};

class SystemFiles : public base::List<SystemFile> {
 public:
  using List::List;
  using List::push_back;
  // One multi-row insert through the caller's transaction; nothing for an
  // empty list.
  void Insert(database::Tx& tx) const;
};

// The row of the file, none when nothing outside object values uses it.
std::optional<SystemFile> LoadSystemFileByID(database::Tx& tx, int64_t fileId);

}  // namespace vyro::baseconfig
