/*
 * Reads integers from text, converts whole floats and formats byte counts. TryParseInt does the
 * strict digit parsing and reports failure by its return value; ParseInt turns that into a thrown
 * NumError, and GetInt into a default. ParseInt64 takes another route: it checks the grammar
 * first, then converts through long double, so it also accepts fractions and exponents.
 */
#include "base/numbers.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/sprintf.h"

namespace base {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// sign? (digits ("." digits?)? | "." digits) ([eE] sign? digits)?
bool IsDecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Digits on either side of the point count together, so "5." and ".5" pass while "." and "+"
  // fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

NumError::NumError(std::string func, std::string num, Reason reason, std::string otherText)
    : func_(std::move(func)),
      num_(std::move(num)),
      reason_(reason),
      otherText_(std::move(otherText)) {}

std::string NumError::ReasonText() const {
  switch (reason_) {
    case Reason::kSyntax:
      return "invalid syntax";
    case Reason::kRange:
      return "value out of range";
    case Reason::kOther:
      break;
  }
  return otherText_;
}

std::string NumError::Message() const {
  return func_ + ": parsing " + Quote(num_) + ": " + ReasonText();
}

std::optional<NumError::Reason> TryParseInt(std::string_view text, int64_t& out) {
  out = 0;
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return NumError::Reason::kSyntax;
  // Accumulate the magnitude as unsigned; the negative range is one larger.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return NumError::Reason::kSyntax;
    // Keeps scanning after an overflow, because a later non-digit must still give kSyntax rather
    // than kRange.
    if (overflow) continue;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so the unsigned value never passes the limit. With
    // 922337203685477580 read and a positive limit, a next digit 7 fits exactly, while 8 lowers
    // the quotient to 922337203685477579 and counts as overflow.
    if (magnitude > (limit - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) {
    out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumError::Reason::kRange;
  }
  // Negates in unsigned arithmetic, since a magnitude of 2^63 has no positive int64_t; it maps to
  // the smallest value.
  out = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return std::nullopt;
}

int64_t ParseInt(std::string_view text) {
  int64_t v;
  if (auto reason = TryParseInt(text, v)) throw NumError("ParseInt", std::string(text), *reason);
  return v;
}

int64_t GetInt(std::string_view text, int64_t def) {
  if (text.empty() || text == "0") return def;
  int64_t v;
  auto reason = TryParseInt(text, v);
  // A range failure is not caught here: `v` then holds the largest or smallest value, which is
  // returned.
  if (reason == NumError::Reason::kSyntax || v == 0) return def;
  return v;
}

int64_t ParseInt64(std::string_view text) {
  if (!IsDecimalNumber(text)) {
    throw NumError("ParseInt64", std::string(text), NumError::Reason::kSyntax);
  }
  // long double carries a 64-bit mantissa on x86-64; strtold rounds to it.
  std::string copy(text);
  errno = 0;
  long double x = std::strtold(copy.c_str(), nullptr);
  // The grammar check has already refused texts such as "inf", so an infinity here means the
  // number was too large for long double.
  if (std::isinf(x)) throw NumError("ParseInt64", copy, NumError::Reason::kRange);
  long double magnitude = std::fabs(std::trunc(x));
  // fmod is exact, so this keeps the lowest 64 bits of the integer.
  uint64_t low = static_cast<uint64_t>(std::fmod(magnitude, 18446744073709551616.0L));
  // Applies the sign in two's complement: "-12.9" truncates to -12, the magnitude is 12, and the
  // negated bits read as -12.
  if (std::signbit(x)) low = ~low + 1;
  return static_cast<int64_t>(low);
}

std::optional<int64_t> Int64RefFromFloat64(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  // [-2^63, 2^63) is the range that converts without overflow.
  if (x < -9223372036854775808.0 || x >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(x);
}

int64_t Float64ToInt64(double x) {
  // Checked ahead of the call below, whose empty result does not tell a fraction from a value out
  // of range.
  if (!std::isfinite(x) || std::trunc(x) != x) throw Error("Float has fractional part");
  auto v = Int64RefFromFloat64(x);
  if (!v) throw Error("Float out of range");
  return *v;
}

std::string HumanByteSize(uint64_t n) {
  constexpr uint64_t kUnit = 1000;
  if (n < kUnit) return fmt::format("{} B", n);
  uint64_t div = kUnit;
  int exp = 0;
  // For 1500000, q starts at 1500, so one round makes div 1000000 and exp 1, giving "1.5 MB". The
  // largest uint64_t takes five rounds and ends at 'E', so the index stays inside the unit
  // letters.
  for (uint64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div),
                     "kMGTPE"[exp]);
}

}  // namespace base
