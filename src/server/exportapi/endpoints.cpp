#include "server/exportapi/endpoints.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/exports/export.h"
#include "api/exports/export_api.h"
#include "api/exports/run.h"
#include "api/exports/stream_out.h"
#include "api/file/contents/contents.h"
#include "api/rightcheck/rightcheck.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/tasks/tasks.h"
#include "core/verrors/catalogue.h"
#include "crypto/digest.h"
#include "db/event/event.h"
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
                                       .Format = "short",
                                       .ApiFilesOnly = true});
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
    auto e = exports::LoadById(tx, id,
                               exports::LoadContext{.Format = format, .ApiFilesOnly = true});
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
      auto stored = exports::LoadById(
          tx, postedId, exports::LoadContext{.Format = "short", .ApiFilesOnly = true});
      if (!userCanAccess(ctx, *stored)) throw answer::ErrInsufficientRights().Resource("Export");
    }
    exports::ExportList list = exports::ApiToObjectList(tx, boost::json::array{body});
    list.Save(tx);
    auto saved = exports::LoadById(
        tx, list[0]->Id, exports::LoadContext{.Format = "short", .ApiFilesOnly = true});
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
    auto e = exports::LoadById(tx, id,
                               exports::LoadContext{.Format = format, .ApiFilesOnly = true});
    if (!userCanAccess(ctx, *e)) throw answer::ErrInsufficientRights().Resource("Export");
    return exports::ObjectToApi(*e, false);
  });
  answer::Reply(ctx, w, req, out);
}

// ---- export files ------------------------------------------------------------

constexpr size_t kMaxEventInfo = 4096;

// The uuid names one of the export's transports.
bool transportUUID(const exports::Export& e, std::string_view uuid) {
  if (uuid.empty()) return false;
  bool found = false;
  for (const exports::ExportTransport& t : e.Transports) {
    if (!t.UUID.empty() && crypto::EqualConstantTime(t.UUID, uuid)) found = true;
  }
  return found;
}

// The file link of a path shown by the index page: the owner's form, or
// the transport's form with its uuid.
std::string fileLink(int64_t id, std::string_view uuid, std::string_view path) {
  std::string out = "/api/v1/export/" + std::to_string(id);
  if (!uuid.empty()) {
    out += "/uuid/";
    base::AppendPathEscaped(out, uuid, false);
  }
  out += "/file/";
  base::AppendPathEscaped(out, path, true);
  return out;
}

// The page of the files and folders directly below the selector. The page
// and its links carry no access token: the owner's browser sends the
// session cookie, a transport's links carry its uuid.
void exportIndex(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                 const exports::Export& e, const std::string& selector, std::string_view uuid,
                 const RenderPage& render) {
  // 1.
  w.Header().Set("Last-Modified", exports::HTTPDate(e.CreatedAt));
  if (req.Method == "HEAD") return;
  // 2.
  std::vector<std::string> folders;
  boost::json::array files;
  for (const exports::ExportFile& f : e.Files) {
    if (f.Path.compare(0, selector.size(), selector) != 0) continue;
    const std::string rest = f.Path.substr(selector.size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      boost::json::object o;
      o["path"] = rest;
      o["content_type"] = f.ContentType;
      o["size"] = f.FileSize;
      o["date_created"] = exports::HTTPDate(f.DateCreated);
      o["href"] = fileLink(e.Id, uuid, f.Path);
      files.push_back(std::move(o));
    } else {
      folders.push_back(rest.substr(0, slash));
    }
  }
  // 3. Folders once each, in byte order, before the files.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  boost::json::array listing;
  for (const std::string& folder : folders) {
    listing.push_back(boost::json::object{{"path", folder + "/"},
                                          {"content_type", "application/x-directory"},
                                          {"href", fileLink(e.Id, uuid, selector + folder + "/")}});
  }
  for (auto& f : files) listing.push_back(std::move(f));
  // 4.
  boost::json::object data;
  data["Export"] = boost::json::object{
      {"id", e.Id}, {"name", e.CompileName()}, {"folder", selector}, {"files", std::move(listing)}};
  if (!render) throw base::Error("Executing template failed: no page renderer");
  render(ctx, w, req, "exportIndex", std::move(data), "/api/page/static/");
}

