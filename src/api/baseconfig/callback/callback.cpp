#include "api/baseconfig/callback/callback.h"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "api/execserver/sign.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "json/json.h"

namespace vyro::baseconfig::callback {

namespace {

using Clock = std::chrono::steady_clock;

// The most a token answer may hold.
constexpr size_t kMaxTokenAnswer = 64 << 10;

std::string cut50(const std::string& s) { return s.size() > 50 ? s.substr(0, 50) + "..." : s; }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The query with its keys sorted, each value form-encoded.
std::string encodeQuery(const base::UrlValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      base::AppendQueryEscaped(out, key);
      out += '=';
      base::AppendQueryEscaped(out, v);
    }
  }
  return out;
}

// The text of a transport failure without the request line it starts with
// (which holds the job and its signed addresses).
std::string transportReason(const http::client::Error& e, const http::client::Request& r) {
  const std::string msg = e.what();
  const std::string head = "Unable to " + r.Method + " " + r.Url + ": ";
  return msg.starts_with(head) ? msg.substr(head.size()) : msg;
}

// What a failed request tells the job's caller: the kind of failure and
// the request's path, never the exec server's address or port, which only
// the log line shows (a job's error can reach an API answer).
std::string callerReason(const http::client::Error& e) { return e.Kind(); }

std::string pathOf(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? std::string("/") : url.substr(path);
}

// A request refused before anything was sent (a malformed address or
// header): no other try can mend it.
bool unbuildable(const http::client::Error& e) { return e.CurlCode() == 3 || e.CurlCode() == 43; }

// "http://" with an IP address and a port: the form of a token answer's
// service address; anything else is ignored.
bool serviceAddressForm(std::string_view s, std::string& hostPort) {
  if (!s.starts_with("http://")) return false;
  const std::string_view rest = s.substr(7);
  std::string host;
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return false;
    host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
    unsigned char buf[4];
    if (inet_pton(AF_INET, host.c_str(), buf) != 1) return false;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (std::stoi(std::string(port)) > 65535) return false;
  hostPort = std::string(rest);
  return true;
}

struct TokenAnswer {
  std::string Token;
  std::string Service;
};

TokenAnswer decodeToken(const std::string& body) {
  std::istringstream in(body);
  const boost::json::value v = json::ParseStream(in);
  TokenAnswer t;
  if (!v.is_object()) {
    if (v.is_null()) return t;
    throw base::Error("json: cannot unmarshal " + std::string(v.is_array() ? "array" : "value") +
                      " into TokenResponse");
  }
  for (const auto& kv : v.get_object()) {
    std::string* target = base::EqualFoldAscii(kv.key(), "token")     ? &t.Token
                          : base::EqualFoldAscii(kv.key(), "service") ? &t.Service
                                                                      : nullptr;
    if (target == nullptr || kv.value().is_null()) continue;
    if (!kv.value().is_string()) {
      throw base::Error(base::Sprintf("json: cannot unmarshal into field %q of type string",
                                      std::string(kv.key())));
    }
    *target = std::string(kv.value().get_string());
  }
  return t;
}

// Reading the job's input fails once the caller's context ended.
class ContextReader : public BodyReader {
 public:
  ContextReader(global::Context ctx, BodyReader* in) : ctx_(std::move(ctx)), in_(in) {}
  size_t Read(char* buf, size_t n) override {
    if (ctx_.Done()) throw base::Error(std::string(ctx_.Err()));
    return in_->Read(buf, n);
  }

 private:
  const global::Context ctx_;
  BodyReader* in_;
};

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The job request as a curl command, with the job's token, secrets and
// signed addresses masked.
std::string curlLine(const http::client::Request& r, const std::string& maskedURL) {
  std::string line = "curl -X " + r.Method;
  for (const auto& h : r.Headers) {
    const bool secret = base::EqualFoldAscii(h.Name, execserver::kSignatureHeader);
    line += " -H " + shellQuote(h.Name + ": " + (secret ? std::string("***") : h.Value));
  }
  if (r.BodyReader) line += " --data-binary @-";
  return line + " " + shellQuote(maskedURL);
}

// The connections to exec servers kept between jobs, for every caller of
// the process: a token request takes one that a former token request left
// open. A job request goes on a connection of its own (a request that must
// not be sent twice, see http::client::Pool), which its "Connection: close"
// ends with the answer.
const std::shared_ptr<http::client::Pool>& execConnections() {
  static const auto pool = std::make_shared<http::client::Pool>();
  return pool;
}

