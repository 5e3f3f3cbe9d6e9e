/*
 * Calls the server's error writer, redirect and page functions directly and checks status,
 * headers, body and log lines in a recording writer, without a network connection. Most tests run
 * a table of cases against writeError: one request goes in, and the answer shows which branch was
 * taken, from database failure and confirmation to redirect, JSON or HTML page. The page tests at
 * the end point the resource folder to a temporary tree with templates that fail on purpose.
 * Configuration is set on the process-wide global object, so its changes reach beyond the request
 * at hand.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/global/context.h"
#include "core/timing/timing.h"
#include "core/verrors/verrors.h"
#include "http/request.h"
#include "rowsmith/errors.h"
#include "server/answer/answer.h"
#include "server/answer/errors.h"
#include "server/apiserver/test_support.h"

namespace vyro::apiserver {
namespace {

using testing::RecordingWriter;

class ErrorWriter : public testing::RoadTest {};

// The text of this error, "Object 17 was not found", is what the header and the log show. The
// record's own error text adds the code in brackets, which the redirect test sees in its
// parameter.
verrors::ObjectNotFoundError NotFound() {
  auto e = verrors::ObjectNotFound();
  e.Object("17");
  return e;
}

TEST_F(ErrorWriter, NegotiatesByAccept) {
  struct Case {
    const char* accept;
    const char* listener;
    int status;
    const char* code;
    const char* contentType;
    const char* bodyHas;
  };
  const Case cases[] = {
      {"", "api", 404, "ObjectNotFound", "application/json", R"("code":"ObjectNotFound")"},
      {"text/html", "api", 404, "ObjectNotFound", "text/html; charset=utf-8",
       R"(<base href="/api/page/static/">)"},
      {"text/html", "backend", 404, "ObjectNotFound", "text/html; charset=utf-8",
       R"(<base href="/inspect/page/static/">)"},
      {"text/html", "webapp", 404, "ObjectNotFound", "text/html; charset=utf-8",
       R"(<base href="/page/static/">)"},
      {"image/png, */*;q=0.5", "api", 404, "ObjectNotFound", "application/json",
       R"("statuscode":404)"},
      {"application/json;q=0.2, text/html", "api", 404, "ObjectNotFound",
       "text/html; charset=utf-8", "ObjectNotFound"},
      // No supported type: the page of the refused Accept, whatever the
      // listener, with the original error's code.
      {"image/png", "backend", 400, "ObjectNotFound", "text/html; charset=utf-8",
       "Accept image/png is not supported."},
      {";;", "api", 400, "ObjectNotFound", "text/html; charset=utf-8", "UnsupportedAccept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accept) + " on " + c.listener);
    // The listener name decides the base href of the page through PageBaseOf; names other than
    // "api" and "backend" get the plain "/page/static/".
    http::Request req = Request("GET", "/api/v1/objects/17", "", c.listener);
    req.Headers.Set("Accept", c.accept);
    RecordingWriter w;
    srv->writeError(w, req, NotFound());
    EXPECT_EQ(w.Status(), c.status);
    // writeError sets this header from the original error before it looks at Accept. That is why
    // the refused "image/png" has status 400 from the Accept error but still the code
    // ObjectNotFound.
    EXPECT_EQ(w.Header().Get("X-Vyro-Error-Code"), c.code);
    EXPECT_EQ(w.Header().Get("X-Vyro-Error"), "Object 17 was not found");
    EXPECT_EQ(w.Header().Get("Content-Type"), c.contentType);
    EXPECT_NE(w.body.find(c.bodyHas), std::string::npos) << w.body;
  }
  // The page for a refused Accept is rendered with the fixed base "/api/page/static/" and must not
  // be cached, since the same URL answers differently for another Accept.
  http::Request req = Request("GET", "/x");
  req.Headers.Set("Accept", "image/png");
  RecordingWriter w;
  srv->writeError(w, req, NotFound());
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body.find("/inspect/"), std::string::npos);
}

