/*
 * Turns date texts of varying precision into a span of instants, and spans back into text, sort
 * keys and JSON. Parse reads the year itself, lets MatchForms try the accepted layouts on the rest
 * through a Cursor, and widens the resulting Match to the first and last second it covers. The
 * Width found there travels with the Time and later decides how much FormatInstant prints. Sort
 * keys are fixed-width digit strings, so comparing them as text orders them by time. Malformed
 * input ends in base::Error.
 */
#include "iso8601/iso8601.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "base/error.h"
#include "base/sprintf.h"

namespace iso8601 {

namespace {

// Years further out than this would push the seconds of their dates, or the
// sort keys made from them, past 64 bits.
constexpr int64_t kMaxYear = 100'000'000'000;
// Added to the seconds so that keys are not negative. At the largest accepted year the seconds
// reach about 3.2e18 either way, which leaves the sum above 0 and below kSortMissingLast.
constexpr int64_t kSortOffset = 4611686018427387903;       // 2^62 - 1
constexpr int64_t kSortMissingLast = 9223372036854775806;  // 2^63 - 2

// Indexed by the numeric value of Width in Time::Format, so the order must follow that enum.
constexpr std::string_view kPatterns[7] = {
    "YYYY",
    "YYYY-MM",
    "YYYY-MM-DD",
    "YYYY-MM-DDThh:mm",
    "YYYY-MM-DDThh:mm:ss",
    "YYYY-MM-DDThh:mm:ssZhh:mm",
    "YYYY-MM-DDThh:mm:ssZhh:mm:ss",
};

[[noreturn]] void Fail(std::string message) { throw base::Error(std::move(message)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the part of a date text after its four-digit year.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  // Moves on only when the character matches, so a failed call can be followed by a test for
  // another character, as ReadOffset does for the sign.
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Exactly two digits within [lo, hi].
  bool Two(int lo, int hi, int& out) {
    // All checks come before any change: on failure neither the position nor out has moved.
    if (pos_ + 2 > s_.size() || !IsDigit(s_[pos_]) || !IsDigit(s_[pos_ + 1])) return false;
    const int v = (s_[pos_] - '0') * 10 + (s_[pos_ + 1] - '0');
    if (v < lo || v > hi) return false;
    out = v;
    pos_ += 2;
    return true;
  }
  // One or two digits within [0, 23].
  bool Hour(int& out) {
    if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return false;
    // The second digit is taken whenever there is one, so "9:" reads as 9 and "24" is refused. The
    // position may have advanced on failure; MatchForms resets the cursor before the next form.
    int v = s_[pos_++] - '0';
    if (pos_ < s_.size() && IsDigit(s_[pos_])) v = v * 10 + (s_[pos_++] - '0');
    if (v > 23) return false;
    out = v;
    return true;
  }
  // A run of one or more spaces.
  bool Spaces() {
    if (!Lit(' ')) return false;
    while (Lit(' ')) {
    }
    return true;
  }
  // An optional fraction of a second: "." or "," and one or more digits.
  void Fraction() {
    // The digits are skipped and their value is dropped. A separator without a digit after it is
    // left in place, so the form then fails at its offset or at the end check.
    if (pos_ + 1 < s_.size() && (s_[pos_] == '.' || s_[pos_] == ',') && IsDigit(s_[pos_ + 1])) {
      pos_ += 2;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
  }
  size_t Pos() const { return pos_; }
  void Reset(size_t pos) { pos_ = pos; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// The accepted spellings of one offset: +01:30:15 (ColonSeconds), +013015 (Seconds), Z or +01:30
// (ZOrColon), +0130 (Compact) and +01:30 without the Z alternative (Colon).
enum class OffsetForm { ColonSeconds, Seconds, ZOrColon, Compact, Colon };

// Reads a UTC offset of the form; returns its seconds east of UTC.
bool ReadOffset(Cursor& c, OffsetForm form, int32_t& out) {
  if (form == OffsetForm::ZOrColon && c.Lit('Z')) {
    out = 0;
    return true;
  }
  int sign = 0;
  if (c.Lit('+')) {
    sign = 1;
  } else if (c.Lit('-')) {
    sign = -1;
  } else {
    return false;
  }
  const bool colons = form != OffsetForm::Seconds && form != OffsetForm::Compact;
  const bool seconds = form == OffsetForm::ColonSeconds || form == OffsetForm::Seconds;
  int hh = 0, mm = 0, ss = 0;
  if (!c.Two(0, 23, hh)) return false;
  if (colons && !c.Lit(':')) return false;
  if (!c.Two(0, 59, mm)) return false;
  if (seconds) {
    if (colons && !c.Lit(':')) return false;
    if (!c.Two(0, 59, ss)) return false;
  }
  // The sign applies to the whole sum: -01:30 is -(3600 + 1800) = -5400.
  out = sign * (hh * 3600 + mm * 60 + ss);
  return true;
}

struct Match {
  Civil at;  // year still the year of the text
  int32_t offset = 0;
  Width width = Width::Year;
};

// Month and day with the separator; the day is checked against the month in
// the year of the text.
bool ReadMonthDay(Cursor& c, char sep, int64_t year, Match& m) {
  // The month must be read and range-checked first, because the day's upper limit is looked up
  // from it.
  if (!c.Lit(sep) || !c.Two(1, 12, m.at.Month) || !c.Lit(sep)) return false;
  return c.Two(1, DaysIn(m.at.Month, year), m.at.Day);
}

bool ReadClock(Cursor& c, Match& m) {
  if (!c.Hour(m.at.Hour) || !c.Lit(':') || !c.Two(0, 59, m.at.Minute) || !c.Lit(':') ||
      !c.Two(0, 59, m.at.Second)) {
    return false;
  }
  c.Fraction();
  return true;
}

// The forms with seconds; the order decides which one wins.
struct SecondsForm {
  char dateSep;
  bool spaceBeforeClock;  // else "T"
  std::optional<OffsetForm> offset;
  Width width;
};
// A row wins only if it uses up the whole text. "2024-01-02T03:04:05+01:30" fails the first row
// with the offset left over, fails the ColonSeconds and Seconds rows inside the offset, and is
// taken by ZOrColon.
constexpr SecondsForm kSecondsForms[] = {
    {'-', false, std::nullopt, Width::Second},
    {':', true, std::nullopt, Width::Second},
    {'-', true, std::nullopt, Width::Second},
    {'-', false, OffsetForm::ColonSeconds, Width::SecondOffsetSecond},
    {'-', false, OffsetForm::Seconds, Width::SecondOffsetSecond},
    {'-', false, OffsetForm::ZOrColon, Width::SecondOffset},
    {'-', false, OffsetForm::Compact, Width::SecondOffset},
    {':', true, OffsetForm::Colon, Width::SecondOffset},
};

// Matches the text after a four-digit year of the given value against the
// accepted forms in order.
bool MatchForms(int64_t year, std::string_view rest, Match& m) {
  m = Match{};
  m.at.Year = year;
  const size_t len = 4 + rest.size();
  Cursor c(rest);
  if (len == 4) {
    m.width = Width::Year;
    return true;
  }
  if (len == 7 && c.Lit('-') && c.Two(1, 12, m.at.Month) && c.AtEnd()) {
    m.width = Width::Month;
    return true;
  }
  if (len == 10) {
    for (char sep : {'-', ':'}) {
      // The attempt with the other separator may have moved the cursor, so each one starts again
      // from the beginning.
      c.Reset(0);
      if (ReadMonthDay(c, sep, year, m) && c.AtEnd()) {
        m.width = Width::Day;
        return true;
      }
    }
  }
  if (len == 16) {
    c.Reset(0);
    if (ReadMonthDay(c, '-', year, m) && c.Lit('T') && c.Two(0, 23, m.at.Hour) && c.Lit(':') &&
        c.Two(0, 59, m.at.Minute) && c.AtEnd()) {
      m.width = Width::Minute;
      return true;
    }
  }
  for (const SecondsForm& f : kSecondsForms) {
    c.Reset(0);
    // A row that failed late may have left its clock and offset behind; without clearing them,
    // they could leak into a later match.
    m.at.Hour = m.at.Minute = m.at.Second = 0;
    m.offset = 0;
    if (!ReadMonthDay(c, f.dateSep, year, m)) continue;
    if (f.spaceBeforeClock ? !c.Spaces() : !c.Lit('T')) continue;
    if (!ReadClock(c, m)) continue;
    if (f.offset && !ReadOffset(c, *f.offset, m.offset)) continue;
    if (!c.AtEnd()) continue;
    m.width = f.width;
    return true;
  }
  return false;
}

// Writes v at p, padded with zeros to minWidth, and returns the position after it. Longer numbers
// are written in full: 7 at width 2 is "07", 12024 at width 4 stays "12024". Callers pass
// magnitudes and write any sign themselves.
char* WriteDigits(char* p, int64_t v, int minWidth) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int n = static_cast<int>(end - buf); n < minWidth; ++n) *p++ = '0';
  for (char* q = buf; q != end; ++q) *p++ = *q;
  return p;
}

// Right-aligns the number in a field of zeros, so that text order equals numeric order. v must not
// be negative, since a minus sign would land among the digits.
SortKey MakeKey(int64_t v) {
  SortKey key;
  key.Digits.fill('0');
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  const size_t n = static_cast<size_t>(end - buf);
  std::copy(buf, end, key.Digits.end() - static_cast<std::ptrdiff_t>(n));
  return key;
}

enum class SortMode { Start, End, Middle };

SortKey SortKeyOf(const Time* t, bool missingFirst, SortMode mode) {
  // A missing time gets the lowest key, 0, or one above every key of a parsed date.
  if (t == nullptr) return MakeKey(missingFirst ? 0 : kSortMissingLast);
  int64_t seconds = 0;
  switch (mode) {
    case SortMode::Start:
      seconds = t->From.Unix;
      break;
    case SortMode::End:
      seconds = t->To.Unix;
      break;
    case SortMode::Middle:
      // Adds half the length to the start instead of halving a sum. For the year 1970 in UTC, From
      // is 0 and To 31535999; the half, 15767999.5, rounds to 15768000.
      seconds =
          static_cast<int64_t>(static_cast<double>(t->From.Unix) +
                               std::round(static_cast<double>(t->To.Unix - t->From.Unix) / 2));
      break;
    default:
      throw base::Panic("Unknown mode");
  }
  return MakeKey(seconds + kSortOffset);
}

}  // namespace

Time Parse(std::string_view text) {
  // An optional sign and digits (the year group), then the end of the text or
  // ":" or "-" and at least one character other than a line feed.
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
  const size_t digitsStart = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  const size_t groupEnd = pos;
  const bool shapeOk =
      groupEnd > digitsStart &&
      (groupEnd == text.size() || ((text[groupEnd] == ':' || text[groupEnd] == '-') &&
                                   groupEnd + 1 < text.size() && text[groupEnd + 1] != '\n'));
  // Only the outline is checked here: a year group, then nothing or a separator with something
  // after it. What follows the separator is left to MatchForms.
  if (!shapeOk) Fail(base::Sprintf("Unable to parse BC date: %q", text));

  const std::string_view group = text.substr(0, groupEnd);
  const std::string_view digits = text.substr(digitsStart, groupEnd - digitsStart);
  int64_t year = 0;
  {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
    // The digits are converted without their sign, so one upper limit bounds years in both
    // directions. Numbers too large for 64 bits end in the same error as those above kMaxYear.
    if (ec != std::errc() || end != digits.data() + digits.size() || year > kMaxYear) {
      Fail(base::Sprintf("Unable to parse BC date: %q: parsing %q: value out of range", text,
                         group));
    }
    if (text[0] == '-') year = -year;
  }
  // Counts digits without the sign, so "-044" is too short while "-0044" passes.
  if (digits.size() < 4) {
    Fail(base::Sprintf("Unable to parse %q, year needs to be at least 4 digits.", text));
  }

  // Years outside 1000 to 9999 are matched with a four-digit stand-in of the
  // same February and moved back afterwards.
  int64_t textYear = year;
  int64_t shift = 0;
  // The group includes the sign, so for years 1000 to 9999 both "+2024" and "02024" are refused as
  // unparsable; a sign or extra digits go only with years outside that range.
  bool yearFits = group.size() == 4;
  if (year < 1000 || year > 9999) {
    textYear = (year <= 0 || IsLeapYear(year)) ? 2000 : 2001;
    shift = year - textYear;
    yearFits = true;
  }
  Match m;
  if (!yearFits || !MatchForms(textYear, text.substr(groupEnd), m)) {
    Fail(base::Sprintf("Unparsable date %q", text));
  }
  m.at.Year += shift;

  Time t;
  t.Width = m.width;
  Civil from = m.at;
  Civil to = m.at;
  // Fills the fields the text left open: the earliest values in from, the latest in to. "2024-02"
  // becomes 2024-02-01T00:00:00 to 2024-02-29T23:59:59. Widths with seconds need no filling, so
  // both ends are the same instant.
  switch (m.width) {
    case Width::Year:
      from.Month = 1;
      from.Day = 1;
      to.Month = 12;
      to.Day = 31;
      to.Hour = 23;
      to.Minute = 59;
      to.Second = 59;
      break;
    case Width::Month:
      from.Day = 1;
      // Uses the real year, which is why the shift has to be undone before this step.
      to.Day = DaysIn(to.Month, to.Year);
      to.Hour = 23;
      to.Minute = 59;
      to.Second = 59;
      break;
    case Width::Day:
      to.Hour = 23;
      to.Minute = 59;
      to.Second = 59;
      break;
    case Width::Minute:
      to.Second = 59;
      break;
    default:
      break;
  }
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +01:00 is 11:00
  // UTC. The offset is stored as well, so that formatting can show the local time again.
  t.From = Instant{SecondsFromCivil(from) - m.offset, m.offset};
  t.To = Instant{SecondsFromCivil(to) - m.offset, m.offset};
  return t;
}

std::string FormatInstant(const Instant& at, Width width) {
  const Civil c = at.Local();
  char buf[64];
  char* p = buf;
  if (c.Year < 0) *p++ = '-';
  p = WriteDigits(p, c.Year < 0 ? -c.Year : c.Year, 4);
  // The widths build on one another: each threshold below adds its part to those before it, so the
  // numeric order of Width matters here too.
  const int w = static_cast<int>(width);
  if (w >= 1) {
    *p++ = '-';
    p = WriteDigits(p, c.Month, 2);
  }
  if (w >= 2) {
    *p++ = '-';
    p = WriteDigits(p, c.Day, 2);
  }
  if (w >= 3) {
    *p++ = 'T';
    p = WriteDigits(p, c.Hour, 2);
    *p++ = ':';
    p = WriteDigits(p, c.Minute, 2);
  }
  if (w >= 4) {
    *p++ = ':';
    p = WriteDigits(p, c.Second, 2);
  }
  if (w >= 5) {
    if (at.Offset == 0) {
      *p++ = 'Z';
    } else {
      // The sign is written once and the parts are taken from the magnitude; dividing a negative
      // offset would give each part its own minus sign.
      const int32_t off = at.Offset < 0 ? -at.Offset : at.Offset;
      *p++ = at.Offset < 0 ? '-' : '+';
      p = WriteDigits(p, off / 3600, 2);
      *p++ = ':';
      p = WriteDigits(p, off / 60 % 60, 2);
      if (w >= 6) {
        *p++ = ':';
        p = WriteDigits(p, off % 60, 2);
      }
    }
  }
  return std::string(buf, p);
}

std::string Time::FromString() const { return FormatInstant(From, Width); }
std::string Time::ToString() const { return FormatInstant(To, Width); }

std::string Time::String() const {
  std::string from = FromString();
  std::string to = ToString();
  // Both ends are cut to the same width, so a time parsed from "2024" prints as "2024" and not as
  // a range; only ends that still differ are joined with "-".
  if (from == to) return from;
  from += '-';
  from += to;
  return from;
}

std::string_view Time::Format() const { return kPatterns[static_cast<int>(Width)]; }

// The namespace is spelled out because inside the class the plain name finds the member itself,
// which hides the free function.
SortKey Time::SortFrom(bool missingFirst) const { return iso8601::SortFrom(this, missingFirst); }
SortKey Time::SortTo(bool missingFirst) const { return iso8601::SortTo(this, missingFirst); }
SortKey Time::Sort(bool missingFirst) const { return iso8601::Sort(this, missingFirst); }

// The free functions accept a null pointer for a missing time, which the members cannot express;
// missingFirst matters only in that case.
SortKey SortFrom(const Time* t, bool missingFirst) {
  return SortKeyOf(t, missingFirst, SortMode::Start);
}
SortKey SortTo(const Time* t, bool missingFirst) {
  return SortKeyOf(t, missingFirst, SortMode::End);
}
SortKey Sort(const Time* t, bool missingFirst) {
  return SortKeyOf(t, missingFirst, SortMode::Middle);
}

void NullTime::UnmarshalJSON(const boost::json::value& v) {
  if (v.is_null()) {
    Valid = true;
    Null = true;
    return;
  }
  if (!v.is_string()) {
    std::string kind = v.is_number()  ? "number"
                       : v.is_bool()  ? "bool"
                       : v.is_array() ? "array"
                                      : "object";
    throw base::Error("Time.UnmarshalJSON: Unable to unmarshal string: json: cannot unmarshal " +
                      kind + " into a string");
  }
  const auto& s = v.get_string();
  // Parsed into a local first, so that a text that fails to parse throws before this object is
  // changed.
  Time t = Parse(std::string_view(s.data(), s.size()));
  static_cast<Time&>(*this) = t;
  Valid = true;
}

// Writes only From, down to the second and with its offset, whatever precision the time was parsed
// with; To does not appear in the JSON. An unset or null time becomes JSON null.
boost::json::value NullTime::MarshalJSON() const {
  if (!Valid || Null) return nullptr;
  // RFC 3339 offsets have no seconds: such an instant is written in UTC so
  // that the text still names the same second.
  Instant at = From;
  if (at.Offset % 60 != 0) at.Offset = 0;
  // Taken after the offset may have been reset, so the range check applies to the very year that
  // will be written.
  const int64_t year = at.Local().Year;
  if (year < 0 || year > 9999)
    throw base::Error("Time.MarshalJSON: year outside of range [0,9999]");
  return boost::json::value(FormatInstant(at, Width::SecondOffset));
}

// Boost.JSON finds these two overloads by argument-dependent lookup, which lets value_from and
// value_to handle NullTime; they must stay in its namespace.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const NullTime& t) {
  jv = t.MarshalJSON();
}

NullTime tag_invoke(const boost::json::value_to_tag<NullTime>&, const boost::json::value& jv) {
  NullTime t;
  t.UnmarshalJSON(jv);
  return t;
}

}  // namespace iso8601
