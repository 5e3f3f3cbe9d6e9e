// filequeue: the rows of the persistent to-do list of background file work,
// table "file_queue", and the list through which every writer inserts them
// in one statement inside its own write transaction.
//
// Contract: a writer builds a FileQueues, adds one row per file and action
// (Add for a QueueItem, AddIDs for bare ids) and calls Save once with its
// write transaction, so that the rows commit or roll back with the change.
// An id below 1 is a programming fault (base::Panic "unable to queue item
// with id <= 0"). A list belongs to one task and is not locked; claiming
// the rows is the file workers' business.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "rowsmith/rowsmith.h"

namespace vyro::database {
class Tx;
}

namespace vyro::filequeue {

// Higher values are claimed first; other values may be stored.
enum Priority : int64_t {
  kPriorityBackground = -1,
  kPriorityNormal = 0,
  kPriorityInteractive = 1,
  kPrioritySynchronous = 2,
};
// "background", "normal", "interactive", "synchronous", or "unknown".
std::string String(Priority p);
// The JSON form: the number.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Priority p);
Priority tag_invoke(const boost::json::value_to_tag<Priority>&, const boost::json::value& jv);

enum Status : int64_t { kStatusNew = 0, kStatusProcessing = 1 };
// "new", "processing", or "unknown" for any other value.
std::string String(Status s);

// One row of "file_queue". The id, the creation time and the start time are
// left to the database while unset.
struct FileQueue {
  int64_t ID = 0;
  rowsmith::Time CreatedAt{};
  std::string Action;  // "copy", "sync", "produce" or "metadata"
  int64_t FileID = 0;
  filequeue::Priority Priority = kPriorityNormal;
  filequeue::Status Status = kStatusNew;
  rowsmith::Time LastStatusAt{};
  std::optional<rowsmith::Time> StartAfter;

  static constexpr auto Fields() {
    using record::Field;
    using F = FileQueue;
    return record::Describe(Field("ID", &F::ID).Column("id,pk,omitempty"),
                            Field("CreatedAt", &F::CreatedAt).Column("created_at,omitempty"),
                            Field("Action", &F::Action).Column("action"),
                            Field("FileID", &F::FileID).Column("file_id"),
                            Field("Priority", &F::Priority).Column("priority"),
                            Field("Status", &F::Status).Column("status"),
                            Field("LastStatusAt", &F::LastStatusAt).Column("last_status_at"),
                            Field("StartAfter", &F::StartAfter).Column("start_after,omitempty"));
  }
};

// Anything queued by its id (the file record is one).
template <class T>
concept QueueItem = requires(const T& item) {
  { item.GetID() } -> std::convertible_to<int64_t>;
};

class FileQueues {
 public:
  template <QueueItem T>
  void Add(const T& item, std::string_view action, Priority priority) {
    AddID(item.GetID(), action, priority);
  }
  // One row per id, in list order.
  void AddIDs(const std::vector<int64_t>& ids, std::string_view action, Priority priority);

  // Inserts all rows with one multi-row INSERT through the caller's
  // transaction, stamping rows without a last status time with the current
  // time cut to whole seconds. No rows: no statement. Throws "File queue
  // insert failed: ...".
  void Save(database::Tx& tx);

  std::vector<int64_t> IDs() const;
  size_t Len() const { return rows_.size(); }
  std::vector<FileQueue>& Rows() { return rows_; }

 private:
  void AddID(int64_t id, std::string_view action, Priority priority);

  std::vector<FileQueue> rows_;
};

}  // namespace vyro::filequeue
