/*
 * Collects file work as rows in memory and inserts them in one statement through the caller's
 * transaction. Add and AddIDs both end in AddID, which checks the id and fills a row; Save then
 * stamps and writes the rows. The remaining functions name priorities and statuses and convert
 * priorities to and from JSON numbers.
 */
#include "db/filequeue/filequeue.h"

#include <chrono>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"

namespace vyro::filequeue {

std::string String(Priority p) {
  switch (p) {
    case kPriorityBackground:
      return "background";
    case kPriorityNormal:
      return "normal";
    case kPriorityInteractive:
      return "interactive";
    case kPrioritySynchronous:
      return "synchronous";
    default:
      return "unknown";
  }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Priority p) {
  jv = static_cast<int64_t>(p);
}

// The number is not compared with the named values: 7 becomes a Priority that String calls
// "unknown".
Priority tag_invoke(const boost::json::value_to_tag<Priority>&, const boost::json::value& jv) {
  if (!jv.is_int64()) throw base::Error("json: cannot unmarshal priority: not an integer");
  return static_cast<Priority>(jv.get_int64());
}

std::string String(Status s) {
  switch (s) {
    case kStatusNew:
      return "new";
    case kStatusProcessing:
      return "processing";
    default:
      return "unknown";
  }
}

void FileQueues::AddID(int64_t id, std::string_view action, Priority priority) {
  if (id < 1) throw base::Panic("unable to queue item with id <= 0");
  FileQueue row;
  row.Action = std::string(action);
  row.FileID = id;
  row.Priority = priority;
  rows_.push_back(std::move(row));
}

void FileQueues::AddIDs(const std::vector<int64_t>& ids, std::string_view action,
                        Priority priority) {
  // All ids are checked before the first row is added, so {4, -1} throws without leaving a row for
  // 4.
  for (int64_t id : ids) {
    if (id < 1) throw base::Panic("unable to queue item with id <= 0");
  }
  for (int64_t id : ids) AddID(id, action, priority);
}

void FileQueues::Save(database::Tx& tx) {
  if (rows_.empty()) return;
  const rowsmith::Time now = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  for (FileQueue& row : rows_) {
    // A default-constructed time means unset; a time the caller put in through Rows() is kept.
    if (row.LastStatusAt == rowsmith::Time{}) row.LastStatusAt = now;
  }
  // The rows belong to the caller's transaction: its commit decides.
  base::WithContext("File queue insert failed", [&] { tx.InsertBulk("file_queue", rows_); });
}

std::vector<int64_t> FileQueues::IDs() const {
  std::vector<int64_t> ids;
  ids.reserve(rows_.size());
  for (const auto& r : rows_) ids.push_back(r.ID);
  return ids;
}

}  // namespace vyro::filequeue
