// The inspector's route table, its root check and the pages of the base
// configuration and the transitions.
#include <array>

#include <boost/json.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/events.h"
#include "api/customdatatype/customdatatype.h"
#include "api/janitor/janitor.h"
#include "api/message/message.h"
#include "api/notification/notification.h"
#include "api/transition/transition.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "api/userevent/userevent.h"
#include "base/error.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "http/form.h"
#include "http/request.h"
#include "json/codec.h"
#include "server/answer/answer.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/inspectapi/backup_dir.h"
#include "server/inspectapi/backup_pages.h"
#include "server/inspectapi/datamodel.h"
#include "server/inspectapi/elastic.h"
#include "server/inspectapi/exports.h"
#include "server/inspectapi/files.h"
#include "server/inspectapi/inspect.h"
#include "server/inspectapi/objects.h"
#include "server/inspectapi/pages.h"
#include "server/inspectapi/previews.h"
#include "server/inspectapi/records.h"
#include "server/inspectapi/system.h"
#include "server/uxoapi/download.h"
#include "server/uxoapi/endpoints.h"
#include "server/uxoapi/iiif.h"

namespace vyro::inspectapi {

namespace {

using Clock = std::chrono::system_clock;
constexpr std::string_view kInspectHeader = "x-vyro-inspect-user-id";

const global::Context& ReqCtx(const http::Request& req) {
  const global::Context* ctx = answer::FindContext(req);
  if (ctx == nullptr) throw base::Panic("nil context");
  return *ctx;
}

// The root user of the request: the signed header of the web application
// listener, else an API access token (header or the "/inspect" cookie).
// Returns 0 when neither names a user holding "system.root".
int64_t RootUser(const Hooks& h, const global::Context& ctx, http::Request& req) {
  const int64_t signedId = VerifyInspectUser(req.Headers.Get(kInspectHeader), Clock::now());
  if (signedId > 0) {
    std::shared_ptr<user::User> u;
    database::ExecReadTX(ctx, [&](database::Tx& tx) {
      const std::array<int64_t, 1> ids{signedId};
      user::UserList l = user::LoadUsersByIds(tx, ids);
      if (l.empty()) return;
      u = l[0];
      u->UpdateRightsInContext(ctx);
    });
    if (u != nullptr && u->IsSystemRoot()) return u->Id;
  }
  const std::string token = h.TokenFromRequest(req);
  if (token.empty()) return 0;
  const global::Context session = h.SessionFromToken(ctx, token);
  const user::Session* sess = user::SessionFromContext(session);
  if (sess != nullptr && sess->User != nullptr && sess->User->IsSystemRoot()) return sess->User->Id;
  return 0;
}

std::string QueryValue(const http::Request& req, std::string_view name) {
  const base::UrlValues q = base::ParseQuery(req.RawQuery);
  return std::string(base::FirstValue(q, name));
}

bool WantsJson(const http::Request& req) {
  return req.Headers.Get("Accept") == "application/json" ||
         QueryValue(req, "accept") == "application/json";
}

void Refuse(const Hooks& h, http::Request& req, http::ResponseWriter& w) {
  const auto err = answer::ErrInsufficientRights().Resource("inspect");
  if (WantsJson(req)) {
    answer::WriteJSON(w, req, 403, err);
    return;
  }
  h.RenderStatus(w, req, 403, "Forbidden: the inspector needs \"system.root\"");
}

// Lets only root users through and puts the accepted user's plain id into
// the inspect-user header (a client's own value never passes). Any other
// method than GET and HEAD needs the user's anti-forgery token, in the
// query value "csrf" (the pages' forms put it into their action) or the
// header "X-Vyro-CSRF-Token".
http::Middleware RootCheck(std::shared_ptr<const Hooks> h) {
  return [h](http::Handler next) -> http::Handler {
    return [h, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      const global::Context& ctx = ReqCtx(req);
      int64_t id = 0;
      try {
        id = RootUser(*h, ctx, req);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Info().Err(e).Msg("Inspector access refused");
        id = 0;
      }
      if (id <= 0) {
        Refuse(*h, req, w);
        return;
      }
      if (req.Method != "GET" && req.Method != "HEAD") {
        std::string token(req.Headers.Get("X-Vyro-CSRF-Token"));
        if (token.empty()) token = QueryValue(req, "csrf");
        if (!CSRFValid(id, token, Clock::now())) {
          if (WantsJson(req)) {
            answer::WriteJSON(w, req, 403, base::Error("invalid anti-forgery token"));
          } else {
            h->RenderStatus(w, req, 403, "Forbidden: invalid anti-forgery token");
          }
          return;
        }
      }
      req.Headers.Set(std::string(kInspectHeader), std::to_string(id));
      next(req, w);
    };
  };
}

Page ConfigPage(const global::Context& ctx, database::Tx*, const base::UrlValues&,
                const std::string& path0, const std::string&, const std::string&) {
  const baseconfig::ConfigDump dump = baseconfig::ApiDump(ctx, path0);
  const baseconfig::BaseConfig masked =
      ctx.Get(baseconfig::kBaseConfigKey).RemoveSensitiveInformation();
  Page p{dump.Page, {}};
  if (dump.Page == "config") {
    const baseconfig::Config* c = masked.ConfigList.ByScopedName(path0);
    if (c == nullptr) {
      p.Data["Values"] = nullptr;
      p.Data["Name"] = path0;
      return p;
    }
    p.Data["Name"] = c->ScopedName();
    p.Data["Values"] = json::Encode(baseconfig::ObjectToApi(ctx, *c, {.ValueOnly = true}));
    return p;
  }
  boost::json::array names;
  for (const std::string& n : masked.ConfigList.ScopedNames())
    names.push_back(boost::json::value(n));
  p.Data["Names"] = std::move(names);
  return p;
}

Page NotificationPage(const global::Context&, database::Tx* tx, const base::UrlValues& form,
                      const std::string& path0, const std::string&, const std::string&) {
  notification::InspectPage d = notification::InspectDump(*tx, form, path0);
  return {d.Template, std::move(d.Data)};
}

Page MessagePage(const global::Context&, database::Tx* tx, const base::UrlValues&,
                 const std::string& path0, const std::string&, const std::string&) {
  message::DumpPage d = message::ApiDump(*tx, path0);
  return {d.Template, std::move(d.Data)};
}

Page EventPage(const global::Context&, database::Tx* tx, const base::UrlValues& form,
               const std::string& path0, const std::string&, const std::string&) {
  userevent::DumpPage d = userevent::ApiDump(*tx, form, path0);
  return {d.Template, std::move(d.Data)};
}

Page TransitionPage(const global::Context&, database::Tx* tx, const base::UrlValues&,
                    const std::string& path0, const std::string&, const std::string&) {
  transition::DumpPage d = transition::ApiDumpTransition(*tx, {path0});
  return {d.Template, std::move(d.Data)};
}

}  // namespace

void inspectRegisterRoutes(http::Router& r, std::string_view prefix, Hooks hooks) {
  const auto h = std::make_shared<const Hooks>(std::move(hooks));
  r.Use(RootCheck(h));
  r.Use(&whoSelect);
  const std::string staticPrefix = std::string(prefix) + "page/static/";
  (void)staticPrefix;  // the link prefix of the static pages' files

  // The table in its order. The gaps name the pages that come with their
  // subsystems; each is inserted at its place:
  for (const char* p : {"/datamodel/", "/datamodel/{path0}/", "/datamodel/{path0}/{path1}/",
                        "/datamodel/{path0}/{path1}/{path2}/"})
    r.Get(p, handlerFunc("datamodel", ApiDumpDatamodel));
  {
    // Queueing an object for indexing again: only a POST of the page's
    // form, which the root check lets through with the anti-forgery token.
    const http::Handler objects = handlerFuncResReqNoTX(
        "objects", [](http::ResponseWriter&, http::Request& req, const global::Context& ctx,
                      database::Tx*, const base::UrlValues& form, const std::string& p0,
                      const std::string& p1, const std::string& p2) {
          return DumpObject(ctx, form, p0, p1, p2, req.Method == "POST");
        });
    for (const char* p : {"/objects/", "/objects/{path0}/", "/objects/{path0}/{path1}/",
                          "/objects/{path0}/{path1}/{path2}/"}) {
      r.Get(p, objects);
      r.Post(p, objects);
    }
  }
  r.Get("/files/iiifviewer/{id}",
        answer::Bind([](const global::Context&, http::Request& req, http::ResponseWriter& w) {
          IIIFViewer(req, w);
        }));
  uxoapi::registerIIIFRoutes(r, "/files/file/iiif/{fileId}",
                             answer::Bind(uxoapi::iiifRenderTileUnprotected),
                             answer::Bind(uxoapi::iiifInfoInspect));
  for (const char* p : {"/files/dumpfile/{path0}", "/files/dumpfile/{path0}/"})
    r.Get(p, handlerFunc("exports", ApiDumpFile));
  // The stored bytes by id alone: the root check above is its only guard.
  r.HandlePrefix(
      "GET", "/files/file/{fileId}",
      answer::Bind([](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
        uxoapi::uxoDownloadFileUnprotected(ctx, req, w);
      }));
  {
    // The resync actions run only on a POST of the page's form (the root
    // check wants its anti-forgery token); a GET shows the page.
    const http::Handler files = handlerFuncResReqNoTX("files", ApiFileDump);
    for (const char* p : {"/files/", "/files/{path0}/", "/files/{path0}/{path1}/",
                          "/files/{path0}/{path1}/{path2}/"}) {
      r.Get(p, files);
      r.Post(p, files);
    }
  }
  for (const char* p : {"/pools/", "/pools/{path0}/"}) r.Get(p, handlerFunc("pools", ApiDumpPool));
  for (const char* p : {"/tags/", "/tags/{path0}/"}) r.Get(p, handlerFunc("tags", ApiDumpTag));
  for (const char* p : {"/config/", "/config/{path0}/"})
    r.Get(p, handlerFunc("config", ConfigPage));
  for (const char* p : {"/plugins/", "/plugins/{path0}/"})
    r.Get(p, handlerFunc("plugins", ApiDumpPlugins));
  for (const char* p : {"/events/", "/events/{path0}/"}) r.Get(p, handlerFunc("events", EventPage));
  {
    // An export runs from its page only by a POST of the page's form.
    const http::Handler page = handlerFuncResReqNoTX(
        "exports",
        [](http::ResponseWriter&, http::Request& req, const global::Context& ctx, database::Tx*,
           const base::UrlValues& form, const std::string& p0, const std::string&,
           const std::string&) { return ApiDumpExport(ctx, form, p0, req.Method == "POST"); });
    // The file dump first: "dumpfile" is no export id.
    r.HandlePrefix(
        "GET", "/exports/{path0}/dumpfile/",
        handlerFuncResReqNoTX(
            "exports",
            [](http::ResponseWriter&, http::Request&, const global::Context& ctx, database::Tx*,
               const base::UrlValues& form, const std::string& p0, const std::string&,
               const std::string&) { return ApiDumpExportFile(ctx, form, p0); }));
    for (const char* p : {"/exports/", "/exports/{path0}/"}) {
      r.Get(p, page);
      r.Post(p, page);
    }
  }
  for (const char* p : {"/groups/", "/groups/{path0}/"})
    r.Get(p, handlerFunc("groups", ApiDumpGroup));
  for (const char* p : {"/users/", "/users/{path0}/"}) r.Get(p, handlerFunc("users", ApiDumpUser));
  for (const char* p : {"/tokens/", "/tokens/{path0}/"})
    r.Get(p, handlerFunc("tokens", ApiDumpToken));
  for (const char* p : {"/messages/", "/messages/{path0}/"})
    r.Get(p, handlerFunc("messages", MessagePage));
  for (const char* p : {"/notifications/", "/notifications/{path0}/"})
    r.Get(p, handlerFunc("notifications", NotificationPage));
  for (const char* p : {"/collections/", "/collections/{path0}/"})
    r.Get(p, handlerFunc("collections", ApiDumpCollection));
  for (const char* p : {"/transitions/", "/transitions/{path0}/"})
    r.Get(p, handlerFunc("transitions", TransitionPage));
  for (const char* p : {"/rights/", "/rights/{path0}/"})
    r.Get(p, handlerFunc("rights", ApiDumpRight));
  for (const char* p : {"/presets/", "/presets/{path0}/"})
    r.Get(p, handlerFunc("presets", ApiDumpPreset));
  for (const char* p : {"/objecttypes/", "/objecttypes/{path0}/"})
    r.Get(p, handlerFunc("objecttypes", ApiDumpObjecttype));
  {
    // The form of the page starts a reindex by POST (anti-forgery token).
    const http::Handler system = handlerFuncResReqNoTX(
        "system", [h](http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
                      database::Tx* tx, const base::UrlValues& form, const std::string& p0,
                      const std::string& p1, const std::string& p2) {
          return ApiDumpSystem(h->Reindex, w, req, ctx, tx, form, p0, p1, p2);
        });
    r.Get("/system/", system);
    r.Post("/system/", system);
  }
  r.Post("/system/purge",
         answer::Bind([h](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
           const auto inspect = ctx.FindShared(kInspectUserKey);
           if (inspect == nullptr || inspect->Reference.value_or("") != "system:root") {
             h->WriteError(w, req, acl::ErrPurgeSystemRootOnly());
             return;
           }
           try {
             h->Purge(ctx, req, w);
           } catch (const base::Panic&) {
             throw;
           } catch (const std::exception& e) {
             h->WriteError(w, req, e);
           }
         }));
  for (const char* p :
       {"/system/backups/", "/system/backups/{path0}/", "/system/backups/{path0}/{path1}"})
    r.Get(p, handlerFuncResReqNoTX("system/backups", ApiInspectBackup));
  // Starting and deleting change data: only a POST of the page's form,
  // which the root check lets through with the anti-forgery token.
  for (const char* p : {"/system/backups/{path0}/", "/system/backups/{path0}/{path1}"})
    r.Post(p, handlerFuncResReqNoTX("system/backups", ApiInspectBackup));
  for (const char* p : {"/system/locations/", "/system/locations/{path0}/"})
    r.Get(p, handlerFuncNoTX("system/locations", ApiInspectLocation));
  r.Get("/system/queues/", handlerFunc("system/queues", ApiDumpQueues));
  r.Get("/system/console/", handlerFuncResReqNoTX("system/console", DumpConsole));
  // A plain handler, below the root check like every route here.
  r.Handle("", "/system/console/stream", &ConsoleStream);
  r.Get("/system/status/", handlerFunc("system/status", ApiDumpStatus));
  {
    // A run starts only from the page's form (a POST, which the root check
    // lets through with the anti-forgery token only); a GET previews.
    const http::Handler page = handlerFuncResReqNoTX(
        "system/janitor", [](http::ResponseWriter&, http::Request& req, const global::Context& ctx,
                             database::Tx*, const base::UrlValues& form, const std::string&,
                             const std::string&, const std::string&) {
          janitor::InspectPage p = janitor::ApiInspect(ctx, form, req.Method == "POST");
          return Page{std::move(p.Template), std::move(p.Data)};
        });
    r.Get("/system/janitor/", page);
    r.Post("/system/janitor/", page);
  }
  for (const char* p : {"/terms/", "/terms/{path0}/"}) r.Get(p, handlerFunc("terms", ApiDumpTerm));
  {
    // Deleting indexes: only a POST of the overview's form.
    const http::Handler elastic = handlerFuncResReq(
        "elastic", [](http::ResponseWriter&, http::Request& req, const global::Context& ctx,
                      database::Tx* tx, const base::UrlValues& form, const std::string& p0,
                      const std::string& p1, const std::string&) {
          return ApiDumpElastic(ctx, *tx, form, p0, p1, req.Method == "POST");
        });
    for (const char* p : {"/elastic/", "/elastic/{path0}/", "/elastic/{path0}/{path1}/"}) {
      r.Get(p, elastic);
      r.Post(p, elastic);
    }
  }
  for (const char* p : {"/mappings/", "/mappings/{path0}/"})
    r.Get(p, handlerFunc("mappings", ApiDumpMapping));
  r.Get("/oai-pmh/", handlerFunc("oai-pmh", ApiDumpOai));
  r.Get("/oai-pmh/endpoint", answer::Bind(ApiDumpEndpoint));
  r.Get("/oai-pmh/endpoint/debug", handlerFuncNoTX("exports", ApiDumpDebugEndpoint));
  // The previews; a test mail goes out only on a POST of the page's form
  // (the root check wants its anti-forgery token), a GET shows the form.
  r.Get("/pages/", handlerFunc("pages", pagesDump));
  r.Get("/pages/page/{template}", dumpPageGET(h));
  r.Get("/pages/email/{template}", dumpEmailGET(h));
  r.Get("/pages/sendmail", handlerFunc("pages", pagesDump));
  r.Post("/pages/sendmail", dumpEmailSend(h));
  for (const char* p : {"/publish/", "/publish/{path0}/"})
    r.Get(p, handlerFunc("publish", ApiPublishDump));
  for (const char* p : {"/backup/", "/backup/{path0}/", "/backup/{path0}/{path1}/"})
    r.Get(p, handlerFuncResReqNoTX("backup", ApiBackup));
  // Deleting a folder and stopping a run: only a POST of the page's form,
  // which the root check lets through with the anti-forgery token.
  r.Post("/backup/", handlerFuncResReqNoTX("backup", ApiBackup));
  {
    // The updater runs only from the page's form (a POST, which the root
    // check lets through with the anti-forgery token only); a GET shows.
    const http::Handler page = handlerFuncResReqNoTX(
        "customdata", [](http::ResponseWriter&, http::Request& req, const global::Context& ctx,
                         database::Tx*, const base::UrlValues& form, const std::string& path0,
                         const std::string&, const std::string&) {
          customdatatype::InspectPage p =
              customdatatype::InspectCustomDataDump(ctx, form, path0, req.Method == "POST");
          return Page{std::move(p.Template), std::move(p.Data)};
        });
    for (const char* p : {"/customdata/", "/customdata/{path0}/"}) {
      r.Get(p, page);
      r.Post(p, page);
    }
  }
  r.Post("/backup",
         answer::Bind([h](const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
           inspectBackupPOST(*h, ctx, req, w);
         }));
  r.HandlePrefix("GET", "/page/static", h->StaticPages({"pages", "static"}));
  r.Get("/", answer::Bind([](const global::Context&, http::Request& req, http::ResponseWriter& w) {
          DumpInstance(req, w);
        }));
  r.HandlePrefix("GET", "/", h->StaticPages({"inspect"}));
}

}  // namespace vyro::inspectapi
