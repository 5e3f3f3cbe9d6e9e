// Test support: a loopback HTTP server in front of an embedded search
// engine, the HTTP road to the engine for the tests of the indexer and of
// the programs that index through it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "crypto/base64.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "searchdb/engine.h"

namespace vyro::indexer::testing {

// The credentials the forwarder asks for.
inline constexpr const char* kUser = "elastic";
inline constexpr const char* kPassword = "s3cret-pw";

// A fixed answer of the forwarder in place of the engine's.
struct Canned {
  int status = 200;
  std::string body;
};

inline http::engine::Options OneThread() {
  http::engine::Options o;
  o.IoThreads = 1;
  return o;
}

// A loopback HTTP server in front of an embedded engine: checks basic
// authentication (401 otherwise), then answers what Override returns or
// else forwards the request. Records every request line.
class Forwarder {
 public:
  explicit Forwarder(http::engine::Options options = OneThread())
      : engine_(searchdb::Engine::Open(dir_.path())),
        server_(options, [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); }) {
    server_.Listen("127.0.0.1:0");
    server_.Start();
  }
  ~Forwarder() { server_.Shutdown(std::chrono::seconds(5)); }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  void SetOverride(
      std::function<std::optional<Canned>(const std::string& method, const std::string& target)>
          fn) {
    std::lock_guard lock(mu_);
    override_ = std::move(fn);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Authorizations() const {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  void Serve(http::Request& req, http::ResponseWriter& w) {
    const std::string body = req.ReadBody(64 << 20);
    std::function<std::optional<Canned>(const std::string&, const std::string&)> fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.Method + " " + req.Target);
      authorizations_.emplace_back(req.Headers.Get("Authorization"));
      fn = override_;
    }
    Canned answer;
    if (req.Headers.Get("Authorization") !=
        "Basic " + crypto::Base64Std(std::string(kUser) + ":" + kPassword)) {
      answer = {401,
                R"({"error":{"root_cause":[{"type":"security_exception","reason":"unable to )"
                R"(authenticate user [elastic]"}],"type":"security_exception","reason":"unable )"
                R"(to authenticate user [elastic]"},"status":401})"};
    } else if (std::optional<Canned> c = fn ? fn(req.Method, req.Target) : std::nullopt) {
      answer = *c;
    } else {
      searchdb::Response r = engine_->Handle(req.Method, req.Target, body);
      answer = {r.status, std::move(r.body)};
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(answer.status);
    if (req.Method != "HEAD") w.Write(answer.body);
  }

  base::test::TempDir dir_;
  std::shared_ptr<searchdb::Engine> engine_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
  std::function<std::optional<Canned>(const std::string&, const std::string&)> override_;
  http::engine::Server server_;
};

}  // namespace vyro::indexer::testing
