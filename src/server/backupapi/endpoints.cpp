/*
 * Serves the backup routes by handing each request to the backup package and answering with its
 * JSON. Every handler checks the root right before it touches the body, the query, the path id or
 * the database. Show and delete run in one database transaction each, while the start and the step
 * that precedes a list get the bare context and no transaction from here.
 */
#include "server/backupapi/endpoints.h"

#include <boost/json.hpp>

#include "api/backup/backup.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/query.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/util.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"

namespace vyro::backupapi {
namespace {

constexpr size_t kMaxBody = 64 << 10;

void requireRoot(const global::Context& ctx) { rightcheck::Require(ctx, {"system.root"}); }

void systemBackupNew(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const auto opts = answer::DecodeBody<backup::NewOpts>(req, kMaxBody, answer::kStrictBody);
  // The session may be null; the backup is then started without a user, so s must be tested before
  // its User is read.
  const user::Session* s = user::SessionFromContext(ctx);
  const auto b = backup::New(ctx, opts.Format, s != nullptr ? s->User : nullptr);
  answer::Reply(ctx, w, req, boost::json::value(b->ObjectToApi()));
}

void systemBackupList(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  backup::LoadOpts opts;
  json::JsonUnmarshalQuery(base::ParseQuery(req.RawQuery), opts);
  // Called before the read transaction opens, so that the load below can already see what it
  // changed.
  backup::FailAbandoned(ctx);
  const boost::json::value out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    return boost::json::value(backup::Load(tx, opts).ObjectToApi());
  });
  answer::Reply(ctx, w, req, out);
}

void systemBackupGet(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const int64_t id = answer::PathId(req, "id");
  const boost::json::value out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    return boost::json::value(backup::Get(tx, id)->ObjectToApi());
  });
  answer::Reply(ctx, w, req, out);
}

void systemBackupDelete(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const int64_t id = answer::PathId(req, "id");
  // Lookup and delete share one transaction, and an id that Get refuses ends the request before
  // the acknowledgement is written.
  database::ExecWriteTX(ctx, [&](database::Tx& tx) { backup::Get(tx, id)->Delete(tx); });
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

void systemBackupDownload(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const int64_t id = answer::PathId(req, "id");
  // Only the lookup needs this transaction. The record outlives it, so a slow client does not keep
  // it open during the transfer.
  const auto b = database::ExecReadTX(ctx, [&](database::Tx& tx) { return backup::Get(tx, id); });
  b->Download(ctx, w);
}

}  // namespace

void RegisterBackupRoutes(http::Router& router) {
  router.Put("/system/backup/new", answer::Bind(systemBackupNew));
  router.Get("/system/backup/list", answer::Bind(systemBackupList));
  router.Get("/system/backup/{id:[1-9][0-9]*}", answer::Bind(systemBackupGet));
  router.Delete("/system/backup/{id:[1-9][0-9]*}", answer::Bind(systemBackupDelete));
  router.Get("/system/backup/{id:[1-9][0-9]*}/download", answer::Bind(systemBackupDownload));
}

}  // namespace vyro::backupapi
