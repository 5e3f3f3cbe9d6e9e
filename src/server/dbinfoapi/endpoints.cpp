/*
 * Serves the two information endpoints through one handler template that differs only in the rule
 * it calls. A request passes the user check, then the decoding of its body, then the rule inside a
 * read transaction, and the JSON is sent once that transaction has ended.
 */
#include "server/dbinfoapi/endpoints.h"

#include <boost/json.hpp>

#include <cstddef>
#include <exception>
#include <functional>

#include "api/dbinfo/dbinfo.h"
#include "api/rightcheck/rightcheck.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::dbinfoapi {
namespace {

constexpr size_t kMaxRequestBody = size_t{16} << 20;

dbinfo::Request decodeRequest(const http::Request& req) {
  const boost::json::value doc =
      answer::DecodeBody<boost::json::value>(req, kMaxRequestBody, answer::kRecordBody);
  try {
    return dbinfo::DecodeRequest(doc);
  } catch (const base::Panic&) {
    // Caught ahead of std::exception, so that a panic leaves unchanged and is not reported as a
    // body that can't be decoded.
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Unable to decode body");
  }
}

// Both endpoints: the session user, the request, then the rule in one read
// transaction.
template <class Rule>
answer::Handler infoHandler(Rule rule) {
  // The rule is captured by value because the handler outlives this call.
  return [rule](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
    rightcheck::RequireUser(ctx);
    const dbinfo::Request request = decodeRequest(req);
    // ToJson runs inside the transaction too, so only finished JSON leaves it.
    const boost::json::value out =
        database::ExecReadTX(ctx, [&](database::Tx& tx) { return rule(tx, request).ToJson(); });
    answer::Reply(ctx, w, req, out);
  };
}

}  // namespace

void RegisterDbInfoRoutes(http::Router& router) {
  router.Post("/db_info/create",
              answer::Bind(infoHandler([](database::Tx& tx, const dbinfo::Request& r) {
                return dbinfo::CompileCreate(tx.Ctx(), r);
              })));
  router.Post("/db_info/update", answer::Bind(infoHandler(&dbinfo::CompileUpdate)));
}

}  // namespace vyro::dbinfoapi
