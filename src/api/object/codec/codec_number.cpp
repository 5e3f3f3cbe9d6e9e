// The codecs of number, two-decimal number and boolean values.
#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "api/baseconfig/language.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_internal.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object {

namespace {

// A JSON integer or null; 1.0, 1e3 and numbers beyond 64 bits are refused
// like any other kind.
std::optional<int64_t> ReadInteger(std::string_view raw) {
  // Plain integers and null are settled without building a document. The parse below repeats both
  // outcomes, so text that the quick checks pass over can still be read.
  if (int64_t i = 0; codec::PlainInt(raw, i)) return i;
  if (codec::IsNull(raw)) return std::nullopt;
  const boost::json::value doc = codec::Parse(raw);
  if (doc.is_null()) return std::nullopt;
  if (doc.is_int64()) return doc.get_int64();
  // 9223372036854775808 parses as an unsigned integer and 1.0 as a double; both are numbers but
  // not int64 and end here. The message quotes the source text, so 1.0 is reported as 1.0.
  if (doc.is_number()) {
    throw base::Error("json: cannot unmarshal number " + std::string(codec::TrimSpace(raw)) +
                      " into value of type int64");
  }
  codec::ThrowType(doc, "int64");
}

std::string IntText(const std::optional<int64_t>& i) { return i ? std::to_string(*i) : "null"; }

// The plain two-decimal text of hundredths.
std::string Hundredths(int64_t h) {
  // The magnitude of the smallest integer does not fit its own type.
  const uint64_t mag = h < 0 ? uint64_t{0} - static_cast<uint64_t>(h) : static_cast<uint64_t>(h);
  // The sign comes from h itself because the whole part can be zero: -5 has the magnitude 5, 5 /
  // 100 is 0, and the text must be -0.05.
  std::string out = h < 0 ? "-" : "";
  out += std::to_string(mag / 100);
  out += '.';
  const uint64_t cents = mag % 100;
  out += static_cast<char>('0' + cents / 10);
  out += static_cast<char>('0' + cents % 10);
  return out;
}

XmlElements Filled(const XmlElement& tmpl, std::string text) {
  XmlElement e = tmpl;
  e.Text = std::move(text);
  return {std::move(e)};
}

}  // namespace

// Reads decimal text into hundredths without floating point. The digits are collected without the
// point, scale tracks how far they are from hundredths, and digits are then cut or zeros appended.
// Cutting goes toward zero: 1.239 gives the digits 1239 and scale -1, hence 123. Bad syntax and
// values outside int64 throw base::Error.
int64_t ParseHundredths(std::string_view text) {
  // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const auto digits = [&](std::string& into) {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') into += text[i++];
    return i - start;
  };
  std::string mantissa;
  const size_t intStart = i;
  // A lone 0 before the point is allowed, 01 is not.
  if (digits(mantissa) == 0 || (text[intStart] == '0' && i - intStart > 1)) {
    throw base::Error("invalid number syntax");
  }
  int64_t scale = 2;  // the decimal exponent of the last mantissa digit, negated, plus 2
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t n = digits(mantissa);
    if (n == 0) throw base::Error("invalid number syntax");
    // 1.15 leaves 115 with scale 0; 1.5 leaves 15 with scale 1, so one zero is appended later to
    // make 150.
    scale -= static_cast<int64_t>(n);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    std::string exp;
    if (digits(exp) == 0) throw base::Error("invalid number syntax");
    // Any exponent beyond this many digits either leaves nothing or
    // overflows; a shorter text keeps the arithmetic below in range.
    int64_t e = exp.size() > 6 ? 1000000 : std::stoll(exp);
    // 2e2 has the digit 2 and scale 2 + 2 = 4, which gives 20000.
    scale += expNegative ? -e : e;
  }
  if (i != text.size()) throw base::Error("invalid number syntax");
  // Drop the digits past the hundredths, append zeros to reach them.
  if (scale < 0) {
    // Dropping more digits than there are leaves an empty text, which counts as zero below, as for
    // 1e-400.
    const auto drop = static_cast<size_t>(-scale);
    mantissa.resize(drop >= mantissa.size() ? 0 : mantissa.size() - drop);
  }
  // Leading zeros go before the length checks, so they cannot make a small number look too long.
  // Without other digits the result is 0 whatever the exponent or sign.
  const size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  mantissa.erase(0, first);
  if (scale > 0) {
    // Checked before the zeros are appended, so a huge exponent does not build a huge string.
    if (mantissa.size() + static_cast<uint64_t>(scale) > 19)
      throw base::Error("value out of range");
    mantissa.append(static_cast<size_t>(scale), '0');
  }
  // Nineteen digits fit into uint64, so stoull cannot overflow; the exact bound is checked after
  // it.
  if (mantissa.size() > 19) throw base::Error("value out of range");
  const uint64_t mag = std::stoull(mantissa);
  // Adding the flag raises the limit by one for negative numbers, whose range reaches one further
  // than the positive one.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + negative;
  if (mag > limit) throw base::Error("value out of range");
  // Negated as unsigned because the magnitude of the smallest int64 has no positive int64
  // counterpart.
  return negative ? static_cast<int64_t>(uint64_t{0} - mag) : static_cast<int64_t>(mag);
}

