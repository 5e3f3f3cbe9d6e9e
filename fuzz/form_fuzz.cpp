// URL-encoded and JSON form bodies: reading any body either fails with an
// error or yields values; the first byte picks the content type.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "http/form.h"

namespace {

class Body : public http::BodyReader {
 public:
  explicit Body(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, data_.size(), 1 + (step_++ * 13) % 101});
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
  if (size == 0) return 0;
  Body body(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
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
