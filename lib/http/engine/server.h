// engine: the HTTP/1.1 server that every listener of vyro runs on.
//
// Contract: a Server accepts and parses on its own I/O threads, each with
// its own connections. A request whose handler does not block (Options::
// Inline) runs on the I/O thread that read it, so that request and answer
// stay on one thread; every other request runs on a bounded pool of worker
// threads, so such handlers may block without stalling other connections.
// One request per connection runs at a time. Request and response bodies
// stream: a handler reads the body in pieces and writes the answer in
// pieces (files through WriteFile, with sendfile on plain connections).
// Every read and write has a time-out; header and body sizes are limited.
// Listen and Start are called once, from one thread; Shutdown may be called
// from any thread. The destructor stops what still runs and waits for
// running handlers. No type of the HTTP library shows outside this package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/engine/tls.h"
#include "http/handler.h"
#include "http/websocket.h"

namespace http::engine {

struct Options {
  // I/O threads (accept, TLS, parsing, socket writes); 0: a quarter of the
  // cores, at least one.
  int IoThreads = 0;
  // Worker threads that run the handlers that may block; requests beyond
  // wait in a queue.
  int Workers = 64;
  // Whether the request's handler answers without blocking: no database,
  // files, outgoing calls or long computing. Such a request, when its body
  // has arrived whole, runs on the I/O thread that read it; its answer is
  // held until the handler returns (Flush sends nothing early) and it cannot
  // become a WebSocket. Unset or false: the request goes to the workers.
  std::function<bool(const http::Request&)> Inline;
  // Largest request line plus header fields; beyond: status 431.
  size_t MaxHeaderBytes = 1 << 20;
  // Largest request body; 0: no limit. A larger Content-Length is answered
  // with status 413 before the handler runs; a longer chunked body fails the
  // handler's read.
  uint64_t MaxBodyBytes = 0;
  // Time for the whole request header, from its first byte.
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(30)};
  // Time for each read of the request body.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(60)};
  // Time for each write of the response.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(60)};
  // Time a kept-alive connection waits for its next request.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // HTTPS when set.
  std::optional<TlsOptions> Tls;
  // Where the engine reports failures it cannot hand to a handler (a
  // handler that threw, a failed accept); default: standard error.
  std::function<void(std::string_view)> LogError;
};

class Server {
 public:
  Server(Options options, http::Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address: "host:port", ":port" (all interfaces), "[v6]:port";
  // port 0 picks a free one. Throws base::Error.
  void Listen(std::string_view addr);
  // Loads the TLS certificate files (when configured) and begins accepting.
  // Throws base::Error; then nothing is served.
  void Start();
  // The bound address as "ip:port".
  std::string Addr() const;
  uint16_t Port() const;

  // Stops accepting, closes idle connections and lets requests in flight
  // finish; connections close after their current answer. When requests are
  // still running after the time-out, their connections are closed and it
  // throws base::Error. Later calls return at once.
  void Shutdown(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the request asks for a WebSocket upgrade.
bool IsWebSocketUpgrade(const http::Request& req);
// Answers the upgrade and hands the connection to the returned WebSocket;
// the handler then owns it, and the connection ends with the handler. The
// writer must be the engine's and nothing written yet. Throws base::Error.
std::unique_ptr<http::WebSocket> AcceptWebSocket(http::Request& req, http::ResponseWriter& w);

}  // namespace http::engine
