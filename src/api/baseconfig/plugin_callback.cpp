#include "api/baseconfig/plugin_callback.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/config.h"
#include "api/baseconfig/defs.h"
#include "api/baseconfig/param.h"
#include "api/baseconfig/plugin.h"
#include "api/baseconfig/value.h"
#include "api/fileexec/fileexec.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "core/verrors/api_error.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/status.h"
#include "json/codec.h"

namespace vyro::baseconfig {

namespace {

// What the exec server replaces with the folder of the plugin's files.
constexpr std::string_view kPluginDirPlaceholder = "%_exec.pluginDir%";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Query parameters that carry credentials.
bool secretParam(std::string_view name) {
  return sameName(name, "access_token") || sameName(name, "token");
}

boost::json::object requestInfo(const http::Request& req) {
  boost::json::object query;
  std::string clean;
  for (const auto& [name, values] : base::ParseQuery(req.RawQuery)) {
    if (secretParam(name)) continue;
    boost::json::array vs;
    for (const std::string& v : values) {
      vs.emplace_back(v);
      if (!clean.empty()) clean += '&';
      base::AppendQueryEscaped(clean, name);
      clean += '=';
      base::AppendQueryEscaped(clean, v);
    }
    query[name] = std::move(vs);
  }
  boost::json::object header;
  for (const http::HeaderField& f : req.Headers.All()) {
    if (sameName(f.Name, "Authorization") || sameName(f.Name, "Cookie") ||
        sameName(f.Name, "Proxy-Authorization") || sameName(f.Name, "X-Vyro-Authorization")) {
      continue;
    }
    boost::json::value& slot = header[f.Name];
    if (!slot.is_array()) slot = boost::json::array();
    slot.as_array().emplace_back(f.Value);
  }
  boost::json::object r;
  r["query"] = std::move(query);
  // The request address as the server saw it: a path and its query.
  boost::json::object url;
  url["Scheme"] = "";
  url["Opaque"] = "";
  url["User"] = nullptr;
  url["Host"] = "";
  url["Path"] = req.Path;
  url["RawPath"] = "";
  url["OmitHost"] = false;
  url["ForceQuery"] = false;
  url["RawQuery"] = clean;
  url["Fragment"] = "";
  url["RawFragment"] = "";
  r["url"] = std::move(url);
  r["host"] = req.Host;
  r["method"] = req.Method;
  r["header"] = std::move(header);
  return r;
}

// The request's body as the job's standard input.
class RequestBody : public callback::BodyReader {
 public:
  explicit RequestBody(http::Request& req) : req_(req) {}
  size_t Read(char* buf, size_t n) override {
    if (req_.Body == nullptr || closed_) return 0;
    return req_.Body->Read(buf, n);
  }
  void Close() override { closed_ = true; }

 private:
  http::Request& req_;
  bool closed_ = false;
};

// The most of an extension's JSON error answer read whole.
constexpr size_t kMaxExtensionJson = size_t{64} << 20;

class ExtensionRunner : public callback::CallbackRunner {
 public:
  ExtensionRunner(http::ResponseWriter& w, http::Request& req, const Plugin& plugin)
      : w_(w), req_(req), plugin_(plugin) {}

