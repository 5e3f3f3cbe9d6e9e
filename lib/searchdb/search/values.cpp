/*
 * Turns JSON values and query texts into the numbers and terms the index compares, and turns date
 * numbers back into text. IndexKey is the centre: it picks a conversion by field type, sending
 * dates through DateNumber and ParseDate and floating types through StoredDouble, and RangeKeys
 * calls it for each bound of a range. A date text passes through two stages, a parser that fills
 * Parts and then Compose, which checks the components and counts the milliseconds. KeywordTerm and
 * CollectValues stand apart from the numbers: one makes keyword terms, the other finds the values
 * at a path. Nothing here keeps state between calls.
 */
#include "searchdb/search/values.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "searchdb/analysis/analyzer.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"
#include "searchdb/catalog/mapping.h"
#include "searchdb/store/search_index.h"

namespace searchdb::search {

namespace json = boost::json;
using catalog::FieldType;

// DateNumber compares a field's format with this exact text, so a mapping that spells out the same
// format takes the same branch as one that gives none.
constexpr std::string_view kDefaultDateFormat = "strict_date_optional_time||epoch_millis";

namespace {

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so that a leap
// day falls at the end of a year and shifts no later month. 1970-01-01 becomes year 1969, era 4,
// day 135080 of the era: 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates towards zero; taking 399 off a negative year first makes it round down, so
  // that yoe stays within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before a month: April gives
  // 155 / 5 = 31.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March years and 400-year eras of 146097 days.
// Negative day numbers, before 1970, are valid input.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365; without that, the last days of an era
  // would spill into a year too many.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  // January and February close the March year, so they belong to the next calendar year.
  y += m <= 2;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be within 1 to 12, since it indexes the table; Compose tests the month first for that
// reason.
int64_t DaysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// The components a text gave; -1 where it gave none.
struct Parts {
  // A component that was read is never negative, because Digits takes no sign; -1 is therefore
  // free to mean absent, and the sign of a year needs its own flag.
  int64_t year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1, milli = -1;
  int64_t offsetMinutes = 0;
  bool negativeYear = false;
};

// roundUp fills only the time of day; an absent month or day is 1 either way. So "2024" rounds up
// to 2024-01-01T23:59:59.999, not to the end of the year.
std::optional<int64_t> Compose(const Parts& p, bool roundUp) {
  // A pattern without a year, such as HH:mm, can match a text and still name no instant.
  if (p.year < 0) return std::nullopt;
  int64_t year = p.negativeYear ? -p.year : p.year;
  int64_t month = p.month >= 0 ? p.month : 1;
  int64_t day = p.day >= 0 ? p.day : 1;
  int64_t hour = p.hour >= 0 ? p.hour : (roundUp ? 23 : 0);
  int64_t minute = p.minute >= 0 ? p.minute : (roundUp ? 59 : 0);
  int64_t second = p.second >= 0 ? p.second : (roundUp ? 59 : 0);
  int64_t milli = p.milli >= 0 ? p.milli : (roundUp ? 999 : 0);
  // The order matters: DaysInMonth is reached only with a month already known to be valid. Hour 24
  // and second 60 are refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  int64_t days = DaysFromCivil(year, month, day);
  // The text gives local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00
  // UTC.
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli -
         p.offsetMinutes * 60000;
}

// A cursor over a text it does not own, which must outlive it. A Take or Digits that fails leaves
// the position where it was, so a caller can try something else at the same place.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool AtEnd() const { return at_ == s_.size(); }
  char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }
  // Between min and max digits.
  std::optional<int64_t> Digits(size_t min, size_t max, size_t* count = nullptr) {
    size_t b = at_;
    int64_t v = 0;
    while (at_ < s_.size() && at_ - b < max && s_[at_] >= '0' && s_[at_] <= '9')
      v = v * 10 + (s_[at_++] - '0');
    if (at_ - b < min) {
      at_ = b;
      return std::nullopt;
    }
    // The count keeps what the number loses, its leading zeros: the fractions 5 and 005 both read
    // as 5 but differ in milliseconds.
    if (count) *count = at_ - b;
    return v;
  }
  size_t Pos() const { return at_; }
  void Reset(size_t at) { at_ = at; }

 private:
  std::string_view s_;
  size_t at_ = 0;
};

