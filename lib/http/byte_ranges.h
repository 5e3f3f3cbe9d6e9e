// http byte ranges: what a download does with the ranges of a Range header
// (ParseRange in http/util.h) so that it never sends more than the content.
//
// ParseRange refuses a header of more than kMaxRanges ranges; overlapping
// ranges (10,000 copies of "0-" say) are still valid there, and a handler
// coalesces them, or refuses when RangesSize exceeds the content's size.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/util.h"

namespace http {

// The most ranges one Range header may name ("invalid range: too many
// ranges" beyond).
inline constexpr size_t kMaxRanges = 100;

// The bytes the ranges name together, overlaps counted as often as they
// stand.
int64_t RangesSize(const std::vector<HttpRange>& ranges);

// The ranges sorted by start, with overlapping and adjacent ones merged:
// together they name no byte twice, so their size is at most the content's.
std::vector<HttpRange> CoalesceRanges(std::vector<HttpRange> ranges);

}  // namespace http
