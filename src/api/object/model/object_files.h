// object files: the files an object holds through its files values, one
// entry per file, and the files per column with their difference between
// two versions of an object.
//
// Contract: the listings walk the object with its current mask (Crawl) and
// hand out references to the object's own file entries; they read and
// write nothing stored. A walk writes the values' contexts, so one object
// is listed by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/intarr.h"
#include "base/list.h"

namespace vyro::baseconfig {
struct File;
}
namespace vyro::vcontext {
struct Output;
}

namespace vyro::object {

struct Object;
class ObjectList;
struct Value;
struct ValueFile;

// One file of an object. Value is the files value holding it; it lives as
// long as the object's record does.
struct ObjectFile {
  object::Object* Object = nullptr;
  std::shared_ptr<object::ValueFile> ValueFile;
  object::Value* Value = nullptr;
  std::shared_ptr<baseconfig::File> File;
  int64_t ValueFileIdx = 0;
};

class ObjectFiles : public base::List<ObjectFile> {
 public:
  using List::List;
  using List::push_back;
  using List::operator[];

  // The entries for which pred holds, in order; none without pred.
  ObjectFiles Filter(const std::function<bool(const ObjectFile&)>& pred) const;
  // The entries whose file is the preferred one of its value.
  ObjectFiles Preferred() const;
};

// Every file of every files value of the object in walk order (nested rows
// and reverse-nested children included).
ObjectFiles Files(Object& o);
ObjectFiles Files(const ObjectList& list);
ObjectFiles FilesPreferred(Object& o);
// Files of the object and of the linked objects the long output options
// walk into; every entry names o as its object.
ObjectFiles FilesWithLinked(Object& o, const vcontext::Output& longOutput);
// The loaded linked objects' values, in walk order.
std::vector<Value*> LinkedObjectValues(Object& o);
// Empties the file list of every files value of the objects.
void RemoveFiles(const ObjectList& list);

struct FileCol {
  std::shared_ptr<baseconfig::File> File;
  object::Value* Value = nullptr;
};

class FileCols : public base::List<FileCol> {
 public:
  using List::List;
  using List::push_back;
  using List::operator[];

  const FileCol* ById(int64_t fileId) const;
  base::IntArr FileIds() const;
  std::vector<std::shared_ptr<baseconfig::File>> Files() const;
};

// The files of an object per column API id.
class FilesByColumnApiId {
 public:
  std::map<int64_t, FileCols> Columns;

  // The files of the object's files values that have a file record; an
  // absent object has none.
  static FilesByColumnApiId Of(Object* o);

  // The first entry with the file id in any column.
  const FileCol* ById(int64_t fileId) const;
  // Per column of either map: this map's ids (old) against other's (new).
  std::map<int64_t, base::IntDiffMap> Diff(const FilesByColumnApiId& other) const;
  // "[<col>FILE: Id: .. Name: .. Ext: .. Size: .. Version: .. Status: ..]".
  std::string String() const;
};

}  // namespace vyro::object
