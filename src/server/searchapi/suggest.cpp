#include <boost/json.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "api/rightcheck/rightcheck.h"
#include "api/search/suggest.h"
#include "base/error.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/searchapi/run.h"

namespace vyro::searchapi {
namespace {

// A suggest request is a few short lists; this bounds what a client can
// make the server read.
constexpr size_t kMaxSuggestBody = size_t{1} << 20;

// The first JSON value of text decoded into a new request; what follows
// the value is ignored, unknown keys too.
search::SuggestReq decodeSuggestReq(std::string_view text) {
  search::SuggestReq out;
  json::Decode(FirstJsonValue(text), out, json::kLenient);
  return out;
}

void suggestReq(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                search::SuggestReq& request) {
  // Suggestions show the words stored in objects, so they are served to
  // logged-in users only.
  rightcheck::RequireUser(ctx);
  search::SuggestRes res;
  database::ExecReadTX(ctx, [&](database::Tx& tx) { search::Suggest(tx, request, res); });
  answer::Reply(ctx, w, req, json::Encode(res));
}

void suggestPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  search::SuggestReq request = answer::DecodeBodyWith(req, kMaxSuggestBody, decodeSuggestReq);
  suggestReq(ctx, req, w, request);
}

void suggestGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  search::SuggestReq request = base::WithContext("Couldn't read BODY url parameter", [&] {
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    return decodeSuggestReq(base::FirstValue(q, "BODY"));
  });
  suggestReq(ctx, req, w, request);
}

}  // namespace

void RegisterSuggestRoutes(http::Router& router) {
  router.Get("/suggest", answer::Bind(suggestGET));
  router.Post("/suggest", answer::Bind(suggestPOST));
}

}  // namespace vyro::searchapi
