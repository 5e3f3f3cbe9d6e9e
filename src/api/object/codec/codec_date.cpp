// The codecs of date, date-time and date-range values.
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/language.h"
#include "api/object/codec/codec.h"
#include "api/object/codec/codec_internal.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "csvwriter/csvwriter.h"

namespace vyro::object {

namespace {

// The open ends of a range in the index: no upper bound at all, and a lower
// bound that the search engine's date arithmetic still takes.
constexpr int64_t kOpenTo = std::numeric_limits<int64_t>::max();
constexpr int64_t kOpenFrom = -4611686018427387903;

// The sum is formed in floating point, since adding two large int64_t values could overflow.
// Halves round away from zero: the middle of 1 and 2 is 2.
int64_t Middle(int64_t a, int64_t b) {
  return std::llround((static_cast<double>(a) + static_cast<double>(b)) / 2.0);
}

// The instant one step (a year, a month or a day) later on the wall clock
// of its own zone.
int64_t AddStep(int64_t unix, int32_t offset, iso8601::Width width) {
  // Adding the offset turns the instant into wall-clock fields, and the return line subtracts it
  // again. The offset is a fixed number of seconds, so a change to or from daylight saving time
  // between two steps plays no part.
  iso8601::Civil c = iso8601::CivilFromSeconds(unix + offset);
  if (width == iso8601::Width::Year) {
    ++c.Year;
  } else if (width == iso8601::Width::Month) {
    // December has to wrap by hand, so that the month passed on stays between 1 and 12. The day is
    // left alone: 31 January 2024 plus a month is 31 February, which rolls over to 2 March.
    if (++c.Month > 12) {
      c.Month = 1;
      ++c.Year;
    }
  } else {
    // Widths finer than a month all step by a day, including those with a time of day.
    ++c.Day;
  }
  // A day past the end of its month rolls over, as calendar addition does.
  const int64_t days = iso8601::DaysFromCivil(c.Year, c.Month, c.Day);
  return days * 86400 + c.Hour * 3600 + c.Minute * 60 + c.Second - offset;
}

// The index record of a span: "from_to", "range", "from" and "to" under
// "date", the bounds under "date_range", the bound texts.
boost::json::object IndexRecord(int64_t fromTo, boost::json::value range,
                                std::optional<int64_t> from, std::optional<int64_t> to, int64_t gte,
                                int64_t lte, const std::string& fromText,
                                const std::string& toText) {
  boost::json::object date;
  date["from_to"] = fromTo;
  date["range"] = std::move(range);
  // "from" and "to" are left out for an open side, while "gte" and "lte" below are always written;
  // ElasticDate fills those with the open-end constants.
  if (from) date["from"] = *from;
  if (to) date["to"] = *to;
  boost::json::object out;
  out["date"] = std::move(date);
  boost::json::object bounds;
  bounds["gte"] = gte;
  bounds["lte"] = lte;
  out["date_range"] = std::move(bounds);
  if (!fromText.empty()) out["date_from"] = fromText;
  if (!toText.empty()) out["date_to"] = toText;
  return out;
}

// A single date is indexed as the span it covers, from the first to the last instant of its
// precision, with a null "range". A span from 0 to 86399 gets the "from_to" value 43200, since
// 43199.5 is rounded up.
std::string TimeIndex(const iso8601::Time& t) {
  return codec::Write(IndexRecord(Middle(t.From.Unix, t.To.Unix), nullptr, t.From.Unix, t.To.Unix,
                                  t.From.Unix, t.To.Unix, t.FromString(), t.ToString()));
}

std::string FormatAt(const baseconfig::LanguageConfig* lc, const iso8601::Instant& at,
                     iso8601::Width width) {
  return baseconfig::FormatTime(lc, at.Sys(), static_cast<int>(width),
                                std::chrono::seconds(at.Offset));
}

std::string Trim(std::string s) { return std::string(codec::TrimSpace(s)); }

// The stored and API form of a range: {"from","to","text"}.
struct RangeAPI {
  std::optional<std::string> From;
  std::optional<std::string> To;
  loca::LocaValue Text;
};

// A missing member and a null both give no value. An empty string is passed on as it is, and
// setValueDateRange then treats it as an open bound too. Other JSON types throw.
std::optional<std::string> OptionalText(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) codec::ThrowType(*v, "string");
  return std::string(v->get_string());
}

// Checks the JSON types only. The bounds stay texts here and are parsed by setValueDateRange. A
// null document gives an empty range, and members other than the three are ignored.
RangeAPI DecodeRange(std::string_view raw) {
  const boost::json::value doc = codec::Parse(raw);
  RangeAPI r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) codec::ThrowType(doc, "object.dateRangeAPI");
  const boost::json::object& o = doc.get_object();
  r.From = OptionalText(o, "from");
  r.To = OptionalText(o, "to");
  if (const boost::json::value* t = o.if_contains("text"); t != nullptr && !t->is_null()) {
    if (!t->is_object()) codec::ThrowType(*t, "map[string]string");
    for (const auto& [code, text] : t->get_object()) {
      if (!text.is_string()) codec::ThrowType(text, "string");
      r.Text.Set(std::string(code), std::string(text.get_string()));
    }
  }
  return r;
}

}  // namespace

