// base counting writer: a sink that stores nothing and only counts the
// bytes it is given, optionally failing once a limit is passed.
//
// Copies of a writer count into the same counter, which is not guarded: one
// copying task uses a writer at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace base {

// The one "Limit exceeded" error; callers recognise it by its text inside
// the message of the error that ended their copy.
const Error& ErrLimitExceeded();

class CountWriter {
 public:
  // A writer without a counter: it counts nothing and never fails.
  CountWriter() = default;
  // A fresh counter; a limit of 0 or less is no limit.
  explicit CountWriter(int64_t limit);

  // Counts the bytes and reports them all written. When the limit is above 0
  // and the count now exceeds it, throws ErrLimitExceeded() (the bytes stay
  // counted).
  size_t Write(std::string_view data);
  // The count so far, 0 without a counter.
  int64_t Count() const { return count_ ? *count_ : 0; }

 private:
  std::shared_ptr<int64_t> count_;
  int64_t limit_ = 0;
};

// The process's heap: InUse, the chunks handed out from the allocator's
// arenas plus its mmapped blocks; FromSystem, the arenas plus the mmapped
// blocks.
struct HeapStat {
  uint64_t InUse = 0;
  uint64_t FromSystem = 0;
};
HeapStat Heap();

// Writes one line to standard error: the labels joined by blanks, then
// " MEM: Heap: <in use> Sys: <obtained from the system>", both as
// HumanByteSize texts.
void PrintMem(std::initializer_list<std::string_view> labels);

}  // namespace base
