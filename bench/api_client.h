// Benchmark support: JSON calls to the API of a running server as one
// user, each call ending the benchmark (status 1, the answer printed) when
// it does not answer 200.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "http/client/httpclient.h"
#include "json/json.h"

namespace vyro::bench {

class ApiClient {
 public:
  // base: the server's address without "/api/v1"; token: a bearer token.
  ApiClient(std::string base, std::string token)
      : base_(std::move(base)), token_(std::move(token)) {}
  // The answer of method on "/api/v1" + path with the JSON body (null for
  // an empty answer).
  boost::json::value Do(const std::string& method, const std::string& path,
                        const std::string& body = "") {
    http::client::Request r;
    r.Method = method;
    r.Url = base_ + "/api/v1" + path;
    r.Headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    r.Body = body;
    const http::client::Response a = client_.Do(r);
    if (a.Status != 200) {
      std::fprintf(stderr, "%s %s: %d %s\n", method.c_str(), path.c_str(), a.Status,
                   a.Body.substr(0, 400).c_str());
      std::exit(1);
    }
    return a.Body.empty() ? boost::json::value() : json::ParseStrict(a.Body);
  }
  const std::string& Token() const { return token_; }

 private:
  std::string base_, token_;
  http::client::Client client_;
};

}  // namespace vyro::bench
