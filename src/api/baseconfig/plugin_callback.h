// plugin callbacks: running a callback that a plugin's manifest declares.
// A runner (CallbackRunner) prepares what the callback gets (its info
// record and its standard input) and reads what it answers; the job that
// runs the callback's commands goes to an exec server of the callback's
// service, which fetches the plugin's files from its job address.
//
// Contract: RunCallbackByName and RunCallback run on the caller's thread
// and wait for the job; the runner's Start runs in a task of its own. The info record handed to a
// callback holds no secret in the clear but the calling plugin's own settings: the configuration
// in it is the API form, whose secrets are masks, and the request's credentials (the
// "Authorization", "Proxy-Authorization", "X-Vyro-Authorization" and "Cookie" headers, access
// tokens in the query) are left out. Its "api_user_access_token" is never the request's own token
// but one minted for the run by the issuer that the server set (SetCallbackTokenIssuer), revoked
// once the run ended.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/baseconfig/callback/callback.h"
#include "core/global/context.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace vyro::baseconfig {

struct Plugin;
struct PluginCallback;

// The callback kinds of a manifest's "callbacks".
inline constexpr std::string_view kCallbackDbPreSave = "db_pre_save";
inline constexpr std::string_view kCallbackTransitionPreSave = "callback_transition_pre_save";

// Runs the plugin's callback of the kind ("db_pre_save", "export",
// "export_transport", "callback_transition_pre_save") and name through the
// runner and says whether it ran. A disabled plugin logs "Skipping callback
// for plugins, it is disabled" at trace level and runs nothing; a callback
// the plugin does not declare runs nothing; neither is an error. Throws
// what RunCallback throws.
bool RunCallbackByName(const global::Context& ctx, const Plugin& plugin, std::string_view kind,
                       std::string_view name, callback::CallbackRunner& runner);

// Runs one callback definition of the plugin as an exec-server job: Init's
// reader is the job's standard input, Start writes it in a task of its own,
// and Done gets the answer (or none) and the failure (a transport failure,
// the "X-Execserver-Error" header or "Execserver error: %s" of a non-200
// answer) with the caller's context. "%info.json%" in the commands is the
// compact JSON of Info, in which "%_exec.pluginDir%" reads
// "%__exec.pluginDir%". Throws "RunCallback error: No commands in exec"
// and what Done throws.
void RunCallback(const global::Context& ctx, const Plugin& plugin, callback::CallbackRunner& runner,
                 const PluginCallback& cb);

// Mints the short-lived access tokens of callback runs; the server's token
// store implements it. Safe from any thread.
class CallbackTokenIssuer {
 public:
  virtual ~CallbackTokenIssuer() = default;
  // A new token of the context's session user with the scopes of the
  // request's token, valid for life; empty without either.
  virtual std::string Mint(const global::Context& ctx, std::chrono::seconds life) = 0;
  // Ends the token at once; an unknown one is no error.
  virtual void Revoke(std::string_view token) = 0;
};
// Sets the process's issuer (at start-up; null: no tokens are minted).
void SetCallbackTokenIssuer(std::shared_ptr<CallbackTokenIssuer> issuer);

// The token of one callback run: minted by the issuer on construction
// unless mint is false (none without an issuer or a session user), revoked
// on destruction.
// Context() is ctx carrying it, from which NewCallbackInfo and
// SetCallbackToken take it.
class CallbackToken {
 public:
  CallbackToken(const global::Context& ctx, std::chrono::seconds life, bool mint = true);
  ~CallbackToken();
  CallbackToken(const CallbackToken&) = delete;
  CallbackToken& operator=(const CallbackToken&) = delete;
  const global::Context& Context() const { return ctx_; }
  const std::string& Text() const { return token_; }

 private:
  std::shared_ptr<CallbackTokenIssuer> issuer_;
  std::string token_;
  global::Context ctx_;
};

// Sets "api_user_access_token" of info to the token of the run that ctx
// carries, when it carries a non-empty one; for runners whose info was made before the
// run began.
void SetCallbackToken(const global::Context& ctx, boost::json::object& info);

// The info record of a callback of the plugin (nullptr: of no plugin, as
// for webhooks): "request" ({"query", "url" (a record of the eleven
// address parts, "User" null), "host", "method", "header"} of the request
// when given, without credentials), "config" (the base configuration's API
// form with defaults applied and the ":info" entries, without the system
// groups "xmlmapping" and "produce_config"; every secret a mask, except
// those of the plugin's own groups, which it gets readable), "api_url" (the
// API's internal callback URL) and "api_user_access_token" (the token of
// the run that ctx carries, else empty).
boost::json::object NewCallbackInfo(const global::Context& ctx, const http::Request* req,
                                    const Plugin* plugin);

// The runner of a plugin's API extension for one request: the request's
// body is the job's standard input (streamed, never read whole), Start does
// nothing, Info is NewCallbackInfo of the request with "plugin":
// {"manifest": <the manifest's JSON form>}. Done copies the job's
// "Content-Type" to w; a 200 answer's body is copied to w; any other answer
// copies "X-Execserver-Error", and a JSON body ("application/json") goes to
// w unchanged with the status of the API error record it strictly is
// ("statuscode", 500 for 0), else the job's status; another body is copied
// with the job's status and the incoming failure only logged, since the
// client already has its answer. Without an answer Done throws the
// failure, which the route writes. ctx, w, req and plugin outlive the
// runner.
std::unique_ptr<callback::CallbackRunner> NewExtensionRunner(const global::Context& ctx,
                                                             http::ResponseWriter& w,
                                                             http::Request& req,
                                                             const Plugin& plugin);

}  // namespace vyro::baseconfig
