// callback: the exec client (RunExecJob: an exec server with a free slot,
// reserved with a token, gets the job), the error marker of failures worth
// trying again later, and the two-ended CallbackRunner contract through
// which a callback's input is produced and its answer consumed, whether it
// runs as an exec-server job or as a webhook.
//
// Contract: RunExecJob runs in the caller's task; what it shares with other
// callers is the process's pool of open connections to exec servers, which
// token requests take again (job requests go on connections of their own);
// any number of callers may run it at once. The caller owns the answer it
// returns (closing it ends the transfer). Every request to an exec server
// is signed with vyro.execserver.secret (api/execserver/sign.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/execserver/job.h"
#include "api/fileexec/fileexec.h"
#include "base/error.h"
#include "core/global/context_fwd.h"
#include "http/client/pull.h"

namespace vyro::config {
struct ConfigExecserverClient;
}

namespace vyro::baseconfig::callback {

// The answer of an exec server's job or of a webhook: status, headers and
// a body read as it arrives.
using Answer = http::client::PullResponse;

// One connection used for a job's requests.
struct ConnInfo {
  std::string Pointer;
  bool Reused = false;
  bool WasIdle = false;
  std::string RemoteAddr;
};

// A failure worth trying again later: "Requeueable error: <cause>",
// unwrapping to its cause. IsRequeueable finds one anywhere in a chain.
class ErrRequeueableT : public base::ErrorBase<ErrRequeueableT> {
 public:
  explicit ErrRequeueableT(const std::exception& cause);
  std::string Message() const override;
};
bool IsRequeueable(const std::exception& err);

// "All execserver are busy".
base::Error ErrAllExecserversBusy();

// A request body read in pieces (0 at its end); Close ends it early, so
// that the sending side stops.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual size_t Read(char* buf, size_t n) = 0;
  virtual void Close() {}
};

// A bounded in-memory pipe: Write waits while kCapacity bytes are unread
// and throws once the reading end closed; Read waits for bytes or the
// writer's CloseWrite. For a runner's Start writing what Init's reader
// delivers, from two threads.
class Pipe : public BodyReader {
 public:
  static constexpr size_t kCapacity = size_t{1} << 20;
  Pipe();
  ~Pipe() override;
  void Write(std::string_view data);
  void CloseWrite();
  size_t Read(char* buf, size_t n) override;
  void Close() override;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A body of a text held whole.
class TextReader : public BodyReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  size_t Read(char* buf, size_t n) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Sends the job to a configured exec server of the service (the settings
// of vyro.execserver) and returns its answer with any status. The job's
// Timeout 0 becomes pluginJobTimeoutSec; busy passes repeat every second
// until connectTimeoutSec passed. input (may be null) is the job request's
// body; it must outlive the answer, since the request may still send while
// the answer is read. conns, when given, receives every connection used, also on failure.
// Throws "Unable to parse execserver URL %q", "Unable to get job token",
// "[%s] Unable to create request %q", "[%s] Unable to perform request %s",
// "[%s] Service %q not configured in execserver.addresses" and
// ErrAllExecserversBusy, the retryable ones inside ErrRequeueableT.
std::unique_ptr<Answer> RunExecJob(const global::Context& ctx, std::string_view service,
                                   BodyReader* input, execserver::Job job,
                                   std::vector<ConnInfo>* conns = nullptr);
// The same with the given settings instead of the process's.
std::unique_ptr<Answer> RunExecJob(const global::Context& ctx,
                                   const config::ConfigExecserverClient& cfg,
                                   std::string_view service, BodyReader* input, execserver::Job job,
                                   std::vector<ConnInfo>* conns = nullptr);

// The named values handed to a callback program.
using CallbackInfo = boost::json::object;

// The two ends of one callback run: Init gives the request body, Start
// (in a task of its own, right after Init) produces it, Done runs exactly
// once at the end with the answer when one came and the failure when there
// was one; what Done throws is the callback's failure.
class CallbackRunner {
 public:
  virtual ~CallbackRunner() = default;
  virtual void Done(const global::Context& ctx, Answer* answer, const std::exception* err) = 0;
  virtual CallbackInfo Info(const global::Context& ctx) = 0;
  virtual std::shared_ptr<BodyReader> Init(const global::Context& ctx) = 0;
  virtual void Start(const global::Context& ctx) = 0;
};

// Runs the runner's Start in a task of its own; a panic (any exception)
// inside is logged at error level as "Plugin.RunCallback: panic in start,
// cancelling exec", the reader is closed and onPanic (when given) called.
// Join waits for it.
class StartTask {
 public:
  StartTask(const global::Context& ctx, CallbackRunner& runner, std::shared_ptr<BodyReader> body,
            std::function<void()> onPanic = {});
  ~StartTask();
  void Join();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A callback or extension of a plugin manifest: the single key "exec".
struct Callback {
  fileexec::Exec Exec;
};
// Callbacks by name, as a manifest lists them.
using Callbacks = std::map<std::string, Callback>;
// The callbacks of a manifest (its YAML as a tree): names to mappings with
// the one key "exec", read in the manifest form (fileexec::ExecFromManifest).
Callbacks CallbacksFromManifest(const boost::json::value& v);

}  // namespace vyro::baseconfig::callback
