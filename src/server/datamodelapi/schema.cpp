// "/schema": the schema of a version, the HEAD save and the commit.
#include <memory>
#include <string>
#include <utility>

#include "api/datamodel/commit.h"
#include "api/datamodel/diff.h"
#include "api/datamodel/schema_api.h"
#include "api/datamodel/store.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "db/systemconfig/systemconfig.h"
#include "http/router.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/datamodelapi/body.h"
#include "server/datamodelapi/datamodelapi.h"

namespace vyro::datamodelapi {

namespace {

using datamodel::Datamodel;
using global::Context;

ObjectStatFunc& ObjectStat() {
  static ObjectStatFunc fn;
  return fn;
}

IndexAllFunc& IndexAll() {
  static IndexAllFunc fn;
  return fn;
}

// Logs the failure with the message and lets it pass.
template <class Fn>
auto Logged(const Context& ctx, const char* message, Fn&& fn) {
  try {
    return fn();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg(message);
    throw;
  }
}

void schemaVersion(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::RequireUser(ctx);
  auto dm = database::ExecReadTX(
      ctx, [&](database::Tx& tx) { return datamodel::LoadByVersion(tx, req.Var("version")); });
  answer::Reply(ctx, w, req, dm->SchemaObjectToApi());
}

void schemaHeadPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.datamodel[level=development]"});
  auto api = answer::DecodeBody<datamodel::SchemaApi>(req, kMaxBody, answer::kRecordBody);
  datamodel::SchemaApi out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    // The working copy takes the posted schema; the reference stays as
    // stored.
    std::shared_ptr<Datamodel> work, stored;
    Logged(c, "Error loading datamodel to DB", [&] {
      work = datamodel::LoadDatamodelHead(tx);
      stored = datamodel::LoadDatamodelHead(tx);
    });
    Logged(c, "Error saving datamodel to DB", [&] { work->SchemaApiToObject(c, api); });
    const datamodel::datamodelDiff diff = stored->Diff(c, *work);
    diff.ChangesAreSupported(tx);
    CheckDroppedTables(tx, diff);
    Logged(c, "Error saving datamodel to DB", [&] { work->Save(tx); });
    datamodel::SchemaApi answer =
        Logged(c, "Error object to api", [&] { return work->SchemaObjectToApi(); });
    tx.AfterCommit([] { systemconfig::IncCacheID(); });
    return answer;
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, out);
}

void schemaCommit(const CacheContextFunc& cacheContext, const Context& ctx, http::Request& req,
                  http::ResponseWriter& w) {
  rightcheck::Require(ctx, {"system.datamodel[level=commit]"});
  datamodel::CommitOpts opts = datamodel::CommitOptsFromQuery(req.RawQuery);
  opts.FrontendLangs = user::PrefLangOf(ctx, user::SessionFromContext(ctx)).Frontend;
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    const Context& c = tx.Ctx();
    std::shared_ptr<Datamodel> head = datamodel::LoadDatamodelHead(tx);
    std::shared_ptr<Datamodel> current = datamodel::LoadByVersion(tx, "CURRENT");
    CheckDroppedTables(tx, current->Diff(c, *head));
    head->Commit(tx, opts);
    if (!opts.Reindex) return;
    // Registered after the commit's own cache-id hook: the cache built here
    // holds the committed version as CURRENT.
    tx.AfterCommit([&cacheContext, c, block = opts.ReindexBlockFrontend] {
      Context fresh;
      try {
        fresh = cacheContext(c);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(c).Error().Err(e).Msg("Unable to cache context before reindex");
        return;
      }
      if (IndexAll()) IndexAll()(fresh, block);
    });
  });
  answer::SetCacheIdHeader(w.Header());
  answer::Reply(ctx, w, req, boost::json::object{{"status", "ok"}});
}

}  // namespace

void RegisterSchemaRoutes(http::Router& r, CacheContextFunc cacheContext) {
  http::Router& schema = r.Mount("/schema");
  schema.Get("/user/{version}", answer::Bind(schemaVersion));
  schema.Post("/commit",
              answer::Bind([cacheContext = std::move(cacheContext)](
                               const Context& ctx, http::Request& req, http::ResponseWriter& w) {
                schemaCommit(cacheContext, ctx, req, w);
              }));
  schema.Post("/user/HEAD", answer::Bind(schemaHeadPOST));
}

void SetObjectStat(ObjectStatFunc fn) { ObjectStat() = std::move(fn); }
void SetIndexAll(IndexAllFunc fn) { IndexAll() = std::move(fn); }

void CheckDroppedTables(database::Tx& tx, const datamodel::datamodelDiff& diff) {
  const std::vector<int64_t> dropped = diff.DeletedTableApiIds();
  if (dropped.empty() || !ObjectStat()) return;
  const std::vector<std::string> stats = ObjectStat()(tx, dropped);
  if (stats.empty()) return;
  std::string joined;
  for (const std::string& e : stats) {
    if (!joined.empty()) joined += ", ";
    joined += e;
  }
  throw answer::ErrObjecttypeNotEmpty().Stats(joined);
}

}  // namespace vyro::datamodelapi
