#include "server/searchapi/endpoints.h"

#include <boost/json.hpp>

#include <cstddef>
#include <exception>
#include <string>

#include "api/rightcheck/rightcheck.h"
#include "api/search/dispatch.h"
#include "api/search/request.h"
#include "base/error.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/searchapi/run.h"

namespace vyro::searchapi {

boost::json::value FirstJsonValue(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) throw base::Error(ec.message());
  return p.release();
}

void RunSearch(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
               search::SearchRequest& request) {
  rightcheck::RequireUser(ctx);
  boost::json::value answer;
  database::ExecReadTX(
      ctx, [&](database::Tx& tx) { answer = search::Search(tx.Ctx(), request)->ToJson(); });
  answer::Reply(ctx, w, req, answer);
}

namespace {

// A search request with long "in" lists stays far below this.
constexpr size_t kMaxSearchBody = size_t{64} << 20;

// The first JSON value of text decoded into a new request; what follows
// the value is ignored, unknown keys too.
search::SearchRequest decodeFirstValue(std::string_view text) {
  search::SearchRequest out;
  json::Decode(FirstJsonValue(text), out, json::kLenient);
  return out;
}

void searchPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  search::SearchRequest request;
  try {
    request = decodeFirstValue(req.ReadBody(kMaxSearchBody));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
  RunSearch(ctx, req, w, request);
}

void searchGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  search::SearchRequest request;
  try {
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    request = decodeFirstValue(base::FirstValue(q, "BODY"));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode BODY");
  }
  RunSearch(ctx, req, w, request);
}

}  // namespace

void RegisterSearchRoutes(http::Router& router) {
  router.Post("/search", answer::Bind(searchPOST));
  router.Get("/search", answer::Bind(searchGET));
  RegisterParseRoutes(router);
  RegisterSuggestRoutes(router);
}

}  // namespace vyro::searchapi
