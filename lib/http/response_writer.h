// http response writer: how a handler answers.
//
// Set headers, then WriteHeader(status) once, then Write the body in pieces
// (a first Write without WriteHeader sends status 200). Without a
// Content-Length header the engine streams the body (chunked). The writer
// belongs to the engine and lives until the handler returns.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/headers.h"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after the header was sent have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes a piece of the body. Throws base::Error when the peer is gone.
  virtual void Write(std::string_view data) = 0;
  // Writes length bytes of the open file fd, from offset, as the next piece
  // of the body; the descriptor stays the caller's. The server engine sends
  // them without a copy through user space where the connection allows;
  // this default reads them in large blocks and passes them to Write.
  // Throws base::Error when the file ends early or cannot be read, or when
  // the peer is gone.
  virtual void WriteFile(int fd, int64_t offset, int64_t length);
  // Pushes what was written so far to the peer.
  virtual void Flush() = 0;
  // Whether the status line and headers have been sent.
  virtual bool HeadersSent() const = 0;
  // The status sent (0 before).
  virtual int Status() const = 0;
};

}  // namespace http