http::client::Options clientOptions(const global::Context& ctx, size_t maxBody) {
  http::client::Options o;
  o.Connections = execConnections();
  o.StallTimeout = std::chrono::milliseconds(0);
  o.MaxBody = maxBody;
  // A job's answer may be a program's output of any length.
  if (maxBody == 0) o.ReceiveBuffer = 256 << 10;
  if (auto d = ctx.Deadline()) {
    o.Timeout = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()));
  }
  return o;
}

void record(std::vector<ConnInfo>* conns, const logging::Logger& log,
            const http::client::Response& r, const std::string& jobID, std::string_view service) {
  if (r.Connection.empty()) return;
  ConnInfo c{r.Connection, r.ConnectionReused, r.ConnectionIdle.count() > 0, r.RemoteAddr};
  log.Trace()
      .Str("Job", jobID)
      .Str("Connection", c.Pointer)
      .Str("Service", service)
      .Bool("Reused", c.Reused)
      .Dur("IdleTime", r.ConnectionIdle)
      .Bool("WasIdle", c.WasIdle)
      .Str("RemoteAddr", c.RemoteAddr)
      .Msg("Connection to execserver");
  if (conns != nullptr) conns->push_back(std::move(c));
}

}  // namespace

ErrRequeueableT::ErrRequeueableT(const std::exception& cause) {
  SetParentPtr(base::Capture(cause));
}

std::string ErrRequeueableT::Message() const {
  return "Requeueable error: " + (Unwrap() != nullptr ? Unwrap()->Message() : std::string());
}

bool IsRequeueable(const std::exception& err) {
  const auto* e = dynamic_cast<const base::Error*>(&err);
  return e != nullptr && base::As<ErrRequeueableT>(*e) != nullptr;
}

base::Error ErrAllExecserversBusy() { return base::Error("All execserver are busy"); }

std::unique_ptr<Answer> RunExecJob(const global::Context& ctx, std::string_view service,
                                   BodyReader* input, execserver::Job job,
                                   std::vector<ConnInfo>* conns) {
  return RunExecJob(ctx, global::G().Config.Section(config::kExecserverClientSection), service,
                    input, std::move(job), conns);
}

