// queue: the rows of the search index's to-do list, table "index_queue",
// and the collector through which a save gathers its rows and inserts them
// in one statement inside the save's own transaction.
//
// Contract: a save makes a collector with NewIndexQueuer, adds a row per
// changed record (Add for a QueueItem, AddIDs for bare ids) and calls Save
// once with the context that carries its write transaction, so that the rows
// commit or roll back with the change. An id below 1 is a programming fault
// (base::Panic "unable to queue item with id <= 0"). A collector belongs
// to one save on one thread and is not locked. Rows of databases brought
// to this shape by migration may hold no last status time; they read with
// the zero time.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/rowsmith.h"

namespace vyro::database {
class Tx;
}
namespace vyro::global {
class Context;
}

namespace vyro::queue {

// Higher values are claimed first. Other values may be stored.
enum Priority : int64_t { kPriorityNormal = 0, kPriorityReindex = -1, kPriorityEvent = -2 };
// "normal", "reindex", "event", or "unknown" for any other value.
std::string String(Priority p);

enum Status : int64_t { kStatusNew = 0, kStatusProcessing = 1 };
// "new", "processing", or "unknown" for any other value.
std::string String(Status s);

// One row of "index_queue". The id and the creation time are left to the
// database while zero.
struct IndexQueue {
  int64_t ID = 0;
  rowsmith::Time CreatedAt{};
  std::string Type;
  std::string Action;
  int64_t ObjectID = 0;
  queue::Priority Priority = kPriorityNormal;
  queue::Status Status = kStatusNew;
  rowsmith::Time LastStatusAt{};
  // Earlier failed tries of this work (a row queued again counts one more).
  int64_t Attempt = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("ID", &IndexQueue::ID).Column("id,pk,omitempty"),
        Field("CreatedAt", &IndexQueue::CreatedAt).Column("created_at,omitempty"),
        Field("Type", &IndexQueue::Type).Column("type"),
        Field("Action", &IndexQueue::Action).Column("action"),
        Field("ObjectID", &IndexQueue::ObjectID).Column("object_id"),
        Field("Priority", &IndexQueue::Priority).Column("priority"),
        Field("Status", &IndexQueue::Status).Column("status"),
        Field("LastStatusAt", &IndexQueue::LastStatusAt).Column("last_status_at"),
        Field("Attempt", &IndexQueue::Attempt).Column("attempt"));
  }
};

struct Queues : std::vector<IndexQueue> {
  size_t Len() const { return size(); }
  // The rows' ids in list order.
  std::vector<int64_t> IDs() const;
};

// A record that can be queued: its id and its queue type ("user", "event",
// "object", ...).
template <class T>
concept QueueItem = requires(const T& item) {
  { item.GetId() } -> std::convertible_to<int64_t>;
  { item.GetName() } -> std::convertible_to<std::string>;
};

class IndexQueuer {
 public:
  // Appends one row for the item: priority "event" for the type "event",
  // else "normal".
  template <QueueItem T>
  void Add(const T& item, std::string_view action) {
    AddRow(item.GetId(), std::string(item.GetName()), action, true);
  }
  // Appends one row per id with the type and action, priority "normal"
  // (also for the type "event").
  void AddIDs(std::string_view type, const std::vector<int64_t>& ids, std::string_view action);

  // Inserts the gathered rows with one multi-row INSERT through the
  // context's transaction, stamping the rows without a last status time
  // with the current time cut to whole seconds, and signals the rows once
  // that transaction commits (CommittedCount). No rows: no statement.
  // Throws "Index queue insert failed: ...".
  void Save(database::Tx& tx);

  // The gathered rows, in the order they were added.
  Queues& Rows() { return rows_; }

 private:
  void AddRow(int64_t id, std::string type, std::string_view action, bool eventPriority);

  Queues rows_;
};

IndexQueuer NewIndexQueuer();

// The signal of rows committed by this process: a count that grows after
// the commit of every transaction that saved rows through an IndexQueuer.
// Rows written by other processes or by plain statements are not signalled.
uint64_t CommittedCount();
// Waits until CommittedCount() differs from seen, the timeout passed or a
// stop was requested; returns whether the count moved.
bool WaitCommitted(uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop);

}  // namespace vyro::queue
