/*
 * Converts bytes to and from Base64 in a standard, padded form and a URL form without padding. The
 * URL functions are thin layers: encoding rewrites the standard result, and decoding checks and
 * translates its input, restores the padding and lets Base64StdDecode do the rest. Decoding errors
 * are thrown with an offset into the input.
 */
#include "crypto/base64.h"

#include <cstdint>

#include "base/error.h"

namespace crypto {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void IllegalBase64(std::size_t at) {
  throw base::Wrap(base::Error("illegal base64 data at input byte " + std::to_string(at)),
                   "base64 decode error");
}

}  // namespace

std::string Base64Std(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Two bytes left over, FB FF, give the groups 62, 63 and 60 and one pad: +/8=.
  if (i < n) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < n) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64StdDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = Base64Value(c);
    if (v < 0) IllegalBase64(pos);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // acc collects 6 bits a character and is reset after four, so it never holds more than 24
    // bits.
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (pos == text.size()) {
    if (have != 0) IllegalBase64(text.size());
    return out;
  }
  // Padding: "xx==" or "xxx=", then nothing but line breaks.
  if (have < 2) IllegalBase64(pos);
  // have is 2 or 3 here, so two pads or one must follow; line breaks may stand between them.
  int pads = 4 - have;
  std::size_t padStart = pos;
  for (; pos < text.size() && pads > 0; ++pos) {
    char c = text[pos];
    if (c == '\r' || c == '\n') continue;
    if (c != '=') IllegalBase64(pos);
    --pads;
  }
  if (pads > 0) IllegalBase64(padStart);
  for (; pos < text.size(); ++pos) {
    if (text[pos] != '\r' && text[pos] != '\n') IllegalBase64(pos);
  }
  // The bits beyond the last whole byte must be zero: +/8= leaves acc = 3EFFC hex, whose low two
  // bits are clear, and yields FB FF.
  if (have == 2) {
    if ((acc & 0xF) != 0) IllegalBase64(padStart - 1);
    out += static_cast<char>(acc >> 4);
  } else {
    if ((acc & 0x3) != 0) IllegalBase64(padStart - 1);
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::string Base64Url(std::string_view bytes) {
  std::string s = Base64Std(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string Base64UrlDecode(std::string_view text) {
  std::string padded;
  padded.reserve(text.size() + 3);
  // Base64StdDecode would accept padding and skip line breaks, so both are refused here, before it
  // sees the text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || Base64Value(c) < 0) {
      IllegalBase64(i);
    }
    padded += c;
  }
  // One character over a full group carries 6 bits, too few for a byte, and no padding could
  // complete it.
  if (padded.size() % 4 == 1) IllegalBase64(text.size());
  while (padded.size() % 4 != 0) padded += '=';
  return Base64StdDecode(padded);
}

}  // namespace crypto
