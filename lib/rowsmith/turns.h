// rowsmith write turns: the order in which the SQLite write transactions of
// one Open begin, and how long each kind waited for its turn.
//
// Waiters are served in arrival order, except that a short write (a
// worker's bookkeeping, TxOptions::ShortTurn) queued behind ordinary ones
// goes right after the ordinary write that holds the turn: between two
// ordinary writes a queued short one always gets its turn, and an ordinary
// write is passed by at most one short write per ordinary write before it.
// A plain mutex gives no such order: the thread that releases it or a
// newly arriving one takes it again before a woken waiter runs, and a
// worker that writes now and then can wait behind many saves.
//
// Threads: every member is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace rowsmith {

// The waits of one kind of write for its turn (from the begin's call until
// the database's write lock was held), since the start of the process.
struct TurnWaits {
  uint64_t count = 0;
  double totalSeconds = 0;
  double p50Seconds = 0;  // from buckets of a quarter power of two
  double p95Seconds = 0;
  double maxSeconds = 0;
};
// shortTurns: the waits of the short writes; else of the ordinary ones.
TurnWaits WriteTurnWaits(bool shortTurns);

namespace internal {

// Records one wait of the kind.
void RecordTurnWait(bool shortTurn, double seconds);

class WriteTurns {
 public:
  // Takes the turn when nobody holds it or waits for it.
  bool TryEnter(bool shortTurn);
  // Waits for the caller's turn.
  void Enter(bool shortTurn);
  // Hands the turn to the next waiter.
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool lastShort_ = false;         // whether the holder is a short write
  uint64_t next_ = 0;              // the next ticket
  uint64_t granted_ = UINT64_MAX;  // the ticket whose turn it is
  std::deque<uint64_t> ordinary_, short_;
};

}  // namespace internal
}  // namespace rowsmith
