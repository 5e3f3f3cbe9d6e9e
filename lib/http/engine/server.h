// engine: the HTTP/1.1 server that every listener of vyro runs on.
//
// Contract: a Server accepts and parses on its own I/O threads, each with
// its own connections, and runs every request on the I/O thread that read
// it, so that request and answer stay on one thread. A handler may block
// (database, files, a slow peer): once it has run for a millisecond, or
// when it waits for the I/O thread itself (TLS, WebSocket), the I/O
// thread's other connections move on to a spare thread, so no other
// connection waits longer than that for it. One request per connection
// runs at a time. Request and response bodies
// stream: a handler reads the body in pieces and writes the answer in
// pieces (files through WriteFile, with sendfile on plain connections).
// Every read and write has a time-out; header and body sizes are limited,
// as are the connections per listener and per client address. No input of
// a client ends the process: a failure while reading, parsing or writing
// one connection ends that connection (SIGPIPE is ignored process-wide).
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
  // I/O threads (accept, TLS, parsing, handlers, socket writes); 0: one per
  // core that the process may use (its affinity mask when the server is
  // made).
  int IoThreads = 0;
  // Spare threads for the I/O threads whose handlers block: at most this
  // many handlers block at once without stalling other connections; beyond,
  // an I/O thread's connections wait until one of its handlers returns.
  // A handler that waits for its own I/O thread (TLS, WebSocket) always
  // gets a spare, started when none is left. 0: four per I/O thread, at
  // least 32.
  int Workers = 0;
  // Largest request line: beyond, status 414.
  size_t MaxRequestLineBytes = 32 * 1024;
  // Largest header field line, and most header fields: beyond, status 431.
  size_t MaxHeaderLineBytes = 32 * 1024;
  size_t MaxHeaderFields = 100;
  // Largest request line plus header fields; beyond: status 431.
  size_t MaxHeaderBytes = 128 * 1024;
  // Largest request body unless the handler sets a limit of its own
  // (BodyReader::SetLimit); 0: no limit. A longer body (by Content-Length
  // or as it arrives) fails the handler's read with a StatusError 413.
  uint64_t MaxBodyBytes = 64 << 20;
  // Time for the whole request header, from its first byte (and for the
  // TLS handshake).
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(20)};
  // The body must arrive at this average rate (bytes per second) once the
  // grace time from the end of the header has passed; a slower one closes
  // the connection. 0: no rate. Each read of the body waits at most
  // ReadTimeout. Up to 64 KiB of a body are read ahead before the handler
  // runs, so that a slow small body holds no thread.
  uint64_t MinBodyRate = 1024;
  std::chrono::milliseconds BodyRateGrace{std::chrono::seconds(20)};
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(60)};
  // Most handlers at once that may wait for more of their body than was
  // read ahead (a larger body, or one sent after "100-continue"), so that
  // slow uploads cannot take every thread. Beyond, as many requests again
  // wait for a place, holding no thread, up to BodyQueueTimeout and are
  // then answered 503; further ones are answered 503 at once. 0: half of
  // Workers.
  size_t MaxBodyHandlers = 0;
  std::chrono::milliseconds BodyQueueTimeout{std::chrono::seconds(10)};
  // Time for each write of the response.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(60)};
  // Time a kept-alive connection waits for its next request.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};
  // Most open connections of the listener, and of one client address
  // (0 for the address: no bound). A new connection beyond one of them
  // closes the oldest idle connection that counts against it; when none is
  // idle, the new one is closed at once. The connections of all servers of
  // the process together stay below ConnectionBound of its open-file limit,
  // which is also the listener's bound when MaxConnections is 0 or above it.
  // The default also bounds memory: an idle connection keeps a read buffer.
  size_t MaxConnections = 10000;
  size_t MaxConnectionsPerAddress = 1000;
  // HTTPS when set.
  std::optional<TlsOptions> Tls;
  // Where the engine reports failures it cannot hand to a handler (a
  // handler that threw, a failed accept); default: standard error.
  std::function<void(std::string_view)> LogError;
};

// The threads a server of the options runs, defaults resolved.
struct ThreadCounts {
  int io = 0;
  int workers = 0;
};
ThreadCounts ThreadsOf(const Options& o);

// The connections a process may hold open with this many descriptors: a
// quarter of them (at least half of the first 2048) stays for databases,
// files, logs and the search index.
size_t ConnectionBound(uint64_t openFiles);

// Called by a handler's code just before it waits for a peer (a database
// answer, a remote server): the other connections of its I/O thread go on
// on another thread at once, not only after the watch's delay. On a thread
// that runs no handler, or once the handler has handed over, it does
// nothing.
void WillBlock();

// The handler threads of every server of the process now, spares that
// were started while handlers blocked included: at most this many
// handlers wait for a peer at once.
int HandlerThreads();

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
