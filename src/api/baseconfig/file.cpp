#include "api/baseconfig/file.h"

#include <boost/json/array.hpp>

#include "base/error.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "json/codec.h"

namespace vyro::baseconfig {
namespace {

// Written once at start-up, read by every load afterwards.
FileLoader& Loader() {
  static FileLoader loader;
  return loader;
}

}  // namespace

void SetFileLoader(FileLoader loader) { Loader() = std::move(loader); }

boost::json::object ObjectToApi(const File& file, const ApiFlags& flags) {
  boost::json::object out = file.Attributes;
  out["_id"] = file.Id;
  if (flags.Versions && !file.Versions.empty()) {
    boost::json::array versions;
    for (const auto& v : file.Versions) versions.push_back(ObjectToApi(*v, ApiFlags{}));
    out["versions"] = std::move(versions);
  }
  return out;
}

std::shared_ptr<File> FileFromApi(const boost::json::value& api) {
  if (!api.is_object()) {
    throw base::Error("json: cannot unmarshal " + std::string(to_string(api.kind())) +
                      " into a file record");
  }
  auto file = std::make_shared<File>();
  for (const auto& kv : api.get_object()) {
    if (kv.key() == "_id") {
      json::Decode(kv.value(), file->Id);
    } else if (kv.key() != "versions") {
      file->Attributes[kv.key()] = kv.value();
    }
  }
  return file;
}

void Load(database::Tx& tx, FileList& files, const FileLoadOptions& options) {
  if (files.empty()) return;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i]->Id == 0) {
      throw base::Error(base::Sprintf("Unable to load file #%d with ID 0.", int64_t(i)));
    }
  }
  const size_t loaded = Loader() ? Loader()(tx, files, options) : 0;
  if (loaded != files.size()) {
    throw base::Error(
        base::Sprintf("FileList.Load: Not all files found in DB. Loaded: %d, Expected: %d.",
                      int64_t(loaded), int64_t(files.size())));
  }
  for (const auto& f : files) {
    if (f->LoadHook) f->LoadHook(*f);
  }
}

void SystemFiles::Insert(database::Tx& tx) const {
  if (empty()) return;
  tx.InsertBulk("system_file", Items());
}

std::optional<SystemFile> LoadSystemFileByID(database::Tx& tx, int64_t fileId) {
  return tx.Get<SystemFile>("SELECT * FROM \"system_file\" WHERE \"file_id\" = ?", {fileId});
}

}  // namespace vyro::baseconfig
