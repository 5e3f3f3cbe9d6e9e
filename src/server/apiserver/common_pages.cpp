// The common HTML pages and the page renderer.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/group/group_api.h"
#include "api/message/message.h"
#include "api/system/system.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/times.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "crypto/digest.h"
#include "rowsmith/rowsmith.h"
#include "http/cookie.h"
#include "http/request.h"
#include "http/util.h"
#include "mime/sniff.h"
#include "server/answer/errors.h"
#include "server/accountpages/accountpages.h"
#include "server/apiserver/server.h"
#include "server/oauth/browser_client.h"
#include "api/pages/pages.h"

namespace vyro::apiserver {

namespace {

// Truncates to whole seconds first: a time 5.9 s after the epoch is formatted as 5 s.
std::string Rfc3339Seconds(std::chrono::system_clock::time_point t) {
  return base::FormatRfc3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Keeps the order of first appearance and drops undetermined tags: adding de, en, de leaves de,
// en.
void Append(std::vector<loca::LanguageTag>& list, const loca::LanguageTag& tag) {
  if (tag.IsUndetermined()) return;
  for (const auto& t : list) {
    if (t == tag) return;
  }
  list.push_back(tag);
}

}  // namespace

// Derives the language lists from the context. The defaults step in when the config is absent or
// yields no determined tag; renderPage relies on this, as it takes the front of Frontend without a
// check.
PrefLang prefLang(const global::Context& ctx) {
  PrefLang p;
  const auto* bc = ctx.Find(baseconfig::kBaseConfigKey);
  if (bc != nullptr) {
    for (const auto& t : bc->FrontendLanguages) Append(p.FrontendConfig, t);
    for (const auto& lc : bc->DatabaseLanguages) Append(p.Data, lc.Language);
  }
  if (p.FrontendConfig.empty()) {
    for (const auto& lc : baseconfig::DefaultLanguageConfigs())
      Append(p.FrontendConfig, lc.Language);
  }
  if (p.Data.empty()) {
    for (const auto& lc : baseconfig::DefaultLanguageConfigs()) Append(p.Data, lc.Language);
  }
  p.Search = p.Data;
  // The browser client's language goes first and Append then skips its duplicate: client de with
  // configured en, de gives de, en.
  if (const auto* client = ctx.Find(oauth::kBrowserClientKey)) Append(p.Frontend, client->Language);
  for (const auto& t : p.FrontendConfig) Append(p.Frontend, t);
  return p;
}

namespace {

// The system messages of the page frame: those of the types
// "self_register" and "login_page"; empty when they cannot be read.
boost::json::array pageMessages(const global::Context& ctx) {
  boost::json::array list;
  auto load = [&](database::Tx& tx) {
    message::MessageList messages;
    message::LoadContext lc;
    lc.Where = "webfrontend_type IN ?";
    lc.WhereArgs = {std::vector<std::string>{"self_register", "login_page"}};
    messages.Load(tx, lc);
    for (const auto& m : messages) {
      boost::json::value api = message::ObjectToApi(*m, group::Output{});
      list.push_back(api.as_object()["message"]);
    }
  };
  try {
    // A read transaction of its own, also beside a caller's open one.
    database::ExecReadTX(database::WithTX(ctx, nullptr), load);
  } catch (const base::Panic&) {
    // Passed on, so that a panic is not mistaken for messages that cannot be read.
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Warn().Err(e).Msg("Unable to load messages, skipping this error");
    // The load may have failed halfway; the page then shows no messages instead of some of them.
    list.clear();
  }
  return list;
}

}  // namespace

void Server::renderTemplate(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                            std::string_view page, boost::json::object data,
                            std::string_view pageBase) {
  renderPage(ctx, w, req, 200, page, std::move(data), pageBase);
}

// Renders the whole page into a string before touching the response, so a template that fails
// halfway can still be answered with an error status.
void Server::renderPage(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                        int status, std::string_view page, boost::json::object data,
                        std::string_view pageBase) {
  std::string body;
  try {
    PrefLang langs = prefLang(ctx);
    tmpl::Template t =
        pages::GetTemplate(page, langs.Frontend, langs.Data, langs.Search, langs.FrontendConfig);
    // The template finds this key in every case, null when the caller gave none.
    if (!data.contains("Config")) data["Config"] = nullptr;
    // Messages need the database, so they are read only while the request is live, the server
    // status is "ready" and the connection is open. This lets the "unavailable" page render
    // without a query.
    if (!ctx.Done() && CompileStatus(ctx) == "ready" && !rowsmith::IsClosed(g.DB)) {
      data["Messages"] = pageMessages(ctx);
    }
    const loca::LanguageTag& first = langs.Frontend.front();
    data["Lang"] = first.String();
    data["LangTag"] = loca::LangShort(first.String());
    data["BaseHref"] = pageBase;
    boost::json::array codes;
    loca::Languages sorted = loca::NewLanguages(langs.FrontendConfig);
    // Sorted by the names as they read in the page's own language, which can differ from the
    // configured order of preference.
    sorted.SortByDisplayOfLang(first);
    for (const auto& code : sorted) {
      codes.emplace_back(std::string_view(code));
    }
    data["Langs"] = std::move(codes);
    const std::string& rev = system::BuildRevision();
    data["BuildInfo"] =
        boost::json::object{{"Commit", rev.empty() ? std::string("<no vcs info>") : rev},
                            {"CommitTime", Rfc3339Seconds(system::BuildTime())},
                            {"Start", Rfc3339Seconds(system::StartTime())}};
    t.ExecuteTo(body, boost::json::value(std::move(data)));
  } catch (const std::exception& e) {
    auto failed = base::Wrap(e, "Executing template failed");
    if (page == "error") {
      // The caller is answering an error already: no second error answer.
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("Cache-Control", "no-store");
      w.WriteHeader(status);
      w.Write(failed.what());
      return;
    }
    // Nothing has been sent yet, so writeError sets the status itself and the one passed in is
    // dropped.
    writeError(w, req, failed);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  DenyFraming(w);
  w.WriteHeader(status);
  w.Write(body);
}

// The handler keeps the server pointer and its own copy of the base, so the server must outlive
// the router it is registered with.
http::Handler Server::renderPageNotFound(std::string pageBase) {
  return [this, pageBase](http::Request& req, http::ResponseWriter& w) {
    renderPage(RequestContext(req), w, req, 404, "notFound",
               boost::json::object{{"PageLoginURL", "/login"}}, pageBase);
  };
}

void Server::renderPageServiceUnavailable(http::ResponseWriter& w, http::Request& req,
                                          std::string_view pageBase, std::string_view status) {
  for (const http::Accept& a : http::ParseAccept(req.Headers.Get("Accept"))) {
    if (a.Mediatype() == "text/html") {
      renderPage(RequestContext(req), w, req, 503, "serviceUnavailable",
                 boost::json::object{{"Status", status}}, pageBase);
      return;
    }
  }
  auto err = answer::ErrServerUnavailable();
  err.Status(std::string(status));
  writeError(w, req, err);
}

// The number is the HTTP status; the text is what the template sees as Status.
void Server::renderPageStatus(http::ResponseWriter& w, http::Request& req,
                              std::string_view pageBase, int status, std::string_view text) {
  renderPage(RequestContext(req), w, req, status, "status", boost::json::object{{"Status", text}},
             pageBase);
}

void Server::renderPageSignOut(http::ResponseWriter& w, http::Request& req,
                               std::string_view pageBase) {
  // Drops cookies that earlier handlers put on this answer, such as a new browser id, which would
  // compete with the deletion below.
  w.Header().Del("Set-Cookie");
  http::Cookie gone;
  gone.Name = std::string(oauth::kBrowserClientCookie);
  // A browser replaces a cookie only if name, domain and path match. The path must also be set
  // before SecureCookie, which reads it.
  gone.Path = "/";
  // The clock's epoch lies in the past, which makes the browser delete the cookie.
  gone.Expires = std::chrono::system_clock::time_point{};
  SecureCookie(gone, req);
  http::SetCookie(w.Header(), gone);
  renderPage(RequestContext(req), w, req, 200, "signOut", {}, pageBase);
}

namespace {

// The content type of a static page file by its extension, else sniffed.
std::string StaticContentType(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes{{".css", "text/css; charset=utf-8"},
                                                         {".js", "text/javascript; charset=utf-8"},
                                                         {".html", "text/html; charset=utf-8"},
                                                         {".svg", "image/svg+xml"},
                                                         {".png", "image/png"},
                                                         {".jpg", "image/jpeg"},
                                                         {".ico", "image/x-icon"},
                                                         {".woff2", "font/woff2"},
                                                         {".json", "application/json"},
                                                         {".txt", "text/plain; charset=utf-8"}};
  // The lookup is case-sensitive, so ".CSS" is sniffed like an unknown extension.
  auto it = kTypes.find(file.extension().string());
  if (it != kTypes.end()) return it->second;
  try {
    return mime::FileMimeType(file.string());
  } catch (const std::exception&) {
    return "application/octet-stream";
  }
}

}  // namespace

void Server::registerServerPages(http::Router& router, std::string_view prefix) {
  // The prefix must end with a slash: "/page/" gives "/page/static/".
  const std::string pageBase = std::string(prefix) + "static/";
  router.NotFound(renderPageNotFound(pageBase));
  router.HandlePrefix("GET", "/static", handleStaticPages(pageBase, {"pages", "static"}));
  // Without a database only the not-found page and the static files are registered; the account
  // pages are left out.
  if (!database::HasDatabase(g.Config)) return;
  accountpages::PageHooks hooks;
  hooks.RenderTemplate = [this](const global::Context& ctx, http::ResponseWriter& w,
                                http::Request& req, std::string_view page, boost::json::object data,
                                std::string_view base) {
    renderTemplate(ctx, w, req, page, std::move(data), base);
  };
  hooks.WriteError = [this](http::ResponseWriter& w, http::Request& req, const std::exception& e) {
    writeError(w, req, e);
  };
  // Copies the base, since the hook runs long after this call and the prefix is only a view.
  hooks.SignOut = [this, pageBase](http::ResponseWriter& w, http::Request& req) {
    renderPageSignOut(w, req, pageBase);
  };
  accountpages::Register(router, std::move(hooks));
}

// Maps the part of the path after the matched route to a file below the resource directory. With
// the route "/page/static", "/page/static/app.css" becomes pages/static/app.css there.
http::Handler Server::handleStaticPages(std::string pageBase, std::vector<std::string> dirParts) {
  return [this, pageBase = std::move(pageBase), dirParts = std::move(dirParts)](
             http::Request& req, http::ResponseWriter& w) {
    const global::Context ctx = RequestContext(req);
    const std::string route = req.Route != nullptr ? http::Route(req.Path, req.Route) : "";
    global::Log(ctx).Trace().Str("Path", req.Path).Str("Route", route).Msg("Serving static page");
    // Clients may store the file but must ask again before each use, which the ETag from
    // ServeStaticFile answers cheaply. The not-found page replaces this header with "no-store".
    w.Header().Set("Cache-Control", "no-cache, must-revalidate");
    // Checked before the path is used to touch the file system.
    if (!StaticPathAllowed(req)) {
      writeError(w, req, http::StatusError("invalid file path", 400));
      return;
    }
    std::filesystem::path dir(g.Config.Vyro.Resources);
    for (const std::string& part : dirParts) dir /= part;
    // Cleaned as a rooted path, the name can never climb above the
    // directory.
    std::string name =
        base::CleanPath("/" + req.Path.substr(std::min(route.size(), req.Path.size())));
    // The leading slash has to go: joining an absolute path with "/" would discard dir altogether.
    std::filesystem::path file = dir / std::filesystem::path(name).relative_path();
    std::error_code ec;
    // With the error code overload a missing file does not throw; it counts as no directory and
    // fails in ServeStaticFile.
    if (std::filesystem::is_directory(file, ec)) file /= "index.html";
    global::Log(ctx).Trace().Str("Dir", dir.string()).Str("Filename", name).Msg("fs.Open");
    if (!ServeStaticFile(w, req, file)) {
      renderPage(ctx, w, req, 404, "notFound", boost::json::object{{"PageLoginURL", "/login"}},
                 pageBase);
    }
  };
}

// Returns false before it changes the response, so the caller can still send its own 404.
// Otherwise the file is read into memory whole and answered.
bool ServeStaticFile(http::ResponseWriter& w, const http::Request& req,
                     const std::filesystem::path& file) {
  std::error_code ec;
  std::ifstream in(file, std::ios::binary);
  // Opening a directory as a stream can succeed on some platforms, hence the separate check for a
  // regular file.
  if (!std::filesystem::is_regular_file(file, ec) || !in) return false;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string type = StaticContentType(file);
  w.Header().Set("Content-Type", type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (type.starts_with("text/html")) DenyFraming(w);
  // The tag depends on the content alone, so a file copied again with the same bytes keeps it. 32
  // hex digits are 128 bits of the hash.
  const std::string etag = "\"" + crypto::Sha256Hex(body).substr(0, 32) + "\"";
  w.Header().Set("ETag", etag);
  // Compared as a whole string: a list of tags or a weak "W/" tag does not match and gets the full
  // answer.
  if (req.Headers.Get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return true;
  }
  w.WriteHeader(200);
  // HEAD gets the same headers as GET, without the body.
  if (req.Method != "HEAD") w.Write(body);
  return true;
}

// Sets both the older header and its policy successor, as browsers differ in which one they
// follow. Set replaces a policy that is already there.
void DenyFraming(http::ResponseWriter& w) {
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", "frame-ancestors 'none'");
}

// Refuses control characters in the path and encoded separators in the raw target, because a
// decoded "%2f" looks like any other slash. "a%2Fb" is refused, "a%20b" passes.
bool StaticPathAllowed(const http::Request& req) {
  for (char c : req.Path) {
    // Where char is signed, bytes from 0x80 up are negative and would fall under the 0x20 test,
    // refusing UTF-8 names.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  std::string_view raw = req.Target;
  // Cuts the query off, so an encoded slash in a parameter does no harm to the request.
  raw = raw.substr(0, raw.find('?'));
  for (size_t at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1)) {
    // A "%" at the very end gives an empty code, which matches neither separator; substr does not
    // throw there, as the position is at most the length.
    std::string_view code = raw.substr(at + 1, 2);
    if (base::EqualFoldAscii(code, "2f") || base::EqualFoldAscii(code, "5c")) return false;
  }
  return true;
}

// Needs the path to be set already, since it decides between Strict and Lax.
void SecureCookie(http::Cookie& c, const http::Request& req) {
  c.HttpOnly = true;
  // Browsers do not send a Secure cookie over plain HTTP, so the flag follows the connection.
  c.Secure = req.Tls;
  // The inspector's pages start actions (reindex, purge, backups): their
  // cookie goes with no request that another site started.
  c.SameSite = std::string_view(c.Path).starts_with("/inspect") ? "Strict" : "Lax";
}

}  // namespace vyro::apiserver
