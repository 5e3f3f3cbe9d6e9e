/*
 * Fills literal keys into a text, deletes what the patterns still match, and can read the result
 * as an integer. Keys are applied one after another, in sorted order, to the text as it stands by
 * then, so a value may bring in a key that sorts later and have it filled too. The patterns run
 * last and also see text that came from values.
 */
#include "base/replacer.h"

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

#include <re2/re2.h>

#include "base/error.h"
#include "base/numbers.h"

namespace base {

void Replacer::Set(std::string key, std::string value) {
  keys_.insert_or_assign(std::move(key), std::move(value));
}

void Replacer::SetInt(std::string key, int value) { Set(std::move(key), std::to_string(value)); }

void Replacer::SetInt64(std::string key, int64_t value) {
  Set(std::move(key), std::to_string(value));
}

void Replacer::AddEmptyKeyReplacer(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // RE2 does not throw on a bad pattern, so ok() has to be asked before the object is stored.
  if (!re->ok()) {
    throw Panic("Replacer: invalid pattern \"" + std::string(pattern) + "\": " + re->error());
  }
  EmptyKeys.push_back(std::move(re));
}

std::string Replacer::Replace(std::string_view text) const {
  std::string cur(text);
  std::string next;
  for (const auto& [key, value] : keys_) {
    // An empty key would be found at every position without from moving on, and the loop below
    // would never end.
    if (key.empty()) continue;
    std::size_t pos = cur.find(key);
    if (pos == std::string::npos) continue;
    next.clear();
    std::size_t from = 0;
    while (pos != std::string::npos) {
      next.append(cur, from, pos - from);
      next += value;
      from = pos + key.size();
      // The search goes on behind the key just consumed, so an inserted value is not scanned again
      // for the same key: "x" with the value "xx" turns "x" into "xx" and stops.
      pos = cur.find(key, from);
    }
    next.append(cur, from, std::string::npos);
    cur.swap(next);
  }
  for (const auto& re : EmptyKeys) RE2::GlobalReplace(&cur, *re, "");
  return cur;
}

// The limits are tested before the cast because casting a double outside the int64 range is
// undefined. 2^63 is an exact double, hence ">=" at the upper end.
int64_t Replacer::TruncateFloat(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

int64_t Replacer::ReplaceToInt(std::string_view text) const { return ParseInt(Replace(text)); }

int64_t Replacer::IntOrReplace(const boost::json::value& v) const {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return ReplaceToInt(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      // Values above the signed range wrap: 18446744073709551615 becomes -1.
      return static_cast<int64_t>(v.get_uint64());
    case boost::json::kind::double_:
      return TruncateFloat(v.get_double());
    default:
      return 0;
  }
}

std::vector<std::string> Replacer::Debug() const {
  std::vector<std::string> lines;
  lines.reserve(keys_.size());
  for (const auto& [key, value] : keys_) lines.push_back(key + "=" + value);
  return lines;
}

void Replacer::Dump() const {
  for (const auto& line : Debug()) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string Replace(const Replacer* r, std::string_view text) {
  return r == nullptr ? std::string(text) : r->Replace(text);
}

}  // namespace base
