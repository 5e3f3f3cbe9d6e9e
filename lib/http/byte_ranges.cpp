#include "http/byte_ranges.h"

#include <algorithm>

namespace http {

int64_t RangesSize(const std::vector<HttpRange>& ranges) {
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.Length;
  return sum;
}

std::vector<HttpRange> CoalesceRanges(std::vector<HttpRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const HttpRange& a, const HttpRange& b) { return a.Start < b.Start; });
  std::vector<HttpRange> out;
  for (const auto& r : ranges) {
    if (r.Length == 0) continue;
    if (!out.empty() && r.Start <= out.back().Start + out.back().Length) {
      HttpRange& last = out.back();
      last.Length = std::max(last.Start + last.Length, r.Start + r.Length) - last.Start;
      continue;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace http