TEST_F(ErrorWriter, RecordFromTheChain) {
  struct Case {
    std::string name;
    // A function that throws, rather than a stored exception, keeps the full type of the error.
    // RecordOf finds its record by dynamic_cast, and a copy into a base class would lose it.
    std::function<void()> raise;
    int status;
    std::string code;
    std::string realm;
  };
  // The chain is searched from the outside in, and the first API record or typed error wins. A
  // plain error becomes ServerGeneric with 400, a refused request keeps its own 413. A wrapped
  // Response202 is no confirmation any more, because writeError tests just the outermost error for
  // it.
  const Case cases[] = {
      {"wrapped typed", [] { throw base::Wrap(NotFound(), "Unable to load object"); }, 404,
       "ObjectNotFound", "api"},
      {"wrapped twice",
       [] { throw base::Wrap(base::Wrap(answer::ErrPluginNotFound(), "inner"), "outer"); }, 404,
       "PluginNotFound", "api"},
      {"API record without realm",
       [] {
         // Realm stays empty here, and the expected "api" is the default that RecordOf fills in.
         // Code and status come through unchanged.
         verrors::APIerror rec;
         rec.Code = "Peer";
         rec.Err = "peer failed";
         rec.StatusCode = 502;
         throw base::Wrap(rec, "calling peer");
       },
       502, "Peer", "api"},
      {"plain", [] { throw base::Error("disk full"); }, 400, "ServerGeneric", "api"},
      {"std", [] { throw std::runtime_error("bad"); }, 400, "ServerGeneric", "api"},
      {"wrapped 202", [] { throw base::Wrap(verrors::Response202(), "confirm"); }, 400,
       "ServerGeneric", "api"},
      {"refused request",
       [] { throw base::Wrap(http::StatusError("request body too large", 413), "ParseForm"); }, 413,
       "ServerGeneric", "api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = Request("POST", "/api/v1/x");
    RecordingWriter w;
    try {
      c.raise();
    } catch (const std::exception& e) {
      // Catching by reference hands over the thrown object itself. Had a case not thrown, the
      // writer would keep status 0 and the checks below would fail.
      srv->writeError(w, req, e);
    }
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("X-Vyro-Error-Code"), c.code);
    EXPECT_NE(w.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << w.body;
    EXPECT_NE(w.body.find("\"realm\":\"" + c.realm + "\""), std::string::npos) << w.body;
  }
}

TEST_F(ErrorWriter, ConfirmationAnswer) {
  verrors::Response202 r;
  verrors::Task task;
  task.Title = "Delete?";
  r.Tasks.push_back(task);
  http::Request req = Request("DELETE", "/api/v1/pool/3");
  // The Accept header asks for a page on purpose: a confirmation is written as JSON before Accept
  // is read. The branch also returns before the code header and the log line, hence the two checks
  // for their absence.
  req.Headers.Set("Accept", "text/html");
  RecordingWriter w;
  srv->writeError(w, req, r);
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.Header().Get("X-Vyro-Error"), "Response202");
  EXPECT_FALSE(w.Header().Has("X-Vyro-Error-Code"));
  EXPECT_NE(w.body.find(R"("tasks":[{"title":"Delete?")"), std::string::npos) << w.body;
  EXPECT_EQ(lines->All().size(), 0u);
}

TEST_F(ErrorWriter, ErrorHeaderIsCleanAndShort) {
  http::Request req = Request("GET", "/x");
  RecordingWriter w;
  std::string text = "first\r\nSet-Cookie: x=1\x7f";
  text.append(2000, 'a');
  // 999 letters and two characters of two bytes make 1003 bytes. The cut at 1000 would fall on the
  // second byte of the first such character, so it moves back to 999.
  std::string split(999, 'b');
  split.append("\xc3\xa4\xc3\xa4");
  srv->writeError(w, req, base::Error(split));
  std::string_view h = w.Header().Get("X-Vyro-Error");
  EXPECT_EQ(h.size(), 999u) << "a split two-byte character is left out whole";
  RecordingWriter w2;
  srv->writeError(w2, req, base::Error(text));
  h = w2.Header().Get("X-Vyro-Error");
  // Carriage return, line feed and the 0x7f character are dropped, not replaced, so "first" and
  // "Set-Cookie" join up. A line break left in would start a header of its own.
  EXPECT_EQ(h.find_first_of("\r\n\x7f"), std::string_view::npos);
  EXPECT_TRUE(h.starts_with("firstSet-Cookie: x=1aaa"));
  EXPECT_LE(h.size(), 1000u);
}

