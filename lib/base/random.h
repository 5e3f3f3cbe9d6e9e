// base random: cheap random values for names and identifiers that need no
// secrecy (log run ids, worker suffixes). Never for tokens, secrets or
// codes: those come from crypto/random.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// A 64-bit value from the calling thread's generator (seeded once per
// thread from the system's entropy source).
uint64_t FastRand64();

// n letters drawn uniformly from "a" to "z" and "A" to "Z".
std::string RandLetters(std::size_t n);

}  // namespace base
