#include "server/execserver/server.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "api/execserver/sign.h"
#include "base/error.h"
#include "base/query.h"
#include "base/random.h"
#include "base/recover.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/tasks/tasks.h"
#include "crypto/random.h"
#include "http/request.h"
#include "metrics/metrics.h"
#include "mime/sniff.h"
#include "server/execserver/internal.h"
#include "server/execserver/process.h"

extern char** environ;

namespace vyro::execserver {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHeld = 4000;

// A counter by service, in the text exposition.
class CounterVec : public metrics::Collector {
 public:
  CounterVec(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  const std::string& Name() const override { return name_; }
  void Inc(const std::string& service) {
    std::lock_guard lock(mu_);
    ++counts_[service];
  }
  void WriteText(std::string& out) const override {
    std::lock_guard lock(mu_);
    if (counts_.empty()) return;
    out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " counter\n";
    for (const auto& [svc, n] : counts_) {
      std::string esc;
      for (char c : svc) {
        if (c == '\\' || c == '"') esc += '\\';
        if (c == '\n') {
          esc += "\\n";
          continue;
        }
        esc += c;
      }
      out += name_ + "{service=\"" + esc + "\"} " + std::to_string(n) + "\n";
    }
  }

 private:
  std::string name_, help_;
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> counts_;
};

CounterVec& jobsDone() {
  static const std::shared_ptr<CounterVec> c = [] {
    auto v = std::make_shared<CounterVec>("vyro_execserver_jobs_done", "Number of jobs executed");
    metrics::DefaultRegistry().Register(v);
    return v;
  }();
  return *c;
}

CounterVec& jobsFailed() {
  static const std::shared_ptr<CounterVec> c = [] {
    auto v = std::make_shared<CounterVec>("vyro_execserver_jobs_failed", "Number of jobs executed");
    metrics::DefaultRegistry().Register(v);
    return v;
  }();
  return *c;
}

std::string joined(const std::string& prog, const std::vector<std::string>& args) {
  std::string s = prog;
  for (const auto& a : args) s += " " + a;
  return s;
}

std::vector<std::string> inheritedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ServiceCommand checkCommand(const std::string& name, const config::ExecServiceCommand& c,
                            const std::string& service, const logging::Logger& log) {
  const std::string label = base::Sprintf("Command: %q", name);
  if (c.Prog.empty()) throw base::Error(label + ": needs \"prog\" to be set.");
  ServiceCommand out{name, c.Prog, "", c.Env};
  try {
    out.Path = LookPath(c.Prog);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Prog: %q not found in PATH: %s", c.Prog, e.what()));
  }
  if (!c.StartupCheck) {
    log.Debug()
        .Str("service", service)
        .Str("command", name)
        .Str("path", out.Path)
        .Str("prog", c.Prog)
        .Msg("Prog found in PATH");
    return out;
  }
  log.Debug()
      .Str("service", service)
      .Str("command", name)
      .Str("progPath", out.Path)
      .Str("prog", c.Prog)
      .Msg("Startup check");
  ProcessSpec spec;
  spec.Path = out.Path;
  spec.Argv.push_back(c.Prog);
  for (const auto& a : c.StartupCheck->Args) spec.Argv.push_back(a);
  spec.Env = inheritedEnv(c.Env);
  std::string stdoutText;
  spec.Stdout = [&](std::string_view d) {
    if (stdoutText.size() < (1u << 20)) stdoutText.append(d);
  };
  spec.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ProcessResult r = RunProcess(spec);
  const std::string line = joined(c.Prog, c.StartupCheck->Args);
  if (!r.Error.empty()) {
    const int code = !r.Started ? 0 : (r.Exited ? r.ExitCode : -1);
    throw base::Error(
        base::Sprintf("%s: Error with \"%s\". Retval: \"%d\" Stdout: \"%s\". Stderr: \"%s\": %s",
                      label, line, code, std::string(base::TrimSpace(stdoutText)),
                      std::string(base::TrimSpace(r.Stderr)), r.Error));
  }
  if (!c.StartupCheck->Regex.empty()) {
    RE2 re(c.StartupCheck->Regex, RE2::Quiet);
    if (!re.ok()) throw base::Error("error parsing regexp: " + re.error());
    if (!RE2::PartialMatch(stdoutText, re)) {
      throw base::Error(base::Sprintf("%s: \"%s\" Stdout '%s' did not match the regex '%s'", label,
                                      line, stdoutText, c.StartupCheck->Regex));
    }
  }
  return out;
}

bool parseIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) c = ' ';
  }
  return s;
}

}  // namespace

