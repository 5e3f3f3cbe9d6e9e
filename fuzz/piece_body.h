// Request bodies of the fuzz targets: one fed in pieces of varying size, so
// that a reader meets every split of its input, and one read whole.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "http/request.h"

namespace fuzz {

class PieceBody : public http::BodyReader {
 public:
  PieceBody(std::string_view data, size_t stride) : data_(data), stride_(stride) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min({n, data_.size(), 1 + (step_++ * stride_) % 97});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t stride_;
  size_t step_ = 0;
};

// A body read whole, as far as each read asks.
class TextBody : public http::BodyReader {
 public:
  explicit TextBody(std::string_view data) : data_(data) {}
  size_t Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

}  // namespace fuzz