// ---- number

void NumberUnmarshalAPI(Value& v, const LoadContext&, std::string_view raw) {
  v.ValueInt = ReadInteger(raw);
}

std::string NumberMarshalAPI(const Value& v, const vcontext::Output&) {
  return IntText(v.ValueInt);
}

void NumberMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                      const vcontext::Output&) {
  // An absent number writes no cell, so it stays distinct from a stored 0.
  if (v.ValueInt) row.Add(name, 0, std::to_string(*v.ValueInt), codec::kCSVJoin);
}

void NumberMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                      const vcontext::Output&) {
  // The stream writes an element even for an absent number, as 0, whereas the mapped form below
  // leaves the element out.
  enc.Element(start, std::to_string(v.ValueInt.value_or(0)));
}

XmlElements NumberXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                   const vcontext::Output&) {
  if (!v.ValueInt) return {};
  return Filled(tmpl, std::to_string(*v.ValueInt));
}

// Blank text returns false and leaves v untouched. Unreadable text throws with the quoted input
// put in front of the cause.
bool SetNumberFromNode(Value& v, const global::Context&, const LoadContext&, const _xmlNode* node) {
  const std::string text = getNodeTrimmedText(node);
  if (text.empty()) return false;
  try {
    v.ValueInt = base::ParseInt64(text);
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Unable to read number %q", text));
  }
  return true;
}

void NumberCollectField(const Value& v, const vcontext::Output& out,
                        const vcontext::SearchRequestField& field) {
  if (out.CollectFieldsData == nullptr) return;
  // Absent values are collected as 0, so each call with a collector adds one entry.
  out.CollectFieldsData->Append(field.Key, v.ValueInt.value_or(0));
}

std::string numberToString(const Value& v, const baseconfig::LanguageConfig* lc) {
  if (!v.ValueInt) return "";
  if (lc == nullptr) return std::to_string(*v.ValueInt);
  return baseconfig::FormatNumber(lc, *v.ValueInt);
}

// ---- two-decimal number

void Integer2UnmarshalAPI(Value& v, const LoadContext&, std::string_view raw) {
  // The API carries the hundredths as a bare integer: 12345 stands for 123.45. The decimal point
  // appears in CSV, XML and display texts.
  v.ValueInt = ReadInteger(raw);
}

std::string Integer2MarshalAPI(const Value& v, const vcontext::Output&) {
  return IntText(v.ValueInt);
}

void Integer2MarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                        const vcontext::Output&) {
  if (v.ValueInt) row.Add(name, 0, Hundredths(*v.ValueInt), codec::kCSVJoin);
}

void Integer2MarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                        const vcontext::Output&) {
  enc.Element(start, v.ValueInt ? Hundredths(*v.ValueInt) : "0");
}

