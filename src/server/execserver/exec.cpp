#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/replacer.h"
#include "base/sprintf.h"
#include "crypto/digest.h"
#include "http/client/httpclient.h"
#include "http/request.h"
#include "http/status.h"
#include "mime/sniff.h"
#include "server/execserver/internal.h"
#include "server/execserver/process.h"

extern char** environ;

namespace vyro::execserver {

namespace fs = std::filesystem;

namespace {

// Captured standard output is held in memory; beyond this a command fails.
constexpr size_t kMaxCaptured = size_t{64} << 20;
// The files a command returns in its receipt are held in memory too, and
// the receipt carries them in Base64: their sum is bounded alike.
constexpr size_t kMaxReturned = size_t{64} << 20;
// The most work directories waiting for the remover; beyond, a job removes
// its own.
constexpr size_t kMaxAside = 1024;
// The new work directories kept ready for each service, and how long one
// may wait for its job.
constexpr size_t kReady = 4;
constexpr auto kReadyFor = std::chrono::seconds(20);

// An in-memory pipe between two threads, bounded: a writer waits while
// kCapacity bytes are unread. Closing either end wakes the other.
class Pipe {
 public:
  static constexpr size_t kCapacity = 1 << 20;
  void Write(std::string_view d) {
    std::unique_lock lock(mu_);
    while (!d.empty()) {
      cv_.wait(lock, [&] { return readClosed_ || buf_.size() < kCapacity; });
      if (readClosed_) throw base::Error("io: read/write on closed pipe");
      const size_t n = std::min(d.size(), kCapacity - buf_.size());
      buf_.insert(buf_.end(), d.begin(), d.begin() + n);
      d.remove_prefix(n);
      cv_.notify_all();
    }
  }
  size_t Read(char* out, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writeClosed_ || !buf_.empty(); });
    const size_t k = std::min(n, buf_.size());
    std::copy(buf_.begin(), buf_.begin() + k, out);
    buf_.erase(buf_.begin(), buf_.begin() + k);
    cv_.notify_all();
    return k;
  }
  void CloseWrite() {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    readClosed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> buf_;
  bool writeClosed_ = false, readClosed_ = false;
};

struct OutFile {
  ArgFile File;
};

std::string statusText(int status) {
  return std::to_string(status) + " " + std::string(http::StatusText(status));
}

// Name must be one plain file name, so that a job writes only inside its
// directories.
void checkFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos) {
    throw base::Error(base::Sprintf("Invalid file name %q", name));
  }
}

std::string cut50(const std::string& line) {
  return line.size() > 50 ? line.substr(0, 50) + "..." : line;
}

std::string joinLine(const std::string& prog, const std::vector<std::string>& args) {
  std::string s = prog;
  for (const auto& a : args) s += " " + a;
  return s;
}

struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(FdCloser&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void writeAll(int fd, std::string_view d) {
  while (!d.empty()) {
    const ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw base::Error(std::string("write: ") + std::strerror(errno));
    d.remove_prefix(size_t(n));
  }
}

// Fetches url into the file at path (created or emptied); the messages are
// those of a failed input file.
void download(const std::string& url, const std::string& path) {
  FdCloser f{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) {
    throw base::Wrap(base::Error(std::string("open ") + path + ": " + std::strerror(errno)),
                     "Could open source tmpfile");
  }
  const http::client::Client client = NoDeadlineClient();
  int status = 0;
  bool copyFailed = false;
  std::string copyErr, failure;
  try {
    client.Stream(
        GetRequest(url), [&](const http::client::Response& r) { status = r.Status; },
        [&](std::string_view d) {
          if (status != 200) return;
          try {
            writeAll(f.fd, d);
          } catch (const std::exception& e) {
            copyFailed = true;
            copyErr = e.what();
            throw;
          }
        });
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Which step broke decides the message: the request, or the copy.
  if (copyFailed) {
    throw base::Error(base::Sprintf("Could not io.Copy to source tmpfile: %q: %s", path, copyErr));
  }
  if (!failure.empty()) {
    throw base::Error(
        status == 0 ? base::Sprintf("Could not GET source tmpfile %q: %s", url, failure)
                    : base::Sprintf("Could not io.Copy to source tmpfile: %q: %s", path, failure));
  }
  if (status != 200) {
    throw base::Error(
        base::Sprintf("Could not GET source tmpfile %q: %s", url, statusText(status)));
  }
}

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

http::client::Client NoDeadlineClient() {
  http::client::Options o;
  o.Timeout = std::chrono::milliseconds(0);
  return http::client::Client(o);
}

http::client::Request GetRequest(const std::string& url) {
  http::client::Request r;
  r.Method = "GET";
  r.Url = url;
  return r;
}

void Server::removeNow(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) Log.Error().Str("error", ec.message()).Msg("Exec server unable to remove workdir");
}

std::string Server::NewWorkDir(const Service& svc) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(dirsMu_);
    if (dirTask_) {
      auto& ready = ready_[&svc];
      while (!ready.empty()) {
        ReadyDir d = std::move(ready.back());
        ready.pop_back();
        dirsCv_.notify_one();
        // One that waited long may be gone to the janitor.
        if (now - d.made < kReadyFor) return std::move(d.path);
        aside_.push_back(std::move(d.path));
      }
    }
  }
  std::string dir = JobDir + "/" + svc.Name + "XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return "";
  return dir;
}

