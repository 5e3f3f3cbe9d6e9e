/*
 * Answers the HTTP requests that read, list, save and delete pools. Each handler does its database
 * work in one transaction and writes the answer only after that has returned, so an exception from
 * a check ends the request before anything is sent from here. The two writing handlers ask for the
 * pool manager right before they open a transaction.
 */
#include "api/pool/endpoints/endpoints.h"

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
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::pool::endpoints {
namespace {

constexpr size_t kMaxPoolsBody = size_t{64} << 20;
constexpr int64_t kDefaultLimit = 1000;

// The local static is created at the first call, so it can be set even while other static objects
// are still being built. Until then it is empty, and poolDELETE skips its check.
PoolObjectStatFn& objectStat() {
  static PoolObjectStatFn fn;
  return fn;
}

// The route admits digits only.
int64_t poolIdOf(const http::Request& req) { return base::GetInt(req.Var("poolID"), 0); }

// A query number of 0 or more, else the default (text that is no number,
// negative values).
int64_t numberOr(const base::UrlValues& query, std::string_view name, int64_t def) {
  const std::string_view text = base::FirstValue(query, name);
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be the number: "10x" stops at the x and an overflowing value sets ec, so
  // both give the default. "0" is kept as 0.
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || v < 0) {
    return def;
  }
  return v;
}

// Runs the ACL validation for the normal form of loaded items only.
void normalise(const global::Context& ctx, const PoolList& pools) {
  try {
    CheckPoolList(ctx, pools);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
  }
}

void poolGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  const int64_t id = poolIdOf(req);
  PoolApiList out = database::ExecReadTX(ctx, [id](database::Tx& tx) {
    // The checks and the conversion work on lists, so one pool travels as a list of one, with only
    // its id set for Load to fill in.
    PoolList list{std::make_shared<Pool>()};
    list[0]->Id = id;
    Load(tx, list);
    normalise(tx.Ctx(), list);
    CheckPoolBagReadRight(tx.Ctx(), list);
    return ObjectToApi(list);
  });
  s.writeJSON(w, req, out);
}

void poolListGET(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  int64_t offset = numberOr(query, "offset", 0);
  const int64_t limit = numberOr(query, "limit", kDefaultLimit);
  PoolApiList out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    PoolList kept;
    // Rows the caller may not read drop out after loading, so pages are read until enough are kept
    // or a short page marks the end. With limit 10, pages yielding 4 and 8 readable pools give 12,
    // cut to 10 below. The fixed order by id keeps the pages from overlapping; limit 0 loads
    // nothing.
    while (limit > 0) {
      PoolList page;
      Load(tx, page,
           LoadContext{.Where = Condition("1=1"),
                       .OrderBy = PoolOrder::kId,
                       .Limit = limit,
                       .Offset = offset});
      for (auto& p : page.FilterReadRight(tx.Ctx())) kept.push_back(std::move(p));
      if (static_cast<int64_t>(kept.size()) >= limit || static_cast<int64_t>(page.size()) < limit) {
        break;
      }
      offset += limit;
    }
    if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
    normalise(tx.Ctx(), kept);
    return ObjectToApi(kept);
  });
  s.writeJSON(w, req, out);
}

void poolPOST(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.poolmanager"});
  PoolApiList posted;
  json::Decode(json::ParseStrict(req.ReadBody(kMaxPoolsBody)), posted);
  PoolApiList out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    PoolList pools = ApiToObject(tx, posted);
    // Unlike in normalise, a failure here is passed on and stops the save. Both checks have to
    // come before Save.
    CheckPoolList(tx.Ctx(), pools);
    CheckPoolSaveRight(tx.Ctx(), pools);
    Save(tx, pools);
    return ObjectToApi(pools);
  });
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, out);
}

void poolDELETE(apiserver::Server& s, http::Request& req, http::ResponseWriter& w) {
  const global::Context ctx = answer::ContextOf(req);
  rightcheck::Require(ctx, {"system.poolmanager"});
  const int64_t id = poolIdOf(req);
  database::ExecWriteTX(ctx, [id](database::Tx& tx) {
    PoolList pools = LoadByIdWithChildren(tx, id);
    if (pools.empty()) {
      throw answer::ErrResourceNotFound().Resource("Pool " + std::to_string(id));
    }
    CheckPoolDeleteRight(tx.Ctx(), pools);
    // The ids include those of the children, since they are deleted too: an object in a pool
    // further down also stops the deletion. Entries "x" and "y" are reported as "x, y".
    if (const PoolObjectStatFn& stat = objectStat()) {
      const std::vector<std::string> entries = stat(tx.Ctx(), pools.Ids());
      if (!entries.empty()) {
        std::string text;
        for (const std::string& e : entries) text += (text.empty() ? "" : ", ") + e;
        throw answer::ErrPoolNotEmpty().Stats(text);
      }
    }
    Delete(tx, pools);
  });
  s.setVyroCacheIdHeader(w.Header());
  s.writeJSON(w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

// The constant exists for the side effect of its initialiser, which hands the routes over during
// static initialisation.
const bool kRegistered = [] {
  apiserver::RegisterRoutes(12, RegisterPoolRoutes);
  return true;
}();

}  // namespace

void SetPoolObjectStat(PoolObjectStatFn fn) { objectStat() = std::move(fn); }

void RegisterPoolRoutes(apiserver::Server& s, http::Router& router) {
  // The handlers keep a reference to the server, which therefore has to outlive the router's use
  // of them.
  auto bind = [&s](void (*h)(apiserver::Server&, http::Request&, http::ResponseWriter&)) {
    return [&s, h](http::Request& req, http::ResponseWriter& w) { h(s, req, w); };
  };
  router.Get("/pool/{poolID:[1-9][0-9]*}", bind(poolGET));
  router.Delete("/pool/{poolID:[1-9][0-9]*}", bind(poolDELETE));
  router.Handle("POST,PUT", "/pool", bind(poolPOST));
  router.Get("/pool", bind(poolListGET));
}

}  // namespace vyro::pool::endpoints
