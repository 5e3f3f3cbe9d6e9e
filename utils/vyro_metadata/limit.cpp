/*
 * Turns a written size limit into a byte count and byte counts back into short text.
 * ParseBlurhashLimit splits its input into a number and a unit, looks the lowercased unit up in a
 * table built once, and multiplies. Two results are special: 0 means unlimited and kBlurhashOff
 * means off. BlurhashLimitLine tests for both before it hands an ordinary limit to HumanBytes.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "base/error.h"
#include "base/sprintf.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {

namespace {

const std::map<std::string, double, std::less<>>& sizeUnits() {
  static const std::map<std::string, double, std::less<>> units = [] {
    std::map<std::string, double, std::less<>> u{{"", 1}, {"b", 1}};
    const char* letters = "kmgtpe";
    double dec = 1, bin = 1;
    for (const char* l = letters; *l != '\0'; ++l) {
      dec *= 1000;
      bin *= 1024;
      const std::string s(1, *l);
      // A letter alone or with b is decimal, an added i makes it binary: "k" and "kb" are 1000,
      // "ki" and "kib" are 1024.
      u[s] = dec;
      u[s + "b"] = dec;
      u[s + "i"] = bin;
      u[s + "ib"] = bin;
    }
    return u;
  }();
  return units;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

int64_t ParseBlurhashLimit(std::string_view text) {
  if (text.empty()) return 0;
  if (text == "-") return kBlurhashOff;
  size_t digits = 0;
  while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) ||
                                  text[digits] == '.' || text[digits] == ',')) {
    ++digits;
  }
  std::string num;
  for (char c : text.substr(0, digits)) {
    if (c != ',') num += c;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // from_chars may stop early, so the end pointer is checked as well: "1.2.3" stops at the second
  // dot and is rejected, as is text without leading digits.
  if (num.empty() || ec != std::errc{} || end != num.data() + num.size()) {
    throw base::Error(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", num));
  }
  std::string_view rest = text.substr(digits);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  std::string unit;
  for (char c : rest) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = sizeUnits().find(unit);
  if (it == sizeUnits().end()) throw base::Error("unhandled size name: " + unit);
  const double bytes = value * it->second;
  // "19e" is 1.9e19, past 2^64, and throws; "16e" is 1.6e19, between 2^63 and 2^64, and becomes 0
  // below. Both tests must precede the cast, which is undefined for a double outside the int64_t
  // range.
  if (bytes >= 18446744073709551616.0) throw base::Error("too large: " + std::string(text));
  // Sizes beyond what a file offset holds are as good as no limit.
  if (bytes >= 9223372036854775807.0) return 0;
  return static_cast<int64_t>(bytes);
}

std::string HumanBytes(uint64_t n) {
  if (n < 10) return base::Sprintf("%d B", n);
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = 0;
  double scale = 1;
  while (e < 6 && static_cast<double>(n) >= scale * 1000) {
    scale *= 1000;
    ++e;
  }
  // Rounds half up to one decimal: 1500 gives "1.5 kB", while 82854982 becomes 82.9 here and
  // prints as "83 MB" because values from 10 up show no decimals.
  const double val = std::floor(static_cast<double>(n) / scale * 10 + 0.5) / 10;
  return base::Sprintf(val < 10 ? "%.1f %s" : "%.0f %s", val, kUnits[e]);
}

std::string BlurhashLimitLine(int64_t limit) {
  if (limit == kBlurhashOff) return "blurhash: off";
  if (limit == 0) return "blurhash: unlimited";
  return "blurhash: " + HumanBytes(static_cast<uint64_t>(limit));
}

}  // namespace vyro::vyro_metadata
