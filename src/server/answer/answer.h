// server answer: the request and answer helpers of handlers, on the
// server's own Request and ResponseWriter.
//
// The header, range and size helpers are those of http/util.h (named here
// so that handlers find them in one place). WriteJSON never fails: every failure
// becomes an "Error" member of the answer.
#pragma once

#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "json/codec.h"

namespace vyro::answer {

// The part of the request's path that the matched route covers; the whole
// path when no route matched (route == nullptr).
std::string Route(const http::Request& req, const http::MatchedRoute* route);

// Answers with the value as JSON ("Content-Type: application/json") and the
// status (unless the writer sent its header already), followed by a line
// break; indented by four blanks when the query's first "pretty" value is
// "true" or "1", else compact; "<", ">" and "&" are not escaped.
void WriteJSON(http::ResponseWriter& w, const http::Request& req, int status,
               const boost::json::value& value);
// An error is written as it is when it is a typed API error (an empty
// object: it has no public members), an APIerror or a Response202 (their
// records); any other error as {"Error": "<ServerGeneric text>"} made from
// its message.
void WriteJSON(http::ResponseWriter& w, const http::Request& req, int status,
               const std::exception& err);
// Any other value, through json::Encode.
template <class T>
requires(!std::is_base_of_v<std::exception, T> &&
         !std::is_same_v<T, boost::json::value>) void WriteJSON(http::ResponseWriter& w,
                                                                const http::Request& req,
                                                                int status, const T& value) {
  boost::json::value v;
  try {
    v = json::Encode(value);
  } catch (const std::exception& e) {
    WriteJSON(w, req, status, e);
    return;
  }
  WriteJSON(w, req, status, v);
}

}  // namespace vyro::answer
