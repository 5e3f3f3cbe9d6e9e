// Multipart bodies: reading any body either fails with an error or yields
// values and files within the form's limits; the streaming reader either
// fails with an error or hands out the parts one by one, never more than
// the part limit and never more bytes than the body holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "http/form.h"
#include "http/multipart.h"
#include "piece_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    fuzz::PieceBody body(input, 7);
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
  }
  {
    fuzz::PieceBody body(input, 5);
    http::Request req;
    req.Method = "POST";
    req.Headers.Set("Content-Type", "multipart/form-data; boundary=B");
    req.Body = &body;
    try {
      http::MultipartReader mr = http::MultipartReader::ForRequest(req);
      http::Headers headers;
      size_t parts = 0;
      size_t bytes = 0;
      char buf[3];
      while (mr.Next(headers)) {
        (void)http::PartFilename(headers);
        if (++parts > static_cast<size_t>(http::kMaxFormParts)) abort();
        for (size_t n; (n = mr.Read(buf, sizeof buf)) > 0;) bytes += n;
        if (bytes > size) abort();
      }
    } catch (const base::Error&) {
    }
  }
  return 0;
}
