/*
 * Answers requests with JSON: the exception overload of WriteJSON picks a body and passes it to
 * the value overload, which calls Start for the header and status, then Send for the body and a
 * closing newline. Start has to come first, as headers go out before the body.
 */
#include "thlib/http_helpers.h"

#include "corekit/http_query.h"
#include "corekit/json.h"
#include "verrors/verrors.h"

namespace vyro::thlib {

namespace {

boost::json::value ErrorBody(const std::exception& err) {
  auto generic = verrors::ServerGeneric();
  generic.Msg(err.what()).Wrap(err);
  return boost::json::object{{"Error", generic.Message()}};
}

void Send(server::http::ResponseWriter& w, const server::http::Request& req,
          const boost::json::value& value) {
  const auto query = corekit::ParseQuery(req.rawQuery);  // FirstValue points into it
  std::string_view pretty = corekit::FirstValue(query, "pretty");
  corekit::json::WriteOptions opts;
  opts.escapeHtml = false;
  // Only these two exact values turn on indenting; "True" or an empty value leaves the output
  // compact.
  if (pretty == "true" || pretty == "1") opts.indent = "    ";
  std::string body;
  try {
    corekit::json::WriteTo(body, value, opts);
  } catch (const std::exception& e) {
    corekit::json::WriteTo(body, ErrorBody(e), opts);
  }
  body.push_back('\n');
  try {
    w.Write(body);
  } catch (const std::exception&) {
    // The peer is gone; there is no one left to tell.
  }
}

void Start(server::http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  // Once the headers are out the status stays as it was, but Send still writes the body.
  if (!w.HeadersSent()) w.WriteHeader(status);
}

}  // namespace

std::string Route(const server::http::Request& req, const MatchedRoute* route) {
  return corekit::Route(req.path, route);
}

void WriteJSON(server::http::ResponseWriter& w, const server::http::Request& req, int status,
               const boost::json::value& value) {
  Start(w, status);
  Send(w, req, value);
}

void WriteJSON(server::http::ResponseWriter& w, const server::http::Request& req, int status,
               const std::exception& err) {
  boost::json::value body;
  // The first matching type decides the body. The status is the caller's in every case, and an
  // HTTPError matching neither type before it sends {} without its text.
  if (const auto* api = dynamic_cast<const verrors::APIerror*>(&err)) {
    body = api->ToJson();
  } else if (const auto* r202 = dynamic_cast<const verrors::Response202*>(&err)) {
    body = r202->ToJson();
  } else if (dynamic_cast<const verrors::HTTPError*>(&err) != nullptr) {
    body = boost::json::object();
  } else {
    body = ErrorBody(err);
  }
  WriteJSON(w, req, status, body);
}

}  // namespace vyro::thlib
