// httpclient: the one HTTP client of vyro (search engine, S3, webhooks,
// OAuth2, ACME, plugins), over libcurl.
//
// Contract: a Client holds only its options; each call opens its own
// transfer, so one Client may be used from any number of threads at once.
// Without a Pool every transfer opens a connection of its own and closes
// it; with one, connections are kept between transfers (see Pool).
// TLS peers are verified unless Options.VerifyTls is false for that peer.
// Failures of the transport (no connection, time-out, TLS) throw
// http::client::Error; any HTTP status is a normal Response. An exception
// thrown by a body callback ends the transfer and is rethrown unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace http::client {

struct Header {
  std::string Name;
  std::string Value;
};

// Open connections kept between transfers, by origin (scheme, host and
// port), so that a peer asked again and again is not dialled each time.
// A transfer takes the connection that became idle last for its origin and
// gives it back after a complete answer that left it open. Only GET and
// HEAD ride on a kept connection: when one dies before the first byte of
// the answer, libcurl sends the request once more on a new connection,
// which for any other method could repeat what the peer already began.
// Every other method goes on a connection of its own (kept afterwards when
// the answer leaves it open). Bounded: at most PerOrigin idle connections
// of one origin and Total in all; one idle for longer than MaxIdle is
// closed instead of used. Shared by any number of Clients and threads.
class Pool {
 public:
  struct Limits {
    size_t PerOrigin = 16;
    size_t Total = 64;
    std::chrono::milliseconds MaxIdle{std::chrono::seconds(30)};
  };
  explicit Pool(Limits limits);
  Pool() : Pool(Limits{}) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // The connections idle now.
  size_t Idle() const;

  struct Impl;

 private:
  friend class Client;
  std::unique_ptr<Impl> impl_;
};

struct Options {
  // Where connections are kept between transfers; null: none are.
  std::shared_ptr<Pool> Connections{};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // The whole transfer; 0: no limit (streams of any length).
  std::chrono::milliseconds Timeout{0};
  // Ends a transfer that moves no byte for this long; 0: never.
  std::chrono::milliseconds StallTimeout{std::chrono::seconds(60)};
  bool VerifyTls = true;
  // PEM file of the authorities to trust instead of the system's.
  std::string CaFile{};
  bool FollowRedirects = false;
  // Leave the proxy settings of the environment (http_proxy, ...) unused.
  bool NoProxy = false;
  // TCP keep-alive probes at this interval; 0: none.
  std::chrono::milliseconds KeepAlive{0};
  // How long a request that asks for "100 Continue" waits for it before it
  // sends its body anyway; 0: libcurl's default.
  std::chrono::milliseconds ExpectContinueTimeout{0};
  std::string UserAgent = "vyro";
  // The most a reply body read whole by Do may hold (streamed bodies are
  // not held); a longer one ends the transfer with an Error.
  size_t MaxBody = size_t{1} << 30;
  // The bytes read from the connection at a time, handed to onData in
  // pieces of at most this size; 0: libcurl's default (16 KiB). Larger for
  // long streams: fewer reads and pieces.
  size_t ReceiveBuffer = 0;
};

// What a transfer's trace hook is told: libcurl's own notes (connecting,
// name resolution, connection kept or closed), the request's header block
// as sent, and the pieces of the body as sent.
enum class TraceKind { kText, kHeaderOut, kDataOut };

struct Request {
  std::string Method = "GET";
  std::string Url;
  std::vector<Header> Headers;
  // The body: either the text, or a reader called for pieces until it
  // returns 0 (then bodySize is its length, or -1 to send it chunked).
  std::string Body;
  std::function<size_t(char* buf, size_t n)> BodyReader;
  int64_t BodySize = -1;
  // Called while the transfer runs, at least once a second, with the bytes
  // received so far and whether the answer's headers have come; an
  // exception it throws ends the transfer and is rethrown (deadlines of the
  // caller's own).
  std::function<void(int64_t received, bool headers)> Progress;
  // With a reader, whether to wait (up to a second) for "100 Continue"
  // before sending: off for live streams that a peer takes at once.
  bool ExpectContinue = true;
  // Called on the transfer's thread as libcurl works (its debug callback);
  // an exception it throws is dropped.
  std::function<void(TraceKind kind, std::string_view data)> Trace;
};

struct Response {
  int Status = 0;
  std::vector<Header> Headers;  // of the final answer
  std::string Body;             // empty when streamed
  // The connection that carried the answer: an identity of its transfer
  // handle, whether it was an open one taken again, how long it had been
  // idle in the Pool then, and the peer's address and port. Set before
  // onHeader runs.
  std::string Connection;
  bool ConnectionReused = false;
  std::chrono::nanoseconds ConnectionIdle{0};
  std::string RemoteAddr;
  // The first value of the header (case-insensitive), or empty.
  std::string_view Get(std::string_view name) const;
};

// A failure of the transport: the text is "Unable to <method> <url>: <why>",
// with a password in the URL's user information shown as "xxxxx".
class Error : public base::ErrorBase<Error> {
 public:
  Error(std::string method, std::string url, int curlCode, std::string reason);
  int CurlCode() const { return curlCode_; }
  bool Timeout() const;
  // libcurl's text for the failure's kind ("Couldn't connect to server"),
  // without the detail, which names addresses and ports.
  std::string Kind() const;

 private:
  int curlCode_;
};

class Client {
 public:
  explicit Client(Options options = {});

  // Runs the request and returns the answer with its whole body.
  Response Do(const Request& req) const;
  // Runs the request and streams the answer: onHeader once with status and
  // headers, then onData for each piece of the body. Returns the answer
  // without its body.
  Response Stream(const Request& req, const std::function<void(const Response&)>& onHeader,
                  const std::function<void(std::string_view)>& onData) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace http::client
