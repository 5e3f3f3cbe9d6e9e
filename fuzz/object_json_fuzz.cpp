// The object JSON form as posted: any body is read into an ObjectApi in
// single or group mode, or refused with the reader's error.
#include <cstdint>
#include <string_view>

#include "api/object/model/object_api.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    vyro::object::ObjectApi api;
    api.UnmarshalJSON(text);
    (void)api.String();
  } catch (const base::Error&) {
  }
  return 0;
}
