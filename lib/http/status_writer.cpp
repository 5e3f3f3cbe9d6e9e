/*
 * Notes the status before passing each call on: the first explicit one wins, and a body begun
 * without one counts as 200.
 */
#include "http/status_writer.h"

namespace http {

StatusWriter::StatusWriter(http::ResponseWriter& inner) : inner_(inner) {}

void StatusWriter::WriteHeader(int status) {
  if (code_ == 0) code_ = status;
  inner_.WriteHeader(status);
}

void StatusWriter::Write(std::string_view data) {
  if (code_ == 0) code_ = 200;
  inner_.Write(data);
}

void StatusWriter::WriteFile(int fd, int64_t offset, int64_t length) {
  if (code_ == 0) code_ = 200;
  inner_.WriteFile(fd, offset, length);
}

}  // namespace http
