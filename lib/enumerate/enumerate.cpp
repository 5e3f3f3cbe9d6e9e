#include "enumerate/enumerate.h"

#include "base/error.h"
#include "base/sprintf.h"

namespace enumerate {

namespace {

constexpr std::string_view kNames[] = {"", "none", "123", "abc"};

void AppendLetters(std::string& out, int64_t n) {  // n >= 1, bijective base 26
  std::string rev;
  while (n > 0) {
    --n;
    rev += static_cast<char>('a' + n % 26);
    n /= 26;
  }
  out.append(rev.rbegin(), rev.rend());
}

}  // namespace

Style ParseStyle(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (kNames[i] == name) return static_cast<Style>(i + 1);
  throw base::Error(base::Sprintf("Unknown Enum %q", name));
}

std::string_view Name(Style s) {
  const int i = static_cast<int>(s);
  return i >= 1 && i <= 4 ? kNames[i - 1] : std::string_view("?");
}

std::string String(Style s, int64_t pos) {
  switch (s) {
    case Style::kDecimal:
      return std::to_string(pos);
    case Style::kLetters: {
      if (pos <= 0) return "?";
      std::string out;
      if (pos <= 26) {
        AppendLetters(out, pos);
      } else if (pos <= 52) {
        out = "z";
        AppendLetters(out, pos - 26);
      } else {
        out = "zz";
        AppendLetters(out, pos - 52);
      }
      return out;
    }
    default:
      throw base::Panic(base::Sprintf("Unknown enum %q", Name(s)));
  }
}

std::vector<std::string> Enum::Path() const {
  std::vector<std::string> out;
  Style current = Style::kNone;
  for (const Level& l : *this) {
    if (l.Numbering != Style::kInherit) {
      if (l.Numbering != current) out.clear();
      current = l.Numbering;
    }
    if (current != Style::kNone) out.push_back(enumerate::String(current, l.Pos));
  }
  return out;
}

std::string Enum::String() const {
  std::string out;
  for (const std::string& p : Path()) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

std::string Enum::Join(std::string_view format, std::string_view sep) const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += sep;
    out += base::Sprintf(format, (*this)[i].Pos);
  }
  return out;
}

}  // namespace enumerate