std::string MakeServiceURL(const std::string& ip, const std::string& addr) {
  if (ip.empty()) return "";
  std::string port = "80";
  if (std::count(addr.begin(), addr.end(), ':') == 1) port = addr.substr(addr.find(':') + 1);
  const bool v6 = ip.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + ip + "]" : ip) + ":" + port;
}

Server::Server(const config::ConfigExecserverService& cfg, const logging::Logger& logger)
    : BaseLog(logger), Log(logger.With({{"Env", "execserver"}})) {
  jobsDone();
  jobsFailed();
  base::WithContext("NewServer: Config check failed", [&] { checkAndInit(cfg); });
  routes();
}

void Server::checkAndInit(const config::ConfigExecserverService& cfg) {
  std::error_code ec;
  std::string tmp = cfg.TempDir.empty() ? fs::temp_directory_path(ec).string() : cfg.TempDir;
  fs::path abs = fs::absolute(tmp, ec);
  if (ec) throw base::Error(base::Sprintf("Config: Unable to absolutize tempdirr %q", tmp));
  TempDir = abs.lexically_normal().string();
  if (TempDir.size() > 1 && TempDir.back() == '/') TempDir.pop_back();
  for (auto [dir, name] :
       {std::pair{&CacheDir, "cache"}, {&PluginDir, "plugin"}, {&JobDir, "job"}}) {
    *dir = TempDir + "/" + name;
    fs::create_directories(*dir, ec);
    if (ec) throw base::Error(base::Sprintf("Config: Unable to write to tempdirr %q", *dir));
  }
  {
    std::string trial = JobDir + "/testXXXXXX";
    if (::mkdtemp(trial.data()) == nullptr) {
      throw base::Error(base::Sprintf("Config: Unable to write to tempdir %q", JobDir));
    }
    if (::rmdir(trial.c_str()) != 0) {
      throw base::Error(base::Sprintf("Config: Unable to remove tempdir %q", JobDir));
    }
  }
  std::map<std::string, std::shared_ptr<Slots>> groups;
  for (const auto& [name, svc] : cfg.Services) {
    Service s;
    s.Name = name;
    if (svc.Commands.empty()) {
      throw base::Error(base::Sprintf(
          "Service startup check: At least one command needed for service: \"%s\"", name));
    }
    for (const auto& [cmdName, cmd] : svc.Commands) {
      base::WithContext(base::Sprintf("ServiceCommands failed %q", cmdName), [&] {
        s.Commands.emplace(cmdName, checkCommand(cmdName, cmd, name, Log));
      });
    }
    if (svc.Waitgroup.empty()) {
      throw base::Error(base::Sprintf("Config: Waitgroup for service %q needs to be set.", name));
    }
    auto wg = cfg.Waitgroups.find(svc.Waitgroup);
    if (wg == cfg.Waitgroups.end()) {
      throw base::Error(base::Sprintf(
          "Config: Waitgroup %q for service %q not defined in waitgroups.", svc.Waitgroup, name));
    }
    auto& slots = groups[svc.Waitgroup];
    if (!slots) slots = std::make_shared<Slots>(std::max(0, wg->second.Processes));
    s.Waitgroup = slots;
    Services.emplace(name, std::move(s));
  }
  if (!cfg.TokenResponseSendServerIP.empty() && !parseIP(cfg.TokenResponseSendServerIP)) {
    throw base::Wrap(base::Error("ParseAddr(" + base::Sprintf("%q", cfg.TokenResponseSendServerIP) +
                                 "): unable to parse IP"),
                     "Config: Unable to parse vyro.services.execserver.tokenResponseSendServerIP");
  }
  ServiceURL = MakeServiceURL(cfg.TokenResponseSendServerIP, cfg.Addr);
  JobRemovalPolicy = cfg.JobRemovalPolicy.empty() ? "done" : cfg.JobRemovalPolicy;
  if (JobRemovalPolicy != "all" && JobRemovalPolicy != "done" && JobRemovalPolicy != "none") {
    throw base::Error(base::Sprintf("Config: Unknown vyro.services.execserver.jobRemovalPolicy %q",
                                    JobRemovalPolicy));
  }
  const std::string age = cfg.JanitorFileAge.empty() ? "24h" : cfg.JanitorFileAge;
  try {
    JanitorAge = base::ParseDuration(age);
  } catch (const std::exception&) {
    throw base::Error(
        base::Sprintf("Config: Unable to parse vyro.services.execserver.janitorFileAge %q", age));
  }
  if (JanitorAge < std::chrono::minutes(1)) {
    throw base::Error(base::Sprintf(
        "Config: vyro.services.execserver.janitorFileAge must be at least a minute but is %s",
        base::DurationString(JanitorAge)));
  }
  if (cfg.Secret.empty()) {
    throw base::Error("Config: vyro.services.execserver.secret needs to be set.");
  }
  Secret = cfg.Secret;
}

