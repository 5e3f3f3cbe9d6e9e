// The WebDAV handlers: the requester's session, one transaction per request
// in which the path resolves, and the answer written after the commit.
#include "server/webdavapi/webdavapi.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/acl/errors.h"
#include "api/exports/export.h"
#include "api/file/contents/contents.h"
#include "api/file/upload/upload.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/object/rights/object_rights.h"
#include "api/right/right.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/webdav/errors.h"
#include "api/webdav/lock.h"
#include "api/webdav/resource.h"
#include "api/webdav/upload.h"
#include "api/webdav/write.h"
#include "base/error.h"
#include "base/query.h"
#include "base/text.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/tasks/tasks.h"
#include "crypto/base64.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "server/answer/context.h"
#include "server/webdavapi/password_logins.h"

namespace vyro::webdavapi {
namespace {

using webdav::Reading;
using webdav::Resource;

constexpr std::string_view kRealm = "Basic realm=\"vyro WebDAV\"";

bool HasUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr && s->User != nullptr;
}

// What the handlers share: fixed hooks and the kept password logins.
struct State {
  Hooks hooks;
  PasswordLogins logins;
};

// The requester's context: the session of the API layer, else that of the
// access token given as the Basic password, else that of the Basic login
// and password; none without any.
std::optional<global::Context> Requester(State& state, const global::Context& ctx,
                                         const http::Request& req) {
  const Hooks& hooks = state.hooks;
  if (HasUser(ctx)) return ctx;
  const std::string_view auth = req.Headers.Get("Authorization");
  if (auth.size() <= 6 || !base::EqualFoldAscii(auth.substr(0, 6), "Basic ")) return std::nullopt;
  std::string decoded;
  try {
    decoded = crypto::Base64StdDecode(base::TrimSpace(auth.substr(6)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded.size()) {
    return std::nullopt;
  }
  const std::string_view login = std::string_view(decoded).substr(0, colon);
  const std::string_view password = std::string_view(decoded).substr(colon + 1);
  // A token first: a token taken for a password would count as a failed
  // login in the throttle on every request.
  if (hooks.SessionFromToken) {
    try {
      global::Context c = hooks.SessionFromToken(ctx, password);
      if (HasUser(c)) return c;
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // Not a token; its text is not logged.
    }
  }
  return state.logins.Session(ctx, login, password);
}

// A handler that runs as the requester; without one 401 with the realm.
http::Handler AsRequester(std::shared_ptr<State> state, answer::Handler h) {
  return answer::Bind([state = std::move(state), h = std::move(h)](
                          const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
    std::optional<global::Context> who = Requester(*state, ctx, req);
    if (!who) {
      w.Header().Set("WWW-Authenticate", std::string(kRealm));
      throw acl::ErrAuthSessRequired();
    }
    answer::ScopedContext scope(req, *who);
    h(*who, req, w);
  });
}

bool IsNotExist(const std::exception& e) { return base::Is(e, "NotExist"); }

// Runs fn and tells whether it ran to its end: false when a path it
// resolved names no folder (the not-exist error), which each method answers
// with its own status; every other failure goes on to the error writer.
template <class F>
bool Resolved(F&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    if (!IsNotExist(e)) throw;
    return false;
  }
}

// The lock token of the "If" header: the first state token of a tagged
// list ("<href> (<token>)", as cadaver sends it), else the value with "("
// and ")" trimmed from both ends.
std::string_view IfToken(const http::Request& req) {
  std::string_view v = req.Headers.Get("If");
  if (v.starts_with("<")) {
    const size_t open = v.find("(<");
    const size_t close = open == std::string_view::npos ? open : v.find('>', open + 2);
    if (close != std::string_view::npos) return v.substr(open + 2, close - open - 2);
  }
  while (!v.empty() && (v.front() == '(' || v.front() == ')')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '(' || v.back() == ')')) v.remove_suffix(1);
  return v;
}

// LOCK and UNLOCK prepare a write: the object's "write" for a file,
// "create_in_collection" for a new name, "bag_write" for a folder. A path
// outside every readable collection has nothing to lock.
void CheckLockRight(database::Tx& tx, const Resource& r) {
  if (r.colPath.empty()) throw webdav::ErrResourceNotFound().Resource(r.href);
  const collection::Collection& c = *r.LastCollection();
  if (r.IsFile()) {
    const user::Session* s = user::SessionFromContext(tx.Ctx());
    const acl::Who who = s->User->Who();
    right::Check write;
    write.RightName = "write";
    const object::Object* o = r.objFile ? r.objFile->Object : nullptr;
    if (o == nullptr || !object::HasRight(tx.Ctx(), o, &who, write)) {
      throw acl::ErrRightRequired().Right("write");
    }
    return;
  }
  const std::string_view right = r.Exists() ? "bag_write" : "create_in_collection";
  if (!webdav::HasBagRight(c, right)) throw acl::ErrRightRequired().Right(std::string(right));
}

void webdavOptions(State& state, const global::Context& ctx, http::Request& req,
                   http::ResponseWriter& w) {
  std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
  if (std::optional<global::Context> who = Requester(state, ctx, req)) {
    try {
      const Resource r = database::ExecReadTX(*who, [&](database::Tx& tx) {
        return webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
      });
      allow = r.IsDir() ? "OPTIONS, DELETE, PROPPATCH, COPY, MOVE, PROPFIND"
                        : "OPTIONS, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, PROPFIND, PUT";
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // A path that does not resolve keeps the start value.
    }
  }
  w.Header().Set("Allow", allow);
  w.Header().Set("DAV", "1, 2");
  w.Header().Set("MS-Author-Via", "DAV");
  w.WriteHeader(200);
}

void webdavGetHeadPost(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  if (ctx.Done()) return;
  Resource r;
  if (!Resolved([&] {
        r = database::ExecReadTX(ctx, [&](database::Tx& tx) {
          return webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
        });
      })) {
    w.WriteHeader(404);
    return;
  }
  if (!r.Exists()) {
    w.WriteHeader(404);
    return;
  }
  if (r.IsDir()) {
    std::string body = "\n\t\t      <html><body><ul>\n\t\t\t";
    for (const Resource& child : r.Children) {
      body += "<li>";
      base::AppendHtmlEscaped(body, child.href);
      body += child.IsDir() ? " [dir]" : " [file]";
      body += "</li>\n";
    }
    body += "\n\t\t      </ul></body></html>\n\t\t\t";
    w.Header().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    if (req.Method != "HEAD") w.Write(body);
    return;
  }
  // The delivery checks the requester's download right on the file.
  file::contents::DeliverContext dc;
  dc.ForceCopy = true;
  dc.Download = true;
  r.ExpFile->Serve(ctx, w, req, std::move(dc));
}

void webdavPropfind(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const std::string_view depth = req.Headers.Get("Depth");
  if (depth != "0" && depth != "1") {
    w.WriteHeader(400);
    return;
  }
  enum class Outcome { kDocument, kNotExist, kNew };
  Outcome outcome = Outcome::kDocument;
  std::string doc;
  if (!Resolved([&] {
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          const Resource r = webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
          if (!r.Exists()) {
            outcome = Outcome::kNew;
            return;
          }
          doc = r.PropstatXML(depth == "1" ? 1 : 0);
        });
      })) {
    outcome = Outcome::kNotExist;
  }
  if (outcome == Outcome::kNotExist) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  if (outcome == Outcome::kNew) {
    w.WriteHeader(404);
    return;
  }
  w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  w.WriteHeader(207);
  w.Write(doc);
}

