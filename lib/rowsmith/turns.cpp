#include "rowsmith/turns.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace rowsmith {
namespace {

// Buckets of a quarter power of two from one microsecond: bucket b holds
// waits below 2^(b/4) µs; the last one holds the rest (above an hour).
constexpr int kBuckets = 4 * 32;

struct Histogram {
  std::mutex mu;
  uint64_t count = 0;
  double total = 0, most = 0;
  std::array<uint64_t, kBuckets> buckets{};
};

Histogram& Waits(bool shortTurn) {
  static Histogram h[2];
  return h[shortTurn ? 1 : 0];
}

double Bound(int b) { return std::exp2(b / 4.0) * 1e-6; }

double Quantile(const Histogram& h, double q) {
  const uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(h.count)));
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += h.buckets[b];
    if (seen >= want && seen > 0) return std::min(Bound(b), h.most);
  }
  return h.most;
}

}  // namespace

TurnWaits WriteTurnWaits(bool shortTurns) {
  Histogram& h = Waits(shortTurns);
  std::lock_guard lock(h.mu);
  TurnWaits w;
  w.count = h.count;
  w.totalSeconds = h.total;
  w.maxSeconds = h.most;
  if (h.count > 0) {
    w.p50Seconds = Quantile(h, 0.5);
    w.p95Seconds = Quantile(h, 0.95);
  }
  return w;
}

namespace internal {

void RecordTurnWait(bool shortTurn, double seconds) {
  Histogram& h = Waits(shortTurn);
  int b = 0;
  while (b < kBuckets - 1 && seconds >= Bound(b)) ++b;
  std::lock_guard lock(h.mu);
  ++h.count;
  h.total += seconds;
  h.most = std::max(h.most, seconds);
  ++h.buckets[b];
}

bool WriteTurns::TryEnter(bool shortTurn) {
  std::lock_guard lock(mu_);
  if (busy_) return false;
  busy_ = true;
  lastShort_ = shortTurn;
  return true;
}

void WriteTurns::Enter(bool shortTurn) {
  std::unique_lock lock(mu_);
  if (!busy_) {
    busy_ = true;
    lastShort_ = shortTurn;
    return;
  }
  const uint64_t ticket = next_++;
  (shortTurn ? short_ : ordinary_).push_back(ticket);
  cv_.wait(lock, [&] { return granted_ == ticket && busy_; });
  lastShort_ = shortTurn;
}

void WriteTurns::Leave() {
  std::lock_guard lock(mu_);
  if (ordinary_.empty() && short_.empty()) {
    busy_ = false;
    return;
  }
  // After an ordinary write a waiting short one goes first; otherwise the
  // one that waits longest.
  bool fromShort = !short_.empty();
  if (fromShort && lastShort_ && !ordinary_.empty()) fromShort = short_.front() < ordinary_.front();
  std::deque<uint64_t>& from = fromShort ? short_ : ordinary_;
  granted_ = from.front();
  from.pop_front();
  cv_.notify_all();
}

}  // namespace internal
}  // namespace rowsmith
