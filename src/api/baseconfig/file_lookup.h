// file lookups and duplicates: stored files found by their reference while
// API records are turned into stored ones, the stored files sharing a
// file's content hash with the objects that use them, and the version
// names and statuses offered by the file inspection.
//
// Contract: everything runs on the caller's transaction; lookups are
// filled by one decoding task and resolved once. Duplicates shows every
// current object that uses a file: a road that hands them to a caller
// filters them by the caller's read rights.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/file.h"
#include "base/list.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::baseconfig {

// One reference to resolve; the decoder that made it receives the file
// record through its after-load hook.
class FileLookup {
 public:
  FileLookup() = default;
  explicit FileLookup(std::string reference, std::function<void(const File&)> afterLoad = nullptr)
      : Reference(std::move(reference)), afterLoad_(std::move(afterLoad)) {}

  std::string Reference;

  // {"reference": ...}, for messages.
  std::string String() const;
  // A row for the reference was read.
  bool Found() const { return found_; }

  static constexpr auto Fields() {
    return record::Describe(record::Field("Reference", &FileLookup::Reference).Json("reference"));
  }

 private:
  friend class FileLookups;
  std::function<void(const File&)> afterLoad_;
  bool found_ = false;
};

class FileLookups : public base::List<std::shared_ptr<FileLookup>> {
 public:
  using List::List;
  using List::push_back;

  // Resolves every lookup with one query (none for an empty list): each
  // lookup of a returned row's reference is marked found and its hook run
  // with that row's record, a plain row (not loaded: no URLs, class or
  // technical metadata), the same record for every lookup of one
  // reference. Throws "FileLookups.Find: ..." for the query, "FileLookups:
  // AfterLoad error: #<i> <cause>" (i: the position among the lookups of
  // that reference) and "FileLookups: Did not find lookup: <String>" for
  // the first lookup in list order without a row.
  void Find(database::Tx& tx) const;
};

// An object value that holds a file.
struct LinkedSystemObject {
  int64_t SystemObjectId = 0;
  int64_t ColumnId = 0;  // the API id of the value's column
  int64_t FileId = 0;    // not serialised

  static constexpr auto Fields() {
    using record::Field;
    using L = LinkedSystemObject;
    return record::Describe(
        Field("SystemObjectId", &L::SystemObjectId)
            .Json("_system_object_id")
            .Column("system_object_id"),
        Field("ColumnId", &L::ColumnId).Json("_column_id").Column("column_api_id"),
        Field("FileId", &L::FileId).Json("-").Column("file_id"));
  }
};

// A stored file with the same content hash, and the current objects that
// use it.
struct Duplicate {
  int64_t FileId = 0;
  double Certainty = 1;
  std::vector<LinkedSystemObject> LinkedSystemObjects;

  static constexpr auto Fields() {
    using record::Field;
    using D = Duplicate;
    return record::Describe(
        Field("FileId", &D::FileId).Json("_id"),
        Field("Certainty", &D::Certainty).Json("certainty"),
        Field("LinkedSystemObjects", &D::LinkedSystemObjects).Json("linked_system_objects"));
  }
};

class Duplicates : public base::List<Duplicate> {
 public:
  using List::List;
  using List::operator[];

  // The first entry of the file, or nullptr.
  const Duplicate* ById(int64_t fileId) const;

 private:
  friend Duplicates FindDuplicates(database::Tx& tx, const File& file);
};

// The stored files with the file's hash (the file itself among them) that
// a current object (its latest version, not deleted) uses, each with those
// uses, in the order in which each file first appears among them. A file
// without a hash, or whose hash nothing else shares, has none.
Duplicates FindDuplicates(database::Tx& tx, const File& file);

// The distinct non-empty version names of all files, ascending.
std::vector<std::string> GetDistinctVersions(database::Tx& tx);
// The 13 known statuses, ascending.
std::vector<std::string> GetDistinctStatus();

}  // namespace vyro::baseconfig
