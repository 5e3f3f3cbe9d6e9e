// plugin callbacks: running a callback that a plugin's manifest declares.
// A runner (CallbackRunner) prepares what the callback gets (its info
// record and its standard input) and reads what it answers; the job that
// runs the callback's commands is the callback executor, which the program
// registers once at start-up (the exec server's client).
//
// Contract: RunCallbackByName runs on the caller's thread and waits for the
// job. The info record handed to a callback holds no access token and no
// secret in the clear: the configuration in it is the API form, whose
// secrets are masks, and the request's credentials (the "Authorization" and
// "Cookie" headers, access tokens in the query) are left out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/global/context_fwd.h"

namespace http {
struct Request;
}

namespace vyro::fileexec {
struct Exec;
}

namespace vyro::baseconfig {

struct Plugin;

// The callback kinds of a manifest's "callbacks".
inline constexpr std::string_view kCallbackDbPreSave = "db_pre_save";

// What the job of a callback gave back.
struct CallbackResult {
  // The job ran and ended well; else Error says why.
  bool Ok = false;
  std::string Error;
  // What the job wrote as its answer.
  std::string Body;
};

// One run of a callback: Info and Start before the job, Done after it.
class CallbackRunner {
 public:
  virtual ~CallbackRunner() = default;
  // The record the job gets as "%info.json%".
  virtual const boost::json::object& Info() const = 0;
  // The job's standard input.
  virtual std::string Start(const global::Context& ctx) = 0;
  // Reads the job's result; throws what fails the callback.
  virtual void Done(const global::Context& ctx, const CallbackResult& result) = 0;
};

// Runs the declared callback (its job definition from the manifest) with
// the standard input and the info record.
using CallbackExecutor = std::function<CallbackResult(
    const global::Context& ctx, const Plugin& plugin, std::string_view kind, std::string_view name,
    const fileexec::Exec& definition, const std::string& input,
    const boost::json::object& info)>;

// Registers the process's executor (an empty function removes it); at
// start-up only, before requests run.
void SetCallbackExecutor(CallbackExecutor exec);

// Runs the plugin's callback of the kind and name through the runner. A
// disabled plugin logs "Skipping callback for plugins, it is disabled" at
// trace level and does nothing; a callback the plugin does not declare does
// nothing. Without a registered executor it throws base::Error "Unable to
// execute callback %q for plugin %q: no exec server". The runner's Done
// decides the outcome.
void RunCallbackByName(const global::Context& ctx, const Plugin& plugin, std::string_view kind,
                       std::string_view name, CallbackRunner& runner);

// The info record of a callback: "request" ({"query", "url", "host",
// "method", "header"} of the request when given, without credentials),
// "config" (the base configuration's API form, values only, without the
// groups "xmlmapping" and "produce_config" and the hidden ones) and
// "api_url" (the API's internal callback URL).
boost::json::object NewCallbackInfo(const global::Context& ctx, const http::Request* req);

}  // namespace vyro::baseconfig
