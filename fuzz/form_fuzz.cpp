// URL-encoded and JSON form bodies: reading any body either fails with an
// error or yields values; the first byte picks the content type.
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/form.h"
#include "piece_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::PieceBody body(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 13);
  http::Request req;
  req.Method = "POST";
  req.RawQuery = "q=1&n=2";
  req.Headers.Set("Content-Type",
                  data[0] % 2 == 0 ? "application/json" : "application/x-www-form-urlencoded");
  req.Body = &body;
  try {
    http::Form form = http::ParseForm(req);
    for (const auto& [name, values] : form.Values) (void)values.size();
  } catch (const base::Error&) {
  }
  return 0;
}
