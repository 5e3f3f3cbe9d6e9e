// ZIP archives: unpacking any stream fails with an error or writes only
// inside the target folder, within the limits.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "archive/zip.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = fs::temp_directory_path() / ("zip_fuzz_" + std::to_string(getpid()));
  const fs::path target = root / "target";
  fs::remove_all(root);
  fs::create_directories(target);
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    archive::UnpackZipFile(target.string(), in, {.MaxBytes = 1 << 20, .MaxEntries = 100});
  } catch (const base::Error&) {
  }
  // Nothing lands beside the target, and within the limits.
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.path().string().starts_with(target.string())) abort();
    if (e.is_symlink()) abort();
    if (e.is_regular_file()) bytes += e.file_size();
  }
  if (bytes > (1 << 20)) abort();
  fs::remove_all(root);
  return 0;
}
