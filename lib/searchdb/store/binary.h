// searchdb store, private: little-endian encoding of the store's files.
// Every file starts with a four-byte magic and a format version and ends
// with the CRC-32 of all bytes before it (the log checks each record).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "searchdb/base/error.h"

namespace searchdb::store {

inline constexpr uint32_t kFormatVersion = 2;

inline void PutU16(std::string& out, uint16_t v) {
  out.append(reinterpret_cast<const char*>(&v), 2);
}
inline void PutU32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}
inline void PutU64(std::string& out, uint64_t v) {
  out.append(reinterpret_cast<const char*>(&v), 8);
}
inline void PutBytes32(std::string& out, std::string_view b) {
  PutU32(out, static_cast<uint32_t>(b.size()));
  out.append(b);
}

// Reads values in order; any read past the end throws the damage error
// named at construction.
class Reader {
 public:
  Reader(std::string_view data, std::string what) : data_(data), what_(std::move(what)) {}
  template <class T>
  T Get() {
    T v;
    Need(sizeof v);
    std::memcpy(&v, data_.data() + at_, sizeof v);
    at_ += sizeof v;
    return v;
  }
  uint16_t U16() { return Get<uint16_t>(); }
  uint32_t U32() { return Get<uint32_t>(); }
  uint64_t U64() { return Get<uint64_t>(); }
  std::string_view Bytes(size_t n) {
    Need(n);
    auto v = data_.substr(at_, n);
    at_ += n;
    return v;
  }
  std::string_view Bytes32() { return Bytes(U32()); }
  size_t Offset() const { return at_; }
  bool AtEnd() const { return at_ == data_.size(); }
  [[noreturn]] void Damaged(std::string_view why) const {
    throw base::Internal(what_ + " is damaged (" + std::string(why) + ")");
  }

 private:
  void Need(size_t n) const {
    if (data_.size() - at_ < n) Damaged("truncated");
  }
  std::string_view data_;
  std::string what_;
  size_t at_ = 0;
};

}  // namespace searchdb::store