void webdavProppatch(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.Headers.Get("Depth").empty()) req.Headers.Set("Depth", "0");
  webdavPropfind(ctx, req, w);
}

// The request body as an upload stream.
class BodyStream : public fileupload::Stream {
 public:
  explicit BodyStream(http::BodyReader* body) : body_(body) {}
  size_t Read(char* buf, size_t n) override {
    return closed_ || body_ == nullptr ? 0 : body_->Read(buf, n);
  }
  void Close() override { closed_ = true; }

 private:
  http::BodyReader* body_;
  bool closed_ = false;
};

// PUT: a folder, a missing middle segment and a collection the requester
// cannot see answer 409 and a name (a file or a new one) locked with
// another token 423, before the body is read; these checks need the path
// and its lock only, since Put resolves the name again, files and all,
// once the body is stored, and replaces an existing file there.
void webdavPut(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const std::string token(IfToken(req));
  Resource r;
  if (!Resolved([&] {
        r = database::ExecReadTX(
            ctx, [&](database::Tx& tx) { return webdav::NewPathTarget(tx, req.Path); });
      })) {
    w.WriteHeader(409);
    return;
  }
  if (r.IsDir() || r.colPath.empty()) {
    w.WriteHeader(409);
    return;
  }
  if (r.lock && !r.lock->MatchToken(token)) throw webdav::ErrResourceLocked();
  const global::Context bg = tasks::Background(ctx, "webdav");
  // The body is bounded by the upload rights and the class limits, not by
  // the listener's body limit (whose rate limit still applies).
  if (req.Body != nullptr) req.Body->SetLimit(0);
  BodyStream body(req.Body);
  const object::ObjectList saved = webdav::Put(ctx, bg, r, body, token);
  for (const auto& o : saved) {
    w.Header().Add("X-Vyro-System-Object-Id", std::to_string(o->SystemObjectId));
  }
  w.WriteHeader(201);
}

