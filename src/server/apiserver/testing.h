// Test support of the server record: a response writer that records the
// answer, requests, and a server with a catch-all router. For tests only.
#pragma once

#include <memory>
#include <string>

#include "core/global/global.h"
#include "core/shutdown/shutdown.h"
#include "http/router.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
  }
  void Flush() override {}
  bool HeadersSent() const override { return status != 0; }
  int Status() const override { return status; }

  http::Headers headers;
  int status = 0;
  std::string body;
};

inline http::Request Get(std::string path, std::string method = "GET") {
  http::Request r;
  r.Method = std::move(method);
  r.Path = path;
  r.Target = std::move(path);
  return r;
}

// A server whose listener routes every GET path to a handler that answers
// "served" and hands the request's context to `seen`.
struct ServerFixture {
  shutdown::Handler sh;
  std::shared_ptr<Server> server = Server::NewServer(global::G(), sh);
  http::Router router;
  std::function<void(const global::Context&)> seen;

  ServerFixture() {
    router.Get("/{rest...}", [this](http::Request& req, http::ResponseWriter& w) {
      if (seen) seen(answer::ContextOf(req));
      w.Write("served");
    });
  }
  RecordingWriter Serve(const std::string& listener, http::Request req) {
    RecordingWriter w;
    server->serveHTTP(router, listener)(req, w);
    return w;
  }
  RecordingWriter Serve(const std::string& listener, const std::string& path) {
    return Serve(listener, Get(path));
  }
};

}  // namespace vyro::apiserver::testing
