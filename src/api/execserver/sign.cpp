#include "api/execserver/sign.h"

#include <charconv>

#include "crypto/digest.h"
#include "crypto/hmac.h"

namespace vyro::execserver {

namespace {

std::string hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

std::string SignRequest(std::string_view secret, std::string_view method, std::string_view path,
                        std::string_view rawQuery, int64_t unixSeconds) {
  std::string data;
  data.reserve(method.size() + path.size() + rawQuery.size() + 24);
  data.append(method).append("\n").append(path).append("\n").append(rawQuery).append("\n");
  data.append(std::to_string(unixSeconds));
  const crypto::HmacSha256Key key{std::string(secret)};
  return hex(key.Sum(data));
}

std::optional<std::string> CheckSignature(std::string_view secret, std::string_view method,
                                          std::string_view path, std::string_view rawQuery,
                                          std::string_view timestamp, std::string_view signature,
                                          int64_t nowUnixSeconds) {
  if (timestamp.empty() || signature.empty()) return "Missing request signature";
  int64_t ts = 0;
  const auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (ec != std::errc() || end != timestamp.data() + timestamp.size()) {
    return "Invalid request signature";
  }
  const std::string want = SignRequest(secret, method, path, rawQuery, ts);
  if (!crypto::EqualConstantTime(want, signature)) return "Invalid request signature";
  if (ts < nowUnixSeconds - kSignatureMaxAgeSec || ts > nowUnixSeconds + kSignatureMaxAgeSec) {
    return "Request signature expired";
  }
  return std::nullopt;
}

}  // namespace vyro::execserver
