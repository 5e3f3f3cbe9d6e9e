#include "base/random.h"

#include <random>

namespace base {

namespace {

// splitmix64: fast, well spread, and enough for names.
struct Generator {
  uint64_t state;
  Generator() {
    std::random_device rd;
    state = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr uint64_t kCount = sizeof(kLetters) - 1;  // 52

}  // namespace

uint64_t FastRand64() {
  thread_local Generator g;
  return g.Next();
}

std::string RandLetters(std::size_t n) {
  std::string out;
  out.reserve(n);
  // One draw gives 11 letters (52^11 < 2^64); values at or above the
  // largest multiple of 52^11 are drawn again, so that every letter is
  // equally likely.
  constexpr uint64_t kBlock = [] {
    uint64_t p = 1;
    for (int i = 0; i < 11; ++i) p *= kCount;
    return p;
  }();
  constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % kBlock;
  while (out.size() < n) {
    uint64_t v = FastRand64();
    if (v >= kLimit) continue;
    for (int i = 0; i < 11 && out.size() < n; ++i) {
      out += kLetters[v % kCount];
      v /= kCount;
    }
  }
  return out;
}

}  // namespace base
