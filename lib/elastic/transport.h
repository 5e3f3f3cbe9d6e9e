// elastic transport: sends one request to the search engine and returns its
// answer, the same way for a cluster and for the embedded engine.
//
// Addresses are URLs ("http://host:9200", "https://host/prefix") reached over
// libcurl, with the user name and password as basic authentication when a
// user name is given; or a single "embedded:<directory>", served in-process
// by the embedded engine of that directory (shared by the whole process).
// With several URLs a request goes to the first and moves on to the next
// only when the transport fails (no connection, time-out, TLS); any HTTP
// status is an answer. Send may be called from any thread at once.
// Construction throws base::Error for an empty list, an embedded address
// beside others, or an embedded engine that cannot be opened; Send throws
// the transport's error when every address failed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace elastic {

struct TransportOptions {
  std::vector<std::string> addresses;
  std::string username;
  std::string password;
  bool verifyTls = true;
  // The whole exchange with a cluster; 0: no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct Reply {
  int status = 0;
  std::string body;  // JSON (text for _cat without format=json); empty for HEAD
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // method: "GET", "HEAD", "PUT", "POST", "DELETE"; target: path and query,
  // percent-encoded ("/objects/_doc/12?refresh=wait_for"); body: JSON, or
  // NDJSON for "_bulk".
  Reply Send(std::string_view method, std::string_view target, std::string_view body) const;

  bool Embedded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace elastic
