// The posted export record and the export list's filter text: any input is
// read as a record (when it is JSON) and as a filter; each either converts
// or fails with a base::Error, and a converted record is written back.
#include <cstdint>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/exports/export.h"
#include "api/exports/export_api.h"
#include "base/error.h"
#include "core/global/context.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)vyro::exports::ExportFilterWhere(text);
  } catch (const base::Error&) {
  }
  try {
    const boost::json::value v = json::ParseStrict(text);
    auto e = vyro::exports::ApiToObject(vyro::global::Context(), v, nullptr, true);
    (void)boost::json::serialize(vyro::exports::ObjectToApi(*e, true));
  } catch (const base::Error&) {
  }
  return 0;
}
