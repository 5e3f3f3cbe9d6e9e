#include "http/router.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace http {
namespace {

struct Recorder : http::ResponseWriter {
  http::Headers h;
  int status = 0;
  std::string body;
  http::Headers& Header() override { return h; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
  }
  void Flush() override {}
  bool HeadersSent() const override { return status != 0; }
  int Status() const override { return status; }
};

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
  http::Request req;
  req.Method = "DELETE";
  req.Path = "/api/v1/objects/1";
  Recorder w;
  r.Serve(req, w);
  EXPECT_EQ(w.h.Get("Allow"), "GET, PUT, POST");
}

TEST(Router, MiddlewareWrapsInOrderAndSeesVariables) {
  Router r;
  std::vector<std::string> trace;
  auto mw = [&trace](std::string name) {
    return [&trace, name](http::Handler next) -> http::Handler {
      return [&trace, name, next](http::Request& req, http::ResponseWriter& w) {
        trace.push_back(name + ">" + std::string(req.Var("id")));
        next(req, w);
        trace.push_back("<" + name);
      };
    };
  };
  r.Get("/o/{id}", Named("o"));
  r.Use(mw("outer"));
  r.Use(mw("inner"));
  r.Get("/late/{id}", Named("late"));  // added after Use: wrapped too
  for (const char* path : {"/o/7", "/late/8", "/missing"}) {
    trace.clear();
    http::Request req;
    req.Method = "GET";
    req.Path = path;
    Recorder w;
    r.Serve(req, w);
    ASSERT_EQ(trace.size(), 4u) << path;
    EXPECT_EQ(trace[0].substr(0, 6), "outer>") << path;
    EXPECT_EQ(trace[1].substr(0, 6), "inner>") << path;
    EXPECT_EQ(trace[2], "<inner");
    EXPECT_EQ(trace[3], "<outer");
  }
  EXPECT_EQ(trace[0], "outer>");  // no variables for a 404
}

TEST(Router, RefusesMalformedPatterns) {
  Router r;
  for (const char* p : {"no-slash", "/a/{rest...}/b", "/a/{}", "/a/b{c}"}) {
    EXPECT_THROW(r.Get(p, Named("x")), base::Error) << p;
  }
}

}  // namespace
}  // namespace http
