/*
 * Finds the file references in nested JSON and either reads them into records or overwrites them
 * with fresh API forms. FilesInMap and FilesInValue call each other down the tree and share one
 * path vector, pushing a step before each descent and popping it after. Files and MergeFiles
 * differ only in the visitor they pass to that walk.
 */
#include "api/baseconfig/custom_data.h"

#include "api/baseconfig/file_api.h"

#include <boost/json/array.hpp>

#include "api/baseconfig/errors.h"

namespace vyro::baseconfig {
namespace {

std::string JoinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

void FilesInMap(boost::json::object& data, const FileRefVisitor& visit,
                std::vector<std::string>& path) {
  for (auto& kv : data) {
    std::string key(kv.key());
    if (key.ends_with(kFileRefSuffix)) {
      // The path given here ends at the holder and leaves out the key. The reference's own value
      // is not walked, so nothing inside it, including what a visitor has just put there, is
      // visited.
      visit(data, key, path);
      continue;
    }
    path.push_back(std::move(key));
    FilesInValue(kv.value(), visit, path);
    path.pop_back();
  }
}

void FilesInValue(boost::json::value& data, const FileRefVisitor& visit,
                  std::vector<std::string>& path) {
  if (data.is_object()) {
    FilesInMap(data.get_object(), visit, path);
  } else if (data.is_array()) {
    auto& list = data.get_array();
    for (size_t i = 0; i < list.size(); ++i) {
      path.push_back(std::to_string(i));
      FilesInValue(list[i], visit, path);
      path.pop_back();
    }
  }
}

FileList CustomData::Files() const {
  // The walk hands out mutable holders; reading goes through a copy.
  boost::json::object data = *this;
  FileList out;
  std::vector<std::string> path;
  FilesInMap(
      data,
      [&](boost::json::object& holder, const std::string& key, const std::vector<std::string>& at) {
        try {
          out.push_back(FileFromApi(holder.at(key)));
        } catch (const std::exception& e) {
          std::vector<std::string> full = at;
          full.push_back(key);
          throw ErrCustomDataFileWrongFormat().Path(JoinPath(full)).Err(e.what());
        }
      },
      path);
  return out;
}

CustomData& CustomData::MergeFiles(const FileList& files, const ApiFlags& flags) {
  std::vector<std::string> path;
  FilesInMap(
      *this,
      [&](boost::json::object& holder, const std::string& key, const std::vector<std::string>&) {
        // Only the value of an existing key is assigned; adding or erasing keys in holder would
        // invalidate the loop in FilesInMap that is running over it.
        boost::json::value& ref = holder.at(key);
        const boost::json::value* id =
            ref.is_object() ? ref.get_object().if_contains("_id") : nullptr;
        if (id == nullptr || !id->is_int64()) return;
        for (const auto& f : files) {
          // With duplicate ids in files, the first record wins.
          if (f->Id == id->get_int64()) {
            ref = json::Encode(ObjectToApi(*f, flags));
            return;
          }
        }
      },
      path);
  return *this;
}

}  // namespace vyro::baseconfig