TEST_F(ErrorWriter, LogsBySeverityWithoutSecrets) {
  http::Request req = Request("GET", "/api/v1/objects/17", "access_token=sekrit&x=1");
  RecordingWriter w;
  srv->writeError(w, req, NotFound());
  auto line = lines->Find("Object 17 was not found");
  // Statuses below 500 are logged as warnings, the others as errors: 404 here, 500 for the second
  // error below.
  EXPECT_EQ(line.level, logging::Level::kWarn);
  EXPECT_EQ(line.Field("status"), "404");
  EXPECT_EQ(line.Field("path"), "/api/v1/objects/17");
  // The token's value must not reach the log, though the query is logged with the line.
  EXPECT_EQ(line.Field("query").find("sekrit"), std::string::npos) << line.Field("query");

  auto server = verrors::UxoGeneric();
  server.Msg("boom");
  RecordingWriter w2;
  srv->writeError(w2, req, server);
  EXPECT_EQ(w2.Status(), 500);
  EXPECT_EQ(lines->Find(server.what()).level, logging::Level::kError);
}

// A database failure's text names statements and values: the client gets
// an id that finds the details in the log, nothing of the text.
TEST_F(ErrorWriter, DatabaseFailuresReachTheLogOnly) {
  http::Request req = Request("GET", "/api/v1/settings");
  for (const char* accept : {"", "text/html"}) {
    SCOPED_TRACE(accept);
    // The request is shared by both rounds, so the round without Accept has to come first; a
    // header once set would stay.
    if (*accept != 0) req.Headers.Set("Accept", accept);
    RecordingWriter w;
    srv->writeError(w, req,
                    base::Wrap(rowsmith::DriverError("relation \"SECRET-TABLE\" does not exist "
                                                     "at 0x55d0c0ffee",
                                                     "42P01"),
                               "Unable to run SELECT secret FROM \"SECRET-TABLE\""));
    // ServerGeneric alone would answer 400, as for a plain error. The branch for database failures
    // sets 500 itself.
    EXPECT_EQ(w.Status(), 500);
    const std::string all = std::string(w.Header().Get("X-Vyro-Error")) + w.body;
    EXPECT_EQ(all.find("SECRET-TABLE"), std::string::npos) << all;
    EXPECT_EQ(all.find("0x55"), std::string::npos) << all;
    const size_t at = all.find("error id ");
    ASSERT_NE(at, std::string::npos) << all;
    // The text "error id " has 9 characters and the id after it 12, so the id starts at position
    // at + 9.
    const std::string id = all.substr(at + 9, 12);
    bool logged = false;
    for (const auto& line : lines->All()) {
      // Two lines are logged per failure, one with the details and one for the generic record. Id
      // and table name must stand in the same line, or the id would not lead to the details.
      if (line.Field("errorId") == id && line.message.find("SECRET-TABLE") != std::string::npos) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged) << id;
  }
}

