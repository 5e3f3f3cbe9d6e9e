// The answers of export plugins: any input is read as a transport
// callback's answer and as a failed job's receipt; each either reads or
// fails with a base::Error, and a read receipt is written back.
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "api/exports/transport.h"
#include "base/error.h"
#include "core/global/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)vyro::exports::ParseTransportAnswer(text);
  } catch (const base::Error&) {
  }
  try {
    const vyro::exports::Secrets secrets{vyro::global::Context()};
    (void)boost::json::serialize(vyro::exports::ParseJobReceipt(text, secrets));
  } catch (const base::Error&) {
  }
  return 0;
}
