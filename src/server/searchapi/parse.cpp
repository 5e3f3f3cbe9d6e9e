// GET and POST "/search/parse": a query-language text answered as its
// compiled search request, or run as POST "/search" runs a request.
#include <boost/json.hpp>

#include <cstddef>
#include <exception>

#include "api/rightcheck/rightcheck.h"
#include "api/search/bounds.h"
#include "api/search/parse.h"
#include "api/search/request.h"
#include "base/error.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "json/util.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/limits.h"
#include "server/searchapi/run.h"

namespace vyro::searchapi {
namespace {

// Far above any text a person writes; the parse keeps its request whole.
constexpr size_t kMaxParseBody = size_t{8} << 20;

void parseReq(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
              const search::ParseOpts& opts) {
  // Sub-searches run while the text compiles, and the object search reads
  // the read filter of a user from the database.
  const auto slot = HeavySlot(ctx);
  search::SearchRequest request = database::ExecReadTX(
      ctx, [&](database::Tx& tx) { return search::Parse(tx.Ctx(), opts.Query); });
  search::CheckRequest(request, ConfiguredBounds());
  if (opts.Search) {
    RunSearch(ctx, req, w, request);
    return;
  }
  answer::Reply(ctx, w, req, request);
}

void searchParseGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  search::ParseOpts opts;
  base::WithContext("Unable to decode query",
                    [&] { json::JsonUnmarshalQuery(base::ParseQuery(req.RawQuery), opts); });
  parseReq(ctx, req, w, opts);
}

void searchParsePOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  const search::ParseOpts opts =
      answer::DecodeBodyWith(req, kMaxParseBody, [](std::string_view text) {
        search::ParseOpts out;
        json::Decode(FirstJsonValue(text), out, json::kLenient);
        return out;
      });
  parseReq(ctx, req, w, opts);
}

}  // namespace

void RegisterParseRoutes(http::Router& router) {
  router.Get("/search/parse", answer::Bind(searchParseGET));
  router.Post("/search/parse", answer::Bind(searchParsePOST));
}

}  // namespace vyro::searchapi
