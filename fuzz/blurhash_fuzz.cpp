// Image files from uploads: whatever the bytes are, the BlurHash either
// comes out as 28 characters or fails with an error, the whole input is
// read, and a header that declares a huge image allocates nothing for it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/metadata/blurhash.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int64_t limit : {int64_t(0), int64_t(size / 2)}) {
    size_t pos = 0;
    auto source = [&](char* buf, size_t n) {
      const size_t k = std::min(n, size - pos);
      std::memcpy(buf, data + pos, k);
      pos += k;
      return k;
    };
    try {
      const std::string hash = vyro::metadata::Blurhash(source, limit);
      if (hash.size() != 28) std::abort();
    } catch (const base::Error&) {
    }
    if (pos != size) std::abort();
  }
  return 0;
}