// MKCOL: an existing folder is 201 without change, a file 409.
void webdavMkcol(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  int status = 201;
  if (!Resolved([&] {
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          const Resource r = webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
          if (r.IsFile()) {
            status = 409;
          } else if (!r.Exists()) {
            webdav::Mkcol(tx, r, r.displayname);
          }
        });
      })) {
    status = 409;
  }
  w.WriteHeader(status);
}

// The path of the "Destination" header: the external URL cut from its
// front, then decoded as the server decodes request paths. A broken escape
// names nothing.
std::string DestinationPath(const http::Request& req) {
  std::string_view dest = req.Headers.Get("Destination");
  const auto& external = global::G().Config.Vyro.ExternalURLParsed;
  if (external) {
    std::string_view prefix = external->String();
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (dest.substr(0, prefix.size()) == prefix) dest.remove_prefix(prefix.size());
  }
  std::string path;
  if (base::PercentDecode(dest, false, path) != std::string_view::npos) throw webdav::ErrNotExist();
  return path;
}

void webdavMove(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  int status = 201;
  if (!Resolved([&] {
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          const Resource destination =
              webdav::NewResourceFromPath(tx, DestinationPath(req), Reading::kShow);
          const Resource source = webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
          webdav::Move(tx, source, destination);
        });
      })) {
    status = 409;
  }
  w.WriteHeader(status);
}

void webdavDelete(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  int status = 200;
  {
    // Held until the transaction has ended: a LOCK of the name waits for
    // the delete, which reads the lock again under it.
    webdav::LockHold hold;
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const Resource r = webdav::NewResourceFromPath(tx, req.Path, Reading::kWrite);
      if (!r.Exists()) {
        status = 404;
        return;
      }
      webdav::Delete(tx, r, IfToken(req), hold);
    });
  }
  w.WriteHeader(status);
}

void webdavLock(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  webdav::Lock lock;
  {
    // Held until the transaction has ended, so that the next LOCK of the
    // href sees this one's row.
    webdav::LockHold hold;
    lock = database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const Resource r = webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
      CheckLockRight(tx, r);
      return webdav::TakeLock(tx, r, IfToken(req), hold);
    });
  }
  w.Header().Set("Lock-Token", lock.Token);
  w.Header().Set("Content-Type", "text/xml; charset=utf-8");
  w.WriteHeader(lock.Created ? 201 : 200);
  w.Write(lock.ToXML());
}

void webdavUnlock(const global::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  {
    webdav::LockHold hold;
    database::ExecWriteTX(ctx, [&](database::Tx& tx) {
      const Resource r = webdav::NewResourceFromPath(tx, req.Path, Reading::kShow);
      CheckLockRight(tx, r);
      webdav::Unlock(tx, r, req.Headers.Get("Lock-Token"), hold);
    });
  }
  w.WriteHeader(204);
}

void webdavMethodUnsupported(const global::Context&, http::Request&, http::ResponseWriter& w) {
  w.WriteHeader(405);
}

}  // namespace

void RegisterWebDAVRoutes(http::Router& router, Hooks hooks) {
  // The hooks live as long as the router's handlers.
  auto shared = std::make_shared<State>();
  shared->hooks = std::move(hooks);
  const auto bind = [&shared](answer::Handler fn) { return AsRequester(shared, std::move(fn)); };
  http::Router& dav = router.Mount("/WebDAV");
  dav.HandlePrefix(
      "OPTIONS", "",
      answer::Bind([shared](const global::Context& ctx, http::Request& req,
                            http::ResponseWriter& w) { webdavOptions(*shared, ctx, req, w); }));
  dav.HandlePrefix("GET,HEAD,POST", "", bind(webdavGetHeadPost));
  dav.HandlePrefix("PROPFIND", "", bind(webdavPropfind));
  dav.HandlePrefix("PROPPATCH", "", bind(webdavProppatch));
  dav.HandlePrefix("PUT", "", bind(webdavPut));
  dav.HandlePrefix("MKCOL", "", bind(webdavMkcol));
  dav.HandlePrefix("MOVE", "", bind(webdavMove));
  dav.HandlePrefix("DELETE", "", bind(webdavDelete));
  dav.HandlePrefix("LOCK", "", bind(webdavLock));
  dav.HandlePrefix("UNLOCK", "", bind(webdavUnlock));
  dav.HandlePrefix("LOCK,UNLOCK,PROPPATCH,COPY,DELETE", "", answer::Bind(webdavMethodUnsupported));
}

}  // namespace vyro::webdavapi