// Milliseconds from a fraction of n digits.
int64_t FractionMillis(int64_t v, size_t n) {
  // Further digits are cut off, not rounded: 123456 with n = 6 gives 123, while 5 with n = 1 gives
  // 500.
  while (n > 3) {
    v /= 10;
    --n;
  }
  while (n < 3) {
    v *= 10;
    ++n;
  }
  return v;
}

// An absent zone is a success and leaves the offset at 0, so the time counts as UTC. It fails only
// for a sign without two digits after it. Colon and minutes are optional: +02, +0200 and +02:00
// all give 120.
bool ParseZone(Scanner& sc, Parts& p) {
  if (sc.Take('Z')) return true;
  char sign = sc.Peek();
  if (sign != '+' && sign != '-') return true;
  sc.Take(sign);
  auto h = sc.Digits(2, 2);
  if (!h) return false;
  sc.Take(':');
  auto m = sc.Digits(2, 2).value_or(0);
  // The sign covers hours and minutes together: -05:30 is -330, not -270.
  p.offsetMinutes = (*h * 60 + m) * (sign == '-' ? -1 : 1);
  return true;
}

// yyyy[-MM[-dd[THH[:mm[:ss[.SSS]]]]]][zone]; the strict formats read an
// unsigned year of four digits only (a longer number is left to
// epoch_millis), a signed one of four to nine.
std::optional<Parts> ParseIso(std::string_view text, bool strict) {
  Scanner sc(text);
  Parts p;
  if (sc.Take('-')) p.negativeYear = true;
  auto y = sc.Digits(4, strict && !p.negativeYear ? 4 : 9);
  if (!y) return std::nullopt;
  p.year = *y;
  if (sc.Take('-')) {
    auto m = sc.Digits(2, 2);
    if (!m) return std::nullopt;
    p.month = *m;
    if (sc.Take('-')) {
      auto d = sc.Digits(2, 2);
      if (!d) return std::nullopt;
      p.day = *d;
      // A zone is looked for only after an hour was read; a bare date followed by Z leaves text
      // over and is refused at the end.
      if (sc.Take('T')) {
        auto h = sc.Digits(2, 2);
        if (!h) return std::nullopt;
        p.hour = *h;
        if (sc.Take(':')) {
          auto mi = sc.Digits(2, 2);
          if (!mi) return std::nullopt;
          p.minute = *mi;
          if (sc.Take(':')) {
            auto s = sc.Digits(2, 2);
            if (!s) return std::nullopt;
            p.second = *s;
            // Either a point or a comma may introduce the fraction, and at least one digit must
            // follow it.
            if (sc.Take('.') || sc.Take(',')) {
              size_t n = 0;
              auto f = sc.Digits(1, 9, &n);
              if (!f) return std::nullopt;
              p.milli = FractionMillis(*f, n);
            }
          }
        }
        if (!ParseZone(sc, p)) return std::nullopt;
      }
    }
  }
  // Text left over refuses the whole reading. This is how a strict format turns down 12345: four
  // digits are taken as the year and the 5 remains.
  if (!sc.AtEnd()) return std::nullopt;
  return p;
}

