// inspectapi: the administrators' inspection pages below "/inspect" of the
// backend listener: the route table, the page wrappers with their JSON and
// HTML answers, the template renderer, the user picker, the root check of
// every request and the anti-forgery token of the pages' forms.
//
// Contract: the pages keep no state between requests; the templates under
// <resources>/inspect are read and parsed anew for each page. Only a user
// holding "system.root" reaches a page: one whose id the web application
// listener signed into "x-vyro-inspect-user-id", or one whose API access
// token the request carries. Every POST of a page route needs the
// anti-forgery token of that user.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/query.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "http/handler.h"
#include "http/router.h"

namespace vyro::user {
struct User;
}
namespace vyro::database {
class Tx;
}

namespace vyro::inspectapi {

// What a page handler returns: the template name ("" when the handler
// answered itself) and the page data.
struct Page {
  std::string Template;
  boost::json::object Data;
};

// A page handler: the request's context, the read transaction of the
// wrapper (null without one), the form values and the three path parts
// "path0", "path1", "path2" (empty when the route has none).
using inspectHandlerFunc = std::function<Page(const global::Context& ctx, database::Tx* tx,
                                              const base::UrlValues& form, const std::string& path0,
                                              const std::string& path1, const std::string& path2)>;
// The same with the writer and the request in front, for handlers that may
// answer the request themselves.
using inspectResReqHandlerFunc =
    std::function<Page(http::ResponseWriter& w, http::Request& req, const global::Context& ctx,
                       database::Tx* tx, const base::UrlValues& form, const std::string& path0,
                       const std::string& path1, const std::string& path2)>;

// The wrappers: with or without a read transaction around the handler.
http::Handler handlerFunc(std::string section, inspectHandlerFunc f);
http::Handler handlerFuncNoTX(std::string section, inspectHandlerFunc f);
http::Handler handlerFuncResReq(std::string section, inspectResReqHandlerFunc f);
http::Handler handlerFuncResReqNoTX(std::string section, inspectResReqHandlerFunc f);

// Runs the handler and answers: JSON for the form value "accept" (which must
// then be "application/json") or the exact header "Accept:
// application/json", else the rendered page.
void handle(http::ResponseWriter& w, http::Request& req, std::string_view section,
            const inspectResReqHandlerFunc& f, database::Tx* tx);

// Renders section/name from header.html, tmpl.html, <section>/tmpl.html,
// <section>/<name>.html and footer.html (unreadable ones skipped) with the
// page data and the framework's keys. A failing template is logged
// "Template render failed: <section>/<name>" and the answer keeps what was
// written.
void renderTemplate(http::ResponseWriter& w, http::Request& req, std::string_view section,
                    std::string_view name, boost::json::object data);

// The template's section and name: a name with exactly one "/" carries its
// own section; any other keeps the wrapper's.
std::pair<std::string, std::string> splitTemplate(std::string_view section, std::string_view name);

// The user picker: the inspect user, the user that "who" picks (its session
// becomes the request's), else an empty session; the front-end language.
http::Handler whoSelect(http::Handler next);

// The start page: configuration (masked), session user, index names, system
// configuration and inspect user; template "instance".
void DumpInstance(http::Request& req, http::ResponseWriter& w);

// The IIIF viewer of the file "id" with its versions and parent; template
// "files/iiifviewer". A file that does not load is answered 400 "Error
// getting file: ...".
void IIIFViewer(http::Request& req, http::ResponseWriter& w);

// The user picker's state, under kWhoSelectKey.
struct WhoSelect {
  boost::json::array UserList;   // the picked user, else empty
  boost::json::array GroupList;  // always empty
  std::optional<int64_t> CurrentWho;
  boost::json::value Json() const;
};
inline const global::Key<WhoSelect> kWhoSelectKey{"WhoSelect"};

// The inspecting user (the root user the root check accepted).
inline const global::Key<user::User> kInspectUserKey{"InspectUser"};
// The session's user, else the inspect user, else none.
std::shared_ptr<const user::User> InspectUserFromContext(const global::Context& ctx);

// The header value that names an inspecting user to the backend: the id,
// the time in Unix seconds and an HMAC-SHA-256 of both under a key derived
// from the configuration's encryption key.
std::string SignInspectUser(int64_t userId, std::chrono::system_clock::time_point now);
// The same under the given secret in place of the configuration's.
std::string SignInspectUser(std::string_view secret, int64_t userId,
                            std::chrono::system_clock::time_point now);
// The user id of a signed value at most 60 s old (and not from the future
// by more than that); 0 for anything else.
int64_t VerifyInspectUser(std::string_view value, std::chrono::system_clock::time_point now);
int64_t VerifyInspectUser(std::string_view value, std::chrono::system_clock::time_point now,
                          std::string_view secret);

// The anti-forgery token of the user's forms for the day of now; valid on
// that day and the next.
std::string CSRFToken(int64_t userId, std::chrono::system_clock::time_point now);
bool CSRFValid(int64_t userId, std::string_view token, std::chrono::system_clock::time_point now);

// What the inspector takes from the server it runs in.
struct Hooks {
  // The session context of an API access token; throws when refused.
  std::function<global::Context(const global::Context& ctx, std::string_view token)>
      SessionFromToken;
  // The request's access token (header, else the "/inspect" cookie).
  std::function<std::string(const http::Request& req)> TokenFromRequest;
  std::function<void(http::ResponseWriter& w, http::Request& req, const std::exception& err)>
      WriteError;
  // An HTML status page.
  std::function<void(http::ResponseWriter& w, http::Request& req, int status,
                     std::string_view text)>
      RenderStatus;
  // The API listener's page renderer (status 200) with the base link of the
  // page's static files.
  std::function<void(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     std::string_view page, boost::json::object data, std::string_view pageBase)>
      RenderPage;
  // The static files below the resource directory's folder parts.
  std::function<http::Handler(std::vector<std::string> dirParts)> StaticPages;
  // The API's purge of the request (its own configuration checks).
  std::function<void(const global::Context& ctx, http::Request& req, http::ResponseWriter& w)>
      Purge;
  // The full reindex (block: the front end waits until it is done).
  std::function<void(const global::Context& ctx, bool block)> Reindex;
  // The purge of the instance whose set-up runs prepare in place of a new
  // schema (a restore into the emptied database); no new root password.
  std::function<void(const global::Context& ctx, const std::function<void()>& prepare,
                     bool withStorage)>
      PurgeWith;
  // The context with the request cache of the current generation.
  std::function<global::Context(const global::Context& ctx)> CacheContext;
};

// Installs the root check and whoSelect on router (mounted at "/inspect")
// and registers the inspector's routes in their order; prefix ("/inspect/")
// forms the link prefix of the static files.
void inspectRegisterRoutes(http::Router& router, std::string_view prefix, Hooks hooks);

}  // namespace vyro::inspectapi
