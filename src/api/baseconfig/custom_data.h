// CustomData: free JSON data (of configuration "json" values, and of users,
// pools and object types) in which an entry whose key ends in ":uxo_file"
// refers to a stored file by the file's API form (of which "_id" matters).
// References may stand at any depth, inside objects and lists.
//
// Files reads; MergeFiles changes the data in place, so callers pass data
// that no other thread reads at the same time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/file.h"

namespace vyro::baseconfig {

struct ApiFlags;

// The suffix of a key that holds a file reference.
inline constexpr std::string_view kFileRefSuffix = ":uxo_file";

// Called for each reference: the object holding it, its key, and the path
// of that object (keys and list indexes in decimal). An exception from it
// stops the walk.
using FileRefVisitor = std::function<void(boost::json::object& holder, const std::string& key,
                                          const std::vector<std::string>& path)>;

// The walk over an object and over any value.
void FilesInMap(boost::json::object& data, const FileRefVisitor& visit,
                std::vector<std::string>& path);
void FilesInValue(boost::json::value& data, const FileRefVisitor& visit,
                  std::vector<std::string>& path);

class CustomData : public boost::json::object {
 public:
  using boost::json::object::object;
  CustomData() = default;
  explicit CustomData(boost::json::object data) : boost::json::object(std::move(data)) {}

  // The records of the references, in the order met. A reference that is not
  // a file's API form throws CustomDataFileWrongFormat with the path
  // "a.0.x:uxo_file" and the cause's text.
  FileList Files() const;
  // Replaces each reference whose "_id" names one of the records by that
  // record's API form; other references, and those without a readable
  // "_id", stay as they are. Never fails.
  CustomData& MergeFiles(const FileList& files, const ApiFlags& flags);
};

}  // namespace vyro::baseconfig
