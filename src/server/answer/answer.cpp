#include "server/answer/answer.h"

#include <charconv>
#include <chrono>

#include "api/system/system.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "core/verrors/verrors.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/errors.h"

namespace vyro::answer {

namespace {

boost::json::value ErrorBody(const std::exception& err) {
  auto generic = verrors::ServerGeneric();
  generic.Msg(err.what()).Wrap(err);
  return boost::json::object{{"Error", generic.Message()}};
}

void Send(http::ResponseWriter& w, const http::Request& req, const boost::json::value& value) {
  json::WriteOptions opts;
  opts.EscapeHtml = false;
  if (Pretty(req)) opts.Indent = "    ";
  std::string body;
  try {
    json::WriteTo(body, value, opts);
  } catch (const std::exception& e) {
    json::WriteTo(body, ErrorBody(e), opts);
  }
  body.push_back('\n');
  try {
    w.Write(body);
  } catch (const std::exception&) {
    // The peer is gone; there is no one left to tell.
  }
}

void Start(http::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json");
  if (!w.HeadersSent()) w.WriteHeader(status);
}

}  // namespace

std::string Route(const http::Request& req, const http::MatchedRoute* route) {
  return http::Route(req.Path, route);
}

void WriteJSON(http::ResponseWriter& w, const http::Request& req, int status,
               const boost::json::value& value) {
  Start(w, status);
  Send(w, req, value);
}

void WriteJSON(http::ResponseWriter& w, const http::Request& req, int status,
               const std::exception& err) {
  boost::json::value body;
  if (const auto* api = dynamic_cast<const verrors::APIerror*>(&err)) {
    body = json::Encode(*api);
  } else if (const auto* r202 = dynamic_cast<const verrors::Response202*>(&err)) {
    body = json::Encode(*r202);
  } else if (dynamic_cast<const verrors::HTTPError*>(&err) != nullptr) {
    body = boost::json::object();
  } else {
    body = ErrorBody(err);
  }
  WriteJSON(w, req, status, body);
}

void Reply(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
           const boost::json::value& value) {
  timing::Timers* timers = ctx.Find(global::kTimersKey);
  if (timers == nullptr) throw base::Panic("No Timers in context");
  timers->AddToHeader(w.Header(), "x-vyro-timer-");
  WriteJSON(w, req, 200, value);
}

bool Pretty(const http::Request& req) {
  const auto query = base::ParseQuery(req.RawQuery);  // FirstValue points into it
  const std::string_view pretty = base::FirstValue(query, "pretty");
  return pretty == "true" || pretty == "1";
}

void ReplyText(const global::Context& ctx, http::ResponseWriter& w, std::string_view body) {
  timing::Timers* timers = ctx.Find(global::kTimersKey);
  if (timers == nullptr) throw base::Panic("No Timers in context");
  timers->AddToHeader(w.Header(), "x-vyro-timer-");
  Start(w, 200);
  try {
    w.Write(body);
    w.Write("\n");
  } catch (const std::exception&) {
    // The peer is gone; there is no one left to tell.
  }
}

int64_t PathId(const http::Request& req, std::string_view name) {
  const std::string_view text = req.Var(name);
  int64_t id = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
    throw ErrUnknownEndpointMethod().Endpoint(req.Path).Method(req.Method);
  }
  return id;
}

std::string CacheIdText(int64_t counter) {
  const auto epoch =
      std::chrono::duration_cast<std::chrono::seconds>(system::CacheEpoch().time_since_epoch())
          .count();
  return base::Sprintf("%d-%d", static_cast<int64_t>(epoch), counter);
}

void SetCacheIdHeader(http::Headers& header) {
  // Every answer carries it, and it changes rarely: each thread keeps the
  // text of the last epoch and counter it wrote.
  struct Made {
    int64_t epoch = 0;
    int64_t counter = -1;
    std::string text;
  };
  thread_local Made made;
  const int64_t counter = systemconfig::CurrentCacheID();
  const int64_t epoch = system::CacheEpoch().time_since_epoch().count();
  if (counter != made.counter || epoch != made.epoch) {
    made.text = CacheIdText(counter);
    made.counter = counter;
    made.epoch = epoch;
  }
  header.Set("X-Vyro-Cache-Id", made.text);
}

}  // namespace vyro::answer
