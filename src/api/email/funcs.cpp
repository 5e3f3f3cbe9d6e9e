/*
 * Builds the function tables that mail templates call. One table is bound to the recipient's
 * languages, and its text functions share one constant Texts object; the other is a general
 * library without language state. Functions check their arguments through small helpers whose
 * errors begin with the function's name, and a thrown error ends the render. Results marked
 * SafeHtml count as finished markup, so functions that put data into markup escape it first; other
 * results are plain values.
 */
#include "api/email/funcs.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/language.h"
#include "api/user/pref_lang.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "crypto/base64.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::email {

namespace {

using tmpl::Args;
using tmpl::Result;
using tmpl::Value;

constexpr std::string_view kRegionPrefix = "server.config.option.system.languages.region_format.";

[[noreturn]] void Fail(std::string_view fn, std::string_view why) {
  throw base::Error(std::string(fn) + ": " + std::string(why));
}

// Split called with one argument fails with "Split: wants 2 arguments, got 1".
void WantArgs(Args args, size_t n, std::string_view fn) {
  if (args.size() != n) {
    Fail(fn, base::Sprintf("wants %d arguments, got %d", static_cast<int64_t>(n),
                           static_cast<int64_t>(args.size())));
  }
}

std::string TextArg(const Value& v, std::string_view fn) {
  if (!v.is_string()) Fail(fn, "wants a text argument");
  return std::string(v.as_string());
}

// Accepts 3 and 3.0, refuses 3.5 and the text "3". An unsigned value above INT64_MAX matches no
// branch and ends in the error.
int64_t IntArg(const Value& v, std::string_view fn) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v.as_uint64());
  }
  // The limit lies just below 2^63 (about 9.223e18), so the cast stays in range. NaN fails the
  // comparison with itself, infinity fails the limit.
  if (v.is_double() && std::trunc(v.as_double()) == v.as_double() &&
      std::fabs(v.as_double()) < 9.2e18) {
    return static_cast<int64_t>(v.as_double());
  }
  Fail(fn, "wants an integer argument");
}

// The Go type name of a JSON value, as "%T" prints the decoded value.
std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
    // Signed and unsigned are two storage forms of a whole number, so a template sees one name for
    // both.
    case boost::json::kind::uint64:
      return "int";
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
    case boost::json::kind::null:
      return "<nil>";
  }
  return "";
}

// Go's default text form (%v) of the value.
std::string GoText(const Value& v) { return base::Sprintf("%v", v); }

// Zero in Go's sense, with empty lists and maps included: null, 0, 0.0, "", false, [] and {}
// count, the text "0" does not.
bool IsZero(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::int64:
      return v.as_int64() == 0;
    case boost::json::kind::uint64:
      return v.as_uint64() == 0;
    case boost::json::kind::double_:
      return v.as_double() == 0;
    case boost::json::kind::string:
      return v.as_string().empty();
    case boost::json::kind::bool_:
      return !v.as_bool();
    case boost::json::kind::array:
      return v.as_array().empty();
    case boost::json::kind::object:
      return v.as_object().empty();
  }
  return false;
}