// ---- date and date-time

void setValueTime(Value& v, std::string_view text) {
  // An empty text clears the date. When the text cannot be parsed, the exception comes before the
  // assignment, so v.ValueTime still has its earlier value and a caller that catches the error has
  // to clear it.
  if (text.empty()) {
    v.ValueTime.reset();
    return;
  }
  try {
    v.ValueTime = iso8601::Parse(text);
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Unable to read date %q", std::string(text)));
  }
}

// Derives the stored text from the parsed time, so it is in the written form of iso8601 and not as
// the user typed it. Call it after setValueTime, or the two will disagree.
void setValueText(Value& v) {
  if (v.ValueTime) {
    v.ValueText = v.ValueTime->FromString();
  } else {
    v.ValueText.reset();
  }
}

// Used where a text that cannot be read must not stop the caller: the error is logged, the time is
// cleared and ValueText is kept as it was. Without a ValueText nothing is touched.
void unmarshalTime(Value& v, const global::Context& ctx) {
  if (!v.ValueText) return;
  try {
    setValueTime(v, *v.ValueText);
  } catch (const base::Error& e) {
    v.ValueTime.reset();
    global::Log(ctx).Error().Err(e).Msgf("unmarshalTime %q", *v.ValueText);
  }
}

void DatetimeUnmarshalAPI(Value& v, const LoadContext&, std::string_view raw) {
  // Stays empty for null, {}, {"value":null} and {"value":""}, so all four clear the date through
  // setValueTime.
  std::string text;
  try {
    const boost::json::value doc = codec::Parse(raw);
    if (!doc.is_null()) {
      if (!doc.is_object()) codec::ThrowType(doc, "struct { Value string }");
      const boost::json::value* value = doc.get_object().if_contains("value");
      if (value != nullptr && !value->is_null()) {
        if (!value->is_string()) codec::ThrowType(*value, "string");
        text = value->get_string();
      }
    }
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Unable to read date %q", std::string(raw)));
  }
  // Outside the try block, because setValueTime already adds its own context with the date text;
  // inside it, the error would be wrapped twice.
  setValueTime(v, text);
  setValueText(v);
}

std::string DatetimeMarshalAPI(const Value& v, const vcontext::Output& out) {
  if (!v.ValueTime) return "{}";
  if (out.ForIndexFormat) return TimeIndex(*v.ValueTime);
  // Date texts hold only digits, "-", ":", "T", "Z" and "+": nothing to
  // escape.
  return "{\"value\":\"" + v.ValueTime->FromString() + "\"}";
}

void DatetimeMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                        const vcontext::Output&) {
  if (v.ValueTime) row.Add(name, 0, v.ValueTime->FromString(), codec::kCSVJoin);
}

void DatetimeMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                        const vcontext::Output&) {
  enc.Element(start, v.ValueTime ? v.ValueTime->FromString() : "");
}

// Takes only the prefix and the tag from the template, unlike DaterangeXMLCreateElement, which
// copies it whole. Without a date the element is still returned, with no text.
XmlElements DatetimeXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                     const vcontext::Output&) {
  XmlElement e;
  e.Prefix = tmpl.Prefix;
  e.Tag = tmpl.Tag;
  if (v.ValueTime) e.Text = v.ValueTime->FromString();
  return {std::move(e)};
}

bool SetDatetimeFromNode(Value& v, const global::Context&, const LoadContext&,
                         const _xmlNode* node) {
  const std::string text = getNodeTrimmedText(node);
  if (text.empty()) return false;
  try {
    setValueTime(v, text);
  } catch (const base::Error& e) {
    throw base::Wrap(e, "Unable to parse date");
  }
  // Runs after the parse has succeeded, so a failed one leaves the earlier ValueText in place.
  setValueText(v);
  return true;
}

std::string datetime2Text(const Value& v, const baseconfig::LanguageConfig* lc) {
  if (!v.ValueTime) return "";
  iso8601::Width w = v.ValueTime->Width;
  // Seconds are not shown to the reader: both second widths are formatted as minutes, while
  // coarser widths such as a year keep their precision.
  if (w == iso8601::Width::Second || w == iso8601::Width::SecondOffset) w = iso8601::Width::Minute;
  return FormatAt(lc, v.ValueTime->From, w);
}

