/*
 * Answers the "/system" requests: object statistics, a sample error, purge, test mail, reindex and
 * the storage locations. Mail, reindex and location handlers demand "system.root" before they read
 * the request, then do their work and reply once it has succeeded; failures leave as exceptions.
 * The purge and reindex work itself is handed in through RegisterSystemRoutes and kept inside the
 * bound handlers. A purge runs as a task of its own and reports back through a future, so a
 * request can wait for its end or redirect before it. Posted locations are checked against the
 * server's own folders and object store before anything is saved.
 */
#include "server/systemapi/endpoints.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/errors.h"
#include "api/baseconfig/base_config.h"
#include "api/indexer/elastic_config.h"
#include "api/rightcheck/rightcheck.h"
#include "api/sendmail/sendmail.h"
#include "api/system/system.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/query.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/database/db_config.h"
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

namespace fs = std::filesystem;

constexpr size_t kMaxLocationBody = size_t{1} << 20;
// How long a purge with "redirect" waits before it answers; the purge
// goes on after the answer.
constexpr std::chrono::seconds kRedirectWait{1};

// Built once, on the first call, and shared by later answers: {"status": {"acknowledged": "ok"}}.
const boost::json::value& ackStatus() {
  static const boost::json::value ack{{"status", {{"acknowledged", "ok"}}}};
  return ack;
}

// ---- statistics, error test ------------------------------------------------

void systemErrorTest(const global::Context&, http::Request&, http::ResponseWriter&) {
  // Never replies normally: it throws a catalogue error with a list, a text, a number and a
  // wrapped cause, so that the error answer can be looked at with each kind of parameter filled.
  throw verrors::Test()
      .Strings({"a", "b", "c"})
      .String("sample")
      .Int(1234)
      .Wrap(base::Error("Error from above"));
}

void systemStatus(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  rightcheck::Require(ctx, std::span<const std::string>{});
  // The statistics are owned by the pointer and outlive the read transaction, which has ended
  // before the answer is written.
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
  // Shared, because the task may still need the promise after the request has gone. The future
  // comes from a promise and not from std::async, so dropping it unread doesn't block; the
  // redirect answer depends on that.
  auto done = std::make_shared<std::promise<std::shared_ptr<const base::Error>>>();
  std::future<std::shared_ptr<const base::Error>> ended = done->get_future();
  // The function and the request's context are captured by copy, since after a redirect the task
  // can outlive the caller's references.
  tasks::Go(
      reqCtx, "purge",
      [purge, reqCtx, done, withStorage, password = std::move(rootPassword)](std::stop_token) {
        std::shared_ptr<const base::Error> failure;
        base::Recover(
            [&] {
              // Declared outside the try block so that purge runs outside it too: only a failure
              // to build the context gets the "unable to build" message, and a failure of the
              // purge keeps its own.
              global::Context ctx;
              try {
                ctx = tasks::Background(reqCtx, "api");
              } catch (const base::Panic&) {
                // Passed on to the recovery guard unchanged. Handlers are tried in order, so this
                // one has to stand before the one for std::exception.
                throw;
              } catch (const std::exception& e) {
                throw base::Wrap(e, "Purge: unable to build its context");
              }
              purge(ctx, withStorage, password);
            },
            [&failure](const base::Error& err) { failure = base::Capture(err); });
        // Reached after success and after a recovered failure alike; a null pointer means success.
        // Without this call a request that waits in get() would not receive its result.
        done->set_value(std::move(failure));
      });
  return ended;
}

// Refusals come first, and nothing is purged until they have passed: the two switches, the
// password in the URL, the redirect target. Who may purge is not decided here but by the caller.
void systemPurge(const PurgeFunc& purge, const global::Context& ctx, http::Request& req,
                 http::ResponseWriter& w) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  const global::Global& g = global::G();
  // Both the server's configuration and the base configuration must allow a purge; either one
  // alone can forbid it.
  if (!g.Config.Vyro.AllowPurge || !bc.AllowPurge) throw verrors::PurgeNotAllowed();
  // The new root password would stand in every log line of the request's
  // URL: it is taken from the body only.
  if (base::ParseQuery(req.RawQuery).contains("set_password")) {
    throw base::Error("\"set_password\" is accepted in the form body only, not in the URL");
  }
  const http::Form form = http::ParseForm(req);
  const std::string redirect(form.Value("redirect"));
  // Checked before the purge starts, so a refused target leaves the data untouched.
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
  // Without a redirect the request blocks here until the purge has ended, however long it takes.
  // The result can be taken from the future only once.
  if (std::shared_ptr<const base::Error> failure = ended.get()) {
    throw base::Wrap(*failure, "Purge failed");
  }
  answer::Reply(ctx, w, req, boost::json::value{{"status", "ok"}});
}

