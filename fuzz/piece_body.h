// A body fed in pieces of varying size, so that a reader meets every split
// of its input (for the fuzz targets of body readers).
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

}  // namespace fuzz
