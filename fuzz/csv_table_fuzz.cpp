// The delivery check's CSV table: any body either fails with the reader's
// error or gives a header and rows whose fields, joined back with the
// separators, never hold more text than the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "server/inspectapi/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vyro::inspectapi::CSVTable t;
  try {
    t = vyro::inspectapi::CSVtoHeaderAndRows(body);
  } catch (const base::Error&) {
    return 0;
  }
  size_t text = 0;
  for (const auto& f : t.Header) text += f.size();
  for (const auto& row : t.Rows) {
    if (row.empty()) abort();
    for (const auto& f : row) text += f.size();
  }
  if (text > body.size()) abort();
  if (t.Header.empty() && !t.Rows.empty()) abort();
  return 0;
}
