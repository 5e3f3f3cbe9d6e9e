// httpclient pull: a request whose answer body the caller reads at its own
// pace, for answers that are handed on (a job's receipt or output, a
// webhook's answer) rather than read whole at once.
//
// Contract: Open runs the transfer on a thread of its own and returns once
// the answer's header arrived; a transport failure before that is thrown
// (http::client::Error). The body waits in a bounded buffer (kBuffered
// bytes), so a slow reader holds the transfer, never memory. The caller owns
// the answer; Close (or destruction) ends the transfer and joins its thread.
// Read and Close belong to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/client/httpclient.h"

namespace http::client {

class PullResponse {
 public:
  static constexpr size_t kBuffered = size_t{1} << 20;

  struct State;
  explicit PullResponse(std::shared_ptr<State> state);
  ~PullResponse();
  PullResponse(const PullResponse&) = delete;
  PullResponse& operator=(const PullResponse&) = delete;

  // The status line and headers, with the connection's facts.
  const Response& Head() const;
  int Status() const { return Head().Status; }
  std::string_view Header(std::string_view name) const { return Head().Get(name); }

  // Up to n bytes of the body; 0 at its end. A failure of the transfer
  // after the header is thrown here.
  size_t Read(char* buf, size_t n);
  // The rest of the body; more than max bytes throws base::Error "the
  // answer's body is longer than <max> bytes".
  std::string ReadAll(size_t max);
  // Ends the transfer (an unread rest is dropped) and waits for its thread.
  void Close();

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<PullResponse> Open(const Client& client, Request req);

}  // namespace http::client