void systemPurgeAll(const PurgeFunc& purge, const global::Context& ctx, http::Request& req,
                    http::ResponseWriter& w) {
  rightcheck::Require(ctx, std::span<const std::string>{});
  const user::Session* session = user::SessionFromContext(ctx);
  // Root is recognised by the user's reference, not by a right, and a user without a reference is
  // refused. The Require call must stay ahead of this, because the session is dereferenced here.
  if (session->User->Reference.value_or("") != "system:root") throw acl::ErrPurgeSystemRootOnly();
  systemPurge(purge, ctx, req, w);
}

// "system.root" also for a caller without a session (SystemRightRequired,
// never AuthSessRequired).
void requireRoot(const global::Context& ctx) {
  static const std::array<std::string, 1> root{"system.root"};
  user::HasSystemRight(ctx, root);
}

// ---- test mail -------------------------------------------------------------

constexpr size_t kMaxSendMailBody = size_t{64} << 10;

void systemSendMailPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  requireRoot(ctx);
  // The body is decoded inside the transaction, so one that is refused leaves as an exception
  // before SendMail is reached.
  database::ExecWriteTX(ctx, [&req](database::Tx& tx) {
    const auto opts =
        answer::DecodeBody<sendmail::SendMailOpts>(req, kMaxSendMailBody, answer::kStrictBody);
    sendmail::SendMail(tx, opts.To);
  });
  static const boost::json::value ok{{"status", "ok"}};
  answer::Reply(ctx, w, req, ok);
}

// ---- reindex ---------------------------------------------------------------

// A full reindex blocks the front end and rebuilds every index: only for
// "system.root".
void systemReindex(const ReindexFunc& reindex, const global::Context& ctx, http::Request& req,
                   http::ResponseWriter& w) {
  requireRoot(ctx);
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  std::string flag;
  // An absent parameter leaves the flag empty, which means false. The list is tested before
  // front() is read, and of repeated values the first one counts.
  if (auto it = query.find("blockFrontend"); it != query.end() && !it->second.empty()) {
    flag = base::AsciiLower(it->second.front());
  }
  // Case doesn't matter: "TRUE" and "Yes" switch blocking on, while "on" or "0" leave it off.
  reindex(ctx, flag == "1" || flag == "true" || flag == "yes");
  answer::Reply(ctx, w, req, boost::json::value{{"status", "ok"}});
}

// ---- storage locations -----------------------------------------------------

[[noreturn]] void refuseLocation(const std::string& text) { throw http::StatusError(text, 400); }

// The path made absolute and free of ".", ".." and links as far as it
// exists; empty when it cannot be resolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::path() : out;
}

// Compares whole path elements, not characters: /srv/data/files lies inside /srv/data,
// /srv/database does not, and a folder counts as inside itself. An empty folder, the mark of an
// unresolved path, must be turned away first, or it would contain every path.
bool inside(const fs::path& p, const fs::path& folder) {
  if (folder.empty()) return false;
  auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
  // A trailing separator of folder leaves an empty last element.
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

// The folders of the server itself: its data (the SQLite database, the
// embedded search engine, the temporary files), its configuration and
// its resources. A location there could read or overwrite them.
std::vector<std::pair<std::string, fs::path>> serverFolders() {
  const config::Config& cfg = global::G().Config;
  std::vector<std::pair<std::string, fs::path>> out;
  auto add = [&out](const char* what, const std::string& path) {
    // Resolved here because checkLocalDir compares with a canonical path; a folder configured
    // through a link would not match otherwise.
    if (!path.empty()) out.emplace_back(what, resolved(path));
  };
  add("resources", cfg.Vyro.Resources);
  add("temporary", cfg.Vyro.TempDir);
  if (!cfg.CfgFile().empty()) add("configuration", fs::path(cfg.CfgFile()).parent_path().string());
  const database::ConfigDB& db = cfg.Section(database::kDBSection);
  if (database::DialectOf(db.Driver) == database::Dialect::kSqlite && !db.DSN.empty()) {
    // The file's path is cut out of the DSN: "file:/srv/db/main.db?mode=rw" becomes
    // "/srv/db/main.db", and its folder "/srv/db" is added. A DSN without "?" stays whole, and
    // ":memory:" has no folder to protect.
    std::string file = db.DSN.starts_with("file:") ? db.DSN.substr(5) : db.DSN;
    file = file.substr(0, file.find('?'));
    if (!file.empty() && file != ":memory:") add("data", fs::path(file).parent_path().string());
  }
  for (const std::string& a : cfg.Section(indexer::kElasticSection).Addresses) {
    // The prefix "embedded:" has nine characters, so "embedded:/srv/index" adds "/srv/index".
    if (a.starts_with("embedded:")) add("data", a.substr(9));
  }
  return out;
}

// A local location's directory: absolute, existing, a directory, not the
// root, not below the kernel's own trees and not inside the server's
// folders.
void checkLocalDir(const std::string& dir) {
  const std::string name = base::Sprintf("config.file.dir %q", dir);
  if (dir.empty() || !fs::path(dir).is_absolute())
    refuseLocation(name + " must be an absolute path");
  std::error_code ec;
  // Needs an existing path and follows links, so the checks below judge the real target: a link
  // that leads into /proc is refused like /proc itself. Any error in resolving is reported as a
  // missing directory.
  const fs::path real = fs::canonical(dir, ec);
  if (ec) refuseLocation(name + " does not exist");
  if (!fs::is_directory(real, ec)) refuseLocation(name + " is not a directory");
  if (real == real.root_path()) refuseLocation(name + " must not be the root directory");
  for (const char* kernel : {"/proc", "/sys", "/dev"}) {
    if (inside(real, kernel)) refuseLocation(name + " must not lie below " + kernel);
  }
  for (const auto& [what, folder] : serverFolders()) {
    if (inside(real, folder)) {
      refuseLocation(name + " must not lie inside the server's " + what + " folder");
    }
  }
}

// host[:port] of an S3 endpoint, without scheme and trailing slash, in
// lower case.
std::string endpointKey(std::string_view e) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (e.size() >= scheme.size() && base::EqualFoldAscii(e.substr(0, scheme.size()), scheme)) {
      e.remove_prefix(scheme.size());
    }
  }
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  std::string out(e);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold. "Store:9000/" and "store:9000" end up as the same key.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An S3 location reaches only the configured object store: its status
// check would otherwise connect wherever root points it.
void checkS3Endpoint(const storage::LocationApi& posted) {
  const std::string endpoint = posted.Config.S3 ? posted.Config.S3->Endpoint : "";
  const std::string configured = global::G().Config.Section(config::kS3Section).Endpoint;
  // With no object store configured each S3 location is refused. Without the first test a posted
  // location that lacks an endpoint would match the empty setting.
  if (configured.empty() || endpointKey(endpoint) != endpointKey(configured)) {
    refuseLocation(base::Sprintf(
        "config.s3.endpoint %q is not the configured object store (vyro.s3.endpoint)", endpoint));
  }
}

