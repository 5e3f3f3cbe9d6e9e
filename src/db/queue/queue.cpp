/*
 * Collects index work as rows, inserts them through the caller's transaction and wakes waiting
 * workers once that transaction has committed. Save registers NotifyCommitted to run after the
 * commit; it raises a counter shared by the whole process. Workers read that counter with
 * CommittedCount and pass it to WaitCommitted, which sleeps until it changes.
 */
#include "db/queue/queue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::queue {

std::string String(Priority p) {
  switch (p) {
    case kPriorityNormal:
      return "normal";
    case kPriorityReindex:
      return "reindex";
    case kPriorityEvent:
      return "event";
  }
  return "unknown";
}

std::string String(Status s) {
  switch (s) {
    case kStatusNew:
      return "new";
    case kStatusProcessing:
      return "processing";
  }
  return "unknown";
}

std::vector<int64_t> Queues::IDs() const {
  std::vector<int64_t> ids;
  ids.reserve(size());
  for (const IndexQueue& q : *this) ids.push_back(q.ID);
  return ids;
}

IndexQueuer NewIndexQueuer() { return IndexQueuer(); }

namespace {

struct Signal {
  std::mutex mu;
  // The _any variant is needed because its waits accept a stop_token.
  std::condition_variable_any cv;
  // Read and changed only while mu is held.
  uint64_t count = 0;
};
Signal& Committed() {
  static Signal s;
  return s;
}

void NotifyCommitted() {
  Signal& s = Committed();
  {
    std::lock_guard lock(s.mu);
    ++s.count;
  }
  // Called after the lock is released, so that woken threads do not block on mu at once.
  s.cv.notify_all();
}

}  // namespace

uint64_t CommittedCount() {
  Signal& s = Committed();
  std::lock_guard lock(s.mu);
  return s.count;
}

// Take seen before looking at the queue: if it was 4 and a commit has since made the count 5, this
// returns true without sleeping, so no commit is missed. False means timeout or stop with the
// count unchanged.
bool WaitCommitted(uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop) {
  Signal& s = Committed();
  std::unique_lock lock(s.mu);
  return s.cv.wait_for(lock, stop, timeout, [&] { return s.count != seen; });
}

void IndexQueuer::AddRow(int64_t id, std::string type, std::string_view action,
                         bool eventPriority) {
  if (id < 1) throw base::Panic("unable to queue item with id <= 0");
  IndexQueue row;
  // Has to run before type is moved from on the next line.
  row.Priority = eventPriority && type == "event" ? kPriorityEvent : kPriorityNormal;
  row.Type = std::move(type);
  row.Action = std::string(action);
  row.ObjectID = id;
  rows_.push_back(std::move(row));
}

void IndexQueuer::AddIDs(std::string_view type, const std::vector<int64_t>& ids,
                         std::string_view action) {
  for (int64_t id : ids) AddRow(id, std::string(type), action, false);
}

void IndexQueuer::Save(database::Tx& tx) {
  if (rows_.empty()) return;
  const rowsmith::Time now = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  for (IndexQueue& row : rows_) {
    if (row.LastStatusAt == rowsmith::Time{}) row.LastStatusAt = now;
  }
  try {
    // The rows belong to the caller's transaction; a cancelled request does
    // not cut the insert short (the transaction still decides).
    tx.InsertBulk("index_queue", static_cast<std::vector<IndexQueue>&>(rows_));
  } catch (const base::Panic&) {
    // A Panic passes through unchanged; other exceptions get the context text.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Index queue insert failed");
  }
  // Workers of this process that found the queue empty claim again once
  // the rows are visible, instead of at their next period.
  tx.AfterCommit(NotifyCommitted);
}

}  // namespace vyro::queue
