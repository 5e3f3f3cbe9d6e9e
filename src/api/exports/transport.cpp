// The export's plugin callbacks, the transports and their queued mails.
#include "api/exports/transport.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include <boost/json.hpp>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/exports/export_api.h"
#include "api/notification/notification.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_store.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::exports {

namespace callback = baseconfig::callback;

namespace {

// The most a callback's answer may hold when it is read whole.
constexpr size_t kMaxAnswer = size_t{64} << 20;

const char* const kDone = "done";
const char* const kDoneWithWarnings = "done_with_warnings";
const char* const kFailed = "failed";

bool finalState(std::string_view s) { return s == kDone || s == kDoneWithWarnings || s == kFailed; }

std::string badState(std::string_view s) {
  return base::Sprintf("Unable to read back export status %q. Expected %q, %q, %q", s, kDone,
                       kDoneWithWarnings, kFailed);
}

std::string sessionToken(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->Token : std::string();
}

// The plugin and callback names of a reference "<plugin>:<callback>".
std::pair<std::string, std::string> splitRef(std::string_view ref) {
  const size_t colon = ref.find(':');
  if (colon == std::string_view::npos) return {std::string(ref), ""};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

// The names of the export's callback: as resolved by the load, else as the
// produce options name them.
std::pair<std::string, std::string> exportCallbackNames(const Export& e) {
  if (!e.pluginName.empty()) return {e.pluginName, e.pluginCallbackName};
  if (e.ProduceOptions) {
    if (const boost::json::value* v = e.ProduceOptions->if_contains("plugin");
        v != nullptr && v->is_string()) {
      return splitRef(v->get_string());
    }
  }
  return {"", ""};
}

std::pair<std::string, std::string> transportCallbackNames(const ExportTransport& t) {
  if (!t.pluginName.empty()) return {t.pluginName, t.pluginCallbackName};
  return splitRef(t.Plugin);
}

std::shared_ptr<baseconfig::Plugin> loadedPlugin(const global::Context& ctx,
                                                 const std::string& name) {
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  return plugins != nullptr ? plugins->ByName(name) : nullptr;
}

// The keys of a job receipt, in lower case.
bool receiptKey(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::set<std::string> kKeys{"jobid", "start", "end", "exec", "error", "status"};
  return kKeys.contains(k);
}

boost::json::value readReceipt(const Secrets& secrets, callback::Answer& answer) {
  return ParseJobReceipt(answer.ReadAll(kMaxAnswer), secrets);
}

// How a failed job's answer may hold its receipt: declared as JSON, or as
// plain text (the exec server names the receipt it writes by its content
// sniffing, so JSON arrives as text/plain).
enum class ReceiptKind { kNone, kDeclared, kSniffed };
ReceiptKind receiptKind(const callback::Answer& answer) {
  std::string type(answer.Header("Content-Type"));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type == "application/json") return ReceiptKind::kDeclared;
  if (type == "text/plain") return ReceiptKind::kSniffed;
  return ReceiptKind::kNone;
}

// Closes the answer on every way out of Done.
struct CloseAnswer {
  callback::Answer* a;
  ~CloseAnswer() {
    if (a == nullptr) return;
    try {
      a->Close();
    } catch (...) {
    }
  }
};

[[noreturn]] void rethrow(const std::exception& err) {
  if (const auto* be = dynamic_cast<const base::Error*>(&err)) be->Rethrow();
  throw base::Error(err.what());
}

// The info keys that every export callback gets.
boost::json::object callbackRecord(const global::Context& ctx, const Export& e,
                                   const boost::json::object& info, std::string_view action) {
  boost::json::object out;
  out["info"] = info;
  out["export"] = ObjectToApi(e, true);
  const boost::json::value* url = info.if_contains("api_url");
  out["api_callback"] = boost::json::object{
      {"token", sessionToken(ctx)}, {"url", url != nullptr ? *url : boost::json::value("")}};
  out["plugin_action"] = action;
  return out;
}

}  // namespace

// ---- secrets -------------------------------------------------------------