// A pattern of letters (y M d H m s S, X and Z for the zone), 'quoted'
// literals, other characters as themselves and [optional] sections.
bool ParsePatternAt(std::string_view pat, size_t& i, Scanner& sc, Parts& p, bool inOptional) {
  // i and sc are shared with the recursive calls, so after a section the caller goes on where it
  // ended. True means the pattern matched up to its end or, inside a section, up to the closing
  // bracket; text may still be left over.
  while (i < pat.size()) {
    char c = pat[i];
    if (c == ']') {
      if (inOptional) {
        ++i;
        return true;
      }
      // Outside a section a closing bracket is an ordinary character that the text must contain.
      if (!sc.Take(c)) return false;
      ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      size_t mark = sc.Pos();
      // A section matches wholly or not at all. Without this copy, one that fails halfway would
      // leave components behind, such as an hour whose minutes did not match.
      Parts saved = p;
      size_t start = i;
      if (!ParsePatternAt(pat, i, sc, p, true)) {
        sc.Reset(mark);
        p = saved;
        // Skip to the matching bracket.
        int depth = 1;
        // The failed call may have stopped anywhere in the section, so the skip starts again from
        // its first character and counts nested brackets.
        i = start;
        while (i < pat.size() && depth > 0) {
          if (pat[i] == '[') ++depth;
          if (pat[i] == ']') --depth;
          ++i;
        }
      }
      continue;
    }
    if (c == '\'') {
      size_t e = pat.find('\'', i + 1);
      // An unclosed quote makes the rest of the pattern literal.
      if (e == std::string_view::npos) e = pat.size();
      for (size_t k = i + 1; k < e; ++k)
        if (!sc.Take(pat[k])) return false;
      i = e + 1;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t n = 1;
      while (i + n < pat.size() && pat[i + n] == c) ++n;
      i += n;
      std::optional<int64_t> v;
      size_t got = 0;
      switch (c) {
        case 'y':
        case 'u':
          v = sc.Digits(n == 2 ? 2 : 1, n == 2 ? 2 : 9);
          // Two-letter years all fall in the 2000s: 24 is 2024 and 99 is 2099.
          if (v) p.year = n == 2 ? 2000 + *v : *v;
          break;
        case 'M':
          v = sc.Digits(n == 1 ? 1 : 2, 2);
          if (v) p.month = *v;
          break;
        case 'd':
          v = sc.Digits(n == 1 ? 1 : 2, 2);
          if (v) p.day = *v;
          break;
        case 'H':
          v = sc.Digits(n == 1 ? 1 : 2, 2);
          if (v) p.hour = *v;
          break;
        case 'm':
          v = sc.Digits(n == 1 ? 1 : 2, 2);
          if (v) p.minute = *v;
          break;
        case 's':
          v = sc.Digits(n == 1 ? 1 : 2, 2);
          if (v) p.second = *v;
          break;
        case 'S':
          // n is only the upper limit, and the digits actually read set the scale: .5 under SSS is
          // 500 milliseconds.
          v = sc.Digits(1, n, &got);
          if (v) p.milli = FractionMillis(*v, got);
          break;
        case 'X':
        case 'Z':
          if (!ParseZone(sc, p)) return false;
          // ParseZone stores its result itself; v is set only to pass the check for an unread
          // component below.
          v = 0;
          break;
        default:
          // A letter with no meaning here fails the match, so a format name that is not known
          // reads no text.
          return false;
      }
      if (!v) return false;
      continue;
    }
    if (!sc.Take(c)) return false;
    ++i;
  }
  return true;
}

// The pattern must use up the whole text; trailing characters make it fail.
std::optional<Parts> ParsePattern(std::string_view pat, std::string_view text) {
  Scanner sc(text);
  Parts p;
  size_t i = 0;
  if (!ParsePatternAt(pat, i, sc, p, false) || !sc.AtEnd()) return std::nullopt;
  return p;
}

std::optional<int64_t> ParseEpoch(std::string_view text, int64_t scale) {
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d))
    return std::nullopt;
  // from_chars also reads exponents, which are no epoch numbers; only digits, minus and point may
  // remain.
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  // Scaling comes before the cut to an integer, so "1.5" seconds gives 1500 milliseconds and not
  // 1000.
  return static_cast<int64_t>(d * static_cast<double>(scale));
}

// There is at least one entry, even for an empty format, and FormatDate relies on that when it
// takes the first. The views point into format and are valid only as long as it is.
std::vector<std::string_view> Alternatives(std::string_view format) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (true) {
    size_t e = format.find("||", b);
    out.push_back(format.substr(b, e - b));
    if (e == std::string_view::npos) break;
    b = e + 2;
  }
  return out;
}

// These names share one reader, ParseIso, in which only the strict_ prefix makes a difference, and
// one output form in FormatDate.
bool IsIsoName(std::string_view f) {
  static constexpr std::string_view kNames[] = {"strict_date_optional_time",
                                                "date_optional_time",
                                                "strict_date_optional_time_nanos",
                                                "strict_date_time",
                                                "date_time",
                                                "strict_date_time_no_millis",
                                                "date_time_no_millis",
                                                "strict_date",
                                                "date",
                                                "strict_date_hour_minute_second",
                                                "date_hour_minute_second",
                                                "strict_year_month_day",
                                                "year_month_day",
                                                "strict_year_month",
                                                "year_month",
                                                "strict_year",
                                                "year"};
  for (auto n : kNames)
    if (f == n) return true;
  return false;
}

// width counts digits without the sign: -5 at width 4 becomes -0005.
std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return v < 0 ? "-" + s : s;
}

}  // namespace

