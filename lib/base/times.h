// corekit times: the duration text used in timer headers, progress lines
// and logs.
#pragma once

#include <chrono>
#include <string>

namespace base {

// "0s" for zero; below a microsecond "850ns", below a millisecond "12.5µs",
// below a second "153.2ms"; from a second on hours "h" and minutes "m" where
// not zero (minutes always once hours are shown) and then seconds: "2.04s",
// "1m0.5s", "1h0m3s". Fractions without trailing zeros; negative spans
// carry a leading "-".
std::string DurationString(std::chrono::nanoseconds d);

}  // namespace base
