// answer body: the JSON body of a request decoded into a record, with the
// one error for a body that is none.
#pragma once

#include <cstddef>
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

// The body (at most limit bytes, ReadBody) as strict JSON decoded into T.
// Every failure but a programming fault is thrown wrapped as "Unable to
// decode body: <reason>", keeping the status of its cause (413 for a body
// beyond the limit).
template <class T>
T DecodeBody(const http::Request& req, size_t limit, BodyMode mode = kLenientBody) {
  T out;
  try {
    const boost::json::value doc = json::ParseStrict(req.ReadBody(limit));
    if (doc.is_null()) {
      if (mode.RefuseNull) throw base::Error("the body is null");
      return out;
    }
    json::Decode(doc, out, mode.Decode);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
  return out;
}

}  // namespace vyro::answer