void Server::RemoveWorkDir(const std::string& dir) {
  // mkdtemp ends every name with a letter or a digit: no job's directory
  // is called like one put aside.
  std::string gone = dir + "~";
  bool aside = false;
  {
    std::lock_guard lock(dirsMu_);
    aside = dirTask_ && aside_.size() < kMaxAside;
  }
  if (!aside || ::rename(dir.c_str(), gone.c_str()) != 0) return removeNow(dir);
  {
    std::lock_guard lock(dirsMu_);
    if (dirTask_) {
      aside_.push_back(std::move(gone));
      dirsCv_.notify_one();
      return;
    }
  }
  removeNow(gone);  // the task stopped meanwhile
}

void Server::workDirs(std::stop_token stop) {
  {
    std::lock_guard lock(dirsMu_);
    dirTask_ = true;
  }
  std::vector<std::string> batch;
  std::vector<std::pair<const Service*, size_t>> wanted;
  bool stopped = false, makeFailed = false;
  while (!stopped) {
    {
      std::unique_lock lock(dirsMu_);
      auto due = [&] {
        wanted.clear();
        for (const auto& [name, svc] : Services) {
          const size_t have = ready_[&svc].size();
          if (have < kReady) wanted.emplace_back(&svc, kReady - have);
        }
        return !aside_.empty() || (!makeFailed && !wanted.empty());
      };
      // After a failure to make one, the next try waits a while.
      if (makeFailed) {
        dirsCv_.wait_for(lock, stop, std::chrono::seconds(1), due);
        makeFailed = false;
      } else {
        dirsCv_.wait(lock, stop, due);
      }
      batch.swap(aside_);
      if (stop.stop_requested()) {
        // From now on jobs make and remove their directories themselves.
        stopped = true;
        dirTask_ = false;
        for (auto& [svc, ready] : ready_) {
          for (auto& d : ready) batch.push_back(std::move(d.path));
        }
        ready_.clear();
        wanted.clear();
      }
    }
    for (const std::string& dir : batch) removeNow(dir);
    batch.clear();
    for (const auto& [svc, n] : wanted) {
      for (size_t k = 0; k < n && !makeFailed; ++k) {
        std::string dir = JobDir + "/" + svc->Name + "XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
          makeFailed = true;
          break;
        }
        std::lock_guard lock(dirsMu_);
        ready_[svc].push_back({std::move(dir), std::chrono::steady_clock::now()});
      }
    }
  }
}

