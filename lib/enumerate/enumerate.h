// enumerate: the numbering of objects in a hierarchy like the sections of
// a document (2.1.3, b.a): the numbering styles with their names, one
// object's numbered path from the top ancestor down, and its text.
//
// Pure values and functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace enumerate {

// A numbering style; the numbers are those of the name table.
enum class Style : int {
  kInherit = 1,  // "": continue the style of the level above
  kNone = 2,     // "none": no number
  kDecimal = 3,  // "123"
  kLetters = 4,  // "abc"
};

// The style of a name of the table ("", "none", "123", "abc"); another
// name throws base::Error "Unknown Enum %q".
Style ParseStyle(std::string_view name);
// The name of a style of the table.
std::string_view Name(Style s);

// The position's text in the style: decimal digits, or letters: 0 gives
// "?", 1 to 26 a to z, 27 to 52 "z" and a to z; from 53 on "zz" and the
// position - 52 in letters as a to z, aa to zz and so on (zza, ..., zzz,
// zzaa), so that no two positions share a text. Styles other than decimal
// and letters are a programming fault (base::Panic "Unknown enum %q").
std::string String(Style s, int64_t pos);

// One level of a path: the 1-based position among the siblings and the
// style that applies from this level on.
struct Level {
  int64_t Pos = 0;
  Style Numbering = Style::kInherit;
};

// The levels of one object, top ancestor first.
class Enum : public std::vector<Level> {
 public:
  using vector::vector;

  // The level texts of the number: a level that names a style other than
  // the one before starts the number anew; levels under "none" add
  // nothing.
  std::vector<std::string> Path() const;
  // The texts of Path joined by ".".
  std::string String() const;
  // Every level's position formatted with format (Go verbs, "%d") and
  // joined by sep, whatever the levels' styles.
  std::string Join(std::string_view format, std::string_view sep) const;
};

}  // namespace enumerate
