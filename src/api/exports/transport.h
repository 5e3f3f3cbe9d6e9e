// exports plugin callbacks and transports: the runner of an export's
// "export" callback (taking over the result of a run, or producing one
// file on delivery), the runner of a transport's "export_transport"
// callback, the e-mail transport that queues one notification per
// recipient, and the notifier "export_transport" that mails them.
//
// Contract: a runner serves one callback run on the caller's thread (its
// Start does nothing). The info a plugin gets carries the session's access
// token for its calls back to the API; whatever is kept of a callback for
// logs and events (job receipts, transport logs, error texts) has that
// token masked first (Secrets). The e-mail step runs in the caller's write
// transaction and sends nothing itself: the notification scheduler mails
// later through NotifierExportTransport, registered by InstallNotifier.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/callback/callback.h"
#include "api/exports/export.h"
#include "api/usermail/usermail.h"
#include "core/global/context_fwd.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace vyro::baseconfig {
struct Plugin;
}

namespace vyro::exports {

inline constexpr std::string_view kNotifierExportTransport = "export_transport";

// The secret texts of a callback (the session's access token) and their
// masking in what is logged or stored of it.
class Secrets {
 public:
  explicit Secrets(const global::Context& ctx);
  std::string Mask(std::string text) const;
  boost::json::value MaskValue(const boost::json::value& v) const;

 private:
  std::vector<std::string> values_;
};

// A failed job's answer read as its receipt, strictly (unknown keys
// refused), trimmed for logs and with the secrets masked; throws what does
// not decode.
boost::json::value ParseJobReceipt(std::string_view body, const Secrets& secrets);

// The answer of a transport callback: "_state" and "_transport_log"; throws
// "Unable to read back export from plugin: %s".
struct TransportAnswer {
  std::string State;
  std::vector<std::string> Log;
};
TransportAnswer ParseTransportAnswer(std::string_view body);

// The callback info record of the plugin's callback: the base
// configuration's callback form, "api_url", "api_user_access_token" and,
// with req, the request.
boost::json::object ExportCallbackInfo(const global::Context& ctx, const http::Request* req,
                                       const baseconfig::Plugin& plugin);

// The runner of an export's "export" callback. In a run (no writer) a 200
// answer is the export read back; as file runner it is the file's content,
// copied into the writer.
class exportC : public baseconfig::callback::CallbackRunner {
 public:
  exportC(Export& e, boost::json::object info, std::string pluginAction,
          http::ResponseWriter* fileWriter);

  void Done(const global::Context& ctx, baseconfig::callback::Answer* answer,
            const std::exception* err) override;
  baseconfig::callback::CallbackInfo Info(const global::Context& ctx) override;
  std::shared_ptr<baseconfig::callback::BodyReader> Init(const global::Context& ctx) override;
  void Start(const global::Context& ctx) override;

  // The job receipt a failed job answered, tokens masked; none else.
  const std::optional<boost::json::value>& JobReceipt() const { return jobReceipt_; }

 private:
  void readBack(const global::Context& ctx, baseconfig::callback::Answer& answer);

  Export& e_;
  boost::json::object info_;
  std::string pluginAction_;
  bool fileRunner_;
  http::ResponseWriter* w_;
  std::optional<boost::json::value> jobReceipt_;
};

// The runner of a transport's "export_transport" callback.
class exportTR : public baseconfig::callback::CallbackRunner {
 public:
  exportTR(Export& e, boost::json::object info, const ExportTransport& t);

  void Done(const global::Context& ctx, baseconfig::callback::Answer* answer,
            const std::exception* err) override;
  baseconfig::callback::CallbackInfo Info(const global::Context& ctx) override;
  std::shared_ptr<baseconfig::callback::BodyReader> Init(const global::Context& ctx) override;
  void Start(const global::Context& ctx) override;

  const std::string& State() const { return state_; }
  const std::vector<std::string>& TransportLog() const { return log_; }
  const std::optional<boost::json::value>& JobReceipt() const { return jobReceipt_; }

 private:
  Export& e_;
  boost::json::object info_;
  const ExportTransport& t_;
  std::string state_;
  std::vector<std::string> log_;
  std::optional<boost::json::value> jobReceipt_;
};

// What running a plugin transport gave: the runner when the callback ran
// (also when it failed), the failure's text when there was one.
struct TransportRun {
  std::unique_ptr<exportTR> Runner;
  std::optional<std::string> Error;
};
TransportRun runTransportPlugin(const global::Context& ctx, Export& e, const ExportTransport& t);

// The e-mail step of a transport with recipients, in the caller's write
// transaction: the recipients' addresses under "email_sent_to" and one
// queued notification; a failure fills "email_sent_error" and is thrown.
void emailTransport(database::Tx& tx, const Export& e, const ExportTransport& t,
                    boost::json::object& info);
// Queues the notification "export_transport" of the transport with one row
// per user id, due now. Throws "export transport email: ...".
void sendEmail(database::Tx& tx, const Export& e, const ExportTransport& t,
               const std::vector<int64_t>& userIds);

// Produces a file of producer "plugin" by the export's callback into w.
// Throws "Unable to execute export plugin %q. Plugin not loaded", "Error
// executing plugin callback: ..." and "Callback %q for plugin %q not found".
void servePluginFile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     const ExportFile& f);

// The queued mail of an e-mail transport: the e-mail notifier with the
// export and the transport added to its data and event info.
class NotifierExportTransport : public usermail::NotifierEmail {
 public:
  int64_t ExportID = 0;
  int64_t TransportID = 0;

  void Notify(database::Tx& tx, int64_t userId) override;
  boost::json::value ToJson() const override;
  void FromJson(const boost::json::value& v) override;
};

// Registers the notifier kind "export_transport" (once).
void InstallNotifier();

}  // namespace vyro::exports
