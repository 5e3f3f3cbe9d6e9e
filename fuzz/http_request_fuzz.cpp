// The engine's reading of requests: any bytes sent to a listener on
// loopback, then the end of the stream. The handler reads what the engine
// made of them (method, path, query, headers, body), so that every field
// of a parsed request is touched; the connection must end, whatever came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/engine/server.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace {

using namespace std::chrono_literals;

http::engine::Server& TheServer() {
  static std::unique_ptr<http::engine::Server> server = [] {
    http::engine::Options o;
    o.IoThreads = 1;
    o.Workers = 2;
    o.MaxBodyBytes = 1 << 20;
    o.ReadHeaderTimeout = 2s;
    o.ReadTimeout = 2s;
    o.WriteTimeout = 2s;
    o.IdleTimeout = 2s;
    o.LogError = [](std::string_view) {};
    auto s = std::make_unique<http::engine::Server>(
        std::move(o), [](http::Request& r, http::ResponseWriter& w) {
          std::string echo = r.Method + " " + r.Path + " ? " + r.RawQuery + " @ " + r.Host;
          for (const auto& f : r.Headers.All()) echo += "\n" + f.Name + ": " + f.Value;
          std::string body;
          try {
            body = r.ReadBody(1 << 20);
          } catch (const base::Error&) {
          }
          w.Header().Set("X-Echo-Length", std::to_string(echo.size() + body.size()));
          w.Write(echo);
        });
    s->Listen("127.0.0.1:0");
    s->Start();
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t port = TheServer().Port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  // The engine answers and closes; a connection still open after its
  // time-outs have passed is a fault.
  char buf[16384];
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) __builtin_trap();
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
