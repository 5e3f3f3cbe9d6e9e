#include "server/exportapi/endpoints.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/exports/export.h"
#include "api/exports/export_api.h"
#include "api/exports/run.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/database/tx.h"
#include "core/tasks/tasks.h"
#include "json/json.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"

namespace vyro::exportapi {
namespace {

constexpr size_t kMaxExportBody = size_t{16} << 20;
constexpr int64_t kDefaultLimit = 100;

const user::User* sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User ? s->User.get() : nullptr;
}

// The owner or a holder of "system.root".
bool userCanAccess(const global::Context& ctx, const exports::Export& e) {
  const user::User* u = sessionUser(ctx);
  return u != nullptr && (u->Id == e.UserId || u->IsSystemRoot());
}

// The path's export id; text that is no number reads as 0 and finds
// nothing.
int64_t exportId(const http::Request& req) { return base::GetInt(req.Var("exportId"), 0); }

void exportList(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const user::User* u = sessionUser(ctx);
  if (u == nullptr) throw base::Error("User not found to return exports");
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  int64_t limit = base::GetInt(base::FirstValue(query, "limit"), 0);
  if (limit == 0) limit = kDefaultLimit;
  const int64_t offset = base::GetInt(base::FirstValue(query, "offset"), 0);
  const exports::FilterWhere filter = exports::ExportFilterWhere(base::FirstValue(query, "filter"));
  std::string cond = "user_id = ?";
  rowsmith::Args args = filter.Args;
  if (!filter.Groups.empty()) {
    std::string groups;
    for (const std::string& g : filter.Groups) groups += (groups.empty() ? "" : " OR ") + g;
    cond = "(" + groups + ") AND " + cond;
  }
  args.push_back(u->Id);
  const boost::json::value out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    exports::ExportList list;
    rowsmith::Args page = args;
    page.push_back(limit);
    page.push_back(offset);
    list.Load(tx, exports::LoadContext{.Where = cond + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                       .WhereArgs = page,
                                       .Format = "short"});
    boost::json::value answer = exports::ObjectToApi(list, false);
    const int64_t count =
        tx.Get<int64_t>("SELECT COUNT(1) FROM \"export\" WHERE " + cond, args).value_or(0);
    answer.as_object()["count"] = count;
    answer.as_object()["limit"] = limit;
    answer.as_object()["offset"] = offset;
    return answer;
  });
  answer::Reply(ctx, w, req, out);
}

// "format": "long" when absent or empty, else "short" or "standard".
std::string exportFormat(const http::Request& req) {
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  std::string format(base::FirstValue(query, "format"));
  if (format.empty()) format = "long";
  if (format != "long" && format != "short" && format != "standard") {
    throw base::Error(base::Sprintf("Unknown export format %q", format));
  }
  return format;
}

void exportGET(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const std::string format = exportFormat(req);
  const int64_t id = exportId(req);
  const boost::json::value out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    auto e = exports::LoadById(tx, id, exports::LoadContext{.Format = format});
    if (!userCanAccess(ctx, *e)) throw answer::ErrInsufficientRights().Resource("Export");
    return exports::ObjectToApi(*e, false);
  });
  answer::Reply(ctx, w, req, out);
}

void exportPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // The session user becomes the owner of a new export.
  rightcheck::RequireUser(ctx);
  const auto body =
      answer::DecodeBody<boost::json::value>(req, kMaxExportBody, answer::kRecordBody);
  if (!body.is_object()) throw base::Error("export: the body must be one export record");
  int64_t postedId = 0;
  if (const auto* data = body.as_object().if_contains("export"); data && data->is_object()) {
    if (const auto* v = data->as_object().if_contains("_id"); v && v->is_int64()) {
      postedId = v->get_int64();
    }
  }
  const int64_t pathId = exportId(req);
  if (pathId != 0 && pathId != postedId) throw base::Error("Export IDs mismatch");
  const boost::json::value out = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    if (postedId != 0) {
      auto stored = exports::LoadById(tx, postedId, exports::LoadContext{.Format = "short"});
      if (!userCanAccess(ctx, *stored)) throw answer::ErrInsufficientRights().Resource("Export");
    }
    exports::ExportList list = exports::ApiToObjectList(tx, boost::json::array{body});
    list.Save(tx);
    auto saved = exports::LoadById(tx, list[0]->Id, exports::LoadContext{.Format = "short"});
    return exports::ObjectToApi(*saved, false);
  });
  answer::Reply(ctx, w, req, out);
}

void exportDELETE(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = exportId(req);
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    if (sessionUser(ctx) == nullptr) throw base::Error("User not found to return exports");
    auto e = exports::LoadById(tx, id, exports::LoadContext{.Format = "short"});
    if (!userCanAccess(ctx, *e)) {
      throw answer::ErrInsufficientRights().Resource(base::Sprintf("export-%d", id));
    }
    e->Delete(tx);
  });
  answer::Reply(ctx, w, req, boost::json::value{{"status", {{"acknowledged", "ok"}}}});
}

// Starts a run in the background and answers the export as prepared
// ("pending"); a run of the export still going on refuses (409).
void exportStart(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const int64_t id = exportId(req);
  std::shared_ptr<exports::Export> e;
  global::Context runCtx;
  database::ExecWriteTX(ctx, [&](database::Tx& tx) {
    e = exports::LoadById(tx, id, exports::LoadContext{.Format = "short"});
    if (!userCanAccess(ctx, *e)) throw answer::ErrInsufficientRights().Resource("Export");
    runCtx = tasks::Background(ctx, "exporter");
  });
  exports::StartBackground(*e, ctx, runCtx);
  answer::Reply(ctx, w, req, exports::ObjectToApi(*e, false));
}

// Answers as exportGET; a running export goes on.
void exportStop(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const std::string format = exportFormat(req);
  const int64_t id = exportId(req);
  const boost::json::value out = database::ExecReadTX(ctx, [&](database::Tx& tx) {
    auto e = exports::LoadById(tx, id, exports::LoadContext{.Format = format});
    if (!userCanAccess(ctx, *e)) throw answer::ErrInsufficientRights().Resource("Export");
    return exports::ObjectToApi(*e, false);
  });
  answer::Reply(ctx, w, req, out);
}

}  // namespace

void RegisterExportRoutes(http::Router& router) {
  // The file and archive routes join at their places in this order.
  router.Get("/export", answer::Bind(exportList));
  router.Post("/export/{exportId}/start", answer::Bind(exportStart));
  router.Post("/export/{exportId}/stop", answer::Bind(exportStop));
  router.Get("/export/{exportId}", answer::Bind(exportGET));
  router.Post("/export/{exportId}", answer::Bind(exportPOST));
  router.Delete("/export/{exportId}", answer::Bind(exportDELETE));
  router.Handle("PUT,POST", "/export", answer::Bind(exportPOST));
}

}  // namespace vyro::exportapi
