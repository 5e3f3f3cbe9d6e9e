/*
 * Converts byte counts to and from text with units, directly and through JSON. UnmarshalText
 * collects the digits, then looks up the trimmed, lower-cased rest in one table of names and
 * factors. Both JSON readers go through FromValue, which hands strings to UnmarshalText and checks
 * the range of numbers itself. Text that cannot be read is reported as base::NumError, a JSON
 * value of an unsuitable kind or range as base::Error.
 */
#include "datasize/datasize.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "json/json.h"

namespace datasize {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Divides as integers first, so whole units stay exact where converting the full count to double
// could round it. For 1536 bytes in KB this gives 1 + 512/1024 = 1.5.
double In(uint64_t bytes, uint64_t unit) {
  return static_cast<double>(bytes / unit) +
         static_cast<double>(bytes % unit) / static_cast<double>(unit);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct Unit {
  const char* names[5];
  uint64_t factor;
};

// Names are compared with lower-cased text, so they must be lower case here. The empty name makes
// a bare number a count of bytes. Shorter lists leave null slots, which the lookup has to skip.
constexpr Unit kUnits[] = {
    {{"", "b", "byte"}, B},
    {{"k", "kb", "kilo", "kilobyte", "kilobytes"}, KB},
    {{"m", "mb", "mega", "megabyte", "megabytes"}, MB},
    {{"g", "gb", "giga", "gigabyte", "gigabytes"}, GB},
    {{"t", "tb", "tera", "terabyte", "terabytes"}, TB},
    {{"p", "pb", "peta", "petabyte", "petabytes"}, PB},
    {{"e", "eb"}, EB},
};

[[noreturn]] void Fail(std::string_view text, base::NumError::Reason reason,
                       std::string other = {}) {
  throw base::NumError("UnmarshalText", std::string(text), reason, std::move(other));
}

[[noreturn]] void FailJson(std::string_view raw) {
  throw base::Error(base::Sprintf("Unable to unmarshal %q to datasize.ByteSize", raw));
}

// `raw` is the JSON text of v, for the message.
void FromValue(const boost::json::value& v, std::string_view raw, ByteSize& out) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      out.UnmarshalText(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::uint64:
      out = ByteSize(v.get_uint64());
      return;
    // Boost.JSON stores an integer that fits int64 under this kind, so ordinary positive numbers
    // arrive here too and only negative ones are refused.
    case boost::json::kind::int64:
      if (v.get_int64() < 0) FailJson(raw);
      out = ByteSize(static_cast<uint64_t>(v.get_int64()));
      return;
    case boost::json::kind::double_: {
      double d = std::trunc(v.get_double());
      // The negated test also catches NaN. The bound is 2^64, which a double holds exactly, and it
      // must be excluded because casting it to uint64_t is undefined.
      if (!(d >= 0) || d >= 18446744073709551616.0) FailJson(raw);
      out = ByteSize(static_cast<uint64_t>(d));
      return;
    }
    default:
      FailJson(raw);
  }
}

}  // namespace

double ByteSize::KBytes() const { return In(bytes_, KB); }
double ByteSize::MBytes() const { return In(bytes_, MB); }
double ByteSize::GBytes() const { return In(bytes_, GB); }
double ByteSize::TBytes() const { return In(bytes_, TB); }
double ByteSize::PBytes() const { return In(bytes_, PB); }
double ByteSize::EBytes() const { return In(bytes_, EB); }

std::string ByteSize::String() const {
  // Zero is divisible by every factor and would otherwise come out as "0EB".
  if (bytes_ == 0) return "0B";
  static constexpr struct {
    uint64_t factor;
    const char* name;
  } kOrder[] = {{EB, "EB"}, {PB, "PB"}, {TB, "TB"}, {GB, "GB"}, {MB, "MB"}, {KB, "KB"}};
  // The order matters: the first, largest factor that divides exactly wins. GB + MB is not a whole
  // number of GB, so it becomes "1025MB".
  for (const auto& u : kOrder) {
    if (bytes_ % u.factor == 0) return fmt::format("{}{}", bytes_ / u.factor, u.name);
  }
  return fmt::format("{}B", bytes_);
}

std::string ByteSize::HumanReadable() const {
  if (bytes_ > EB) return fmt::format("{:.1f} EB", EBytes());
  if (bytes_ > PB) return fmt::format("{:.1f} PB", PBytes());
  if (bytes_ > TB) return fmt::format("{:.1f} TB", TBytes());
  if (bytes_ > GB) return fmt::format("{:.1f} GB", GBytes());
  if (bytes_ > MB) return fmt::format("{:.1f} MB", MBytes());
  if (bytes_ <= KB) return fmt::format("{} B", bytes_);
  return fmt::format("{:.1f} KB", KBytes());
}

void ByteSize::UnmarshalText(std::string_view text) {
  using Reason = base::NumError::Reason;
  // Clearing first means that a syntax error leaves 0 and not the previous count.
  bytes_ = 0;
  std::size_t i = 0;
  uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, since n * 10 + digit could wrap. With n = 1844674407370955161 a
    // digit of 5 still fits, while 6 lowers the limit to 1844674407370955160 and fails.
    if (n > (kMax - digit) / 10) {
      bytes_ = kMax;
      Fail(text, Reason::kRange);
    }
    n = n * 10 + digit;
  }
  if (text.empty()) return;
  if (i == 0) Fail(text, Reason::kSyntax);

  std::string_view unit = Trim(text.substr(i));
  // Must run before lower-casing, which would turn "Mb" into "mb" and read it as megabytes.
  for (const char* bits : {"Kb", "Mb", "Gb", "Tb", "Pb", "Eb"}) {
    if (unit == bits) {
      Fail(text, Reason::kOther,
           "unit with capital unit prefix and lower case unit (b) - bits, not bytes ");
    }
  }
  std::string lower = base::AsciiLower(unit);
  for (const Unit& u : kUnits) {
    for (const char* name : u.names) {
      if (name == nullptr || lower != name) continue;
      // Dividing avoids the overflow it tests for: kMax / EB is 15, so "15e" passes and "16e"
      // fails.
      if (n > kMax / u.factor) {
        bytes_ = kMax;
        Fail(text, Reason::kRange);
      }
      bytes_ = n * u.factor;
      return;
    }
  }
  Fail(text, Reason::kSyntax);
}

void ByteSize::UnmarshalJSON(std::string_view raw) {
  FromValue(json::ParseStrict(raw), raw, *this);
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const ByteSize& b) {
  out = b.String();
}

ByteSize tag_invoke(const boost::json::value_to_tag<ByteSize>&, const boost::json::value& v) {
  ByteSize b;
  FromValue(v, json::Write(v), b);
  return b;
}

}  // namespace datasize
