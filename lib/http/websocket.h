// http websocket: a WebSocket connection as a handler sees it after the
// upgrade (see engine::AcceptWebSocket).
//
// The object belongs to the handler that accepted it; it is closed when
// destroyed. Read and Write block. One thread may read while another
// writes; writes and Close are serialized, reads must not overlap.
#pragma once

#include <string>
#include <string_view>

namespace http {

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Reads the next message into msg; returns false when the peer closed the
  // connection. Throws base::Error on a broken connection.
  virtual bool Read(std::string& msg, bool* binary = nullptr) = 0;
  // Sends one message as text (or binary). Throws base::Error when the
  // peer is gone.
  virtual void Write(std::string_view msg, bool binary = false) = 0;
  // Sends a close frame with the normal code; later calls do nothing.
  virtual void Close() = 0;
};

}  // namespace http
