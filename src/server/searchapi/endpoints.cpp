/*
 * Turns a posted body or a query parameter into a bounded search request and runs it; the two
 * handlers differ only in how they get the text. Each takes a heavy-request slot that lives until
 * it returns, then decodeFirstValue holds the raw text to the configured bounds, cuts out its
 * first JSON value and decodes that. RunSearch then requires a user, searches in a read
 * transaction and replies once that has ended.
 */
#include "server/searchapi/endpoints.h"

#include <boost/json.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "api/rightcheck/rightcheck.h"
#include "api/search/bounds.h"
#include "api/search/dispatch.h"
#include "api/search/request.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/query.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/limits.h"
#include "server/searchapi/run.h"

namespace vyro::searchapi {

boost::json::value FirstJsonValue(std::string_view text) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  // A number at the end of the text, such as 12, could still go on, so the parser is not done
  // until finish() closes it. The same call turns empty or cut-off text into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) throw base::Error(ec.message());
  return p.release();
}

search::RequestBounds ConfiguredBounds() {
  const answer::ConfigRequestLimits& l = global::G().Config.Section(answer::kRequestLimitsSection);
  return {.Elements = l.MaxSearchElements,
          .InValues = l.MaxInValues,
          .SortEntries = l.MaxSortEntries,
          .SubSearches = l.MaxSubSearches,
          .Facets = l.MaxFacets,
          .FieldPatterns = l.MaxFieldPatterns,
          .SettingsPrefix = answer::kRequestLimitsPrefix};
}

std::unique_ptr<answer::HeavyRequestSlot> HeavySlot(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  // The slot is taken before RunSearch asks for a user, so a request without a session can get
  // here; it is counted under user id 0.
  return std::make_unique<answer::HeavyRequestSlot>(
      s != nullptr ? s->UserId : 0,
      global::G().Config.Section(answer::kRequestLimitsSection).MaxHeavyRequestsPerUser);
}

void RunSearch(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
               search::SearchRequest& request) {
  rightcheck::RequireUser(ctx);
  std::string answer;
  // The answer is written to text inside the transaction, so nothing read from the database is
  // needed when the reply goes out.
  database::ExecReadTX(ctx,
                       [&](database::Tx& tx) { search::Search(tx, request)->WriteJson(answer); });
  if (answer::Pretty(req)) {
    // The pretty form needs a JSON value, so the finished text is parsed again; the plain form
    // sends it as it is.
    answer::Reply(ctx, w, req, json::ParseStrict(answer));
  } else {
    answer::ReplyText(ctx, w, answer);
  }
}

namespace {

// A search request with long "in" lists stays far below this.
constexpr size_t kMaxSearchBody = size_t{64} << 20;

// The first JSON value of text decoded into a new request; what follows
// the value is ignored, unknown keys too. Its bounds are checked on the
// text, before any value is built.
search::SearchRequest decodeFirstValue(std::string_view text) {
  search::CheckRequestText(text, ConfiguredBounds());
  search::SearchRequest out;
  json::Decode(FirstJsonValue(text), out, json::kLenient);
  return out;
}

void searchPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // Held while the body is read and decoded too: that is where a search
  // holds most.
  const auto slot = HeavySlot(ctx);
  search::SearchRequest request = answer::DecodeBodyWith(req, kMaxSearchBody, decodeFirstValue);
  RunSearch(ctx, req, w, request);
}

void searchGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const auto slot = HeavySlot(ctx);
  search::SearchRequest request = base::WithContext("Unable to decode BODY", [&] {
    const base::UrlValues q = base::ParseQuery(req.RawQuery);
    // Without a BODY parameter the parser gets no value to read, and the request fails with the
    // context named above.
    return decodeFirstValue(base::FirstValue(q, "BODY"));
  });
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