  std::shared_ptr<callback::BodyReader> Init(const global::Context&) override {
    return std::make_shared<RequestBody>(req_);
  }
  void Start(const global::Context&) override {}
  callback::CallbackInfo Info(const global::Context& ctx) override {
    callback::CallbackInfo info = NewCallbackInfo(ctx, &req_, &plugin_);
    boost::json::object p;
    p["manifest"] = json::ParseStrict(ManifestJSON(plugin_.Manifest));
    info["plugin"] = std::move(p);
    return info;
  }
  void Done(const global::Context& ctx, callback::Answer* answer,
            const std::exception* err) override {
    if (answer == nullptr) {
      if (err == nullptr) return;
      if (const auto* e = dynamic_cast<const base::Error*>(err)) e->Rethrow();
      throw base::Error(err->what());
    }
    struct Closer {
      callback::Answer& a;
      ~Closer() { a.Close(); }
    } closer{*answer};
    const std::string contentType(answer->Header("Content-Type"));
    if (!contentType.empty()) w_.Header().Set("Content-Type", contentType);
    if (answer->Status() == 200) {
      w_.WriteHeader(200);
      copyBody(*answer);
      return;
    }
    if (const std::string_view e = answer->Header("X-Execserver-Error"); !e.empty()) {
      w_.Header().Set("X-Execserver-Error", std::string(e));
    }
    if (contentType == "application/json") {
      std::string body;
      try {
        body = answer->ReadAll(kMaxExtensionJson);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx)
            .Error()
            .Str("error", e.what())
            .Msg("Extension Runner: Unable to read body from response");
        rethrow(err);
        return;
      }
      int status = answer->Status();
      try {
        verrors::APIerror rec;
        json::Decode(json::ParseStrict(body), rec, json::kStrict);
        status = rec.StatusCode == 0 ? 500 : static_cast<int>(rec.StatusCode);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception&) {
        // Not an error record: the job's status stands.
      }
      if (status < 100 || status > 599) status = 500;
      w_.WriteHeader(status);
      w_.Write(body);
      return;
    }
    // Status and body go to the client as they came; the failure is
    // logged, since the client has its answer already.
    w_.WriteHeader(answer->Status());
    try {
      copyBody(*answer);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      global::Log(ctx)
          .Error()
          .Str("error", e.what())
          .Msg("Extension Runner: Unable to read body from response");
    }
    if (err != nullptr) {
      global::Log(ctx).Error().Str("error", err->what()).Msg("Extension answered with a failure");
    }
  }

 private:
  static void rethrow(const std::exception* err) {
    if (err == nullptr) return;
    if (const auto* e = dynamic_cast<const base::Error*>(err)) e->Rethrow();
    throw base::Error(err->what());
  }
  void copyBody(callback::Answer& a) {
    std::string buf(size_t{64} << 10, '\0');
    while (const size_t n = a.Read(buf.data(), buf.size())) {
      w_.Write(std::string_view(buf.data(), n));
    }
  }

