// server answer: the request and answer helpers of handlers, on the
// server's own Request and ResponseWriter.
//
// The header, range and size helpers are those of http/util.h (named here
// so that handlers find them in one place). WriteJSON never fails: every failure
// becomes an "Error" member of the answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "http/util.h"
#include "json/codec.h"

namespace vyro::global {
class Context;
}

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

// The handler's answer: 200 with the value as JSON (WriteJSON) and the
// request's timers of ctx as "x-vyro-timer-" headers; a context without
// timers is a programming fault (base::Panic "No Timers in context").
void Reply(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
           const boost::json::value& value);
// Whether the query asks for an indented answer (its first "pretty" value
// is "true" or "1").
bool Pretty(const http::Request& req);
// Reply for an answer whose compact JSON text (json::Write without HTML
// escapes) the handler wrote itself; a Pretty request goes through Reply.
void ReplyText(const global::Context& ctx, http::ResponseWriter& w, std::string_view body);
template <class T>
requires(!std::is_same_v<T, boost::json::value>) void Reply(const global::Context& ctx,
                                                            http::ResponseWriter& w,
                                                            const http::Request& req,
                                                            const T& value) {
  Reply(ctx, w, req, json::Encode(value));
}

// The id in the path variable name. The routes admit digits only, so the
// one failure is a number beyond the 64-bit range: the path then names no
// endpoint (ErrUnknownEndpointMethod, 400), as a path the route refuses.
int64_t PathId(const http::Request& req, std::string_view name);

// "<epoch>-<counter>": the cache epoch in Unix seconds and the counter.
std::string CacheIdText(int64_t counter);
// "X-Vyro-Cache-Id" with the process's current cache id, which tells a
// client that its cached data is stale after a change.
void SetCacheIdHeader(http::Headers& header);

}  // namespace vyro::answer