TEST_F(ErrorWriter, RedirectErrorURL) {
  // This is set on the global object and cleared again at the end. The checks in between are of
  // the EXPECT kind, which go on after a failure, so the clearing is still reached.
  global::G().Config.Vyro.ExternalURL = "https://repo.example.org";
  struct Case {
    std::string target;    // query-encoded
    std::string location;  // empty: no redirect
  };
  // The first target decodes to "/done?error=old&b=1": the old error is replaced and the
  // parameters come out sorted by name. Port 443 is the default of https and counts as the same
  // origin. Another scheme, another host or a user name is refused. So are two slashes, a slash
  // with a backslash and a tab between slashes, since browsers read all three as the start of a
  // host name.
  const Case cases[] = {
      {"%2Fdone%3Ferror%3Dold%26b%3D1",
       "/done?b=1&error=Object+17+was+not+found+%5BObjectNotFound%5D"},
      {"https%3A%2F%2Frepo.example.org%2Fapp",
       "https://repo.example.org/app?error=Object+17+was+not+found+%5BObjectNotFound%5D"},
      {"https%3A%2F%2Frepo.example.org%3A443%2Fa",
       "https://repo.example.org:443/a?error=Object+17+was+not+found+%5BObjectNotFound%5D"},
      {"https%3A%2F%2Fevil.example.com%2F", ""},
      {"http%3A%2F%2Frepo.example.org%2F", ""},
      {"%2F%2Fevil.example.com%2F", ""},
      {"%2F%5Cevil.example.com", ""},
      {"%2F%09%2Fevil.example.com", ""},
      {"javascript%3Aalert(1)", ""},
      {"https%3A%2F%2Fu%40repo.example.org%2F", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request req = Request("GET", "/api/v1/objects/17", "redirectErrorURL=" + c.target);
    RecordingWriter w;
    srv->writeError(w, req, NotFound());
    // A refused target is no error of its own: the original one is answered as if the parameter
    // were absent.
    if (c.location.empty()) {
      EXPECT_EQ(w.Status(), 404);
      EXPECT_FALSE(w.Header().Has("Location"));
    } else {
      EXPECT_EQ(w.Status(), 302);
      EXPECT_EQ(w.Header().Get("Location"), c.location);
    }
  }
  global::G().Config.Vyro.ExternalURL.clear();
}

TEST_F(ErrorWriter, WriteRedirectMergesAndRefusesBadTargets) {
  http::Request req = Request("GET", "/x");
  RecordingWriter w;
  EXPECT_TRUE(
      srv->writeRedirect(w, req, "/cb?z=1&a=2&keep=3", {{"a", "new"}, {"keep", ""}, {"b", "x y"}}));
  EXPECT_EQ(w.Status(), 302);
  // The given "a" replaces the one in the target, while the empty "keep" leaves the existing 3 in
  // place. Names are sorted, and the space becomes a plus sign.
  EXPECT_EQ(w.Header().Get("Location"), "/cb?a=new&b=x+y&keep=3&z=1");
  RecordingWriter w2;
  EXPECT_FALSE(srv->writeRedirect(w2, req, "http://[::1", {}));
  // Status 0 means that nothing was written. writeError relies on this: after a false result it
  // still sends its normal answer.
  EXPECT_EQ(w2.Status(), 0);
  EXPECT_EQ(lines->Find("Redirect error").level, logging::Level::kError);
}

TEST_F(ErrorWriter, ReplyAddsTimers) {
  http::Request req = Request("GET", "/api/v1/x");
  answer::FindContext(req)->Get(global::kTimersKey).Start("load-hits");
  RecordingWriter w;
  answer::Reply(*answer::FindContext(req), w, req, boost::json::value{{"a", 1}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Header().Has("X-Vyro-Timer-Load-Hits"));
  EXPECT_EQ(w.body, "{\"a\":1}\n");

  // A default-constructed context takes the place of the fixture's one, and Reply answers that
  // with a panic rather than a response.
  http::Request bare;
  answer::SetContext(bare, global::Context());
  RecordingWriter w2;
  EXPECT_THROW(answer::Reply(*answer::FindContext(bare), w2, bare, boost::json::value(1)),
               base::Panic);
}

TEST_F(ErrorWriter, CommonPages) {
  {
    http::Request req = Request("GET", "/nope");
    RecordingWriter w;
    // renderPageNotFound returns a handler instead of writing at once, and that handler takes the
    // request first and the writer second.
    srv->renderPageNotFound("/page/static/")(req, w);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_NE(w.body.find(R"(href="/login")"), std::string::npos) << w.body;
  }
  {
    http::Request req = Request("GET", "/api/v1/x");
    // JSON is preferred here, yet the page is sent: for this answer it is enough that text/html is
    // accepted at all. Without Accept the same call gives an error with the code
    // ServerUnavailable.
    req.Headers.Set("Accept", "application/json, text/html;q=0.1");
    RecordingWriter w;
    srv->renderPageServiceUnavailable(w, req, "/api/page/static/", "purge");
    EXPECT_EQ(w.Status(), 503);
    EXPECT_NE(w.body.find("<span class=\"status\">purge</span>"), std::string::npos) << w.body;
    http::Request api = Request("GET", "/api/v1/x");
    RecordingWriter w2;
    srv->renderPageServiceUnavailable(w2, api, "/api/page/static/", "purge");
    EXPECT_EQ(w2.Status(), 503);
    EXPECT_EQ(w2.Header().Get("X-Vyro-Error-Code"), "ServerUnavailable");
  }
  {
    http::Request req = Request("GET", "/x");
    RecordingWriter w;
    srv->renderPageStatus(w, req, "/page/static/", 401, "<b>denied</b>");
    EXPECT_EQ(w.Status(), 401);
    // The message is plain text to the page, so its markup must arrive escaped.
    EXPECT_NE(w.body.find("&lt;b&gt;denied&lt;/b&gt;"), std::string::npos) << w.body;
  }
  {
    http::Request req = Request("GET", "/signOut");
    RecordingWriter w;
    // Cookies that were already on the response must not survive the sign-out. Of the two set here
    // none is left, and the single remaining one expires the browser id with a date in the past.
    w.Header().Add("Set-Cookie", "vyro-access-token-api=abc; Path=/api/v1");
    w.Header().Add("Set-Cookie", "other=1");
    srv->renderPageSignOut(w, req, "/page/static/");
    EXPECT_EQ(w.Status(), 200);
    auto cookies = w.Header().Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_TRUE(
        cookies[0].starts_with("vyro-browser-id=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"))
        << cookies[0];
  }
}

// A resource tree of the test's own, for pages that probe the page data or
// fail.
class PageRender : public testing::RoadTest {
 protected:
  PageRender() {
    // Process id and test name keep the folders of parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("vyro-pages-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    write("_layouts/index.html", R"({{ template "body" . }})");
    write("_layouts/partials/p.html", "");
    write(
        "probe/probe.html",
        R"({{ define "body" }}{{ .Config }}|{{ .Lang }}|{{ .LangTag }}|{{ .BaseHref }}|{{ .Langs }}|{{ .BuildInfo.Commit }}|{{ .Own }}{{ end }})");
    // The page calls a template that is not defined, and the error page below uses an unknown
    // function. With both failing, the last fallback, plain text, can be reached.
    write("broken/broken.html", R"({{ define "body" }}{{ template "undefined" . }}{{ end }})");
    write("error/error.html", R"({{ define "body" }}{{ .Error.error | nosuchfunc }}{{ end }})");
    global::G().Config.Vyro.Resources = dir_.string();
  }
  ~PageRender() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path file = dir_ / "pages" / rel;
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a page is rendered from it.
    std::ofstream(file) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(PageRender, CommonDataAndFallbacks) {
  http::Request req = Request("GET", "/page");
  RecordingWriter w;
  // Config from the caller wins over the common data, but Lang and BaseHref do not: the output
  // shows "de-DE" and the base passed as the last argument. Own is new and passes through,
  // escaped.
  srv->renderTemplate(
      *answer::FindContext(req), w, req, "probe",
      boost::json::object{{"Config", "mine"}, {"Lang", "xx"}, {"BaseHref", "/no/"}, {"Own", "<i>"}},
      "/api/page/static/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
  // No base configuration: the built-in frontend languages, in English
  // order of their names on a German page.
  EXPECT_EQ(w.body, "mine|de-DE|de|/api/page/static/|[de-DE en-US]|&lt;no vcs info&gt;|&lt;i&gt;");

  // A failing page answers through the error writer, which shows the
  // error page; that one fails too and answers as plain text.
  http::Request req2 = Request("GET", "/page");
  req2.Headers.Set("Accept", "text/html");
  RecordingWriter w2;
  srv->renderTemplate(*answer::FindContext(req2), w2, req2, "broken", {}, "/api/page/static/");
  EXPECT_EQ(w2.Status(), 400);
  EXPECT_EQ(w2.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(w2.body.starts_with("Executing template failed: ")) << w2.body;
  EXPECT_EQ(w2.Header().Get("X-Vyro-Error-Code"), "ServerGeneric");

  // A page that does not exist, and names that are no folder names.
  for (const char* page : {"missing", "../probe", "_layouts"}) {
    SCOPED_TRACE(page);
    http::Request r = Request("GET", "/page");
    RecordingWriter w3;
    // "_layouts" exists as a folder but is refused just like a missing page. The request has no
    // Accept, so the answer is JSON and the broken error page plays no part.
    srv->renderTemplate(*answer::FindContext(r), w3, r, page, {}, "/api/page/static/");
    EXPECT_EQ(w3.Status(), 400);
    EXPECT_NE(w3.body.find("Parsing failed in"), std::string::npos) << w3.body;
  }
}

}  // namespace
}  // namespace vyro::apiserver