  http::ResponseWriter& w_;
  http::Request& req_;
  const Plugin& plugin_;
};

// Whether the group belongs to the plugin (nullptr: none does).
bool ownGroup(const Config& c, const Plugin* plugin) {
  return plugin != nullptr && c.ConfigDef != nullptr && c.ConfigDef->PluginName == plugin->Name;
}

// Puts the readable text of every secret of v (of the definition def, in
// forms and table rows as well) into api, v's API form.
void unmask(boost::json::value& api, const ConfigValue& v, const ConfigParam* def) {
  if (def == nullptr) return;
  if (def->Type == "secret") {
    api = v.ValueTextDecrypted();
  } else if (def->Type == "form" && api.is_object()) {
    for (const auto& [name, member] : v.ValueForm) {
      const auto it = def->Parameters.find(name);
      boost::json::value* slot = api.as_object().if_contains(name);
      if (it != def->Parameters.end() && slot != nullptr) unmask(*slot, member, &it->second);
    }
  } else if (def->Type == "table" && api.is_array() &&
             api.as_array().size() == v.ValueTable.size()) {
    for (size_t i = 0; i < v.ValueTable.size(); ++i) {
      if (!api.as_array()[i].is_object()) continue;
      for (const auto& [name, cell] : v.ValueTable[i]) {
        boost::json::value* slot = api.as_array()[i].as_object().if_contains(name);
        if (slot != nullptr) unmask(*slot, cell, ByName(def->TableFields, name));
      }
    }
  }
}

// The configuration a callback of the plugin gets: the API form with
// defaults and value information, without the system groups "xmlmapping"
// and "produce_config". Secrets are masks, except in the plugin's own
// groups, which exist for it.
boost::json::value callbackConfig(const global::Context& ctx, const BaseConfig& bc,
                                  const Plugin* plugin) {
  const auto shown = [](const global::Context&, const Config& c) {
    const bool system = c.ConfigDef == nullptr || c.ConfigDef->PluginName.empty();
    return !(system && (c.Name == "xmlmapping" || c.Name == "produce_config"));
  };
  baseconfig::ConfigApiTopLevel top = bc.ConfigApiTopLevel(ctx, true, shown, false, false);
  const auto part = plugin != nullptr ? top.Plugin.find(plugin->Name) : top.Plugin.end();
  if (part != top.Plugin.end()) {
    for (const auto& c : bc.ConfigList) {
      if (!ownGroup(*c, plugin)) continue;
      const auto group = part->second.Config.find(c->Name);
      if (group == part->second.Config.end() || !group->second.is_object()) continue;
      for (const auto& [key, v] : c->Values) {
        // The value shown, as the API form chose it (defaults applied).
        const ConfigValue& value = v.DefaultValue() != nullptr ? *v.DefaultValue() : v;
        if (boost::json::value* slot = group->second.as_object().if_contains(key)) {
          unmask(*slot, value, value.ConfigParam != nullptr ? value.ConfigParam : v.ConfigParam);
        }
      }
    }
  }
  return json::Encode(top);
}

// Marks the arguments of the job that the information filled in, so that
// logs and receipts show them as the commands wrote them (template: the
// same definition converted without replacements).
void hideInfo(execserver::Job& job, const execserver::Job& template_) {
  if (job.Commands.size() != template_.Commands.size()) return;
  for (size_t c = 0; c < job.Commands.size(); ++c) {
    std::vector<execserver::Arg>& args = job.Commands[c].Args;
    const std::vector<execserver::Arg>& as = template_.Commands[c].Args;
    if (args.size() != as.size()) continue;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i].Value != as[i].Value) args[i].LogValue = as[i].Value;
    }
  }
}

// The token of the callback run.
const global::Key<std::string> kCallbackTokenKey{"CallbackToken"};

std::mutex issuerMu;
std::shared_ptr<CallbackTokenIssuer> issuer;  // guarded by issuerMu

// The longest a job may take: its own time-out, else the exec client's,
// and the wait for a free exec server.
std::chrono::seconds jobLife(const fileexec::Exec& def) {
  const config::ConfigExecserverClient& c =
      global::G().Config.Section(config::kExecserverClientSection);
  std::chrono::seconds job{def.TimeoutSec};
  if (job.count() <= 0) job = c.PluginJobTimeoutDur;
  if (job.count() <= 0) job = std::chrono::seconds(c.PluginJobTimeoutSec);
  if (job.count() <= 0) job = std::chrono::seconds(300);
  return job + std::max(c.ConnectTimeoutDur, std::chrono::seconds(c.ConnectTimeoutSec)) +
         std::chrono::seconds(10);
}

}  // namespace

void SetCallbackTokenIssuer(std::shared_ptr<CallbackTokenIssuer> i) {
  std::lock_guard lock(issuerMu);
  issuer = std::move(i);
}

CallbackToken::CallbackToken(const global::Context& ctx, std::chrono::seconds life, bool mint) {
  if (mint) {
    std::lock_guard lock(issuerMu);
    issuer_ = issuer;
  }
  if (issuer_ != nullptr) token_ = issuer_->Mint(ctx, life);
  // An empty token also hides one of an outer run.
  ctx_ = ctx.WithValue(kCallbackTokenKey, token_);
}

CallbackToken::~CallbackToken() {
  if (issuer_ == nullptr || token_.empty()) return;
  try {
    issuer_->Revoke(token_);
  } catch (const std::exception& e) {
    global::Log(ctx_).Error().Str("error", e.what()).Msg("Unable to revoke the callback's token");
  }
}