std::unique_ptr<Answer> RunExecJob(const global::Context& ctx,
                                   const config::ConfigExecserverClient& cfg,
                                   std::string_view service, BodyReader* input, execserver::Job job,
                                   std::vector<ConnInfo>* conns) {
  const logging::Logger& log = global::Log(ctx);
  const std::string svc(service);
  const int pluginSec = cfg.PluginJobTimeoutSec < 1 ? 30 : cfg.PluginJobTimeoutSec;
  const int connectSec = cfg.ConnectTimeoutSec < 1 ? 60 : cfg.ConnectTimeoutSec;
  if (job.Timeout.count() == 0) job.Timeout = std::chrono::seconds(pluginSec);
  const auto started = Clock::now();
  const auto giveUp = started + std::chrono::seconds(connectSec);
  // Shared with the transfer, which may still send after the call returned.
  std::shared_ptr<ContextReader> body;
  if (input != nullptr) body = std::make_shared<ContextReader>(ctx, input);

  for (int tries = 1;; ++tries) {
    int serving = 0, busy = 0;
    std::shared_ptr<const base::Error> tokenFailure;
    for (const std::string& address : cfg.Addresses) {
      auto parsed = boost::urls::parse_uri(address);
      if (!parsed) {
        throw base::Wrap(base::Error(parsed.error().message()),
                         base::Sprintf("Unable to parse execserver URL %q", address));
      }
      const boost::urls::url_view u = *parsed;
      const std::string path(u.encoded_path());
      if (!(path.empty() || path == "/" || path == "/job/" + svc)) continue;
      ++serving;
      const base::UrlValues own = base::ParseQuery(std::string(u.encoded_query()));
      std::string origin = std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port());

      // the token
      std::string tokenPath = "/token/";
      base::AppendPathEscaped(tokenPath, svc, false);
      const std::string tokenQuery = encodeQuery(own);
      http::client::Request tr;
      tr.Method = "GET";
      tr.Url = origin + tokenPath + (tokenQuery.empty() ? "" : "?" + tokenQuery);
      const int64_t now = unixNow();
      tr.Headers.push_back({std::string(execserver::kTimestampHeader), std::to_string(now)});
      tr.Headers.push_back(
          {std::string(execserver::kSignatureHeader),
           execserver::SignRequest(cfg.Secret, "GET", tokenPath, tokenQuery, now)});
      http::client::Response answer;
      std::string sendFailure, callerFailure;
      bool refusedHere = false;
      try {
        if (ctx.Done()) throw base::Error(std::string(ctx.Err()));
        answer = http::client::Client(clientOptions(ctx, kMaxTokenAnswer)).Do(tr);
      } catch (const http::client::Error& e) {
        sendFailure = transportReason(e, tr);
        callerFailure = callerReason(e);
        refusedHere = unbuildable(e);
      } catch (const base::Error& e) {
        sendFailure = e.what();
      }
      if (callerFailure.empty()) callerFailure = sendFailure;
      if (refusedHere) {
        log.Warn().Str("Job", job.JobID).Str("Service", svc).Str("error", sendFailure).Msg(
            "Unable to get job token");
        throw base::Wrap(base::Error(callerFailure), "Unable to get job token");
      }
      if (!sendFailure.empty()) {
        // One exec server that is down must not stop the jobs that another
        // one can take: the pass goes on.
        tokenFailure = std::make_shared<base::Error>(callerFailure);
        log.Warn()
            .Str("Job", job.JobID)
            .Str("Service", svc)
            .Str("error", sendFailure)
            .Msg("Unable to get job token");
        continue;
      }
      record(conns, log, answer, job.JobID, svc);
      if (answer.Status == 503) {
        log.Warn()
            .Str("Job", job.JobID)
            .Str("Service", svc)
            .Str("URL", execserver::MaskURL(tr.Url))
            .Msg("Service unavailable");
        ++busy;
        continue;
      }
      const TokenAnswer token =
          base::WithContext("Unable to get job token", [&] { return decodeToken(answer.Body); });
      std::string hostPort;
      if (!token.Service.empty() && serviceAddressForm(token.Service, hostPort)) {
        origin = std::string(u.scheme()) + "://" + hostPort;
      }
      job.Token = token.Token;

      // the job
      base::UrlValues query = own;
      query["job"] = {execserver::JobJSON(job)};
      std::string jobPath = "/job/";
      base::AppendPathEscaped(jobPath, svc, false);
      const std::string jobQuery = encodeQuery(query);
      http::client::Request jr;
      jr.Method = "PUT";
      jr.Url = origin + jobPath + "?" + jobQuery;
      const int64_t at = unixNow();
      jr.Headers.push_back({"Connection", "close"});
      jr.Headers.push_back({std::string(execserver::kTimestampHeader), std::to_string(at)});
      jr.Headers.push_back({std::string(execserver::kSignatureHeader),
                            execserver::SignRequest(cfg.Secret, "PUT", jobPath, jobQuery, at)});
      if (body) {
        jr.BodyReader = [body](char* buf, size_t n) { return body->Read(buf, n); };
        jr.BodySize = -1;
        jr.ExpectContinue = false;
      }
      if (log.Enabled(logging::Level::kTrace)) {
        execserver::Job masked = job.TrimForLog();
        if (!masked.Token.empty()) masked.Token = "***";
        base::UrlValues mq = own;
        mq["job"] = {execserver::JobJSON(masked)};
        log.Trace()
            .Str("Job", job.JobID)
            .Msg(curlLine(jr, execserver::MaskURL(origin + jobPath + "?" + encodeQuery(mq))));
      }
      std::unique_ptr<Answer> out;
      sendFailure.clear();
      callerFailure.clear();
      try {
        out = http::client::Open(http::client::Client(clientOptions(ctx, 0)), jr);
      } catch (const http::client::Error& e) {
        sendFailure = transportReason(e, jr);
        callerFailure = callerReason(e);
        refusedHere = unbuildable(e);
      }
      if (!out) {
        log.Warn()
            .Str("Job", job.JobID)
            .Str("Service", svc)
            .Str("URL", cut50(execserver::MaskURL(jr.Url)))
            .Str("error", sendFailure)
            .Msg("Unable to perform request");
      }
      if (refusedHere) {
        throw base::Wrap(base::Error(callerFailure),
                         base::Sprintf("[%s] Unable to create request %q", job.JobID,
                                       cut50(pathOf(execserver::MaskURL(jr.Url)))));
      }
      if (!out) {
        throw ErrRequeueableT(base::Wrap(
            base::Error(callerFailure),
            base::Sprintf("[%s] Unable to perform request %s", job.JobID, cut50(pathOf(jr.Url)))));
      }
      record(conns, log, out->Head(), job.JobID, svc);
      return out;
    }
    if (serving == 0) {
      throw ErrRequeueableT(base::Error(
          base::Sprintf("[%s] Service %q not configured in execserver.addresses", job.JobID, svc)));
    }
    if (tokenFailure) {
      throw ErrRequeueableT(base::Wrap(tokenFailure, "Unable to get job token"));
    }
    if (Clock::now() >= giveUp) {
      log.Error()
          .Str("service", svc)
          .Str("Job", job.JobID)
          .Str("error", base::Sprintf("All %d execservers are busy, giving up after %d seconds.",
                                      busy, connectSec))
          .Msg("Unable to execute");
      throw ErrRequeueableT(ErrAllExecserversBusy());
    }
    log.Info()
        .Str("service", svc)
        .Str("Job", job.JobID)
        .Msgf(
            "All execservers are busy, waiting 1s and trying again (try %d, %s elapsed, giving "
            "up after %s)",
            tries,
            base::DurationString(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started)),
            base::DurationString(std::chrono::seconds(connectSec)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// --- bodies ---

struct Pipe::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> buf;
  bool writeClosed = false, readClosed = false;
};

Pipe::Pipe() : s_(std::make_unique<State>()) {}
Pipe::~Pipe() = default;

void Pipe::Write(std::string_view d) {
  std::unique_lock lock(s_->mu);
  while (!d.empty()) {
    s_->cv.wait(lock, [&] { return s_->readClosed || s_->buf.size() < kCapacity; });
    if (s_->readClosed) throw base::Error("io: read/write on closed pipe");
    const size_t n = std::min(d.size(), kCapacity - s_->buf.size());
    s_->buf.insert(s_->buf.end(), d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
    d.remove_prefix(n);
    s_->cv.notify_all();
  }
}

void Pipe::CloseWrite() {
  std::lock_guard lock(s_->mu);
  s_->writeClosed = true;
  s_->cv.notify_all();
}

size_t Pipe::Read(char* out, size_t n) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->writeClosed || s_->readClosed || !s_->buf.empty(); });
  const size_t k = std::min(n, s_->buf.size());
  std::copy(s_->buf.begin(), s_->buf.begin() + static_cast<std::ptrdiff_t>(k), out);
  s_->buf.erase(s_->buf.begin(), s_->buf.begin() + static_cast<std::ptrdiff_t>(k));
  s_->cv.notify_all();
  return k;
}

