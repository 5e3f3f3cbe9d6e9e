// Multipart bodies: reading any body either fails with an error or yields
// values and files within the form's limits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "http/form.h"

namespace {

// The body in pieces of varying size, so that every split is met.
class Body : public http::BodyReader {
 public:
  explicit Body(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, data_.size(), 1 + (step_++ * 7) % 97});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Body body(std::string_view(reinterpret_cast<const char*>(data), size));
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
