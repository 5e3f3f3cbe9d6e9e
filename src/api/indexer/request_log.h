// indexer request log: the request logger styles of the search engine
// client ("Text", "Color", "Curl", "JSON"), each writing a request and its
// answer with their bodies. Only the package includes this header.
//
// The address written is the first configured one with its password
// masked; credentials never appear (the transport adds them). Write may be
// called from any thread at once; lines of two requests do not interleave.
#pragma once

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>

#include "api/indexer/elastic_config.h"

namespace vyro::indexer {

class RequestLog {
 public:
  RequestLog(ElasticRequestLogger style, std::ostream& out, std::string address);

  void Write(std::string_view method, std::string_view target, std::string_view requestBody,
             int status, std::string_view answerBody, std::chrono::nanoseconds took) const;

 private:
  ElasticRequestLogger style_;
  std::ostream& out_;
  std::string address_;
  mutable std::mutex mu_;
};

}  // namespace vyro::indexer
