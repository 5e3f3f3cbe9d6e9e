/*
 * Counts bytes into a counter shared by copies of a writer, and separately reports the allocator's
 * heap figures on standard error.
 */
#include "base/count_writer.h"

#include <malloc.h>

#include <iostream>
#include <string>

#include "base/error.h"
#include "base/numbers.h"

namespace base {

const Error& ErrLimitExceeded() {
  static const Error err("Limit exceeded");
  return err;
}

CountWriter::CountWriter(int64_t limit) : count_(std::make_shared<int64_t>(0)), limit_(limit) {}

size_t CountWriter::Write(std::string_view data) {
  if (!count_) return data.size();
  *count_ += static_cast<int64_t>(data.size());
  // The count is raised first and compared strictly: with a limit of 10, the tenth byte passes and
  // the eleventh throws.
  if (limit_ > 0 && *count_ > limit_) throw ErrLimitExceeded();
  return data.size();
}

HeapStat Heap() {
  // glibc keeps mmapped blocks (hblkhd) out of both uordblks and arena, so they are added to each
  // sum.
  const struct mallinfo2 mi = mallinfo2();
  return {mi.uordblks + mi.hblkhd, mi.arena + mi.hblkhd};
}

void PrintMem(std::initializer_list<std::string_view> labels) {
  const HeapStat h = Heap();
  std::string line;
  for (auto l : labels) {
    if (!line.empty()) line.push_back(' ');
    line.append(l);
  }
  line += " MEM: Heap: " + base::HumanByteSize(h.InUse) +
          " Sys: " + base::HumanByteSize(h.FromSystem) + "\n";
  std::cerr << line << std::flush;
}

}  // namespace base
