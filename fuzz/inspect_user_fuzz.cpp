// Inspect-user headers: any value gives a user id of 0 or one that the same
// key signed; a value of another key never passes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/inspectapi/inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  const int64_t id = vyro::inspectapi::VerifyInspectUser(value, now, "fuzz key");
  if (id < 0) abort();
  if (id > 0 && vyro::inspectapi::VerifyInspectUser(value, now, "another key") != 0) abort();
  return 0;
}