Secrets::Secrets(const global::Context& ctx) {
  if (std::string token = sessionToken(ctx); !token.empty()) values_.push_back(std::move(token));
}

std::string Secrets::Mask(std::string text) const {
  for (const std::string& s : values_) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

boost::json::value Secrets::MaskValue(const boost::json::value& v) const {
  if (values_.empty()) return v;
  return json::ParseStrict(Mask(json::Write(v, {.EscapeHtml = false})));
}

boost::json::object ExportCallbackInfo(const global::Context& ctx, const http::Request* req,
                                       const baseconfig::Plugin& plugin) {
  boost::json::object info = baseconfig::NewCallbackInfo(ctx, req, &plugin);
  info["api_user_access_token"] = sessionToken(ctx);
  return info;
}

// ---- plugin answers ------------------------------------------------------

boost::json::value ParseJobReceipt(std::string_view body, const Secrets& secrets) {
  const boost::json::value v = json::ParseStrict(body);
  if (!v.is_object()) throw base::Error("a job receipt must be a JSON object");
  for (const auto& kv : v.get_object()) {
    if (!receiptKey(kv.key())) {
      throw base::Error(base::Sprintf("json: unknown field %q", std::string(kv.key())));
    }
  }
  const execserver::JobReceipt r = execserver::ParseReceipt(body);
  return secrets.MaskValue(json::ParseStrict(execserver::ReceiptJSON(r.TrimForLog())));
}

TransportAnswer ParseTransportAnswer(std::string_view body) {
  TransportAnswer out;
  try {
    const boost::json::value v = json::ParseStrict(body);
    if (!v.is_object()) throw base::Error("the answer is no JSON object");
    const boost::json::object& o = v.get_object();
    if (const boost::json::value* s = o.if_contains("_state"); s != nullptr && !s->is_null()) {
      if (!s->is_string()) throw base::Error("\"_state\" must be a text");
      out.State = std::string(s->get_string());
    }
    if (const boost::json::value* l = o.if_contains("_transport_log");
        l != nullptr && !l->is_null()) {
      json::Decode(*l, out.Log);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    throw base::Error(
        base::Sprintf("Unable to read back export from plugin: %s", std::string(err.what())));
  }
  return out;
}

// ---- the export callback -------------------------------------------------

exportC::exportC(Export& e, boost::json::object info, std::string pluginAction,
                 http::ResponseWriter* fileWriter)
    : e_(e),
      info_(std::move(info)),
      pluginAction_(std::move(pluginAction)),
      fileRunner_(fileWriter != nullptr),
      w_(fileWriter) {}

callback::CallbackInfo exportC::Info(const global::Context& ctx) {
  return callbackRecord(ctx, e_, info_, pluginAction_);
}

std::shared_ptr<callback::BodyReader> exportC::Init(const global::Context&) { return nullptr; }

void exportC::Start(const global::Context&) {}

void exportC::Done(const global::Context& ctx, callback::Answer* answer,
                   const std::exception* err) {
  // 1.
  if (answer == nullptr) {
    if (err != nullptr) rethrow(*err);
    return;
  }
  CloseAnswer close{answer};
  if (answer->Status() == 200 && err == nullptr) {
    if (fileRunner_) {
      // 2. The file's content as it comes.
      if (const std::string_view type = answer->Header("Content-Type"); !type.empty()) {
        w_->Header().Set("Content-Type", std::string(type));
      }
      char buf[64 * 1024];
      for (size_t n; (n = answer->Read(buf, sizeof buf)) > 0;) w_->Write(std::string_view(buf, n));
      return;
    }
    // 3.
    readBack(ctx, *answer);
    return;
  }
  // 4. A failed job: its receipt when it sent one.
  if (const ReceiptKind kind = receiptKind(*answer); kind != ReceiptKind::kNone) {
    try {
      jobReceipt_ = readReceipt(Secrets(ctx), *answer);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& perr) {
      if (kind == ReceiptKind::kDeclared) {
        global::Log(ctx).Error().Err(perr).Msg("Unable to parse job receipt");
      }
    }
  }
  if (fileRunner_) {
    try {
      char buf[16 * 1024];
      while (answer->Read(buf, sizeof buf) > 0) {
      }
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
    }
  }
  if (err != nullptr) rethrow(*err);
  throw base::Error(base::Sprintf("Execserver error: %d", static_cast<int64_t>(answer->Status())));
}

void exportC::readBack(const global::Context& ctx, callback::Answer& answer) {
  const boost::json::value body = base::WithContext("Unable to decode export api format", [&] {
    boost::json::value v = json::ParseStrict(answer.ReadAll(kMaxAnswer));
    if (!v.is_object()) throw base::Error("the answer is no JSON object");
    return v;
  });
  const global::Context owner = base::WithContext(
      "Unable to set session user", [&] { return user::SessionWithUser(ctx, e_.user); });
  const std::shared_ptr<Export> back =
      base::WithContext("Unable to read back export from plugin", [&] {
        // Every listed file must carry its internal record.
        if (const boost::json::value* files = body.get_object().if_contains("_files");
            files != nullptr && !files->is_null()) {
          if (!files->is_array()) throw base::Error("\"_files\" must be a list");
          for (size_t i = 0; i < files->get_array().size(); ++i) {
            const boost::json::value& f = files->get_array()[i];
            const boost::json::value* internal =
                f.is_object() ? f.get_object().if_contains("export_file_internal") : nullptr;
            if (internal == nullptr || !internal->is_object()) {
              throw base::Error(base::Sprintf(
                  "\"_files\" entry %d has no \"export_file_internal\"", static_cast<int64_t>(i)));
            }
          }
        }
        // Only the status, the log and the files are taken: the transports
        // (with their plugins and recipients) are not read back.
        boost::json::value record = body;
        record.get_object().erase("_transports");
        return ApiToObject(owner, record, nullptr, true);
      });
  if (back->Id != e_.Id) {
    throw base::Error(
        base::Sprintf("Unable to read back export with not matching id. Expected %d. Got %d", e_.Id,
                      back->Id));
  }
  if (back->Version != e_.Version) {
    throw base::Error(
        base::Sprintf("Unable to read back export with wrong version. Expected %d. Got %d",
                      e_.Version, back->Version));
  }
  if (!finalState(back->Status)) throw base::Error(badState(back->Status));
  e_.Status = back->Status;
  // The log goes into the run's event: no secret of the callback in it.
  const Secrets secrets(ctx);
  e_.pluginLog.clear();
  for (const std::string& line : back->pluginLog) e_.pluginLog.push_back(secrets.Mask(line));
  e_.Files = std::move(back->Files);
  for (ExportFile& f : e_.Files) {
    f.Export = &e_;
    f.ExportId = e_.Id;
    if (f.PluginAction && !f.PluginAction->empty()) f.Producer = "plugin";
  }
}

// ---- the transport callback ----------------------------------------------

exportTR::exportTR(Export& e, boost::json::object info, const ExportTransport& t)
    : e_(e), info_(std::move(info)), t_(t) {}

callback::CallbackInfo exportTR::Info(const global::Context& ctx) {
  boost::json::object out = callbackRecord(ctx, e_, info_, "");
  out["transport"] = TransportToApi(t_);
  return out;
}

std::shared_ptr<callback::BodyReader> exportTR::Init(const global::Context&) { return nullptr; }

void exportTR::Start(const global::Context&) {}

void exportTR::Done(const global::Context& ctx, callback::Answer* answer,
                    const std::exception* err) {
  // 1.
  if (answer == nullptr) {
    if (err != nullptr) rethrow(*err);
    return;
  }
  CloseAnswer close{answer};
  if (answer->Status() == 200 && err == nullptr) {
    // 2.
    TransportAnswer a = ParseTransportAnswer(answer->ReadAll(kMaxAnswer));
    state_ = std::move(a.State);
    log_ = std::move(a.Log);
    return;
  }
  // 3.
  if (receiptKind(*answer) != ReceiptKind::kNone) {
    try {
      jobReceipt_ = readReceipt(Secrets(ctx), *answer);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // A receipt that does not decode is left out.
    }
  }
  if (err != nullptr) rethrow(*err);
  throw base::Error(base::Sprintf("Execserver error: %d", static_cast<int64_t>(answer->Status())));
}

TransportRun runTransportPlugin(const global::Context& ctx, Export& e, const ExportTransport& t) {
  TransportRun out;
  const Secrets secrets(ctx);
  const auto [pluginName, callbackName] = transportCallbackNames(t);
  // 1.
  global::Log(ctx).Info().Msgf("Running callback %q for plugin %q", callbackName, pluginName);
  // 2.
  const std::shared_ptr<baseconfig::Plugin> plugin = loadedPlugin(ctx, pluginName);
  if (plugin == nullptr) {
    out.Error = base::Sprintf("Unable to execute export plugin %q. Plugin not loaded", pluginName);
    return out;
  }
  // 3.
  auto runner = std::make_unique<exportTR>(e, ExportCallbackInfo(ctx, nullptr, *plugin), t);
  // 4., 5.
  bool ran = false;
  try {
    ran = baseconfig::RunCallbackByName(ctx, *plugin, "export_transport", callbackName, *runner);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    out.Error = secrets.Mask(base::Wrap(err, "Error executing plugin callback").what());
    out.Runner = std::move(runner);
    return out;
  }
  if (!ran) {
    out.Error = base::Sprintf("Callback %q for plugin %q not found", callbackName, pluginName);
    return out;
  }
  // 6., 7.
  if (!finalState(runner->State())) {
    out.Error = secrets.Mask(badState(runner->State()));
    return out;
  }
  out.Runner = std::move(runner);
  return out;
}

// ---- e-mail --------------------------------------------------------------

void emailTransport(database::Tx& tx, const Export& e, const ExportTransport& t,
                    boost::json::object& info) {
  // 1. The users named and the members of the groups named, each once.
  std::vector<int64_t> userIds;
  boost::json::array addresses;
  try {
    std::vector<int64_t> named, groups;
    for (const auto& w : t.Email.whoList) {
      if (w == nullptr) continue;
      if (w->UserId) named.push_back(*w->UserId);
      if (w->GroupId) groups.push_back(*w->GroupId);
    }
    user::UserList users;
    if (!named.empty() && !groups.empty()) {
      users = user::FindUsers(
          tx, R"(id IN ? OR id IN (SELECT user_id FROM "user_group" WHERE group_id IN ?))",
          {named, groups});
    } else if (!named.empty()) {
      users = user::FindUsers(tx, "id IN ?", {named});
    } else if (!groups.empty()) {
      users = user::FindUsers(tx, R"(id IN (SELECT user_id FROM "user_group" WHERE group_id IN ?))",
                              {groups});
    }
    std::set<int64_t> seen;
    for (const auto& u : users) {
      if (!u->Email || u->Email->empty() || !seen.insert(u->Id).second) continue;
      userIds.push_back(u->Id);
      addresses.emplace_back(*u->Email);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    // 2.
    info["email_sent_error"] = base::Wrap(err, "Email loading for transport failed").what();
    throw;
  }
  // 3.
  info["email_sent_to"] = std::move(addresses);
  // 4.
  try {
    sendEmail(tx, e, t, userIds);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    info["email_sent_error"] = base::Wrap(err, "sending transport email failed").what();
    throw;
  }
}

void sendEmail(database::Tx& tx, const Export& e, const ExportTransport& t,
               const std::vector<int64_t>& userIds) {
  if (userIds.empty()) return;  // nobody with an address
  NotifierExportTransport n;
  n.Template = std::string(kNotifierExportTransport);
  n.ExportID = e.Id;
  n.TransportID = t.ID;
  notification::Notification q;
  q.Type = std::string(kNotifierExportTransport);
  q.Notifier = n.ToJson();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int64_t id : userIds) {
    notification::NotificationUser row;
    row.UserID = id;
    row.RunAt = now;
    q.Users.push_back(row);
  }
  base::WithContext("export transport email", [&] { q.Save(tx); });
}

// ---- plugin files --------------------------------------------------------

void servePluginFile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     const ExportFile& f) {
  Export& e = *f.Export;
  const auto [pluginName, callbackName] = exportCallbackNames(e);
  global::Log(ctx)
      .Info()
      .Str("Url", req.Target)
      .Msgf("Running export callback %q for plugin %q", callbackName, pluginName);
  const std::shared_ptr<baseconfig::Plugin> plugin = loadedPlugin(ctx, pluginName);
  if (plugin == nullptr) {
    throw base::Error(
        base::Sprintf("Unable to execute export plugin %q. Plugin not loaded", pluginName));
  }
  exportC runner(e, ExportCallbackInfo(ctx, &req, *plugin), f.PluginAction.value_or(""), &w);
  bool ran = false;
  try {
    ran = baseconfig::RunCallbackByName(ctx, *plugin, "export", callbackName, runner);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& err) {
    const Secrets secrets(ctx);
    global::Log(ctx)
        .Debug()
        .Str("Error", secrets.Mask(err.what()))
        .Msg(runner.JobReceipt() ? json::Write(*runner.JobReceipt(), {.Indent = "    "}) : "");
    throw base::Error(secrets.Mask(base::Wrap(err, "Error executing plugin callback").what()));
  }
  if (!ran) {
    throw base::Error(
        base::Sprintf("Callback %q for plugin %q not found", callbackName, pluginName));
  }
}

// ---- the notifier --------------------------------------------------------

boost::json::value NotifierExportTransport::ToJson() const {
  return boost::json::object{
      {"Template", Template},
      {"Data", Data.empty() ? boost::json::value(nullptr) : boost::json::value(Data)},
      {"EventInfo", EventInfo.empty() ? boost::json::value(nullptr) : boost::json::value(EventInfo)},
      {"ExportID", ExportID},
      {"TransportID", TransportID}};
}

void NotifierExportTransport::FromJson(const boost::json::value& v) {
  NotifierEmail::FromJson(v);
  const boost::json::object& o = v.as_object();
  const auto intOf = [&](std::string_view key) -> int64_t {
    const boost::json::value* x = o.if_contains(key);
    if (x == nullptr || x->is_null()) return 0;
    if (!x->is_int64()) throw base::Error(base::Sprintf("NotifierExportTransport: %s", key));
    return x->get_int64();
  };
  ExportID = intOf("ExportID");
  TransportID = intOf("TransportID");
}

void NotifierExportTransport::Notify(database::Tx& tx, int64_t userId) {
  if (ExportID > 0) {
    const std::shared_ptr<Export> e = base::WithContext("notfiyer load", [&] {
      const std::optional<int64_t> n =
          tx.Get<int64_t>(R"(SELECT COUNT(*) FROM "export" WHERE id = ?)", {ExportID});
      if (!n || *n == 0) {
        throw notification::ErrGone().Wrap(
            base::Error(base::Sprintf("export %d not found", ExportID)));
      }
      return LoadById(tx, ExportID, LoadContext{});
    });
    EventInfo["Export"] = e->CompileName();
    EventInfo["ExportUser"] = e->user != nullptr ? e->user->CompileDisplayname() : std::string();
    EventInfo["ExportUserID"] = e->UserId;
    EventInfo["ExportID"] = ExportID;
    EventInfo["TransportID"] = TransportID;
    Data["Export"] = json::Encode(*e);
    for (const ExportTransport& t : e->Transports) {
      if (t.ID != TransportID) continue;
      Data["Transport"] = TransportToApi(t);
      break;
    }
  }
  NotifierEmail::Notify(tx, userId);
}

void InstallNotifier() {
  static std::once_flag once;
  std::call_once(once, [] {
    notification::Register(std::string(kNotifierExportTransport),
                           [] { return std::make_unique<NotifierExportTransport>(); });
  });
}

}  // namespace vyro::exports
