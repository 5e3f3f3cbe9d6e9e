// answer body: the JSON body of a request decoded into a record, with the
// one error for a body that is none.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

#include "base/error.h"
#include "http/request.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::answer {

// How a body is read: the decoder's rule for unknown members, and whether
// the JSON null stands for the empty T or is refused (a body that must
// hold a record).
struct BodyMode {
  json::DecodeMode Decode = json::kLenient;
  bool RefuseNull = false;
};
inline constexpr BodyMode kLenientBody{};
inline constexpr BodyMode kStrictBody{.Decode = json::kStrict};
inline constexpr BodyMode kRecordBody{.RefuseNull = true};

// The body text, read whole (at most limit bytes); beyond the limit it
// throws as ReadBody does (http::StatusError 413), without reading more.
inline std::string BodyText(const http::Request& req, size_t limit) { return req.ReadBody(limit); }

// decode(the body text (BodyText)): every failure but a programming fault,
// the read's included, is thrown wrapped as "Unable to decode body:
// <reason>", keeping the status of its cause (413 for a body beyond the
// limit).
template <class Decode>
auto DecodeBodyWith(const http::Request& req, size_t limit, Decode&& decode) {
  try {
    return decode(BodyText(req, limit));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
}

// The body (at most limit bytes) as strict JSON decoded into T, with the
// failures of DecodeBodyWith.
template <class T>
T DecodeBody(const http::Request& req, size_t limit, BodyMode mode = kLenientBody) {
  return DecodeBodyWith(req, limit, [&](const std::string& text) {
    T out;
    const boost::json::value doc = json::ParseStrict(text);
    if (doc.is_null()) {
      if (mode.RefuseNull) throw base::Error("the body is null");
      return out;
    }
    json::Decode(doc, out, mode.Decode);
    return out;
  });
}

}  // namespace vyro::answer
