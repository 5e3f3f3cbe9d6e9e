// The JSON body of a request decoded into a record; package-internal.
#pragma once

#include <string>

#include "base/error.h"
#include "http/request.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::datamodelapi {

// Data model documents stay far below this.
inline constexpr size_t kMaxBody = 64 << 20;

// Throws base::Error "Unable to decode body: ..." for a body that is no JSON
// document of T, and for the JSON null, which holds no record.
template <class T>
T DecodeBody(const http::Request& req) {
  T out;
  try {
    const boost::json::value doc = json::ParseStrict(req.ReadBody(kMaxBody));
    if (doc.is_null()) throw base::Error("the body is null");
    json::Decode(doc, out);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(std::string("Unable to decode body: ") + e.what());
  }
  return out;
}

}  // namespace vyro::datamodelapi
