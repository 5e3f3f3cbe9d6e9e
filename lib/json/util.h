// json utilities: decoding from streams (strict or lenient about unknown
// keys), the JSON text of values for logs and pages, and conversions through
// JSON (record to record, query to record).
//
// Values and targets are anything json/codec.h converts. All functions are
// thread-safe on distinct arguments.
#pragma once

#include <istream>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/query.h"
#include "json/codec.h"
#include "json/json.h"

namespace json {

namespace detail {
// Decodes the first JSON value of the stream into the target; failures are
// wrapped with "json.Decode io.reader error".
template <class T>
void JsonDecodeReader(std::istream& in, T& target, DecodeMode mode) {
  try {
    json::Decode(json::ParseStream(in), target, mode);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "json.Decode io.reader error");
  }
}

// The text of JsonStringIndent / JsonString for an encoded value.
std::string JsonTextOrFailure(const boost::json::value& v, const json::WriteOptions& options);
// The document JsonUnmarshalQuery decodes from.
boost::json::value QueryToJson(const base::UrlValues& query);
}  // namespace detail

// Decodes the first JSON value of the stream into the target under kStrict
// (json/codec.h). What follows the value is
// not checked.
template <class T>
void JsonUnmarshalReaderStrict(std::istream& in, T& target) {
  detail::JsonDecodeReader(in, target, kStrict);
}

// JsonUnmarshalReaderStrict under kLenient.
template <class T>
void JsonUnmarshalReader(std::istream& in, T& target) {
  detail::JsonDecodeReader(in, target, kLenient);
}

// JsonUnmarshalReader, then closes the stream whatever the outcome; a
// failure to close is not reported.
template <class Stream, class T>
requires requires(Stream& s) { s.close(); }
void JsonUnmarshalReadCloser(Stream& in, T& target) {
  struct Closer {
    Stream& s;
    ~Closer() {
      try {
        s.close();
      } catch (...) {
      }
    }
  } closer{in};
  JsonUnmarshalReader(in, target);
}

// The value as JSON without HTML escaping; indented (every line after the
// first starts with prefix and one indent per level) when prefix or indent
// is not empty, else compact. Throws the encoding failure.
template <class T>
std::string JsonBytesIndent(const T& value, std::string_view prefix, std::string_view indent) {
  return json::Write(json::Encode(value), json::WriteOptions{.Indent = std::string(indent),
                                                             .Prefix = std::string(prefix),
                                                             .EscapeHtml = false});
}

// JsonBytesIndent as text that never fails: an absent value (null) gives
// "", a failure "<debug text> [Json Error:<failure>]".
template <class T>
std::string JsonStringIndent(const T& value, std::string_view prefix, std::string_view indent) {
  return detail::JsonTextOrFailure(
      json::Encode(value),
      json::WriteOptions{
          .Indent = std::string(indent), .Prefix = std::string(prefix), .EscapeHtml = false});
}

// The value as standard JSON ("<", ">", "&" escaped) indented by four
// blanks; "" for an absent value (null); on failure
// "<debug text> [Json Error:<failure>]".
template <class T>
std::string JsonString(const T& value) {
  json::WriteOptions opts;
  opts.Indent = "    ";
  return json::detail::JsonTextOrFailure(json::Encode(value), opts);
}

// Converts source into target through JSON; keys the target does not
// declare are ignored, members without a key keep their values.
template <class S, class T>
void JsonUnmarshalObject(const S& source, T& target) {
  json::Decode(json::Encode(source), target);
}

// Fills the target from query parameters: the first value of each name is
// taken as JSON when it parses as JSON, else as text; empty texts are left
// out, so limit=10 fills an integer, q=abc a text and flag=true a boolean.
template <class T>
void JsonUnmarshalQuery(const base::UrlValues& query, T& target) {
  JsonUnmarshalObject(detail::QueryToJson(query), target);
}

}  // namespace json