void SetCallbackToken(const global::Context& ctx, boost::json::object& info) {
  const std::string* t = ctx.Find(kCallbackTokenKey);
  if (t != nullptr && !t->empty()) info["api_user_access_token"] = *t;
}

bool RunCallbackByName(const global::Context& ctx, const Plugin& plugin, std::string_view kind,
                       std::string_view name, callback::CallbackRunner& runner) {
  if (!plugin.Enabled) {
    global::Log(ctx)
        .Trace()
        .Str("Plugin", plugin.Name)
        .Str("Callback", name)
        .Msg("Skipping callback for plugins, it is disabled");
    return false;
  }
  const PluginCallback* cb = nullptr;
  try {
    cb = &plugin.FindCallback(kind, name);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
  RunCallback(ctx, plugin, runner, *cb);
  return true;
}

void RunCallback(const global::Context& ctx, const Plugin& plugin, callback::CallbackRunner& runner,
                 const PluginCallback& cb) {
  // Revoked once Done returned (it is destroyed last).
  const CallbackToken token(ctx, jobLife(cb.Exec));
  auto [run, cancel] = token.Context().WithCancel();
  struct Guard {
    global::CancelFunc& c;
    ~Guard() { c(); }
  } guard{cancel};
  std::shared_ptr<callback::BodyReader> body = runner.Init(run);
  std::unique_ptr<callback::Answer> answer;
  std::exception_ptr failure;
  {
    callback::StartTask start(run, runner, body, cancel);
    // The writer of an unread pipe ends once its reader is gone.
    struct Closer {
      callback::BodyReader* b;
      ~Closer() {
        if (b != nullptr) b->Close();
      }
    } closer{body.get()};
    try {
      if (!cb.Exec.Commands || cb.Exec.Commands->empty()) {
        throw base::Error("RunCallback error: No commands in exec");
      }
      std::string info = json::Write(boost::json::value(runner.Info(run)), {.EscapeHtml = false});
      info = replaceAll(std::move(info), kPluginDirPlaceholder, "%__exec.pluginDir%");
      fileexec::Exec def = cb.Exec;
      def.Commands = fileexec::Replace(*cb.Exec.Commands, {{"%info.json%", info}});
      execserver::Job job = def.ConvertToExecserverJob();
      hideInfo(job, cb.Exec.ConvertToExecserverJob());
      job.PluginURL = plugin.JobURL(run);
      answer = callback::RunExecJob(run, def.Service, body.get(), std::move(job));
      if (answer->Status() != 200) {
        const std::string_view header = answer->Header("X-Execserver-Error");
        throw base::Error(header.empty()
                              ? base::Sprintf("Execserver error: %d %s",
                                              static_cast<int64_t>(answer->Status()),
                                              std::string(http::StatusText(answer->Status())))
                              : std::string(header));
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        runner.Done(ctx, answer.get(), &e);
      }
    } else {
      runner.Done(ctx, answer.get(), nullptr);
    }
  }
}

boost::json::object NewCallbackInfo(const global::Context& ctx, const http::Request* req,
                                    const Plugin* plugin) {
  boost::json::object info;
  if (req != nullptr) info["request"] = requestInfo(*req);
  if (const BaseConfig* bc = ctx.Find(kBaseConfigKey)) {
    try {
      info["config"] = callbackConfig(ctx, *bc, plugin);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Panic(std::string("NewCallbackInfo: unable to render the configuration: ") +
                        e.what());
    }
  }
  info["api_url"] =
      global::G().Config.Section(config::kExecserverClientSection).CallbackApiInternalURL;
  const std::string* token = ctx.Find(kCallbackTokenKey);
  info["api_user_access_token"] = token != nullptr ? *token : "";
  return info;
}

std::unique_ptr<callback::CallbackRunner> NewExtensionRunner(const global::Context&,
                                                             http::ResponseWriter& w,
                                                             http::Request& req,
                                                             const Plugin& plugin) {
  return std::make_unique<ExtensionRunner>(w, req, plugin);
}

}  // namespace vyro::baseconfig
