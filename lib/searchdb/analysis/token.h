// searchdb analysis: one token of an analysed text.
#pragma once

#include <cstdint>
#include <string>

namespace searchdb::analysis {

struct Token {
  std::u16string term;
  // Offsets into the original text in UTF-16 code units, end exclusive.
  int32_t start = 0;
  int32_t end = 0;
  // Absolute position; a removed token leaves a gap, a synonym shares one.
  int32_t position = 0;
  int32_t positionLength = 1;
  // A static text such as "<ALPHANUM>" or "word".
  const char* type = "word";
  // Set by keyword_marker: stemmers leave the token alone.
  bool keyword = false;
};

}  // namespace searchdb::analysis
