// base cores: how many processors this process may run on.
#pragma once

namespace base {

// The processors of the process's affinity mask (taskset, cgroup cpusets),
// which may be fewer than the machine has; at least 1. Read on every call.
int UsableCores();

}  // namespace base
