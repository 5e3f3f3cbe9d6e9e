// execserver internals: the server's state shared by its routes, job
// execution, plugin installation and janitor. Not for other packages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/sections.h"
#include "core/logging/log.h"
#include "http/client/httpclient.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "api/execserver/job.h"

namespace http {
struct Request;
}

namespace vyro::execserver {

// A counting semaphore whose slots are taken without waiting.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  bool TryAcquire() {
    int n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void Release() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

struct ServiceCommand {
  std::string Name;
  std::string Prog;  // as configured
  std::string Path;  // the executable found
  std::vector<std::string> Env;
};

struct Service {
  std::string Name;
  std::shared_ptr<Slots> Waitgroup;
  std::map<std::string, ServiceCommand> Commands;
};

// The writer of a job's answer: the first 4000 bytes are held, so that a
// job failing early can still answer with its status; then the header goes
// out with the type sniffed from them and the rest streams.
class MimeTypeWriter {
 public:
  explicit MimeTypeWriter(http::ResponseWriter& rw) : rw_(rw) {}
  void SetStatus(int status) { status_ = status; }
  void Write(std::string_view data);
  void Flush();
  // Flush for the last bytes of the answer: when nothing went out yet, the
  // answer carries its length instead of being chunked.
  void FlushWhole();
  bool HeadersSent() const { return headerSent_; }
  http::ResponseWriter& Response() { return rw_; }

 private:
  int status_ = 0;
  http::ResponseWriter& rw_;
  uint64_t bc_ = 0;
  std::string buf_;
  bool headerSent_ = false;
};

struct InstallInfo {
  std::string URL;
  base::TimeNs CreatedAt{};
  std::string PluginPath;
};

class Server {
 public:
  Server(const config::ConfigExecserverService& cfg, const logging::Logger& logger);

  void ServeHTTP(http::Request& req, http::ResponseWriter& w);
  void StartTasks(const std::shared_ptr<Server>& self);

  // Runs the job; the outcome is left in receipt.
  void Exec(const Service& svc, Job& job, JobReceipt& receipt, http::Request& req,
            MimeTypeWriter& out);
  std::optional<InstallInfo> InstallPlugin(const std::string& url);
  void CleanupDir(const std::string& name, std::chrono::nanoseconds age,
                  const logging::Logger& log);
  void ExpireTokens();
  // A job's work directories. Making and removing a directory waits for
  // the file system's journal (removing one just made, a millisecond or
  // more), so while StartTasks' workdir task runs, it does both beside the
  // jobs: it keeps a few new directories of each service made ahead, and
  // removes those that jobs put aside (renamed, so that their paths are
  // gone at once). Without the task, or when it lags, a job does both
  // itself.
  //
  // A new, empty directory for a job of the service, named by the
  // service's name and a random part; empty when none could be made
  // (errno tells why).
  std::string NewWorkDir(const Service& svc);
  // Removes a job's work directory with its contents.
  void RemoveWorkDir(const std::string& dir);

  // fixed after construction
  logging::Logger BaseLog;  // the process logger
  logging::Logger Log;      // with Env "execserver"
  std::string TempDir;
  std::string CacheDir, PluginDir, JobDir;
  std::string JobRemovalPolicy;
  std::chrono::nanoseconds JanitorAge{0};
  std::string ServiceURL;  // of token answers; empty: none
  std::string Secret;
  std::map<std::string, Service> Services;
  http::Router Router;

  // serialise plugin installations, cache lookups with their downloads, and
  // the janitor's removals (taken in this order when both are held)
  std::mutex PluginMu;
  std::mutex CacheMu;

 private:
  void checkAndInit(const config::ConfigExecserverService& cfg);
  void routes();
  void getToken(http::Request& req, http::ResponseWriter& w);
  void addJob(http::Request& req, http::ResponseWriter& w);
  bool signatureHolds(http::Request& req, http::ResponseWriter& w);
  void handleError(const std::string& err, http::ResponseWriter& w, int status = 500);

  void removeNow(const std::string& dir);
  void workDirs(std::stop_token stop);

  struct Token {
    const Service* service;
    std::chrono::steady_clock::time_point expires;
  };
  // guarded by tokenMu_
  std::mutex tokenMu_;
  std::map<std::string, Token> tokens_;
  // guarded by dirsMu_: whether the workdir task runs, the directories
  // put aside for it, and those it made ahead by service (each with the
  // time it was made)
  struct ReadyDir {
    std::string path;
    std::chrono::steady_clock::time_point made;
  };
  std::mutex dirsMu_;
  std::condition_variable_any dirsCv_;
  bool dirTask_ = false;
  std::vector<std::string> aside_;
  std::map<const Service*, std::vector<ReadyDir>> ready_;

 public:
  // Takes a slot and issues a token for it; nothing when no slot is free.
  std::optional<std::string> NewToken(const Service& svc);
  // Hands over the token's slot (the caller releases it); throws
  // "Token not found" or "Token wrong service".
  Slots* UseToken(const std::string& token, const Service& svc);
};

// The client of the job's transfers: bound to no deadline of the whole
// transfer (a stalled one still ends).
http::client::Client NoDeadlineClient();
http::client::Request GetRequest(const std::string& url);

// "http://<ip>:<port>" of token answers: the port after the one colon of
// addr, else 80; empty without an IP.
std::string MakeServiceURL(const std::string& ip, const std::string& addr);

}  // namespace vyro::execserver