void checkLocation(const storage::LocationApi& posted) {
  // A "file" location without its File section is checked as an empty directory, which
  // checkLocalDir refuses.
  if (posted.Kind == "file") checkLocalDir(posted.Config.File ? posted.Config.File->Dir : "");
  if (posted.Kind == "s3") checkS3Endpoint(posted);
}

void saveLocation(const global::Context& ctx, http::Request& req, http::ResponseWriter& w,
                  int64_t pathId) {
  requireRoot(ctx);
  const auto posted =
      answer::DecodeBody<storage::LocationApi>(req, kMaxLocationBody, answer::kRecordBody);
  // New locations come with pathId 0, so their body must not name another id. The PUT route's
  // pattern admits no 0, which keeps creating and changing apart.
  if (posted.ID != pathId) throw answer::ErrLocationMustMatchID();
  checkLocation(posted);
  // The API form is made inside the transaction but sent after it, so a save that fails is not
  // answered as done.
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
  // The shared pointer keeps this snapshot alive for the whole search, even if the list is
  // replaced meanwhile.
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
  // The acknowledgement follows only when the transaction has ended without an exception.
  database::ExecWriteTX(ctx, [id](database::Tx& tx) { storage::DeleteListedLocation(tx, id); });
  answer::Reply(ctx, w, req, ackStatus());
}

}  // namespace

// The system:root check belongs to systemPurgeAll, so whoever calls this function decides who may
// purge; the two AllowPurge switches still apply.
void SystemPurge(const PurgeFunc& purge, const global::Context& ctx, http::Request& req,
                 http::ResponseWriter& w) {
  systemPurge(purge, ctx, req, w);
}

// Takes both functions by value and moves them into the handlers, so the caller needn't keep them
// alive.
void RegisterSystemRoutes(http::Router& router, PurgeFunc purge, ReindexFunc reindex) {
  router.Post("/system/purgeall",
              answer::Bind([purge = std::move(purge)](const global::Context& ctx,
                                                      http::Request& req, http::ResponseWriter& w) {
                systemPurgeAll(purge, ctx, req, w);
              }));
  router.Post("/system/sendmail", answer::Bind(systemSendMailPOST));
  router.Post("/system/reindex", answer::Bind([reindex = std::move(reindex)](
                                                  const global::Context& ctx, http::Request& req,
                                                  http::ResponseWriter& w) {
                systemReindex(reindex, ctx, req, w);
              }));
  router.Get("/system/errortest", answer::Bind(systemErrorTest));
  router.Get("/system/status", answer::Bind(systemStatus));
  router.Post("/system/location/new", answer::Bind(systemLocationNew));
  // The pattern takes digits without a leading zero, so "new" and "list" can't be mistaken for an
  // id, whatever the order of registration.
  router.Put("/system/location/{id:[1-9][0-9]*}", answer::Bind(systemLocationPut));
  router.Get("/system/location/{id:[1-9][0-9]*}", answer::Bind(systemLocationGet));
  router.Delete("/system/location/{id:[1-9][0-9]*}", answer::Bind(systemLocationDelete));
  router.Get("/system/location/list", answer::Bind(systemLocationList));
}

}  // namespace vyro::systemapi
