#include "crypto/digest.h"

#include <openssl/evp.h>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace crypto {

namespace detail {

std::string Md5Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) {
    throw base::Panic("MD5: digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace detail

std::string MD5(std::string_view text) {
  return detail::Md5Hex(json::Write(boost::json::value(boost::json::string(text))));
}

}  // namespace crypto