void Server::Exec(const Service& svc, Job& job, JobReceipt& receipt, http::Request& req,
                  MimeTypeWriter& out) {
  bool failed = false;
  std::string workDir;
  Slots* slot = nullptr;
  // Runs last on every way out: the removal policy, then the slot.
  struct Finally {
    Server& s;
    bool& failed;
    std::string& workDir;
    Slots*& slot;
    ~Finally() {
      if (!workDir.empty() &&
          (s.JobRemovalPolicy == "all" || (s.JobRemovalPolicy == "done" && !failed))) {
        s.RemoveWorkDir(workDir);
      }
      if (slot != nullptr) slot->Release();
    }
  } finally{*this, failed, workDir, slot};

  auto fail = [&](const std::string& msg) {
    failed = true;
    receipt.End =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    receipt.Error = msg;
    Log.Warn().Str("error", MaskURL(msg)).Str("Job", job.JobID).Msg("Error executing");
  };

  // 2. the process slot
  if (!job.Token.empty()) {
    try {
      slot = UseToken(job.Token, svc);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  } else if (svc.Waitgroup->TryAcquire()) {
    slot = svc.Waitgroup.get();
  } else {
    receipt.Status = 503;
    return fail("All workers busy");
  }
  // 3. the job's deadline
  std::optional<std::chrono::steady_clock::time_point> jobDeadline;
  if (job.Timeout.count() > 0) jobDeadline = std::chrono::steady_clock::now() + job.Timeout;
  // 4.
  receipt.JobID = job.JobID;
  receipt.Start =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // 5. the work directory
  workDir = NewWorkDir(svc);
  if (workDir.empty()) {
    return fail(base::Sprintf("TempDir create error %q: %s", JobDir, std::strerror(errno)));
  }
  // 6. the plugin
  std::optional<InstallInfo> plugin;
  try {
    plugin = InstallPlugin(job.PluginURL);
  } catch (const std::exception& e) {
    return fail(base::Sprintf("Install plugin %q failed: %s", job.PluginURL, e.what()));
  }
  // 7. the placeholders
  base::Replacer repl;
  repl.Set("%_exec.workDir%", workDir);
  repl.Set("%_exec.pluginDir%", plugin ? plugin->PluginPath : "");

  std::vector<FdCloser> openFiles;
  openFiles.reserve(64);
  // 8. the commands
  for (size_t pos = 0; pos < job.Commands.size(); ++pos) {
    const Command& cmd = job.Commands[pos];
    auto sc = svc.Commands.find(cmd.Prog);
    if (sc == svc.Commands.end()) {
      return fail(base::Sprintf("Unknown prog %q in service %q", cmd.Prog, svc.Name));
    }
    const ServiceCommand& prog = sc->second;
    // command deadline
    std::chrono::nanoseconds span;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (cmd.Timeout.count() <= 0 && job.Timeout.count() <= 0) {
      span = std::chrono::seconds(10);
      deadline = std::chrono::steady_clock::now() + span;
    } else if (cmd.Timeout.count() > 0) {
      span = cmd.Timeout;
      deadline = std::chrono::steady_clock::now() + span;
      if (jobDeadline && *jobDeadline < *deadline) deadline = jobDeadline;
    } else {
      span = job.Timeout;
      deadline = jobDeadline;
    }
    // arguments
    std::vector<std::string> args;
    // The arguments that logs and the receipt show otherwise, by index.
    std::vector<std::pair<size_t, std::string>> shown;
    std::vector<ArgFile> outFiles;
    try {
      for (const Arg& a : cmd.Args) {
        if (a.Type == "param") {
          args.push_back(a.Key);
          args.push_back(repl.Replace(a.Value));
          if (a.LogValue) shown.emplace_back(args.size() - 1, repl.Replace(*a.LogValue));
        } else if (a.Type == "value") {
          args.push_back(repl.Replace(a.Value));
          if (a.LogValue) shown.emplace_back(args.size() - 1, repl.Replace(*a.LogValue));
        } else if (a.Type == "int") {
          args.push_back(std::to_string(a.Int));
        } else if (a.Type == "file_in") {
          const std::string name = repl.Replace(a.File.Name);
          if (!a.File.Cache || !name.empty()) checkFileName(name);
          if (a.File.Cache) {
            std::lock_guard lock(CacheMu);
            const std::string path =
                CacheDir + "/" + (name.empty() ? "source" + crypto::MD5(a.File.Url) : name);
            if (fileExists(path)) {
              std::fprintf(stderr, "using file from cache %s\n", path.c_str());
              args.push_back(path + a.File.Suffix);
              continue;
            }
            // The entry appears only once its whole body arrived.
            std::string tmp = CacheDir + "/.partXXXXXX";
            const int fd = ::mkstemp(tmp.data());
            if (fd < 0) {
              throw base::Wrap(base::Error(std::strerror(errno)), "Could open source tmpfile");
            }
            ::close(fd);
            try {
              download(a.File.Url, tmp);
            } catch (...) {
              ::unlink(tmp.c_str());
              throw;
            }
            if (::rename(tmp.c_str(), path.c_str()) != 0) {
              ::unlink(tmp.c_str());
              throw base::Wrap(base::Error(std::strerror(errno)), "Could open source tmpfile");
            }
            args.push_back(path + a.File.Suffix);
          } else {
            const std::string path = workDir + "/" + name;
            download(a.File.Url, path);
            args.push_back(path + a.File.Suffix);
          }
        } else if (a.Type == "file_out") {
          ArgFile f = a.File;
          f.Name = repl.Replace(a.File.Name);
          checkFileName(f.Name);
          outFiles.push_back(f);
          args.push_back(workDir + "/" + f.Name);
        } else {
          throw base::Error(base::Sprintf("No valid arg type: %q", a.Type));
        }
      }
    } catch (const std::exception& e) {
      return fail(e.what());
    }

    ProcessSpec spec;
    spec.Path = prog.Path;
    spec.Argv.push_back(prog.Prog);
    spec.Argv.insert(spec.Argv.end(), args.begin(), args.end());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.Env.emplace_back(*e);
    spec.Env.insert(spec.Env.end(), prog.Env.begin(), prog.Env.end());
    spec.Dir = workDir;
    spec.Deadline = deadline;

    // standard input
    std::string inType = cmd.Stdin.Type;
    if (inType.empty() && !cmd.Stdin.URL.empty()) inType = "http";
    std::shared_ptr<Pipe> inPipe;
    std::jthread inSender;
    if (inType.empty() || inType == "body") {
      // A request without body bytes needs no input thread.
      const bool emptyBody =
          req.Headers.Get("Content-Length") == "0" && req.Headers.Get("Transfer-Encoding").empty();
      if (req.Body != nullptr && !emptyBody) {
        http::BodyReader* body = req.Body;
        spec.Stdin = [body](char* buf, size_t n) { return body->Read(buf, n); };
      }
    } else if (inType == "http") {
      if (!cmd.Stdin.URL.empty()) {
        inPipe = std::make_shared<Pipe>();
        auto header = std::make_shared<std::promise<std::string>>();
        std::future<std::string> headerDone = header->get_future();
        inSender = std::jthread([inPipe, header, url = cmd.Stdin.URL] {
          bool told = false;
          try {
            const http::client::Client client = NoDeadlineClient();
            client.Stream(
                GetRequest(url),
                [&](const http::client::Response& r) {
                  told = true;
                  if (r.Status != 200) {
                    header->set_value(base::Sprintf("Cannot start stdin from url %q: %q", url,
                                                    statusText(r.Status)));
                    throw base::Error("refused");
                  }
                  header->set_value("");
                },
                [&](std::string_view d) { inPipe->Write(d); });
          } catch (const std::exception& e) {
            if (!told) {
              header->set_value(
                  base::Sprintf("Could not http.Get from url: %q: %s", url, e.what()));
            }
          }
          inPipe->CloseWrite();
        });
        const std::string refused = headerDone.get();
        if (!refused.empty()) {
          inSender.join();
          return fail(refused);
        }
        spec.Stdin = [inPipe](char* buf, size_t n) { return inPipe->Read(buf, n); };
      }
    } else {
      return fail(base::Sprintf("Stdin type %q unknown", cmd.Stdin.Type));
    }
    struct InPipeCloser {
      std::shared_ptr<Pipe>& p;
      ~InPipeCloser() {
        if (p) p->CloseRead();
      }
    } inPipeCloser{inPipe};

    // standard output
    std::string captured;
    std::shared_ptr<Pipe> outPipe;
    std::jthread outSender;
    std::string outSendErr;
    const std::string& outType = cmd.Stdout.Type;
    if (outType.empty()) {
      spec.Stdout = [&](std::string_view d) {
        if (captured.size() + d.size() > kMaxCaptured) {
          throw base::Error("standard output exceeds 64 MiB");
        }
        captured.append(d);
      };
    } else if (outType == "body") {
      receipt.StdoutToBody = true;
      spec.Stdout = [&out](std::string_view d) { out.Write(d); };
    } else if (outType == "file") {
      try {
        checkFileName(cmd.Stdout.File);
      } catch (const std::exception& e) {
        return fail(e.what());
      }
      const std::string path = workDir + "/" + cmd.Stdout.File;
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        return fail(std::string("Creating output file for stdout failed: open ") + path + ": " +
                    std::strerror(errno));
      }
      openFiles.push_back(FdCloser{fd});
      spec.Stdout = [fd](std::string_view d) { writeAll(fd, d); };
      ArgFile of;
      of.Name = cmd.Stdout.File;
      outFiles.push_back(of);
    } else if (outType == "http") {
      outPipe = std::make_shared<Pipe>();
      const std::string method = cmd.Stdout.Method.empty() ? "PUT" : cmd.Stdout.Method;
      if (cmd.Stdout.URL.empty() || method.find_first_of(" \r\n") != std::string::npos) {
        return fail(
            base::Sprintf("Error preparing stdout http: %q: invalid request", cmd.Stdout.URL));
      }
      outSender = std::jthread([outPipe, method, url = cmd.Stdout.URL, id = job.JobID,
                                &outSendErr] {
        try {
          const http::client::Client client = NoDeadlineClient();
          http::client::Request r = GetRequest(url);
          r.Method = method;
          r.BodyReader = [outPipe](char* buf, size_t n) { return outPipe->Read(buf, n); };
          r.BodySize = -1;
          // The program's output goes out as it comes, without waiting
          // for the peer's "100 Continue".
          r.ExpectContinue = false;
          const auto res = client.Do(r);
          if (res.Status != 200) {
            outSendErr =
                base::Sprintf("[%s] Unable to write to STDOUT url: %q", id, statusText(res.Status));
          }
        } catch (const std::exception& e) {
          outSendErr = base::Sprintf("[%s] Error preparing stdout http: %q: %s", id, url, e.what());
        }
        // A sender that ended early must not leave the program waiting.
        outPipe->CloseRead();
      });
      spec.Stdout = [outPipe](std::string_view d) { outPipe->Write(d); };
    } else if (outType == "s3") {
      std::string path = workDir + "/stdoutXXXXXX";
      const int fd = ::mkstemp(path.data());
      if (fd < 0) {
        return fail(std::string("Creating temp file for S3 stdout failed: ") +
                    std::strerror(errno));
      }
      openFiles.push_back(FdCloser{fd});
      spec.Stdout = [fd](std::string_view d) { writeAll(fd, d); };
      ArgFile of;
      of.Method = "PUT";
      of.Url = cmd.Stdout.URL;
      of.Name = fs::path(path).filename().string();
      outFiles.push_back(of);
    } else {
      return fail(base::Sprintf("Stdout type %q unknown", cmd.Stdout.Type));
    }

    ExecResult started;
    started.Command = prog.Prog;
    std::vector<std::string> logArgs = args;
    for (auto& [i, text] : shown) logArgs[i] = std::move(text);
    started.Args = logArgs;
    started.WorkDir = workDir;
    started.Env = prog.Env;
    receipt.Exec.push_back(std::move(started));
    const auto start = std::chrono::steady_clock::now();
    ProcessResult pr = RunProcess(spec);
    ExecResult& result = receipt.Exec.back();
    result.Duration = std::chrono::steady_clock::now() - start;
    if (inSender.joinable()) {
      inPipe->CloseRead();
      inSender.join();
    }
    std::string cmdErr = pr.Error;
    if (outPipe) {
      outPipe->CloseWrite();
      outSender.join();
      if (!outSendErr.empty()) {
        if (!cmdErr.empty()) {
          Log.Error()
              .Str("Job", job.JobID)
              .Str("error", MaskURL(outSendErr))
              .Msg("Error closing STDOUT");
        } else {
          cmdErr = outSendErr;
        }
      }
    }
    const std::string line = MaskURL(joinLine(prog.Prog, logArgs));
    if (!cmdErr.empty()) {
      std::string suffix;
      if (pr.TimedOut) {
        Log.Warn()
            .Str("Job", job.JobID)
            .Dur("Timeout", span)
            .Msgf("Exec timed out after %s", base::DurationString(span));
        suffix = base::Sprintf(" [Timeout %s]", base::DurationString(span));
      }
      if (pr.Exited) {
        result.ExitCode = pr.ExitCode;
        Log.Warn()
            .Int("ExitCode", pr.ExitCode)
            .Str("Job", job.JobID)
            .Msgf("Cmd: %q Stderr: %q", cut50(line), pr.Stderr);
      } else {
        Log.Warn()
            .Str("error", MaskURL(cmdErr))
            .Str("Job", job.JobID)
            .Msgf("Cmd: %q Stderr: %q", cut50(line), pr.Stderr);
      }
      receipt.Error =
          base::Sprintf("Error executing command #%d", int(pos)) + suffix + ": " + cmdErr;
      failed = true;
    } else {
      Log.Debug()
          .Str("Job", job.JobID)
          .Dur("Elapsed", result.Duration)
          .Str("Stderr", pr.Stderr)
          .Msgf("Cmd: %q", cut50(line));
    }
    result.Stderr = pr.Stderr;
    result.Stdout = outType.empty()
                        ? captured
                        : base::Sprintf("<stdout has type %q and wasn't captured>\n", outType);
    if (failed || Log.Enabled(logging::Level::kTrace)) {
      std::string report = "\n---- command ----\n" + line + "\n---- stdout ----\n";
      report += result.Stdout.empty() ? "<stdout has no bytes>\n" : result.Stdout;
      report += "\n---- stderr ----\n";
      report += result.Stderr.empty() ? "<stderr is empty>\n" : result.Stderr;
      report += base::Sprintf("\nexit code: %d\n", result.ExitCode);
      if (failed) {
        Log.Warn().Str("Job", job.JobID).Msg(JobJSON(job.TrimForLog(), true));
        Log.Warn().Str("Job", job.JobID).Msg(report);
        Log.Warn().Str("Job", job.JobID).Msg(ReceiptJSON(receipt.TrimForLog(), true));
      } else {
        Log.Trace().Str("Job", job.JobID).Msg(report);
      }
    }
    if (!receipt.Error.empty()) {
      receipt.End =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      return;
    }
    // the output files
    result.Files.emplace();
    openFiles.clear();
    size_t returned = 0;
    for (const ArgFile& f : outFiles) {
      const std::string path = workDir + "/" + f.Name;
      FdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
      if (in.fd < 0) return fail(base::Sprintf("Could not read outfile %q", path));
      if (f.Url.empty()) {
        std::string content;
        char buf[65536];
        while (true) {
          const ssize_t n = ::read(in.fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(base::Sprintf("Reading outFile %q failed", f.Name));
          if (n == 0) break;
          if (size_t(n) > kMaxReturned - returned) {
            return fail(base::Sprintf("Reading outFile %q failed: the files returned exceed 64 MiB",
                                      f.Name));
          }
          returned += size_t(n);
          content.append(buf, size_t(n));
        }
        (*result.Files)[f.Name] = std::move(content);
        continue;
      }
      struct stat st;
      if (::fstat(in.fd, &st) != 0) return fail(base::Sprintf("Could not stat outfile %q", f.Name));
      const std::string method = f.Method.empty() ? "PUT" : f.Method;
      http::client::Request r = GetRequest(f.Url);
      r.Method = method;
      std::string type;
      if (st.st_size > 0) {
        try {
          type = mime::FileMimeType(path);
        } catch (const std::exception&) {
        }
      }
      if (!type.empty()) r.Headers.push_back({"Content-Type", type});
      const int fd = in.fd;
      r.BodyReader = [fd](char* buf, size_t n) -> size_t {
        while (true) {
          const ssize_t k = ::read(fd, buf, n);
          if (k < 0 && errno == EINTR) continue;
          if (k < 0) throw base::Error(std::string("read: ") + std::strerror(errno));
          return size_t(k);
        }
      };
      r.BodySize = st.st_size;
      http::client::Response res;
      try {
        const http::client::Client client = NoDeadlineClient();
        res = client.Do(r);
      } catch (const std::exception& e) {
        return fail(base::Sprintf("Copy file from %q to %q failed: %s", path, f.Url, e.what()));
      }
      if (res.Status != 200) {
        return fail(base::Sprintf("[%s]%s outfile %q: Status: %d. Body: %q", method, f.Url, path,
                                  res.Status, res.Body));
      }
    }
  }
  // 9.
  receipt.End =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  failed = failed || !receipt.Error.empty();
}

}  // namespace vyro::execserver