void Server::routes() {
  Router.Get("/", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write("execserver\n");
  });
  Router.Get("/metrics", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", std::string(metrics::kTextContentType));
    w.WriteHeader(200);
    w.Write(metrics::RenderDefault());
  });
  Router.Get("/token/{service}",
             [this](http::Request& req, http::ResponseWriter& w) { getToken(req, w); });
  Router.Handle("PUT,GET", "/job/{service}",
                [this](http::Request& req, http::ResponseWriter& w) { addJob(req, w); });
}

void Server::ServeHTTP(http::Request& req, http::ResponseWriter& w) { Router.Serve(req, w); }

void Server::handleError(const std::string& err, http::ResponseWriter& w, int status) {
  Log.Error().Str("error", err).Msg("Respond with StatusInternalServerError");
  JobReceipt r;
  r.Error = err;
  r.Status = status;
  try {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(ReceiptJSON(r));
  } catch (const std::exception& e) {
    Log.Error().Msg(e.what());
  }
}

bool Server::signatureHolds(http::Request& req, http::ResponseWriter& w) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto refused =
      CheckSignature(Secret, req.Method, req.Path, req.RawQuery, req.Headers.Get(kTimestampHeader),
                     req.Headers.Get(kSignatureHeader), now);
  if (!refused) return true;
  Log.Warn().Str("path", req.Path).Str("remote", req.RemoteAddr).Msg(*refused);
  JobReceipt r;
  r.Error = *refused;
  r.Status = 403;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  w.Write(ReceiptJSON(r));
  return false;
}

std::optional<std::string> Server::NewToken(const Service& svc) {
  std::lock_guard lock(tokenMu_);
  if (!svc.Waitgroup->TryAcquire()) return std::nullopt;
  std::string tok;
  do {
    tok = crypto::RandStr(10);
  } while (tokens_.count(tok) != 0);
  tokens_[tok] = Token{&svc, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  return tok;
}

Slots* Server::UseToken(const std::string& token, const Service& svc) {
  std::lock_guard lock(tokenMu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) throw base::Error("Token not found");
  const Service* owner = it->second.service;
  tokens_.erase(it);
  if (owner != &svc) {
    owner->Waitgroup->Release();
    throw base::Error("Token wrong service");
  }
  return svc.Waitgroup.get();
}

void Server::ExpireTokens() {
  base::Recover([this] {
    std::lock_guard lock(tokenMu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      if (it->second.expires < now) {
        it->second.service->Waitgroup->Release();
        it = tokens_.erase(it);
      } else {
        ++it;
      }
    }
  });
}

void Server::getToken(http::Request& req, http::ResponseWriter& w) {
  auto it = Services.find(std::string(req.Var("service")));
  if (it == Services.end()) {
    handleError(base::Sprintf("Unknown service %q", std::string(req.Var("service"))), w);
    return;
  }
  if (!signatureHolds(req, w)) return;
  auto tok = NewToken(it->second);
  if (!tok) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(503);
    w.Write("All workers busy\n");
    return;
  }
  std::string body = "{\"token\":\"" + *tok + "\"";
  if (!ServiceURL.empty()) body += ",\"service\":\"" + ServiceURL + "\"";
  body += "}\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

void Server::addJob(http::Request& req, http::ResponseWriter& w) {
  auto it = Services.find(std::string(req.Var("service")));
  if (it == Services.end()) {
    handleError(base::Sprintf("Unknown service %q", std::string(req.Var("service"))), w);
    return;
  }
  if (!signatureHolds(req, w)) return;
  const Service& svc = it->second;
  const base::UrlValues query = base::ParseQuery(req.RawQuery);
  Job job;
  if (auto q = query.find("job"); q != query.end() && !q->second.empty() && !q->second[0].empty()) {
    try {
      job = ParseJob(q->second[0]);
    } catch (const std::exception& e) {
      handleError(e.what(), w);
      return;
    }
  }
  if (job.JobID.empty()) return handleError("Unable to accept job with empty JobID", w);
  if (job.Commands.empty()) return handleError("No job or no commands received", w);
  if (job.Async) return handleError("job.Async not supported at the moment", w);
  if (Log.Enabled(logging::Level::kTrace)) {
    Log.Trace().Str("Job", job.JobID).Msg(JobJSON(job.TrimForLog(), true));
  }
  // The job's input streams from the request without the listener's limit.
  if (req.Body != nullptr) req.Body->SetLimit(UINT64_MAX);
  MimeTypeWriter out(w);
  JobReceipt receipt;
  Exec(svc, job, receipt, req, out);
  jobsDone().Inc(svc.Name);
  if (!receipt.Error.empty()) {
    Log.Error().Str("Job", job.JobID).Str("error", MaskURL(receipt.Error)).Msg("Job failed");
    if (out.HeadersSent()) {
      Log.Info().Str("Job", job.JobID).Msg("Aborted connection, as headers had already been sent");
      // The engine closes a connection whose handler throws after the header.
      throw base::Error("job failed after its answer began");
    }
    out.SetStatus(receipt.Status != 0 ? receipt.Status : 500);
    w.Header().Set("X-Execserver-Error", oneLine(receipt.Error));
  } else {
    out.SetStatus(200);
    Log.Debug().Str("Job", job.JobID).Msg("Executed OK");
  }
  if (receipt.StdoutToBody) {
    out.Flush();
    return;
  }
  std::string pretty;
  if (auto p = query.find("pretty"); p != query.end() && !p->second.empty()) {
    pretty = base::AsciiLower(p->second[0]);
  }
  try {
    out.Write(ReceiptJSON(receipt, pretty == "1" || pretty == "yes" || pretty == "true"));
    out.FlushWhole();
  } catch (...) {
    jobsFailed().Inc(svc.Name);
    throw;
  }
}

void MimeTypeWriter::Write(std::string_view data) {
  // At most 4000 bytes are held, however the program's output was cut
  // into pieces: a job that fails after more has begun its answer.
  if (bc_ < kHeld) {
    const size_t take = std::min<uint64_t>(data.size(), kHeld - bc_);
    bc_ += take;
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) return;
  }
  Flush();
  bc_ += data.size();
  rw_.Write(data);
}

