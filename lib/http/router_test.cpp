/*
 * Builds routers in memory, serves hand-made requests through them and compares the status, body
 * and headers kept by a Recorder. The handlers write their own name and the path variables, so a
 * body tells which route took the request. Middlewares append to a shared trace, which shows
 * whether they ran and in what order. ApiShaped is one larger router used by two of the tests;
 * each request gets a fresh Request and Recorder, and the trace is cleared where its contents are
 * checked.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "http/recorder.h"
#include "http/util.h"

namespace http {
namespace {

// The variables follow the name in the iteration order of Vars; the expected "db-one id=12
// objecttype=obj" below relies on that being the order of names, not of the pattern. No status is
// set, so such an answer counts as 200 in the recorder, even when the handler stands in for a
// not-found one.
http::Handler Named(std::string name) {
  return [name](http::Request& r, http::ResponseWriter& w) {
    std::string vars;
    for (const auto& [k, v] : r.Vars) vars += " " + k + "=" + v;
    w.Write(name + vars);
  };
}

TEST(Router, MatchesMethodsAndPaths) {
  Router r;
  r.Get("/api/v1/objects", Named("list"));
  r.Get("/api/v1/objects/{id}", Named("one"));
  r.Handle("PUT,POST", "/api/v1/objects/{id}", Named("save"));
  r.Get("/api/v1/objects/{id}/versions/{version}", Named("version"));
  r.Handle("", "/files/{path...}", Named("files"));
  r.Get("/trailing/", Named("slash"));
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
  };
  // HEAD reaches "list" through the GET route, the default of a new router.
  // "/api/v1/objects/12/extra" fails because a variable takes one segment, while "{path...}" takes
  // "a/b/c.txt" whole and also the empty rest of "/files/".
  const std::vector<Case> cases = {
      {"GET", "/api/v1/objects", 200, "list"},
      {"HEAD", "/api/v1/objects", 200, "list"},
      {"GET", "/api/v1/objects/12", 200, "one id=12"},
      {"POST", "/api/v1/objects/12", 200, "save id=12"},
      {"GET", "/api/v1/objects/12/versions/3", 200, "version id=12 version=3"},
      {"DELETE", "/files/a/b/c.txt", 200, "files path=a/b/c.txt"},
      {"GET", "/files/", 200, "files path="},
      {"GET", "/trailing/", 200, "slash"},
      {"GET", "/trailing", 404, "404 page not found\n"},
      {"GET", "/api/v1/objects/", 404, "404 page not found\n"},  // a variable is never empty
      {"GET", "/api/v1/objects/12/extra", 404, "404 page not found\n"},
      {"DELETE", "/api/v1/objects/12", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Method = c.method;
    req.Path = c.path;
    Recorder w;
    r.Serve(req, w);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
  }
  // Two routes match this path with other methods. "Allow" gives GET from the first, then PUT and
  // POST from the second, in the order they were added; HEAD is not listed although the GET route
  // would answer it.
  http::Request req;
  req.Method = "DELETE";
  req.Path = "/api/v1/objects/1";
  Recorder w;
  r.Serve(req, w);
  EXPECT_EQ(w.headers.Get("Allow"), "GET, PUT, POST");
}

// Records "name>" on the way in (with the variable id) and "<name" out.
http::Middleware Tracer(std::vector<std::string>& trace, std::string name) {
  // The trace is captured by reference and must outlive the requests served. The name and the next
  // handler are captured by value, because the returned handler runs long after this call has
  // ended.
  return [&trace, name](http::Handler next) -> http::Handler {
    return [&trace, name, next](http::Request& req, http::ResponseWriter& w) {
      trace.push_back(name + ">" + std::string(req.Var("id")));
      next(req, w);
      trace.push_back("<" + name);
    };
  };
}

TEST(Router, MiddlewareWrapsInOrderAndSeesVariables) {
  Router r;
  std::vector<std::string> trace;
  r.Get("/o/{id}", Named("o"));
  r.Use(Tracer(trace, "outer"));
  r.Use(Tracer(trace, "inner"));
  r.Get("/late/{id}", Named("late"));  // added after Use: wrapped too
  for (const char* path : {"/o/7", "/late/8"}) {
    trace.clear();
    http::Request req;
    req.Method = "GET";
    req.Path = path;
    Recorder w;
    r.Serve(req, w);
    // Two middlewares leave two entries each. For "/o/7" the first is "outer>7", which shows that
    // the variables are already set when the outermost middleware starts, not just when the
    // handler runs.
    ASSERT_EQ(trace.size(), 4u) << path;
    EXPECT_EQ(trace[0], "outer>" + std::string(path).substr(std::string(path).rfind('/') + 1));
    EXPECT_EQ(trace[1].substr(0, 6), "inner>") << path;
    EXPECT_EQ(trace[2], "<inner");
    EXPECT_EQ(trace[3], "<outer");
  }
  // The not-found and method-not-allowed answers run without middleware.
  for (const char* method : {"GET", "POST"}) {
    trace.clear();
    http::Request req;
    req.Method = method;
    // GET on "/missing" matches no pattern and gives 404; POST on "/o/1" matches the pattern of a
    // GET route and gives 405.
    req.Path = std::string(method) == "GET" ? "/missing" : "/o/1";
    Recorder w;
    r.Serve(req, w);
    EXPECT_TRUE(trace.empty()) << method;
    EXPECT_EQ(w.status, std::string(method) == "GET" ? 404 : 405) << method;
  }
}

// A router shaped like the API listener's: root middleware, mounted trees
// with their own middleware, prefix routes and a catch-all.
struct ApiShaped {
  // Handlers inside root refer to trace, so both live in one object and a test must not move or
  // copy it away from them.
  Router root;
  std::vector<std::string> trace;

  ApiShaped() {
    // Makes HEAD a method of its own, so that "HEAD /" is a mismatch with the GET catch-all below.
    root.HeadMatchesGet(false);
    root.Use(Tracer(trace, "root"));
    Router& oauth = root.Mount("/api/oauth2");
    oauth.Use(Tracer(trace, "session"));
    oauth.Get("/token", Named("token"));
    root.HandlePrefix("GET,POST", "/api/saml", Named("saml"));
    Router& v1 = root.Mount("/api/v1");
    v1.Use(Tracer(trace, "session"));
    // A second level of mounting: requests here pass the middlewares of root and of v1, though db
    // adds none. Its prefix also matches "/db_info/create", but the remaining "_info/create" fits
    // none of its patterns, so matching goes on to the v1 route added after it.
    Router& db = v1.Mount("/db");
    db.Get("/{objecttype}", Named("db-list"));
    db.Get("/{objecttype}/{id:[1-9][0-9]*}", Named("db-one"));
    v1.Get("/db_info/create", Named("db_info"));
    v1.Handle("GET,POST", "/search", Named("search"));
    Router& coll = v1.Mount("/collection");
    coll.Get("/list", Named("coll-list"));
    coll.Get("/{id:[0-9]+}", Named("coll-one"));
    v1.HandlePrefix("", "/WebDAV", Named("webdav"));
    // Must stay the last route of v1: it takes any method and any path below "/api/v1/", so a
    // route added after it would not be reached.
    v1.HandlePrefix("", "/", Named("unknown"));
    Router& page = root.Mount("/api/page");
    page.Get("/login", Named("login"));
    page.NotFound(Named("page-not-found"));
    // Limited to GET, so other methods that nothing earlier took end in the method-not-allowed
    // handler instead of here.
    root.HandlePrefix("GET", "/", Named("root"));
    root.MethodNotAllowed(Named("not-allowed"));
  }
};

TEST(Router, MatchingRules) {
  ApiShaped api;
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;           // handler name and variables
    std::string location = "";  // of a 301
  };
  // Three results are easy to misread. "/api/v1/db/obj/012" fails the expression because of its
  // leading zero and falls to "unknown". "/api/v1" leaves an empty rest inside v1, which even its
  // "/" prefix does not match, so root answers. POST on "/api/page/login" is a mismatch inside
  // page, which keeps page's own not-found handler from answering.
  const std::vector<Case> cases = {
      // Path cleaning, the query kept, odd bytes escaped.
      {"GET", "/api//v1/search", 301, "", "/api/v1/search"},
      {"GET", "/api/v1/./search?q=a%20b", 301, "", "/api/v1/search?q=a%20b"},
      {"POST", "/api/v1/x/../search/", 301, "", "/api/v1/search/"},
      {"GET", "/..", 301, "", "/"},
      {"GET", "/a b/../c d", 301, "", "/c%20d"},
      // Registration order and prefixes without segment boundary.
      {"GET", "/api/v1/db/obj", 200, "db-list objecttype=obj"},
      {"GET", "/api/v1/db/obj/12", 200, "db-one id=12 objecttype=obj"},
      {"GET", "/api/v1/db/obj/012", 200, "unknown"},
      {"GET", "/api/v1/db_info/create", 200, "db_info"},
      {"GET", "/api/samlx", 200, "saml"},
      {"POST", "/api/v1/db_info/create", 200, "unknown"},
      // Mounted routers are relative to their prefix; variables with expressions.
      {"GET", "/api/v1/collection/list", 200, "coll-list"},
      {"GET", "/api/v1/collection/42", 200, "coll-one id=42"},
      {"GET", "/api/v1/collection/4x", 200, "unknown"},
      {"GET", "/api/v1/collectionlist", 200, "unknown"},
      // A method mismatch falls to a later catch-all ...
      {"PUT", "/api/v1/search", 200, "unknown"},
      {"GET", "/api/v1/search", 200, "search"},
      {"OPTIONS", "/api/v1/WebDAV/a/b", 200, "webdav"},
      {"GET", "/api/v1/", 200, "unknown"},
      {"GET", "/api/v1/nothing", 200, "unknown"},
      // ... and outside it to the method-not-allowed handler.
      {"GET", "/api/v1", 200, "root"},
      {"POST", "/somewhere", 200, "not-allowed"},
      {"HEAD", "/", 200, "not-allowed"},
      {"PUT", "/api/saml/acs", 200, "not-allowed"},
      {"POST", "/api/saml/acs", 200, "saml"},
      {"GET", "/api/oauth2/nothing", 200, "root"},
      {"GET", "/api/oauth2/token", 200, "token"},
      // A mounted router's own not-found handler.
      {"GET", "/api/page/nothing", 200, "page-not-found"},
      {"GET", "/api/page/login", 200, "login"},
      {"POST", "/api/page/login", 200, "not-allowed"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Method = c.method;
    std::string_view target = c.target;
    size_t q = target.find('?');
    // Without a "?" q is npos and the substring is the whole target.
    req.Path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    Recorder w;
    api.trace.clear();
    api.root.Serve(req, w);
    const std::string label = std::string(c.method) + " " + c.target;
    EXPECT_EQ(w.status, c.status) << label;
    if (c.status == 301) {
      EXPECT_EQ(w.headers.Get("Location"), c.location) << label;
      // The redirect is answered before any route is chosen, so no middleware may have run.
      EXPECT_TRUE(api.trace.empty()) << label;
      continue;
    }
    EXPECT_EQ(w.body, c.body) << label;
    // The handler name ends at the first space, where the variables begin; a body without
    // variables is the name itself.
    std::string name = c.body.substr(0, c.body.find(' '));
    if (name == "not-allowed" || name == "page-not-found") {
      EXPECT_TRUE(api.trace.empty()) << label;
    } else if (name == "root" || name == "saml" || name == "login") {
      // These routes have no middleware beyond root's and no variable id, so the entries can be
      // compared whole.
      EXPECT_EQ(api.trace, (std::vector<std::string>{"root>", "<root"})) << label;
    } else {
      // Root middleware outside the mounted router's.
      ASSERT_EQ(api.trace.size(), 4u) << label;
      // Just the beginning is compared, since the id may follow: "/api/v1/db/obj/12" records
      // "root>12".
      EXPECT_EQ(api.trace[0].substr(0, 5), "root>") << label;
      EXPECT_EQ(api.trace[1].substr(0, 8), "session>") << label;
    }
  }
}

TEST(Router, MatchedRouteGivesTheMatchedPart) {
  ApiShaped api;
  struct Case {
    const char* path;
    const char* route;  // what the route's template matches of the path
  };
  // For prefix routes the result stops at the end of the pattern: "/api/saml/acs" gives
  // "/api/saml", and the "/" catch-all of v1 gives "/api/v1/" with its slash.
  const std::vector<Case> cases = {
      {"/api/v1/db/obj/12", "/api/v1/db/obj/12"},
      {"/api/saml/acs", "/api/saml"},
      {"/api/v1/collection/42", "/api/v1/collection/42"},
      {"/api/v1/WebDAV/a/b", "/api/v1/WebDAV"},
      {"/api/v1/anything/else", "/api/v1/"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Method = "GET";
    req.Path = c.path;
    Recorder w;
    api.root.Serve(req, w);
    // Needed ahead of the comparison: http::Route returns the whole path for a null route, so the
    // exact-route cases would pass even if nothing had been recorded.
    ASSERT_NE(req.Route, nullptr) << c.path;
    EXPECT_EQ(http::Route(req.Path, req.Route), c.route) << c.path;
  }
}

TEST(Router, CleanRoutePath) {
  // A ".." at the root is dropped, and the result ends in "/" only when the input did or nothing
  // else is left: "/a/b/.." gives "/a", "/a/b/../" gives "/a/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},         {"", "/"},         {"a/b", "/a/b"},    {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/b/..", "/a"}, {"/../../x", "/x"}, {"/a/b/../", "/a/"},
      {"/a/b", "/a/b"},   {"//", "/"},       {"/.", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRoutePath(in), want) << in;
}

TEST(Router, RefusesMalformedPatterns) {
  Router r;
  // In order: a missing first slash, a rest variable that is not last, an empty name, text before
  // and after a variable in one segment, two expressions that do not compile, and an unclosed
  // brace.
  for (const char* p : {"no-slash", "/a/{rest...}/b", "/a/{}", "/a/b{c}", "/a/{c}d", "/a/{id:[}",
                        "/a/{id:(}", "/a/{x"}) {
    EXPECT_THROW(r.Get(p, Named("x")), base::Error) << p;
  }
}

}  // namespace
}  // namespace http
