// base replacer: fills placeholders in texts and deletes leftovers.
//
// A Replacer replaces literal keys (by convention "%name%") by their values,
// then deletes every match of its empty-key patterns (such as
// "%_source\..*?%"), so that placeholders without a value vanish. It parses
// no placeholder syntax itself. A Replacer belongs to one task at a time; a
// default-constructed one is ready for use.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

namespace re2 {
class RE2;
}

namespace base {

class Replacer {
 public:
  // Applied in order after all keys; shared so that copies stay cheap.
  std::vector<std::shared_ptr<const re2::RE2>> EmptyKeys;

  // Stores the pair, replacing an earlier value of the key.
  void Set(std::string key, std::string value);
  void SetInt(std::string key, int value);
  void SetInt64(std::string key, int64_t value);

  // Compiles the pattern and appends it to EmptyKeys; a malformed pattern
  // throws Panic.
  void AddEmptyKeyReplacer(std::string_view pattern);

  // Replaces every non-overlapping occurrence of each key, then deletes every
  // match of each pattern.
  std::string Replace(std::string_view text) const;

  // A setting given as a number or as a placeholder text: texts are replaced
  // and read as a signed decimal integer (throwing NumError when they do not
  // read), integers give their value (unsigned ones wrap to signed), floats
  // are truncated toward zero, booleans and anything else give 0.
  int64_t IntOrReplace(const boost::json::value& v) const;
  template <class T>
  int64_t IntOrReplace(const T& v) const {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::nullptr_t>) {
      return 0;
    } else if constexpr (std::integral<T>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::floating_point<T>) {
      return TruncateFloat(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return ReplaceToInt(std::string_view(v));
    } else {
      return 0;
    }
  }

  // One line "key=value" per key, sorted by key.
  std::vector<std::string> Debug() const;
  // Writes the lines of Debug to standard error.
  void Dump() const;

 private:
  static int64_t TruncateFloat(double v);
  int64_t ReplaceToInt(std::string_view text) const;

  std::map<std::string, std::string, std::less<>> keys_;
};

// Replace on a replacer that may be absent: nullptr returns the text as is.
std::string Replace(const Replacer* r, std::string_view text);

}  // namespace base
