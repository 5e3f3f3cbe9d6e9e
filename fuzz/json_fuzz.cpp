// JSON: whatever parses writes, and what is written parses back to a
// document that writes the same text (doubles included).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "base/error.h"
#include "json/json.h"

namespace {

// Whether b, read back from the text of a, is the same document: numbers
// equal (doubles bit for bit; 1.0 and -0 are written as integers), strings
// compared by the caller through the text.
bool Same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() != b.is_double()) {
      // 1.0 is written "1" and reads as an integer.
      return a.to_number<double>() == b.to_number<double>();
    }
    if (a.is_double()) {
      double x = a.get_double(), y = b.get_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !Same(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool lenient : {false, true}) {
    boost::json::value v;
    try {
      v = lenient ? json::ParseLenient(text) : json::ParseStrict(text);
    } catch (const base::Error&) {
      continue;
    }
    std::string out;
    try {
      out = json::Write(v);
    } catch (const base::Error&) {
      continue;  // a number beyond the double range reads as infinity
    }
    // Strings settle after one round (invalid UTF-8 becomes U+FFFD, and
    // keys that differed only there then repeat); from then on what is
    // written reads back as the same document, doubles to the nearest value
    // and integers exactly, and writes the same text.
    boost::json::value settled = json::ParseStrict(out);
    std::string again = json::Write(settled);
    boost::json::value back = json::ParseStrict(again);
    if (!Same(settled, back) || json::Write(back) != again) abort();
    json::Write(v, {.Indent = "  ", .Prefix = ">"});
    json::DebugText(v);
  }
  return 0;
}
