// vyro: the server and command-line tool.
#include <malloc.h>

#include <cstdlib>

#include "cmd/cmd.h"

namespace {

// The embedded search engine builds segments on short-lived threads, each
// with an allocator arena of its own. With glibc's sliding thresholds the
// memory they free stays resident in those arenas (a trim gives back only
// what lies above a threshold), so after a bulk the process kept several
// times the size of its segments. Fixed thresholds make large blocks
// mappings of their own and let each arena give its free top back.
// Settings made through the environment are left alone.
void BoundAllocatorResidue() {
  if (std::getenv("GLIBC_TUNABLES") || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
      std::getenv("MALLOC_MMAP_THRESHOLD_"))
    return;
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  BoundAllocatorResidue();
  return vyro::cmd::Main(argc, argv);
}