void exportFileInternal(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                        std::string_view kind, const RenderPage& render) {
  // 1.
  const int64_t id = exportId(req);
  const std::string uuid(req.Var("uuid"));
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  file::contents::DeliverContext dc;
  // Callers without a session user (transport links) add nothing to the
  // events they cause.
  if (sessionUser(ctx) != nullptr) {
    const std::string_view text = base::FirstValue(query, "event.info");
    if (text.size() > kMaxEventInfo) {
      throw verrors::ServerGeneric().Msg(
          base::Sprintf("event.info: more than %d bytes", kMaxEventInfo));
    }
    dc.EventInfo = event::NewInfoFromStr(text);
  }
  // 2.
  const std::shared_ptr<exports::Export> e = base::WithContext("Getting export failed", [&] {
    return database::ExecReadTX(ctx, [&](database::Tx& tx) {
      return exports::LoadById(tx, id,
                               exports::LoadContext{.FullFiles = !kind.empty(), .Format = "short"});
    });
  });
  if (transportUUID(*e, uuid)) {
    dc.EventInfo.Set("transport_uuid", boost::json::string(uuid));
  } else if (!userCanAccess(ctx, *e)) {
    throw answer::ErrInsufficientRights().Resource("Export");
  }
  const std::string_view linkUUID = transportUUID(*e, uuid) ? std::string_view(uuid) : "";
  // 3.
  const std::string matched = answer::Route(req, req.Route);
  const std::string selector =
      req.Path.size() > matched.size() ? req.Path.substr(matched.size()) : "";
  // 4.
  if (kind == "zip") return e->ExportZIPfile(ctx, w, req, selector, dc);
  if (kind == "tar_gz") return e->ExportTARfile(ctx, w, req, selector, dc);
  // 5.
  if (selector.empty() || selector.back() == '/') {
    return exportIndex(ctx, w, req, *e, selector, linkUUID, render);
  }
  e->ServeFile(ctx, w, req, selector, dc);
}

}  // namespace

void RegisterExportRoutes(http::Router& router, RenderPage render) {
  const auto files = [render](std::string kind) {
    return answer::Bind([render, kind = std::move(kind)](const global::Context& ctx,
                                                         http::Request& req,
                                                         http::ResponseWriter& w) {
      exportFileInternal(ctx, req, w, kind, render);
    });
  };
  router.Get("/export", answer::Bind(exportList));
  router.HandlePrefix("GET,HEAD", "/export/{exportId}/file/", files(""));
  router.HandlePrefix("GET,HEAD", "/export/{exportId}/uuid/{uuid}/file/", files(""));
  router.HandlePrefix("GET", "/export/{exportId}/zip/", files("zip"));
  router.HandlePrefix("GET", "/export/{exportId}/uuid/{uuid}/zip/", files("zip"));
  router.HandlePrefix("GET", "/export/{exportId}/tar_gz/", files("tar_gz"));
  router.HandlePrefix("GET", "/export/{exportId}/uuid/{uuid}/tar_gz/", files("tar_gz"));
  router.Post("/export/{exportId}/start", answer::Bind(exportStart));
  router.Post("/export/{exportId}/stop", answer::Bind(exportStop));
  router.Get("/export/{exportId}", answer::Bind(exportGET));
  router.Post("/export/{exportId}", answer::Bind(exportPOST));
  router.Delete("/export/{exportId}", answer::Bind(exportDELETE));
  router.Handle("PUT,POST", "/export", answer::Bind(exportPOST));
}

}  // namespace vyro::exportapi
