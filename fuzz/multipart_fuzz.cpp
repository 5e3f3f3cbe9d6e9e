// Multipart bodies: reading any body either fails with an error or yields
// values and files within the form's limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "http/form.h"
#include "piece_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::PieceBody body(std::string_view(reinterpret_cast<const char*>(data), size), 7);
  http::Request req;
  req.Method = "POST";
  req.RawQuery = "q=1";
  req.Headers.Set("Content-Type", "multipart/form-data; boundary=B");
  req.Body = &body;
  try {
    http::Form form = http::ParseForm(req);
    size_t parts = 0;
    for (const auto& [name, files] : form.Files) parts += files.size();
    for (const auto& [name, values] : form.Values) parts += values.size();
    if (parts > static_cast<size_t>(http::kMaxFormParts) + 1) abort();
  } catch (const base::Error&) {
  }
  return 0;
}
