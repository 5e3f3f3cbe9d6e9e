/*
 * Counts the calling thread's affinity mask, falling back to the hardware count when that query
 * fails.
 */
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace base
