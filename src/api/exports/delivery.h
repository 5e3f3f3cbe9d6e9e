// exports delivery: the pieces that export file delivery shares with its
// callers: the download-event logger, the response writer that sends a
// member's bytes into an archive, and the XSLT output filter.
//
// Contract: LogEvent's queue is fed and closed by one writer, and its wait
// handle is waited for once the queue is closed. A resWriter lives on the
// request's task and must not outlive its sink and response. An XSLT
// filter is written by the caller's task; its destination is written only
// by the filter's task until the wait handle is released.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/global/context_fwd.h"
#include "http/headers.h"
#include "http/response_writer.h"

namespace vyro::event {
class Info;
}
namespace vyro::baseconfig {
struct File;
}
namespace vyro::objectexport {
class ObjectStream;
}

namespace vyro::exports {

// A count of tasks to wait for; Done may be called from any thread.
class WaitHandle {
 public:
  explicit WaitHandle(int count = 1) : count_(count) {}
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

// Starts the task that stores one OBJECT_DOWNLOAD event per object sent
// into the queue (room for 1000), in inserts of 1000 events, each in a
// write transaction of its own; a failed insert is logged ("unable to save
// events") and its events dropped. The info is shared by every event. The
// caller closes the queue once and then waits on the handle.
std::pair<std::shared_ptr<objectexport::ObjectStream>, std::shared_ptr<WaitHandle>> LogEvent(
    const global::Context& ctx, std::shared_ptr<const event::Info> info);

// A response writer whose body goes to the sink and whose headers go to a
// map of its own; the status goes to the real response.
class resWriter : public http::ResponseWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  resWriter(Sink writer, http::ResponseWriter& resW) : writer_(std::move(writer)), resW_(resW) {}

  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override { resW_.WriteHeader(status); }
  void Write(std::string_view data) override { writer_(data); }
  void Flush() override {}
  bool HeadersSent() const override { return resW_.HeadersSent(); }
  int Status() const override { return resW_.Status(); }

 private:
  Sink writer_;
  http::ResponseWriter& resW_;
  http::Headers header_;
};

// The XSLT filter in front of dst: what is written into the returned
// writer goes as standard input to the produce configuration's XSLT job on
// the exec server, whose answer body is copied to dst. Close ends the
// job's input; then wait on the handle before finishing dst. A failure
// of the job reaches dst as its text ("XSLT exec failed: ...") and the
// caller's later writes (and Check) as the thrown error; input written
// after the job has answered (whatever its status) is dropped. Throws before
// anything starts: "No XSLT config found, unable to produce XSLT.", the
// placeholders' failures and "Creating job failed.: ...".
class XSLTWriter {
 public:
  virtual ~XSLTWriter() = default;
  // Throws the filter's failure once there is one.
  virtual void Write(std::string_view data) = 0;
  // Ends the job's input; never throws.
  virtual void Close() = 0;
  // After the wait: throws the filter's failure, if any.
  virtual void Check() = 0;
};
using ByteSink = std::function<void(std::string_view)>;
std::pair<std::unique_ptr<XSLTWriter>, std::shared_ptr<WaitHandle>> WriterWrapXSLT(
    const global::Context& ctx, ByteSink dst, const baseconfig::File& stylesheet);

}  // namespace vyro::exports
