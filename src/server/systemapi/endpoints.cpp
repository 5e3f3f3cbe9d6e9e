#include "server/systemapi/endpoints.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/rightcheck/rightcheck.h"
#include "api/system/system.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/query.h"
#include "base/recover.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "core/verrors/catalogue.h"
#include "http/form.h"
#include "server/answer/answer.h"
#include "server/answer/body.h"
#include "server/answer/context.h"
#include "server/answer/errors.h"
#include "server/answer/redirect.h"
#include "storage/location.h"

namespace vyro::systemapi {
namespace {

constexpr size_t kMaxLocationBody = size_t{1} << 20;
// How long a purge with "redirect" waits before it answers; the purge
// goes on after the answer.
constexpr std::chrono::seconds kRedirectWait{1};

const boost::json::value& ackStatus() {
  static const boost::json::value ack{{"status", {{"acknowledged", "ok"}}}};
  return ack;
}

// ---- statistics, error test ------------------------------------------------

void systemErrorTest(const global::Context&, http::Request&, http::ResponseWriter&) {
  throw verrors::Test()
      .Strings({"a", "b", "c"})
      .String("sample")
      .Int(1234)
      .Wrap(base::Error("Error from above"));
}

void systemStatus(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, std::span<const std::string>{});
  std::unique_ptr<system::Stats> stats =
      database::ExecReadTX(ctx, [](database::Tx& tx) { return system::GetObjectsStats(tx.Ctx()); });
  answer::Reply(ctx, w, req, *stats);
}

// ---- purge -----------------------------------------------------------------

// The purge beside the request: it runs as a task under the recovery
// guard, so a fault neither ends the process nor goes unanswered; its
// failure is kept before the end is signalled.
std::future<std::shared_ptr<const base::Error>> startPurge(const PurgeFunc& purge,
                                                           const global::Context& reqCtx,
                                                           bool withStorage,
                                                           std::string rootPassword) {
  auto done = std::make_shared<std::promise<std::shared_ptr<const base::Error>>>();
  std::future<std::shared_ptr<const base::Error>> ended = done->get_future();
  tasks::Go(
      reqCtx, "purge",
      [purge, reqCtx, done, withStorage, password = std::move(rootPassword)](std::stop_token) {
        std::shared_ptr<const base::Error> failure;
        base::Recover(
            [&] {
              global::Context ctx;
              try {
                ctx = tasks::Background(reqCtx, "api");
              } catch (const base::Panic&) {
                throw;
              } catch (const std::exception& e) {
                throw base::Wrap(e, "Purge: unable to build its context");
              }
              purge(ctx, withStorage, password);
            },
            [&failure](const base::Error& err) { failure = base::Capture(err); });
        done->set_value(std::move(failure));
      });
  return ended;
}

void systemPurge(const PurgeFunc& purge, const global::Context& ctx, http::Request& req,
                 http::ResponseWriter& w) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const global::Global& g = global::G();
  if (!g.Config.Vyro.AllowPurge || !bc.AllowPurge) throw verrors::PurgeNotAllowed();
  // The new root password would stand in every log line of the request's
  // URL: it is taken from the body only.
  if (base::ParseQuery(req.RawQuery).contains("set_password")) {
    throw base::Error("\"set_password\" is accepted in the form body only, not in the URL");
  }
  const http::Form form = http::ParseForm(req);
  const std::string redirect(form.Value("redirect"));
  if (!redirect.empty() && !answer::RedirectAllowed(redirect, g.Config.Vyro.ExternalURL)) {
    throw base::Error("\"redirect\" must be a path on this server or lie under the external URL");
  }
  system::SetCacheEpoch(std::chrono::system_clock::now());
  std::future<std::shared_ptr<const base::Error>> ended =
      startPurge(purge, ctx, bc.PurgeStorage, std::string(form.Value("set_password")));
  if (!redirect.empty()) {
    // The task logs its own failure; the caller has been sent on.
    ended.wait_for(kRedirectWait);
    w.Header().Set("Location", redirect);
    w.WriteHeader(302);
    return;
  }
  if (std::shared_ptr<const base::Error> failure = ended.get()) {
    throw base::Wrap(*failure, "Purge failed");
  }
  answer::Reply(ctx, w, req, boost::json::value{{"status", "ok"}});
}

void systemPurgeAll(const PurgeFunc& purge, const global::Context& ctx, http::Request& req,
                    http::ResponseWriter& w) {
  rightcheck::Require(ctx, std::span<const std::string>{});
  const user::Session* session = user::SessionFromContext(ctx);
  if (session->User->Reference.value_or("") != "system:root") throw acl::ErrPurgeSystemRootOnly();
  systemPurge(purge, ctx, req, w);
}

// ---- storage locations -----------------------------------------------------

// "system.root" also for a caller without a session (SystemRightRequired,
// never AuthSessRequired).
void requireRoot(const global::Context& ctx) {
  static const std::array<std::string, 1> root{"system.root"};
  user::HasSystemRight(ctx, root);
}

void saveLocation(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                  int64_t pathId) {
  requireRoot(ctx);
  const auto posted =
      answer::DecodeBody<storage::LocationApi>(req, kMaxLocationBody, answer::kRecordBody);
  if (posted.ID != pathId) throw answer::ErrLocationMustMatchID();
  const storage::LocationApi out = database::ExecWriteTX(ctx, [&posted](database::Tx& tx) {
    return storage::SaveListedLocation(tx, posted)->ObjectToApi();
  });
  answer::Reply(ctx, w, req, out);
}

void systemLocationNew(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  saveLocation(ctx, req, w, 0);
}

void systemLocationPut(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  saveLocation(ctx, req, w, answer::PathId(req, "id"));
}

void systemLocationGet(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const int64_t id = answer::PathId(req, "id");
  const std::shared_ptr<const storage::LocationList> list = storage::StorageLocations().Snapshot();
  for (const auto& loc : *list) {
    if (loc->ID == id) {
      answer::Reply(ctx, w, req, loc->ObjectToApi());
      return;
    }
  }
  throw answer::ErrResourceNotFound().Resource("location: " + std::to_string(id));
}

void systemLocationList(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  answer::Reply(ctx, w, req, storage::ObjectToApi(*storage::StorageLocations().Snapshot()));
}

void systemLocationDelete(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  const int64_t id = answer::PathId(req, "id");
  database::ExecWriteTX(ctx, [id](database::Tx& tx) { storage::DeleteListedLocation(tx, id); });
  answer::Reply(ctx, w, req, ackStatus());
}

}  // namespace

void RegisterSystemRoutes(http::Router& router, PurgeFunc purge) {
  router.Post("/system/purgeall",
              answer::Bind([purge = std::move(purge)](const global::Context& ctx,
                                                      http::Request& req, http::ResponseWriter& w) {
                systemPurgeAll(purge, ctx, req, w);
              }));
  router.Get("/system/errortest", answer::Bind(systemErrorTest));
  router.Get("/system/status", answer::Bind(systemStatus));
  router.Post("/system/location/new", answer::Bind(systemLocationNew));
  router.Put("/system/location/{id:[1-9][0-9]*}", answer::Bind(systemLocationPut));
  router.Get("/system/location/{id:[1-9][0-9]*}", answer::Bind(systemLocationGet));
  router.Delete("/system/location/{id:[1-9][0-9]*}", answer::Bind(systemLocationDelete));
  router.Get("/system/location/list", answer::Bind(systemLocationList));
}

}  // namespace vyro::systemapi