void MimeTypeWriter::FlushWhole() {
  // With its length the answer goes out in one piece, no chunk after it.
  if (!headerSent_) rw_.Header().Set("Content-Length", std::to_string(buf_.size()));
  Flush();
}

void MimeTypeWriter::Flush() {
  if (!headerSent_) {
    if (status_ == 0) status_ = 200;
    if (rw_.Header().Get("Content-Type").empty()) {
      rw_.Header().Set("Content-Type", mime::DetectContentType(buf_));
    }
    rw_.WriteHeader(status_);
    headerSent_ = true;
  }
  if (!buf_.empty()) {
    base::WithContext("Error writing buffer to http response", [&] { rw_.Write(buf_); });
    buf_.clear();
  }
  rw_.Flush();
}

void Server::StartTasks(const std::shared_ptr<Server>& self) {
  tasks::Go(global::Context(), "execserver tokens", [self](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      self->ExpireTokens();
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
  });
  tasks::Go(global::Context(), "execserver workdirs",
            [self](std::stop_token stop) { self->workDirs(stop); });
  tasks::Go(global::Context(), "execserver janitor", [self](std::stop_token stop) {
    const logging::Logger log =
        self->Log.With({{"Expire", base::DurationString(self->JanitorAge)}, {"Env", "janitor"}});
    log.Info().Msg(base::Sprintf(
        "Starting janitor to clean up \"plugin\", \"cache\" and \"job\" in %q", self->TempDir));
    base::Recover([&] {
      std::mutex mu;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        for (const char* dir : {"plugin", "job", "cache"})
          self->CleanupDir(dir, self->JanitorAge, log);
        std::unique_lock lock(mu);
        cv.wait_for(lock, stop, self->JanitorAge / 2, [] { return false; });
      }
    });
  });
}

std::shared_ptr<Server> NewHandler(const config::ConfigExecserverService& cfg,
                                   const logging::Logger& logger) {
  auto s = std::make_shared<Server>(cfg, logger);
  s->StartTasks(s);
  return s;
}

http::Handler ServeHTTP(std::shared_ptr<Server> server) {
  return [server](http::Request& req, http::ResponseWriter& w) { server->ServeHTTP(req, w); };
}

}  // namespace vyro::execserver
