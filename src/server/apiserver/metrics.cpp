// The request histogram of the API listener and its middleware.
#include <chrono>
#include <memory>
#include <string>

#include "http/status_writer.h"
#include "metrics/metrics.h"
#include "server/apiserver/metrics.h"
#include "server/apiserver/server.h"

namespace vyro::apiserver {

struct Server::MetricsState {
  std::shared_ptr<metrics::HistogramVec> requests;
};

namespace {

// Registered in the default registry once per process, however many
// routers are built.
std::shared_ptr<metrics::HistogramVec> RequestHistogram() {
  static const std::shared_ptr<metrics::HistogramVec> h = [] {
    auto vec = std::make_shared<metrics::HistogramVec>(
        metrics::HistogramOpts{
            "vyro", "server", "api", "Number of HTTP requests", {0.01, 0.05, 0.1, 0.5, 1, 2, 5}},
        std::vector<std::string>{"code", "method", "endpoint"});
    metrics::DefaultRegistry().Register(vec);
    return vec;
  }();
  return h;
}

}  // namespace

bool apiEndpointLabel(std::string_view path, std::string_view& endpoint) {
  constexpr std::string_view kPrefix = "/api/v1";
  size_t at = path.find(kPrefix);
  if (at == std::string_view::npos) return false;
  std::string_view rest = path.substr(at + kPrefix.size());
  // The pieces of rest split at "/": the first is what precedes the first
  // "/", the endpoint the second.
  size_t first = rest.find('/');
  if (first == std::string_view::npos) return false;
  rest.remove_prefix(first + 1);
  endpoint = rest.substr(0, rest.find('/'));
  return true;
}

http::Middleware Server::prometheusHandler() {
  metrics_ = std::make_shared<MetricsState>();
  metrics_->requests = RequestHistogram();
  return [hist = metrics_->requests](http::Handler next) -> http::Handler {
    return [hist, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      http::StatusWriter sw(w);
      next(req, sw);
      std::string_view endpoint;
      if (!apiEndpointLabel(req.Path, endpoint)) return;
      const double seconds = std::chrono::duration<double>(sw.Elapsed()).count();
      hist->Observe({std::to_string(sw.Code()), req.Method, endpoint}, seconds);
    };
  };
}

}  // namespace vyro::apiserver
