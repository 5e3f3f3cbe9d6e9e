/*
 * Resolves batches of references to file records with one query, and pairs files of equal hash
 * with the objects that use them. Find groups the lookups by reference, hands each returned row to
 * its group's hooks, then checks that no lookup was left without a row. FindDuplicates needs two
 * queries, the files by hash and then their uses, which it groups by file. The queries run on the
 * transaction the caller passes in; the status list needs none.
 */
#include "api/baseconfig/file_lookup.h"

#include <algorithm>
#include <map>

#include <boost/json/serialize.hpp>

#include "api/baseconfig/file_row.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "json/codec.h"

namespace vyro::baseconfig {
namespace {

// "<text><cause>": a cause joined without the ": " of a wrap, still
// reachable as the cause.
class JoinedError : public base::ErrorBase<JoinedError> {
 public:
  JoinedError(std::string text, const std::exception& cause) : text_(std::move(text)) {
    SetParentPtr(base::Capture(cause));
  }
  std::string Message() const override { return text_ + Unwrap()->Message(); }

 private:
  std::string text_;
};

}  // namespace

std::string FileLookup::String() const { return boost::json::serialize(json::Encode(*this)); }

void FileLookups::Find(database::Tx& tx) const {
  if (empty()) return;
  // One reference may have several lookups, hence a vector per key. The raw pointers rely on this
  // list keeping its shared_ptrs, so a hook must not remove lookups from it.
  std::map<std::string, std::vector<FileLookup*>> byRef;
  std::vector<std::string> refs;
  refs.reserve(size());
  for (const auto& l : *this) {
    byRef[l->Reference].push_back(l.get());
    refs.push_back(l->Reference);
  }
  std::vector<FileRow> rows;
  base::WithContext("FileLookups.Find",
                    [&] { tx.Query(rows, "SELECT * FROM \"file\" WHERE reference IN ?", {refs}); });
  for (const FileRow& row : rows) {
    // A row with a null reference, or one that matches no requested string exactly, stops the
    // whole call instead of being skipped.
    auto it = row.Reference ? byRef.find(*row.Reference) : byRef.end();
    if (it == byRef.end()) throw base::Panic("FileLookups: Ref returned wasn't requested.");
    File file;
    FromRow(row, file);
    for (size_t i = 0; i < it->second.size(); ++i) {
      FileLookup* l = it->second[i];
      // Set before the hook test, so a lookup without a hook also counts as found.
      l->found_ = true;
      if (!l->afterLoad_) continue;
      try {
        l->afterLoad_(file);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        // The index restarts at 0 for each row: if a reference's second lookup fails, the text has
        // "#1 ".
        throw JoinedError(base::Sprintf("FileLookups: AfterLoad error: #%d ", int64_t(i)), e);
      }
    }
  }
  for (const auto& l : *this) {
    if (!l->found_) {
      throw base::Error(base::Sprintf("FileLookups: Did not find lookup: %s", l->String()));
    }
  }
}

const Duplicate* Duplicates::ById(int64_t fileId) const {
  for (const Duplicate& d : *this) {
    if (d.FileId == fileId) return &d;
  }
  return nullptr;
}

Duplicates FindDuplicates(database::Tx& tx, const File& file) {
  Duplicates out;
  // Without this, files lacking a hash would all count as duplicates of one another.
  if (file.Hash.empty()) return out;
  FileList same;
  LoadRows(tx, same, FileLoadContext{.Where = "hash = ?", .WhereArgs = {file.Hash}});
  if (same.empty()) return out;
  std::vector<LinkedSystemObject> links;
  tx.Query(links,
           "SELECT v.file_id, v.column_api_id, o.system_object_id FROM value v JOIN object o ON "
           "o.id = v.object_id WHERE v.file_id IN ? AND o.latest_version = TRUE AND o.deleted_at "
           "IS NULL",
           {same.Ids()});
  for (LinkedSystemObject& link : links) {
    // The query sets no order, so a file's uses may be scattered: file ids 7, 9, 7 give two
    // entries, the first with two uses.
    auto it = std::find_if(out.MutableItems().begin(), out.MutableItems().end(),
                           [&](const Duplicate& d) { return d.FileId == link.FileId; });
    if (it == out.MutableItems().end()) {
      out.push_back(Duplicate{.FileId = link.FileId, .Certainty = 1, .LinkedSystemObjects = {}});
      // push_back may reallocate, which invalidates the iterator, so it is taken anew.
      it = out.MutableItems().end() - 1;
    }
    it->LinkedSystemObjects.push_back(link);
  }
  return out;
}

std::vector<std::string> GetDistinctVersions(database::Tx& tx) {
  std::vector<std::string> names;
  tx.Query(names,
           "SELECT DISTINCT version_name FROM \"file\" WHERE version_name <> '' ORDER BY "
           "version_name ASC");
  return names;
}

std::vector<std::string> GetDistinctStatus() {
  std::vector<std::string> statuses = {"pending",
                                       "pending_copy_internal",
                                       "pending_metadata_internal",
                                       "pending_produce_internal",
                                       "pending_manual_produce_internal",
                                       "sync",
                                       "processing",
                                       "done",
                                       "error",
                                       "deferred",
                                       "new",
                                       "queued",
                                       "started"};
  std::stable_sort(statuses.begin(), statuses.end());
  return statuses;
}

}  // namespace vyro::baseconfig