void Pipe::Close() {
  std::lock_guard lock(s_->mu);
  s_->readClosed = true;
  s_->buf.clear();
  s_->cv.notify_all();
}

size_t TextReader::Read(char* buf, size_t n) {
  const size_t k = std::min(n, text_.size() - pos_);
  std::copy(text_.data() + pos_, text_.data() + pos_ + k, buf);
  pos_ += k;
  return k;
}

// --- the runner's Start ---

struct StartTask::State {
  std::thread worker;
};

StartTask::StartTask(const global::Context& ctx, CallbackRunner& runner,
                     std::shared_ptr<BodyReader> body, std::function<void()> onPanic)
    : s_(std::make_unique<State>()) {
  s_->worker = std::thread([ctx, &runner, body = std::move(body), onPanic = std::move(onPanic)] {
    try {
      runner.Start(ctx);
    } catch (const std::exception& e) {
      global::Log(ctx)
          .Error()
          .Str("error", e.what())
          .Msg("Plugin.RunCallback: panic in start, cancelling exec");
      if (body) body->Close();
      if (onPanic) onPanic();
    } catch (...) {
      global::Log(ctx).Error().Msg("Plugin.RunCallback: panic in start, cancelling exec");
      if (body) body->Close();
      if (onPanic) onPanic();
    }
  });
}

StartTask::~StartTask() { Join(); }

void StartTask::Join() {
  if (s_ && s_->worker.joinable()) s_->worker.join();
}

Callbacks CallbacksFromManifest(const boost::json::value& v) {
  Callbacks out;
  if (v.is_null()) return out;
  if (!v.is_object()) throw base::Error("json: cannot unmarshal into Callbacks: no mapping");
  for (const auto& kv : v.get_object()) {
    Callback c;
    if (kv.value().is_object()) {
      if (const auto* e = kv.value().get_object().if_contains("exec");
          e != nullptr && !e->is_null()) {
        c.Exec = fileexec::ExecFromManifest(*e);
      }
    } else if (!kv.value().is_null()) {
      throw base::Error(base::Sprintf("json: cannot unmarshal into Callback %q: no mapping",
                                      std::string(kv.key())));
    }
    out.emplace(std::string(kv.key()), std::move(c));
  }
  return out;
}

}  // namespace vyro::baseconfig::callback
