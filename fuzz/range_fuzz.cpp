// Range headers: every range lies inside the content, at most kMaxRanges
// come back, and coalesced they name no more than the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/error.h"
#include "http/byte_ranges.h"
#include "http/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t raw;
  std::memcpy(&raw, data, 4);
  const int64_t content = raw % 100000;
  std::string_view header(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::vector<http::HttpRange> ranges;
  try {
    ranges = http::ParseRange(header, content);
  } catch (const base::Error&) {
    return 0;
  }
  if (ranges.size() > http::kMaxRanges) abort();
  for (const auto& r : ranges) {
    if (r.Start < 0 || r.Length < 0 || r.Start + r.Length > content) abort();
  }
  auto merged = http::CoalesceRanges(ranges);
  if (http::RangesSize(merged) > content) abort();
  for (size_t i = 1; i < merged.size(); i++) {
    if (merged[i].Start <= merged[i - 1].Start + merged[i - 1].Length) abort();
  }
  return 0;
}
