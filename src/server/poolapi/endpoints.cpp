/*
 * Reads, lists, saves and deletes pools over HTTP. The handlers do their database work inside one
 * transaction each and reply only after it has ended, so an exception from a check leaves nothing
 * half done and no answer begun. Saving and deleting first require the "system.poolmanager" right
 * and then check the pools concerned; reading relies on the checks made on the loaded pools.
 * Deletion also consults a replaceable function, set through SetPoolObjectStat, that reports what
 * the pools still hold.
 */
#include "server/poolapi/endpoints.h"

#include <charconv>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "api/pool/pool_api.h"
#include "api/pool/pool_rights.h"
#include "api/pool/pool_store.h"
#include "api/rightcheck/rightcheck.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::poolapi {
// The handlers speak the pool package's own types.
using namespace pool;
namespace {

constexpr size_t kMaxPoolsBody = size_t{64} << 20;
constexpr int64_t kDefaultLimit = 1000;

// Holds the function in a local static, which exists from the first call on, so it can be set
// during start-up in any order. Access is not locked: set it before requests are served.
PoolObjectStatFn& objectStat() {
  static PoolObjectStatFn fn;
  return fn;
}

// A query number of 0 or more, else the default (text that is no number,
// negative values).
int64_t numberOr(const base::UrlValues& query, std::string_view name, int64_t def) {
  const std::string_view text = base::FirstValue(query, name);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number that fits: "12x" stops before the end, "-5" is negative and a
  // value beyond 64 bits gives an error code, so all of them fall back to the default. "0" is
  // accepted.
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || v < 0) {
    return def;
  }
  return v;
}

void poolGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = answer::PathId(req, "poolID");
  PoolApiList out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    // The list starts with one pool carrying only its id, which Load fills in. The read right is
    // checked on the loaded pool, before it is turned into the answer.
    PoolList list{std::make_shared<Pool>()};
    list[0]->Id = id;
    Load(tx, list);
    NormalisePoolList(tx.Ctx(), list);
    CheckPoolBagReadRight(tx.Ctx(), list);
    return ObjectToApi(list);
  });
  answer::Reply(ctx, w, req, out);
}

void poolListGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  int64_t offset = numberOr(query, "offset", 0);
  const int64_t limit = numberOr(query, "limit", kDefaultLimit);
  PoolApiList out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    PoolList kept;
    // Pages are read until enough readable pools are found, as the rights filter may drop some.
    // With limit 2, if only pool 1 of 1 and 2 is readable, the next page with 3 and 4 follows; the
    // kept 1, 3, 4 are then cut to 1, 3. A limit of 0 gives an empty list without a query.
    while (limit > 0) {
      PoolList page;
      Load(tx, page,
           LoadContext{.Where = Condition("1=1"),
                       .OrderBy = PoolOrder::kId,
                       .Limit = limit,
                       .Offset = offset});
      for (auto& p : page.FilterReadRight(tx.Ctx())) kept.push_back(std::move(p));
      // A page shorter than the limit is the last one. The order by id keeps successive pages from
      // overlapping.
      if (static_cast<int64_t>(kept.size()) >= limit || static_cast<int64_t>(page.size()) < limit) {
        break;
      }
      offset += limit;
    }
    if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
    NormalisePoolList(tx.Ctx(), kept);
    return ObjectToApi(kept);
  });
  answer::Reply(ctx, w, req, out);
}

void poolPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // The general right is checked before the body, which may be up to 64 MiB, is decoded; the
  // rights on the posted pools follow inside the transaction.
  rightcheck::Require(ctx, {"system.poolmanager"});
  PoolApiList posted = answer::DecodeBody<PoolApiList>(req, kMaxPoolsBody);
  PoolApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    PoolList pools = ApiToObject(tx, posted);
    CheckPoolList(tx.Ctx(), pools);
    CheckPoolSaveRight(tx.Ctx(), pools);
    Save(tx, pools);
    return ObjectToApi(pools);
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, out);
}

void poolDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.poolmanager"});
  const int64_t id = answer::PathId(req, "poolID");
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    // The list holds the pool and its children, and the right check, the content check and the
    // deletion all take the whole list. Content in a child therefore stops the deletion of its
    // parent too.
    PoolList pools = LoadByIdWithChildren(tx, id);
    if (pools.empty()) {
      throw answer::ErrResourceNotFound().Resource("Pool " + std::to_string(id));
    }
    CheckPoolDeleteRight(tx.Ctx(), pools);
    // Without a function set, the content check is skipped. Otherwise its entries are joined for
    // the error, "a" and "b" as "a, b", and a single entry is enough to refuse.
    if (const PoolObjectStatFn& stat = objectStat()) {
      const std::vector<std::string> entries = stat(tx, pools.Ids());
      if (!entries.empty()) {
        std::string text;
        for (const std::string& e : entries) text += (text.empty() ? "" : ", ") + e;
        throw answer::ErrPoolNotEmpty().Stats(text);
      }
    }
    Delete(tx, pools);
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

}  // namespace

void SetPoolObjectStat(PoolObjectStatFn fn) { objectStat() = std::move(fn); }

void RegisterPoolRoutes(http::Router& router) {
  // The pattern takes positive decimal ids without leading zeros, so "/pool/0" and "/pool/007" do
  // not reach the handler.
  router.Get("/pool/{poolID:[1-9][0-9]*}", answer::Bind(poolGET));
  router.Delete("/pool/{poolID:[1-9][0-9]*}", answer::Bind(poolDELETE));
  router.Handle("POST,PUT", "/pool", answer::Bind(poolPOST));
  router.Get("/pool", answer::Bind(poolListGET));
}

}  // namespace vyro::poolapi
