// user pin codes: the check of the collection pin codes a posted user
// carries, and the limit on wrong pin codes that keeps a caller from
// guessing a collection's pin by posting candidates.
//
// Contract: the limiter is process-wide and guarded by its own lock; every
// request thread may use it. It counts per caller (the session user) and
// collection within a sliding window; a restart forgets the counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"

namespace vyro::database {
class Tx;
}
namespace vyro::user {

struct User;

// clang-format off
VYRO_ERR(PinCodeGuessLimit, 429,
         "Too many wrong pin codes for collection {{ .CollectionID }}. Try again later.",
         (CollectionID, Int))
// clang-format on

class PinGuessLimiter {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr int kMaxWrong = 5;
  static constexpr std::chrono::minutes kWindow{15};

  // Whether the caller may try another pin code for the collection.
  bool Allowed(int64_t caller, int64_t collection, Time now);
  // Counts a wrong pin code.
  void Wrong(int64_t caller, int64_t collection, Time now);
  // Forgets every count (a fresh process; tests).
  void Reset();

 private:
  void prune(std::vector<Time>& times, Time now) const;

  std::mutex mu_;  // guards wrong_
  std::map<std::pair<int64_t, int64_t>, std::vector<Time>> wrong_;
};

// The limiter of the process.
PinGuessLimiter& PinGuesses();

// The pin codes of the user that its posted record carried and that its
// stored state (cur, or none) lacks: each must name a stored collection
// (WrongCollection, acl), and a wrong one counts against the session
// user's guesses for that collection; beyond the limit every pin code for
// it is refused with PinCodeGuessLimit. Pin codes are compared in constant
// time. Needs the caller's transaction.
void CheckPinCodes(database::Tx& tx, const User& u, const User* cur);

}  // namespace vyro::user