// Alternatives are tried in order and the first that yields an instant wins, so under the default
// format "2024" is a year and "1700000000000" is milliseconds. A text that parses but that Compose
// refuses, such as one with month 13, still goes on to the next alternative. roundUp has no effect
// on epoch numbers.
std::optional<int64_t> ParseDate(std::string_view format, std::string_view text, bool roundUp) {
  for (std::string_view f : Alternatives(format)) {
    std::optional<Parts> p;
    if (f == "epoch_millis") {
      if (auto v = ParseEpoch(text, 1)) return v;
      continue;
    }
    if (f == "epoch_second") {
      if (auto v = ParseEpoch(text, 1000)) return v;
      continue;
    }
    if (f == "basic_date") f = "yyyyMMdd";
    p = IsIsoName(f) ? ParseIso(text, f.starts_with("strict_")) : ParsePattern(f, text);
    if (p)
      if (auto v = Compose(*p, roundUp)) return v;
  }
  return std::nullopt;
}

std::string FormatDate(std::string_view format, int64_t millis) {
  std::string_view f = Alternatives(format)[0];
  if (f == "epoch_millis") return std::to_string(millis);
  if (f == "epoch_second") return std::to_string(millis / 1000);
  // Rounds down for instants before 1970, so that rest is never negative: -1 gives day -1 and rest
  // 86399999, which is 1969-12-31T23:59:59.999.
  int64_t days = millis >= 0 ? millis / 86400000 : -((-millis + 86399999) / 86400000);
  int64_t rest = millis - days * 86400000;
  int64_t y, m, d;
  CivilFromDays(days, y, m, d);
  int64_t H = rest / 3600000, mi = rest / 60000 % 60, s = rest / 1000 % 60, ms = rest % 1000;
  if (IsIsoName(f) || f == "basic_date") {
    if (f == "basic_date")
      f = "yyyyMMdd";
    else
      f = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
  }
  std::string out;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c == '\'') {
      size_t e = f.find('\'', i + 1);
      if (e == std::string_view::npos) e = f.size();
      out.append(f.substr(i + 1, e - i - 1));
      i = e + 1;
      continue;
    }
    // Optional sections are always written; only their brackets are dropped.
    if (c == '[' || c == ']') {
      ++i;
      continue;
    }
    size_t n = 1;
    while (i + n < f.size() && f[i + n] == c) ++n;
    auto w = static_cast<int>(n);
    switch (c) {
      case 'y':
      case 'u':
        out += n == 2 ? Pad(y % 100, 2) : Pad(y, std::max(w, 4));
        break;
      case 'M':
        out += Pad(m, w);
        break;
      case 'd':
        out += Pad(d, w);
        break;
      case 'H':
        out += Pad(H, w);
        break;
      case 'm':
        out += Pad(mi, w);
        break;
      case 's':
        out += Pad(s, w);
        break;
      case 'S':
        // Cuts the three-digit milliseconds from the left: 45 is 045, so SS prints 04. More than
        // three letters still print three digits.
        out += Pad(ms, 3).substr(0, std::min<size_t>(n, 3));
        break;
      case 'X':
      case 'Z':
        out += "Z";
        break;
      default:
        out.append(n, c);
    }
    i += n;
  }
  return out;
}

// A format other than the default sees a number as its text, so the same digits mean the same
// whether a document holds them quoted or not.
std::optional<int64_t> DateNumber(const json::value& v, std::string_view format, bool roundUp) {
  if (format != kDefaultDateFormat) return ParseDate(format, DateNumberText(v), roundUp);
  if (v.is_int64()) {
    const int64_t n = v.get_int64();
    // 2024 becomes 1704067200000, the start of that year, and not 2024 milliseconds; this test has
    // to come before the plain integer case below.
    if ((n >= 1000 && n <= 9999) || (n <= -1000 && n >= -9999))
      return ParseDate(format, std::to_string(n), roundUp);
  }
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v.get_uint64());
  // Doubles past the 64-bit range (and NaN, which fails both tests) name no
  // instant; casting them would be undefined.
  if (v.is_double() && v.get_double() >= -9.2233720368547758e18 &&
      v.get_double() < 9.2233720368547758e18)
    return static_cast<int64_t>(v.get_double());
  return std::nullopt;
}

