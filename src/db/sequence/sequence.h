// sequence: named id counters in table "sequence", from which the saves of
// most record kinds take the ids of their new records.
//
// Contract: a list save counts its records without id and the highest id
// among the others (IncNewAndMax), reserves that many ids in one step
// (GetNewIds, whose minimum makes the new ids pass the records that arrived
// with ids of their own) and gives them to the records in list order.
// Records with an id keep it; SetMaxId raises a sequence to a value.
//
// PostgreSQL: each step is a transaction of its own on Global.DB2 (whose two
// connections stay open between steps) that takes an exclusive lock on the
// table and commits before the call returns, so ids never repeat across
// tasks and processes; the caller's transaction is not used, and ids of a
// save that later rolls back are lost. SQLite: the
// step is a savepoint inside the caller's write transaction, serialised by a lock of the process;
// ids roll back with that transaction. Statements of a step run without deadline.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::database {
class Tx;
}

namespace vyro::sequence {

// A record that carries an id, 0 while it has none.
template <class T>
concept SeqId = requires(const T& record) {
  { record.GetId() } -> std::convertible_to<int64_t>;
};

// The next `count` ids of the sequence in ascending order, after raising it
// to `minimum` first (0 or less: no minimum): max(stored, minimum) + 1 up to
// that + count; the stored value becomes the last of them. A count of 0
// gives no ids and touches nothing. The row of a new name is created with
// the value "". The step reads the row once and writes it at most once.
// Failures read "GetNewIds.Save[SEQ]: ..." (beginning, reading),
// "GetNewIds[SEQ1]: ..." (a stored value that is no number, when a minimum
// is given), "GetNewIds.Save[SEQ1]: ..." (the write) or
// "GetNewIds.Save[SEQ2]: ..." (the commit).
std::vector<int64_t> GetNewIds(database::Tx& tx, std::string_view name, int64_t count,
                               int64_t minimum);

// One sequence's share of a step that serves several (GetNewIds below).
struct Take {
  std::string Name;
  int64_t Count = 0;         // ids wanted
  int64_t Minimum = 0;       // the value reached first (0 or less: none)
  std::vector<int64_t> Ids;  // filled by the step
};

// The ids of several sequences in one step, so that a save that numbers
// several record kinds pays for one lock and one commit: each take with a
// count gets the ids GetNewIds(name, count, minimum) would give; one with
// count 0 and a minimum raises the sequence like SetMaxId; one with neither
// is left out (no row is created). Takes of one name are served in list
// order. A failure ends the whole step, on PostgreSQL with nothing
// reserved, and reads like those of GetNewIds (a raise without ids fails
// as "GetNewIds[SEQ2]: ...").
void GetNewIds(database::Tx& tx, std::span<Take> takes);

// Raises the sequence to value; a value at or below the stored one changes
// nothing.
void SetMaxId(database::Tx& tx, std::string_view name, int64_t value);

// Refuses a given id above the stored value: a new record may bring only an
// id that the sequence has handed out already (that of a deleted record),
// so that ids stay dense and below what JSON clients read exactly.
// `highest` is the highest given id of a save (0 or less: none, nothing is
// read); `what` names the record kind in the message "Unable to use id %d
// for a new <what>: ids above %d are not handed out yet.".
void CheckGivenId(database::Tx& tx, std::string_view name, int64_t highest, std::string_view what);

// The stored value: the highest id the sequence has handed out, 0 for a
// name never used. Reads only; failures read "Current[SEQ]: ...".
int64_t Current(database::Tx& tx, std::string_view name);

// Counts a record without id, or raises `highest` to the record's id.
template <SeqId T>
void IncNewAndMax(const T& record, int64_t& count, int64_t& highest) {
  const int64_t id = record.GetId();
  if (id == 0) {
    ++count;
  } else if (highest < id) {
    highest = id;
  }
}

}  // namespace vyro::sequence
