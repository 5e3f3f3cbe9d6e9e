// Test support for the request road: a recording response writer,
// requests, a server with a catch-all router, a log writer that keeps whole
// lines, and a fixture with a server record whose page templates are those
// of the source tree. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "api/indexer/elastic_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "core/shutdown/shutdown.h"
#include "http/recorder.h"
#include "http/router.h"
#include "server/answer/context.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver::testing {

using RecordingWriter = http::Recorder;

// Points the configuration at the source tree's resources (definitions,
// index settings, page templates) until the scope ends.
class SourceResources {
 public:
  SourceResources() {
    auto& cfg = global::G().Config;
    cfg.Vyro.Resources = kDir;
    cfg.Section(indexer::kElasticSection).Settings = kDir + "/indexer/index_settings.json";
  }
  ~SourceResources() {
    auto& cfg = global::G().Config;
    cfg.Vyro.Resources.clear();
    cfg.Section(indexer::kElasticSection).Settings.clear();
  }
  SourceResources(const SourceResources&) = delete;
  SourceResources& operator=(const SourceResources&) = delete;

  static inline const std::string kDir = std::string(VYRO_SOURCE_DIR) + "/resources";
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
    router.Get("/{rest...}", answer::Bind([this](const global::Context& ctx, http::Request&,
                                                 http::ResponseWriter& w) {
                 if (seen) seen(ctx);
                 w.Write("served");
               }));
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

// Every line with its level, message and fields (the logger's and the
// event's) as text.
class Lines : public logging::LogWriter {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string Field(std::string_view key) const {
      for (const auto& [k, v] : fields) {
        if (k == key) return v;
      }
      return "<none>";
    }
  };
  void Write(const logging::LogEntry& e) override {
    Line l{e.level, std::string(e.message), {}};
    auto add = [&l](const logging::LogField& f) {
      std::string v = std::visit(
          [](const auto& x) {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
              return x;
            } else {
              return std::to_string(x);
            }
          },
          f.value);
      l.fields.emplace_back(f.key, std::move(v));
    };
    for (const auto& f : e.loggerFields) add(f);
    for (const auto& f : e.fields) add(f);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::vector<Line> All() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The last line with the message, or a line with message "<missing>".
  Line Find(std::string_view message) const {
    auto all = All();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->message == message) return *it;
    }
    return Line{logging::Level::kDisabled, "<missing>", {}};
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// A server record, the source tree's resources, and a request context with
// its own logger (writing to lines) and timers, named after the listener.
class RoadTest : public ::testing::Test {
 protected:
  RoadTest() : lines(std::make_shared<Lines>()) {
    oldResources_ = global::G().Config.Vyro.Resources;
    global::G().Config.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
    srv = Server::NewServer(global::G(), shutdown_);
    srv->APIRoutes = &RegisterSettingsRoutes;
  }
  ~RoadTest() override { global::G().Config.Vyro.Resources = oldResources_; }

  // A request with a context for the listener.
  http::Request Request(std::string method, std::string path, std::string query = "",
                        std::string listener = "api") {
    http::Request r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.RawQuery = std::move(query);
    r.Target = r.Path + (r.RawQuery.empty() ? "" : "?" + r.RawQuery);
    r.RemoteAddr = "192.0.2.7:5100";
    global::Context ctx = global::WithLog(
        global::Context(), std::make_shared<logging::Logger>(lines, logging::Level::kTrace));
    ctx = global::WithLogEnv(global::WithTimers(ctx), std::move(listener));
    answer::SetContext(r, ctx);
    return r;
  }

  std::shared_ptr<Lines> lines;
  std::shared_ptr<Server> srv;

 private:
  shutdown::Handler shutdown_;
  std::string oldResources_;
};

}  // namespace vyro::apiserver::testing