std::string DateNumberText(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_double()) {
    char buf[32];
    // Writes the shortest text that reads back as the same double, which fits the buffer.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
    if (ec == std::errc()) return std::string(buf, end);
  }
  return base::ScalarText(v);
}

// Works on the text alone. False does not mean that the text is a date, only that this check has
// no objection.
bool DefaultDateRefuses(std::string_view text, bool formatGiven) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  const size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string_view::npos)
    return false;  // not a number: the date parsers judge it
  if (point != std::string_view::npos) {
    std::string_view fraction = digits.substr(point + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  // whole holds nothing but digits here, so overflow is the only way the conversion can fail.
  if (ec != std::errc() || end != whole.data() + whole.size()) return true;  // past 64 bits
  // The built-in default reads no fraction; the same format written out
  // reads a positive one.
  if (!negative) return point != std::string_view::npos && !formatGiven;
  // A minus and four to nine digits is a signed year, which must fit the
  // milliseconds of an instant; a negative count of milliseconds is read
  // only as whole days back to -10^8 days, and never with a fraction.
  if (point != std::string_view::npos) return true;
  // -2024 passes as a signed year; value is the number without its minus.
  if (whole.size() >= 4 && whole.size() <= 9) return value > 292275054;
  if (whole.size() < 4) return true;
  // -864000000000 is exactly 10000 days and passes; -864000000001 is refused.
  return value % 86400000 != 0 || value > 8640000000000000;
}

// A format parameter that is not a string is ignored and the default applies.
std::string DateFormatOf(const catalog::Field& field) {
  if (field.params)
    if (auto f = field.params->if_contains("format"); f && f->is_string())
      return std::string(f->get_string());
  return std::string(kDefaultDateFormat);
}

Numeric NumericOf(const catalog::Field& field) {
  switch (field.type) {
    case FieldType::kLong:
    case FieldType::kInteger:
    case FieldType::kShort:
    case FieldType::kByte:
    case FieldType::kDate:
    case FieldType::kBoolean:
      return Numeric::kLong;
    case FieldType::kDouble:
    case FieldType::kFloat:
    case FieldType::kHalfFloat:
    case FieldType::kScaledFloat:
      return Numeric::kDouble;
    default:
      return Numeric::kNone;
  }
}

double StoredDouble(const catalog::Field& field, double d) {
  switch (field.type) {
    case FieldType::kFloat:
    case FieldType::kHalfFloat:
      return static_cast<double>(static_cast<float>(d));
    case FieldType::kScaledFloat: {
      double factor = 1;
      if (field.params)
        if (auto f = field.params->if_contains("scaling_factor")) factor = f->to_number<double>();
      // With a factor of 100, 1.234 becomes 123 and then 1.23. Without a scaling_factor the factor
      // is 1, which leaves whole numbers.
      return std::round(d * factor) / factor;
    }
    default:
      return d;
  }
}

// The literal is split on purpose: a hex escape takes in all hex digits that follow, so the f of
// "from" would otherwise become part of it.
std::string RangeFromField(std::string_view path) {
  return std::string(path) +
         "\x1f"
         "from";
}
std::string RangeToField(std::string_view path) {
  return std::string(path) +
         "\x1f"
         "to";
}

// Exclusive bounds become inclusive ones by a step of one key: on a long range, gt 5 and lt 10
// give 6 and 9. The result can be empty, with the lower key above the upper: gt 5 and lt 6 give 6
// and 5. An unknown name or a bound that does not convert refuses the whole value.
std::optional<std::pair<int64_t, int64_t>> RangeKeys(const catalog::Field& field,
                                                     const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  // A stand-alone field of the element type lets IndexKey convert a bound just as it converts a
  // plain value of that type.
  catalog::Field element;
  element.type = catalog::RangeElement(field.type);
  element.params = field.params;  // the date format
  int64_t lo = INT64_MIN, hi = INT64_MAX;
  for (const auto& kv : v.get_object()) {
    if (kv.value().is_null()) continue;
    const std::optional<int64_t> k = IndexKey(element, kv.value());
    if (!k) return std::nullopt;
    if (kv.key() == "gte") {
      lo = *k;
    } else if (kv.key() == "gt") {
      // At the end of the 64-bit range the key stays as it is, since one step more would overflow.
      lo = *k == INT64_MAX ? *k : *k + 1;
    } else if (kv.key() == "lte") {
      hi = *k;
    } else if (kv.key() == "lt") {
      hi = *k == INT64_MIN ? *k : *k - 1;
    } else {
      return std::nullopt;
    }
  }
  return std::pair{lo, hi};
}

// Document values and range bounds both pass through here, so a change to a conversion changes
// which keys are equal; keys already indexed would no longer match.
std::optional<int64_t> IndexKey(const catalog::Field& field, const json::value& v) {
  if (field.type == FieldType::kBoolean) {
    if (v.is_bool()) return v.get_bool() ? 1 : 0;
    // Any text other than "true" counts as false.
    if (v.is_string()) return v.get_string() == "true" ? 1 : 0;
    return std::nullopt;
  }
  if (field.type == FieldType::kDate) {
    if (v.is_number()) return DateNumber(v, DateFormatOf(field));
    if (v.is_string()) {
      if (auto ms = ParseDate(DateFormatOf(field), v.get_string())) return ms;
      // A text the field's format does not read gets a second chance as milliseconds; JSON numbers
      // have no such fallback.
      return ParseDate("epoch_millis", v.get_string());
    }
    return std::nullopt;
  }
  double d = 0;
  // Integers skip the double, which is exact only up to 2^53: 9007199254740993 would come out as
  // 9007199254740992.
  if (v.is_int64() && NumericOf(field) == Numeric::kLong) return v.get_int64();
  if (v.is_number()) {
    d = v.to_number<double>();
  } else if (v.is_string()) {
    std::string s(v.get_string());
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || std::isnan(d)) return std::nullopt;
    // Integers written as text keep all their digits.
    if (NumericOf(field) == Numeric::kLong) {
      // The whole text must be an integer; "12.7" and "1e3" fall through to the double and become
      // 12 and 1000.
      int64_t i = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      if (ec == std::errc() && p == s.data() + s.size()) return i;
    }
  } else {
    return std::nullopt;
  }
  if (NumericOf(field) == Numeric::kLong) {
    // Values outside the 64-bit range are clamped before the cast, which would be undefined for
    // them. The limit is 2^63, because INT64_MAX itself has no exact double.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(std::trunc(d));
  }
  // Rounding to the stored precision comes before the key is made, so values that are stored alike
  // share one key.
  return store::DoubleKey(StoredDouble(field, d));
}