XmlElements Integer2XMLCreateElement(const Value& v, const XmlElement& tmpl,
                                     const vcontext::Output&) {
  if (!v.ValueInt) return {};
  return Filled(tmpl, Hundredths(*v.ValueInt));
}

bool SetInteger2FromNode(Value& v, const global::Context&, const LoadContext&,
                         const _xmlNode* node) {
  const std::string text = getNodeTrimmedText(node);
  if (text.empty()) return false;
  try {
    v.ValueInt = ParseHundredths(text);
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Unable to read integer.2 %q", text));
  }
  return true;
}

// An absent value shows as 0 here but as an empty text in numberToString. Formatting problems fall
// back to the plain text with a point, so display does not throw over a language name ICU refuses.
std::string integer2ToString(const Value& v, const baseconfig::LanguageConfig* lc) {
  if (!v.ValueInt) return "0";
  const std::string plain = Hundredths(*v.ValueInt);
  if (lc == nullptr) return plain;
  // The decimal text goes to the formatter as it is: no float on the way.
  // Building a formatter costs far more than formatting with it, so each
  // thread keeps one per language (the configured languages are few).
  thread_local std::unordered_map<std::string, std::optional<icu::number::LocalizedNumberFormatter>>
      formatters;
  auto it = formatters.find(lc->Name());
  if (it == formatters.end()) {
    // At 64 entries the cache is emptied before the next formatter goes in, which bounds it per
    // thread. This invalidates iterators, so it is set again by the emplace below.
    if (formatters.size() >= 64) formatters.clear();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(lc->Name(), status);
    std::optional<icu::number::LocalizedNumberFormatter> f;
    if (U_SUCCESS(status)) {
      f = icu::number::NumberFormatter::withLocale(locale).precision(
          icu::number::Precision::fixedFraction(2));
    }
    // A name ICU refused is stored without a formatter, so later calls go straight to the plain
    // text without trying it again.
    it = formatters.emplace(lc->Name(), std::move(f)).first;
  }
  if (!it->second) return plain;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString formatted = it->second->formatDecimal(plain, status).toString(status);
  if (U_FAILURE(status)) return plain;
  std::string out;
  formatted.toUTF8String(out);
  return out;
}

// ---- boolean

void BooleanUnmarshalAPI(Value& v, const LoadContext&, std::string_view raw) {
  // The two exact literals skip the parser. Anything else, such as a literal with blanks around
  // it, is parsed, and null clears the value.
  if (raw == "true" || raw == "false") {
    v.ValueBool = raw == "true";
    return;
  }
  const boost::json::value doc = codec::Parse(raw);
  if (doc.is_null()) {
    v.ValueBool.reset();
  } else if (doc.is_bool()) {
    v.ValueBool = doc.get_bool();
  } else {
    codec::ThrowType(doc, "bool");
  }
}

std::string BooleanMarshalAPI(const Value& v, const vcontext::Output&) {
  if (!v.ValueBool) return "null";
  return *v.ValueBool ? "true" : "false";
}

void BooleanMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                       const vcontext::Output&) {
  if (v.ValueBool) row.Add(name, 0, *v.ValueBool ? "true" : "false", codec::kCSVJoin);
}

void BooleanMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                       const vcontext::Output&) {
  enc.Element(start, v.ValueBool.value_or(false) ? "true" : "false");
}

XmlElements BooleanXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                    const vcontext::Output&) {
  if (!v.ValueBool) return {};
  return Filled(tmpl, *v.ValueBool ? "true" : "false");
}

bool SetBooleanFromNode(Value& v, const global::Context&, const LoadContext&,
                        const _xmlNode* node) {
  const std::string text = base::AsciiLower(getNodeTrimmedText(node));
  if (text.empty()) return false;
  // Whatever is not 1, true or yes counts as false and is still set, so an unknown word does not
  // fail the import.
  v.ValueBool = text == "1" || text == "true" || text == "yes";
  return true;
}

}  // namespace vyro::object