// Throws for a text that is no date. indexDate in codec_files.cpp relies on that and turns it into
// null.
std::string dateTimeIndex(std::string_view text) { return TimeIndex(iso8601::Parse(text)); }

// ---- date range

bool IsZero(const DateRange* r) { return r == nullptr || (!r->From && !r->To); }

std::string String(const DateRange& r) {
  const std::string from = r.From ? r.From->FromString() : "";
  const std::string to = r.To ? r.To->ToString() : "";
  // Equal bounds are shown once: 2024 to 2024 gives "2024". An open side leaves the dash in place
  // after trimming, as in "2024 -" or "- 2024", and a range with neither bound gives "-".
  if (r.From && r.To && from == to) return from;
  return Trim(from + " - " + to);
}

// With one bound, that bound is "from_to" and the single entry of "range", and the other side gets
// the open-end constant. With two bounds, "from_to" is their middle and "range" lists the steps
// between them. DaterangeMarshalAPI returns "{}" before this call when both are missing.
std::string ElasticDate(const DateRange& r) {
  int64_t gte = 0, lte = 0, fromTo = 0;
  boost::json::value range;  // null
  std::optional<int64_t> from, to;
  std::string fromText, toText;
  if (r.From) {
    fromText = r.From->FromString();
    gte = r.From->From.Unix;
    from = gte;
    fromTo = gte;
    if (!r.To) {
      lte = kOpenTo;
      range = boost::json::array{gte};
    }
  }
  if (r.To) {
    toText = r.To->ToString();
    lte = r.To->To.Unix;
    to = lte;
    fromTo = lte;
    if (!r.From) {
      gte = kOpenFrom;
      range = boost::json::array{lte};
    }
  }
  if (r.From && r.To) {
    fromTo = Middle(gte, lte);
    boost::json::array steps;
    const int32_t offset = r.From->From.Offset;
    // Steps start at the first instant of From and use its precision and offset, whatever the
    // precision of To: 2020 to 2022 gives three entries, one a year.
    for (int64_t t = gte; t <= lte; t = AddStep(t, offset, r.From->Width)) {
      // Tested before the append, so exactly kMaxDateRangeSteps entries are still allowed. One
      // more empties the list, and "range" then stays null instead of being cut short. "gte" and
      // "lte" still describe the full span.
      if (steps.size() == kMaxDateRangeSteps) {
        steps.clear();
        break;
      }
      steps.push_back(t);
    }
    if (!steps.empty()) range = std::move(steps);
  }
  return codec::Write(IndexRecord(fromTo, std::move(range), from, to, gte, lte, fromText, toText));
}

void setValueDateRange(Value& v, const std::optional<std::string>& from,
                       const std::optional<std::string>& to, const loca::LocaValue& text) {
  // The new range is attached before the bounds are parsed. If From fails, v holds an empty range;
  // if To fails, it holds From alone. unmarshalDateRange carries on with that state after logging
  // the error.
  v.ValueDateRange = std::make_shared<DateRange>();
  DateRange& r = *v.ValueDateRange;
  if (from && !from->empty()) {
    try {
      r.From = iso8601::Parse(*from);
    } catch (const base::Error& e) {
      throw base::Wrap(e, base::Sprintf("Unmarshal parsing Daterange.From %q", *from));
    }
  }
  if (to && !to->empty()) {
    try {
      r.To = iso8601::Parse(*to);
    } catch (const base::Error& e) {
      throw base::Wrap(e, base::Sprintf("Unmarshal parsing Daterange.To %q", *to));
    }
  }
  if (!text.Entries().empty()) r.Text = text;
}

void DaterangeUnmarshalAPI(Value& v, const LoadContext&, std::string_view raw) {
  RangeAPI api;
  try {
    api = DecodeRange(raw);
  } catch (const base::Error& e) {
    throw base::Wrap(e, base::Sprintf("Unmarshal Daterange %q failed", std::string(raw)));
  }
  setValueDateRange(v, api.From, api.To, api.Text);
  const DateRange& r = *v.ValueDateRange;
  // Compares the start of From with the end of To, so bounds of different precision may overlap:
  // from 2024-05 to 2024 is accepted, because the year ends after May begins.
  if (r.From && r.To && r.From->From.Unix > r.To->To.Unix) {
    throw base::Error(base::Sprintf("Daterange: From %q is bigger than To %q", r.From->FromString(),
                                    r.To->ToString()));
  }
  try {
    // ValueJson gets the range as DaterangeMarshalAPI writes it, not the raw input. It is the text
    // that unmarshalDateRange reads back.
    v.ValueJson = DaterangeMarshalAPI(v, vcontext::Output{});
  } catch (const base::Error& e) {
    throw base::Wrap(e, "DaterangeUnmarshalAPI: Marshal failed");
  }
}