std::string Normalized(const catalog::Field& field, std::string_view text) {
  // Without a normalizer the text is returned byte for byte, with no detour through UTF-16.
  if (!field.normalizer) return std::string(text);
  return base::Utf16ToUtf8(field.normalizer->Normalize(base::Utf8ToUtf16(text)));
}

std::string KeywordTerm(const catalog::Field& field, const json::value& v) {
  std::string text = v.is_string() ? std::string(v.get_string()) : base::ScalarText(v);
  return Normalized(field, text);
}

namespace {

// Handles one value met on the path, with rel the part of the path still to go. Arrays use up no
// part of it, so [[1, 2], 3] yields three values. A scalar met before the path ends yields
// nothing.
void CollectBelow(const json::value& v, std::string_view rel, bool objects,
                  std::vector<const json::value*>& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) CollectBelow(e, rel, objects, out);
    return;
  }
  if (rel.empty()) {
    // Nulls are dropped, and an object at the end of the path counts only when objects were asked
    // for.
    if (objects ? v.is_object() : !v.is_null() && !v.is_object()) out.push_back(&v);
    return;
  }
  if (v.is_object()) CollectValues(v.get_object(), rel, objects, out);
}

}  // namespace

// Calls itself through CollectBelow, one key at a time. out is appended to, not cleared, and its
// pointers lead into o, which must stay alive and unchanged while they are used.
void CollectValues(const json::object& o, std::string_view rel, bool objects,
                   std::vector<const json::value*>& out) {
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (rel == k) {
      CollectBelow(kv.value(), "", objects, out);
    } else if (rel.size() > k.size() && rel.substr(0, k.size()) == k && rel[k.size()] == '.') {
      // Each key that is a prefix of the path is followed, so a.b.c is found under a, then b.c,
      // and also under a key "a.b", then c. The test for the point keeps key "a" from matching the
      // path "ab".
      CollectBelow(kv.value(), rel.substr(k.size() + 1), objects, out);
    }
  }
}

}  // namespace searchdb::search