bool Digits(std::string_view s, size_t at, size_t n) {
  // The bounds check comes first, so callers may ask about positions past the end and get false.
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "2023-03-05T07:08:09(.frac)(Z|+hh:mm)": the wall time of its own zone.
bool DatetimeText(std::string_view s, std::string& out) {
  // Twenty is the 19 characters of date and time plus at least one for the zone, which also covers
  // the fixed indexes below. The test is of the shape; it does not compare month or hour with a
  // range.
  if (s.size() < 20 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2) ||
      s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return false;
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  const std::string_view zone = s.substr(i);
  // The rest must be the zone and nothing more: "Z" or six characters such as "+01:00". "+0100" or
  // trailing text makes the whole value no datetime.
  const bool zoneOk = zone == "Z" || zone == "z" ||
                      (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                       Digits(zone, 1, 2) && zone[3] == ':' && Digits(zone, 4, 2));
  if (!zoneOk) return false;
  // The non-breaking hyphen, and the non-breaking space below, keep a mail client from wrapping
  // inside the date. "2023-03-05T07:08:09.5+01:00" comes out as 2023-03-05 07:08:09 with these
  // characters; fraction and offset are dropped, not converted.
  constexpr std::string_view kHyphen = "\u2011";
  out = std::string(s.substr(0, 4)) + std::string(kHyphen) + std::string(s.substr(5, 2)) +
        std::string(kHyphen) + std::string(s.substr(8, 2)) + "\u00a0" + std::string(s.substr(11, 8));
  return true;
}

std::string Indented(const Value& v, std::string_view indent) {
  return json::Write(v, json::WriteOptions{.Indent = std::string(indent)});
}

// The localization of one table: the process table shared, the default
// language keys of the table's languages beside it.
struct Texts {
  // Shared ownership keeps this table alive as long as a template function may still read it. It
  // must not be null, since For dereferences it unchecked.
  std::shared_ptr<const loca::Localization> process;
  // Holds only the default keys added for this recipient's languages, so the shared process table
  // is never changed.
  loca::Localization overlay;
  std::vector<loca::LanguageTag> frontend;
  std::vector<loca::LanguageTag> data;

  const loca::Localization& For(std::string_view key) const {
    // A key the overlay lacks goes to the process table even if that lacks it too, so unknown keys
    // are answered in one place.
    if (!overlay.GetKey(key)) return *process;
    // For a key in both tables the process table wins, except for region formats, which come from
    // the overlay.
    if (key.starts_with(kRegionPrefix) || !process->GetKey(key)) return overlay;
    return *process;
  }
  std::string Get(std::string_view key) const {
    return For(key).GetWithParams(key, frontend, loca::LocaParams{});
  }
};

// Picks one text from a map of language code to text, such as {"de": "Hallo", "en": "Hello"}, by
// the order of tags. Null gives an empty text, but a null or number inside the map is an error:
// each entry is checked before the choice is made.
std::string BestOf(const Value& v, std::span<const loca::LanguageTag> tags, std::string_view fn) {
  if (v.is_null()) return "";
  if (!v.is_object()) {
    Fail(fn, "json: cannot unmarshal " + TypeName(v) + " into Go value of type l10n.LocaValue");
  }
  loca::LocaValue lv = loca::LocaValue::Empty();
  for (const auto& [code, text] : v.as_object()) {
    if (!text.is_string()) Fail(fn, "json: cannot unmarshal " + TypeName(text) + " into text");
    lv.Set(std::string(code), std::string(text.as_string()));
  }
  return lv.Best(tags);
}

// Lets a template build a key from pieces: "mail." and "title" give "mail.title". A piece that is
// not a text is an error, not converted.
std::string JoinKey(Args args, std::string_view fn) {
  std::string key;
  for (const Value& a : args) key += TextArg(a, fn);
  return key;
}

// Follows Go's strings.Split: "a,,b" at "," gives "a", "", "b", and an empty text gives one empty
// entry. With an empty separator the text falls into its UTF-8 characters, and an empty text gives
// no entries.
std::vector<std::string> SplitText(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      const auto b = static_cast<unsigned char>(s[i]);
      // The lead byte tells the length of the character: 0xC3 starts two bytes, 0xE2 three, 0xF0
      // four. A stray continuation byte counts as one, so the loop always moves on.
      size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      // A character cut off at the end of the text claims more bytes than are left.
      n = std::min(n, s.size() - i);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

Value StringList(const std::vector<std::string>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

}  // namespace

// Entries already in funcs win over entries of the same name in more, so the order of merging
// decides which function a template gets.
void AddFuncs(tmpl::FuncMap& funcs, const tmpl::FuncMap& more) {
  for (const auto& [name, fn] : more) funcs.try_emplace(name, fn);
}

// Reduces the preferences to plain language tags for the overload below, which does the work.
tmpl::FuncMap TemplateFuncs(const user::PrefLang& lang) {
  std::vector<loca::LanguageTag> data, search;
  for (const auto& l : lang.Data) data.push_back(l.Language);
  for (const auto& l : lang.Search) search.push_back(l.Language);
  return TemplateFuncs(lang.Frontend, data, search, lang.FrontendConfig);
}

tmpl::FuncMap TemplateFuncs(std::span<const loca::LanguageTag> frontend,
                            std::span<const loca::LanguageTag> data,
                            std::span<const loca::LanguageTag>, std::span<const loca::LanguageTag>) {
  auto texts = std::make_shared<Texts>();
  texts->process = global::G().Loca;
  // Stands in when no localization is loaded, so that For needs no null check.
  if (!texts->process) texts->process = std::make_shared<loca::Localization>();
  // Gives both tables the same default language, so a key behaves alike whichever table answers
  // it.
  texts->overlay.SetDefaultLang(texts->process->DefaultLang());
  // The tags are copied because the functions outlive this call and the spans passed to it.
  texts->frontend.assign(frontend.begin(), frontend.end());
  texts->data.assign(data.begin(), data.end());
  baseconfig::Languages all;
  for (const auto& t : data) all.push_back(t);
  for (const auto& t : frontend) all.push_back(t);
  baseconfig::AddDefaultKeys(texts->overlay, all);
  // Filling ends here: the functions capture a pointer to const, so copies of the table can share
  // the texts without changing them.
  std::shared_ptr<const Texts> tx = texts;

  tmpl::FuncMap f;
  // A text passes unchanged; a list of numbers is read as bytes, so [72, 105] gives "Hi".
  f["ToString"] = [](Args a) -> Result {
    WantArgs(a, 1, "ToString");
    if (a[0].is_string()) return a[0];
    if (!a[0].is_array()) Fail("ToString", "wants bytes");
    std::string out;
    for (const Value& b : a[0].as_array()) out += static_cast<char>(IntArg(b, "ToString"));
    return Value(out);
  };
  // The text comes first and the separator second, the reverse of splitList.
  f["Split"] = [](Args a) -> Result {
    WantArgs(a, 2, "Split");
    return StringList(SplitText(TextArg(a[0], "Split"), TextArg(a[1], "Split")));
  };
  // The debugging line goes to the process logger (debug level), the one
  // place where the server writes such lines.
  f["Debugf"] = [](Args a) -> Result {
    if (a.empty()) Fail("Debugf", "wants a format");
    const std::string format = TextArg(a[0], "Debugf");
    global::G().Logger.Debug().Msg(base::Sprintf(format, a.subspan(1)));
    // The empty text keeps the debugging call from leaving a trace in the mail.
    return Value("");
  };
  // The translation counts as finished HTML and may hold markup. LocaText returns the same text as
  // a plain value, which HTML rendering escapes.
  f["LocaHTML"] = [tx](Args a) { return Result::SafeHtml(tx->Get(JoinKey(a, "LocaHTML"))); };
  f["LocaText"] = [tx](Args a) -> Result { return Value(tx->Get(JoinKey(a, "LocaText"))); };
  // Picks by the data languages, LocaFrontend below by the frontend languages; both expect a map
  // of translations, not a key.
  f["LocaData"] = [tx](Args a) -> Result {
    WantArgs(a, 1, "LocaData");
    return Value(BestOf(a[0], tx->data, "LocaData"));
  };
  f["LocaFrontend"] = [tx](Args a) -> Result {
    WantArgs(a, 1, "LocaFrontend");
    return Value(BestOf(a[0], tx->frontend, "LocaFrontend"));
  };
  // Dumps each argument on its own lines with its type, 5 as "(int) 5". The dump is escaped before
  // it is wrapped, because SafeHtml passes it on as it is.
  f["PP"] = [](Args a) {
    std::string dump;
    for (const Value& v : a) {
      if (!dump.empty()) dump += "\n";
      dump += "(" + TypeName(v) + ") " + Indented(v, "  ");
    }
    return Result::SafeHtml("<pre>" + base::HtmlEscape(dump) + "</pre>");
  };
  // The number counts nanoseconds, as Go's time.Duration does: 1500000000 is one and a half
  // seconds.
  f["Duration"] = [](Args a) -> Result {
    WantArgs(a, 1, "Duration");
    return Value(base::FormatDuration(std::chrono::nanoseconds(IntArg(a[0], "Duration"))));
  };
  // Null gives an empty text. A value that is no datetime does not stop the mail but shows itself
  // with its type, 5 as "5 int".
  f["Datetime"] = [](Args a) -> Result {
    WantArgs(a, 1, "Datetime");
    const Value& v = a[0];
    if (v.is_null()) return Value("");
    std::string out;
    if (v.is_string() && DatetimeText(v.as_string(), out)) return Value(out);
    return Value(GoText(v) + " " + TypeName(v));
  };
  // Data reaches templates as values; a null stands for the null reference.
  f["Deref"] = [](Args a) -> Result {
    WantArgs(a, 1, "Deref");
    if (a[0].is_null()) Fail("Deref", "null reference");
    return a[0];
  };
  // Pairs are taken from left to right, so a repeated key keeps its last value; no arguments give
  // an empty map.
  f["Map"] = [](Args a) -> Result {
    if (a.size() % 2 != 0) Fail("Map", "wants key and value pairs");
    boost::json::object m;
    for (size_t i = 0; i < a.size(); i += 2) {
      if (!a[i].is_string()) Fail("Map", "keys must be texts");
      m[a[i].as_string()] = a[i + 1];
    }
    return Value(std::move(m));
  };
  f["HumanByteSize"] = [](Args a) -> Result {
    WantArgs(a, 1, "HumanByteSize");
    const int64_t n = IntArg(a[0], "HumanByteSize");
    // Checked before the cast, which would turn -1 into a huge unsigned size.
    if (n < 0) Fail("HumanByteSize", "wants a size of 0 or more");
    std::string s = base::HumanByteSize(static_cast<uint64_t>(n));
    std::string out;
    // The non-breaking space keeps number and unit on one line.
    for (char c : s) out += c == ' ' ? std::string("\u00a0") : std::string(1, c);
    return Value(out);
  };
  // Joins type name and JSON without a gap, so the text a gives string"a".
  f["Litter"] = [](Args a) -> Result {
    WantArgs(a, 1, "Litter");
    return Value(TypeName(a[0]) + json::Write(a[0], json::WriteOptions{.EscapeHtml = false}));
  };
  f["NonZero"] = [](Args a) -> Result {
    // Tested before the count so that a call without arguments gets its own message.
    if (a.empty()) Fail("NonZero", "wants a value");
    WantArgs(a, 1, "NonZero");
    if (IsZero(a[0])) return Value("");
    return a[0];
  };
  // The text "a\nb" with "ul" and "li" gives a ul element holding one li per line. Lines are
  // escaped here since the result is SafeHtml; an empty line gives an empty element, while an
  // empty text gives nothing at all, not even the outer element.
  f["WrapLines"] = [](Args a) {
    WantArgs(a, 3, "WrapLines");
    const std::string text = TextArg(a[0], "WrapLines");
    if (text.empty()) return Result::SafeHtml("");
    const std::string outer = TextArg(a[1], "WrapLines"), inner = TextArg(a[2], "WrapLines");
    std::string out = "<" + outer + ">";
    for (const std::string& line : SplitText(text, "\n")) {
      out += "\n<" + inner + ">" + base::HtmlEscape(line) + "</" + inner + ">";
    }
    out += "\n</" + outer + ">";
    return Result::SafeHtml(out);
  };
  f["IncInt"] = [](Args a) -> Result {
    WantArgs(a, 1, "IncInt");
    return Value(IntArg(a[0], "IncInt") + 1);
  };
  // The value is already parsed JSON, so a map is returned as it is. The written text serves only
  // the error messages, and writing it first means a value that cannot be written fails with the
  // marshal message.
  f["ToMap"] = [](Args a) -> Result {
    WantArgs(a, 1, "ToMap");
    std::string text;
    try {
      text = json::Write(a[0]);
    } catch (const std::exception& e) {
      throw base::Error(
          base::Sprintf("Unable to marshal: %v. Error: %s", GoText(a[0]), std::string(e.what())));
    }
    if (!a[0].is_object()) {
      throw base::Error(base::Sprintf(
          "Unable to unmarshal: %s. Error: %s", text,
          "json: cannot unmarshal " + TypeName(a[0]) + " into Go value of type map[string]interface {}"));
    }
    return a[0];
  };
  // A parse error becomes the result and shows up in the mail; fromJson throws instead. An
  // argument that is not a text throws here too.
  f["Unmarshal"] = [](Args a) -> Result {
    WantArgs(a, 1, "Unmarshal");
    const std::string text = TextArg(a[0], "Unmarshal");
    try {
      return json::ParseStrict(text);
    } catch (const std::exception& e) {
      return Value(base::Sprintf("Unable to unmarshal: %s. Error: %s", text, std::string(e.what())));
    }
  };
  // Null and a missing argument give an empty text rather than "null"; arguments after the first
  // are ignored.
  f["Marshal"] = [](Args a) -> Result {
    if (a.empty() || a[0].is_null()) return Value("");
    return Value(Indented(a[0], "    "));
  };
  f["ToBase64"] = [](Args a) {
    WantArgs(a, 2, "ToBase64");
    return Result::SafeHtml(ToBase64(TextArg(a[0], "ToBase64"), IntArg(a[1], "ToBase64")));
  };
  return f;
}

namespace {

double Num(const Value& v, std::string_view fn) {
  if (v.is_int64()) return static_cast<double>(v.as_int64());
  if (v.is_uint64()) return static_cast<double>(v.as_uint64());
  if (v.is_double()) return v.as_double();
  Fail(fn, "wants a number");
}

// Turns a result back into a whole number when all inputs were whole, so add 2 3 prints 5. A
// result too large for int64 stays a double.
Value NumResult(double d, bool integral) {
  if (integral && std::trunc(d) == d && std::fabs(d) < 9.2e18) return Value(static_cast<int64_t>(d));
  return Value(d);
}

// Goes by storage, not by value: 2.0 is no integer here, so add 1 2.0 yields the double 3.
bool AllInts(Args a) {
  return std::all_of(a.begin(), a.end(), [](const Value& v) { return v.is_int64() || v.is_uint64(); });
}

// Folds from the left: sub 10 3 2 is (10 - 3) - 2 = 5. The work is done in double, which is exact
// for whole numbers up to 2^53. The name is copied because the function outlives the view.
tmpl::Func Arith(std::string_view name, double (*op)(double, double)) {
  return [name = std::string(name), op](Args a) -> Result {
    if (a.size() < 2) Fail(name, "wants two numbers or more");
    double acc = Num(a[0], name);
    for (size_t i = 1; i < a.size(); ++i) acc = op(acc, Num(a[i], name));
    // Catches overflow, such as a product beyond the range of double, before it reaches the mail
    // as infinity.
    if (!std::isfinite(acc)) Fail(name, "result is not a finite number");
    return NumResult(acc, AllInts(a));
  };
}

// Wraps a plain text function with the checks for one text argument. It takes a function pointer,
// so only lambdas without captures fit.
tmpl::Func TextFn(std::string_view name, std::string (*fn)(std::string_view)) {
  return [name = std::string(name), fn](Args a) -> Result {
    WantArgs(a, 1, name);
    return Value(fn(TextArg(a[0], name)));
  };
}

// Returns a reference into the argument, valid only as long as the argument; callers that change
// the list copy it first.
const boost::json::array& ListArg(const Value& v, std::string_view fn) {
  if (!v.is_array()) Fail(fn, "wants a list");
  return v.as_array();
}

const boost::json::object& MapArg(const Value& v, std::string_view fn) {
  if (!v.is_object()) Fail(fn, "wants a map");
  return v.as_object();
}

// A pattern compiled per call: templates are built per mail, and RE2
// bounds the work of any pattern.
std::unique_ptr<RE2> Pattern(const std::string& p, std::string_view fn) {
  // Quiet keeps RE2 from logging a bad pattern itself, as the error already carries the reason.
  // The pointer is needed since an RE2 object can be neither copied nor moved.
  auto re = std::make_unique<RE2>(p, RE2::Quiet);
  if (!re->ok()) Fail(fn, "bad pattern: " + re->error());
  return re;
}

}  // namespace

// The argument order follows Sprig: text functions such as replace, contains and trunc take the
// text last, while append, get and hasKey take the container first. Existing templates depend on
// this order.
tmpl::FuncMap LibraryFuncs() {
  tmpl::FuncMap f;
  // texts
  f["upper"] = TextFn("upper", [](std::string_view s) {
    std::string o(s);
    // The cast is required: toupper is undefined for negative values, which bytes above 127 have
    // where char is signed.
    for (char& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
  });
  f["lower"] = TextFn("lower", [](std::string_view s) { return base::AsciiLower(s); });
  f["trim"] = TextFn("trim", [](std::string_view s) { return std::string(base::TrimSpace(s)); });
  f["title"] = TextFn("title", [](std::string_view s) {
    std::string o(s);
    bool start = true;
    for (char& c : o) {
      if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Only a blank, tab or line break starts a word, so "new mail-box" becomes "New Mail-box".
      // Other letters keep their case.
      start = c == ' ' || c == '\t' || c == '\n';
    }
    return o;
  });
  f["replace"] = [](Args a) -> Result {
    WantArgs(a, 3, "replace");
    const std::string from = TextArg(a[0], "replace"), to = TextArg(a[1], "replace");
    std::string s = TextArg(a[2], "replace");
    // An empty pattern would be found at every position without moving on, and the loop below
    // would never end.
    if (from.empty()) return Value(s);
    std::string out;
    for (size_t pos = 0;;) {
      const size_t at = s.find(from, pos);
      if (at == std::string::npos) {
        out += s.substr(pos);
        break;
      }
      out += s.substr(pos, at - pos) + to;
      // Goes on behind the match in the source, so inserted text is not searched again: replacing
      // "a" by "aa" ends.
      pos = at + from.size();
    }
    return Value(out);
  };
  f["contains"] = [](Args a) -> Result {
    WantArgs(a, 2, "contains");
    return Value(TextArg(a[1], "contains").find(TextArg(a[0], "contains")) != std::string::npos);
  };
  f["hasPrefix"] = [](Args a) -> Result {
    WantArgs(a, 2, "hasPrefix");
    return Value(TextArg(a[1], "hasPrefix").starts_with(TextArg(a[0], "hasPrefix")));
  };
  f["hasSuffix"] = [](Args a) -> Result {
    WantArgs(a, 2, "hasSuffix");
    return Value(TextArg(a[1], "hasSuffix").ends_with(TextArg(a[0], "hasSuffix")));
  };
  f["repeat"] = [](Args a) -> Result {
    WantArgs(a, 2, "repeat");
    const int64_t n = IntArg(a[0], "repeat");
    const std::string s = TextArg(a[1], "repeat");
    // Limits the result to 1 MiB: a text of 3 bytes may be repeated 349525 times. Dividing the
    // limit avoids the overflow that multiplying count and size could cause.
    if (n < 0 || (s.size() > 0 && static_cast<uint64_t>(n) > (size_t{1} << 20) / s.size())) {
      Fail("repeat", "count out of range");
    }
    std::string out;
    for (int64_t i = 0; i < n; ++i) out += s;
    return Value(out);
  };
  f["trunc"] = [](Args a) -> Result {
    WantArgs(a, 2, "trunc");
    const int64_t n = IntArg(a[0], "trunc");
    std::string s = TextArg(a[1], "trunc");
    // Counts bytes, not characters. A negative count, or one beyond the end, leaves the text
    // whole.
    if (n >= 0 && static_cast<size_t>(n) < s.size()) s.resize(static_cast<size_t>(n));
    return Value(s);
  };
  f["join"] = [](Args a) -> Result {
    WantArgs(a, 2, "join");
    const std::string sep = TextArg(a[0], "join");
    std::string out;
    // A flag rather than a test for empty output, so an empty first entry still gets its
    // separator: "" and "a" give ", a".
    bool first = true;
    for (const Value& v : ListArg(a[1], "join")) {
      if (!first) out += sep;
      first = false;
      out += v.is_string() ? std::string(v.as_string()) : GoText(v);
    }
    return Value(out);
  };
  f["splitList"] = [](Args a) -> Result {
    WantArgs(a, 2, "splitList");
    return StringList(SplitText(TextArg(a[1], "splitList"), TextArg(a[0], "splitList")));
  };
  // lists
  f["list"] = [](Args a) -> Result { return Value(boost::json::array(a.begin(), a.end())); };
  f["first"] = [](Args a) -> Result {
    WantArgs(a, 1, "first");
    const auto& l = ListArg(a[0], "first");
    // An empty list gives null, not an error; last does the same.
    return l.empty() ? Value() : l.front();
  };
  f["last"] = [](Args a) -> Result {
    WantArgs(a, 1, "last");
    const auto& l = ListArg(a[0], "last");
    return l.empty() ? Value() : l.back();
  };
  f["rest"] = [](Args a) -> Result {
    WantArgs(a, 1, "rest");
    const auto& l = ListArg(a[0], "rest");
    // The empty case is separate because begin() + 1 would pass the end.
    return Value(l.empty() ? boost::json::array() : boost::json::array(l.begin() + 1, l.end()));
  };
  f["append"] = [](Args a) -> Result {
    WantArgs(a, 2, "append");
    // A copy, so the list the template still holds keeps its length.
    boost::json::array l = ListArg(a[0], "append");
    l.push_back(a[1]);
    return Value(std::move(l));
  };
  f["has"] = [](Args a) -> Result {
    WantArgs(a, 2, "has");
    const auto& l = ListArg(a[1], "has");
    // Compares JSON values, so kind matters: 1 does not match "1" or 1.0. The same comparison
    // decides in uniq.
    return Value(std::find(l.begin(), l.end(), a[0]) != l.end());
  };
  // Keeps the first of equal values in their order: 3, 1, 3 gives 3, 1. Each value is compared
  // with the ones kept so far, so the work grows with the square of the list.
  f["uniq"] = [](Args a) -> Result {
    WantArgs(a, 1, "uniq");
    boost::json::array out;
    for (const Value& v : ListArg(a[0], "uniq")) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return Value(std::move(out));
  };
  f["reverse"] = [](Args a) -> Result {
    WantArgs(a, 1, "reverse");
    const auto& l = ListArg(a[0], "reverse");
    return Value(boost::json::array(l.rbegin(), l.rend()));
  };
  // maps
  f["dict"] = [](Args a) -> Result {
    if (a.size() % 2 != 0) Fail("dict", "wants key and value pairs");
    boost::json::object m;
    for (size_t i = 0; i < a.size(); i += 2) m[TextArg(a[i], "dict")] = a[i + 1];
    return Value(std::move(m));
  };
  f["get"] = [](Args a) -> Result {
    WantArgs(a, 2, "get");
    const auto& m = MapArg(a[0], "get");
    const auto it = m.find(TextArg(a[1], "get"));
    // A missing key gives an empty text, just like a key that holds one; hasKey tells them apart.
    return it == m.end() ? Value("") : it->value();
  };
  f["hasKey"] = [](Args a) -> Result {
    WantArgs(a, 2, "hasKey");
    return Value(MapArg(a[0], "hasKey").contains(TextArg(a[1], "hasKey")));
  };
  f["keys"] = [](Args a) -> Result {
    WantArgs(a, 1, "keys");
    std::vector<std::string> keys;
    for (const auto& kv : MapArg(a[0], "keys")) keys.emplace_back(kv.key());
    // Sorted by bytes, so the result does not depend on the order of insertion.
    std::sort(keys.begin(), keys.end());
    return StringList(keys);
  };
  // arithmetic
  f["add"] = Arith("add", [](double x, double y) { return x + y; });
  f["sub"] = Arith("sub", [](double x, double y) { return x - y; });
  f["mul"] = Arith("mul", [](double x, double y) { return x * y; });
  f["max"] = Arith("max", [](double x, double y) { return std::max(x, y); });
  f["min"] = Arith("min", [](double x, double y) { return std::min(x, y); });
  f["div"] = [](Args a) -> Result {
    WantArgs(a, 2, "div");
    const double y = Num(a[1], "div");
    if (y == 0) Fail("div", "division by zero");
    const double x = Num(a[0], "div");
    // Two integers divide as in Go, cut towards zero: 7 by 2 is 3, -7 by 2 is -3. One double is
    // enough for a fraction: 7.0 by 2 is 3.5.
    return AllInts(a) ? Value(static_cast<int64_t>(x / y)) : Value(x / y);
  };
  f["mod"] = [](Args a) -> Result {
    WantArgs(a, 2, "mod");
    const int64_t y = IntArg(a[1], "mod");
    if (y == 0) Fail("mod", "division by zero");
    // The sign follows the first number: -7 mod 3 is -1.
    return Value(IntArg(a[0], "mod") % y);
  };
  // dates: RFC 3339 texts in UTC
  f["now"] = [](Args) -> Result {
    return Value(base::FormatRfc3339(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
  };
  // The layout is a strftime pattern, not Go's reference date: "%d.%m.%Y" turns
  // "2023-03-05T07:08:09Z" into 05.03.2023.
  f["dateFormat"] = [](Args a) -> Result {
    WantArgs(a, 2, "dateFormat");
    const std::string layout = TextArg(a[0], "dateFormat");
    const auto t = base::ParseStoredTime(TextArg(a[1], "dateFormat"));
    if (!t) Fail("dateFormat", "wants an RFC 3339 time");
    const std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t));
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[256];
    // strftime returns 0 when the result does not fit the buffer, so an overlong layout gives an
    // empty text.
    const size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &tm);
    return Value(std::string(buf, n));
  };
  // encodings
  f["b64enc"] = TextFn("b64enc", [](std::string_view s) { return crypto::Base64Std(s); });
  f["b64dec"] = TextFn("b64dec", [](std::string_view s) { return crypto::Base64StdDecode(s); });
  f["toJson"] = [](Args a) -> Result {
    WantArgs(a, 1, "toJson");
    return Value(json::Write(a[0]));
  };
  // Bad JSON throws and ends the render, where Unmarshal would put the message into the mail.
  f["fromJson"] = [](Args a) -> Result {
    WantArgs(a, 1, "fromJson");
    return json::ParseStrict(TextArg(a[0], "fromJson"));
  };
  // regular expressions (RE2)
  f["regexMatch"] = [](Args a) -> Result {
    WantArgs(a, 2, "regexMatch");
    // Finds the pattern anywhere in the text; a template that means the whole text must anchor it
    // with ^ and $. The temporary pattern lives until the call is done.
    return Value(RE2::PartialMatch(TextArg(a[1], "regexMatch"),
                                   *Pattern(TextArg(a[0], "regexMatch"), "regexMatch")));
  };
  f["regexFind"] = [](Args a) -> Result {
    WantArgs(a, 2, "regexFind");
    auto re = Pattern(TextArg(a[0], "regexFind"), "regexFind");
    // Kept in a variable because match points into it; the result is copied out before it goes.
    const std::string s = TextArg(a[1], "regexFind");
    re2::StringPiece match;
    if (!re->Match(s, 0, s.size(), RE2::UNANCHORED, &match, 1)) return Value("");
    return Value(std::string(match));
  };
  f["regexReplaceAll"] = [](Args a) -> Result {
    WantArgs(a, 3, "regexReplaceAll");
    auto re = Pattern(TextArg(a[0], "regexReplaceAll"), "regexReplaceAll");
    std::string s = TextArg(a[1], "regexReplaceAll");
    // RE2 writes groups as \1, not $1: pattern "(a+)b", text "xaab" and replacement "[\1]" give
    // "x[aa]". The text is the second argument, the replacement the third.
    RE2::GlobalReplace(&s, *re, TextArg(a[2], "regexReplaceAll"));
    return Value(s);
  };
  return f;
}

}  // namespace vyro::email