void unmarshalDateRange(Value& v, const global::Context& ctx) {
  // An empty ValueJson counts as an empty range. This line is outside the try block, so malformed
  // JSON or a wrong type throws, while a bound that is no date is only logged below.
  const RangeAPI api = DecodeRange(v.ValueJson.empty() ? std::string_view("{}") : v.ValueJson);
  try {
    setValueDateRange(v, api.From, api.To, api.Text);
  } catch (const base::Error& e) {
    global::Log(ctx).Error().Err(e).Msgf("unmarshalDateRange %v", v.ValueJson);
  }
}

std::string DaterangeMarshalAPI(const Value& v, const vcontext::Output& out) {
  // IsZero looks at the bounds alone, so a range that has only a text is written as "{}" as well.
  if (IsZero(v.ValueDateRange.get())) return "{}";
  const DateRange& r = *v.ValueDateRange;
  if (out.ForIndexFormat) return ElasticDate(r);
  // The bound texts need no escaping (see DatetimeMarshalAPI).
  std::string api = "{\"from\":";
  // The three members are written in every case from here on: an open bound is null and missing
  // texts are {}. From gives its start text and To its end text.
  api += r.From ? "\"" + r.From->FromString() + "\"" : "null";
  api += ",\"to\":";
  api += r.To ? "\"" + r.To->ToString() + "\"" : "null";
  api += ",\"text\":";
  if (r.Text.Entries().empty()) {
    api += "{}";
  } else {
    boost::json::object text;
    for (const auto& [code, t] : r.Text.Entries()) text[code] = t;
    api += codec::Write(text);
  }
  api += '}';
  return api;
}

void DaterangeMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                         const vcontext::Output&) {
  if (v.ValueDateRange == nullptr) return;
  const DateRange& r = *v.ValueDateRange;
  const std::string n(name);
  for (const auto& [code, t] : r.Text.Entries())
    row.Add(n + ".text." + code, 0, t, codec::kCSVJoin);
  if (r.From) row.Add(n + ".from", 0, r.From->FromString(), codec::kCSVJoin);
  if (r.To) row.Add(n + ".to", 0, r.To->ToString(), codec::kCSVJoin);
}

void DaterangeMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                         const vcontext::Output& out) {
  enc.Start(start);
  if (!IsZero(v.ValueDateRange.get())) {
    const DateRange& r = *v.ValueDateRange;
    // Both elements are written once the range has a bound; the open side is then an empty
    // element. A range without bounds leaves the start element empty.
    enc.Element(base::XmlStartElement{base::XmlName{{}, "from"}, {}},
                r.From ? r.From->FromString() : "");
    enc.Element(base::XmlStartElement{base::XmlName{{}, "to"}, {}}, r.To ? r.To->ToString() : "");
    // A temporary value that carries only the texts, so that the TextLoca writer can be reused for
    // them.
    Value text;
    text.ValueLoca = r.Text;
    TextLocaMarshalXML(text, enc, base::XmlStartElement{base::XmlName{{}, "text"}, {}}, out);
  }
  enc.End(start.Name);
}

XmlElements DaterangeXMLCreateElement(const Value& v, const XmlElement& tmpl,
                                      const vcontext::Output&) {
  if (v.ValueDateRange == nullptr) return {};
  XmlElement e = tmpl;
  e.Text = String(*v.ValueDateRange);
  return {std::move(e)};
}

std::string daterange2Text(const Value& v, const baseconfig::LanguageConfig* lc) {
  if (v.ValueDateRange == nullptr) return "";
  const DateRange& r = *v.ValueDateRange;
  // A text given by the user wins over the bounds. Without a language, Best gets an empty
  // preference list and makes the choice itself.
  if (!r.Text.Entries().empty()) {
    if (lc == nullptr) return r.Text.Best({});
    return r.Text.Best({lc->Language});
  }
  // The comparison uses the ISO texts, not the formatted ones, so two bounds merge only when they
  // are equal in full precision and not merely look alike in the reader's format.
  if (r.From && r.To && r.From->FromString() == r.To->ToString())
    return FormatAt(lc, r.To->To, r.To->Width);
  const std::string from = r.From ? FormatAt(lc, r.From->From, r.From->Width) : "";
  const std::string to = r.To ? FormatAt(lc, r.To->To, r.To->Width) : "";
  return Trim(from + " - " + to);
}

}  // namespace vyro::object
