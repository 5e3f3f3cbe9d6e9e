#include "api/utils/runlock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <boost/json/object.hpp>

#include "backup/jsonimport/jsonimport.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/exit_hooks.h"
#include "core/logging/log.h"
#include "core/tasks/tasks.h"
#include "json/json.h"

namespace vyro::utils {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The lock's path, written once before the signal task starts; read by
// the exit hook.
char lockPath[4096];
std::once_flag signalTaskOnce;
int signalPipe[2] = {-1, -1};
std::function<void()> exitCallback;

void removeLockFile() {
  if (lockPath[0] != '\0') ::unlink(lockPath);
}

void onSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
}

void armSignalTask() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw base::Error(base::Sprintf("pipe: %s", std::strerror(errno)));
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  tasks::Go({}, "run lock signal", [](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = signalPipe[0], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      unsigned char b = 0;
      if (::read(signalPipe[0], &b, 1) != 1) continue;
      removeLockFile();
      if (exitCallback) {
        try {
          exitCallback();
        } catch (const std::exception& e) {
          global::Log({}).Warn().Msgf("Could not call onExitCallback before stopping program: %s",
                                      e.what());
        }
      }
      global::Log({}).Warn().Msg("Program stopped by user signal");
      // The process ends as on a fatal line: its exit hooks (the log file)
      // run first.
      logging::ExitAfterFatal();
    }
  });
}

}  // namespace

bj::value RunInfo::ToJson() const {
  return bj::object{{"Start", Start}, {"Cmd", Cmd}, {"LogFile", LogFile}};
}

RunInfo RunInfo::FromJson(const bj::value& v) {
  const bj::object& o = v.as_object();
  const auto text = [&](std::string_view key) {
    const auto* f = o.if_contains(key);
    return f != nullptr && f->is_string() ? std::string(f->as_string()) : std::string();
  };
  return RunInfo{.Start = text("Start"), .Cmd = text("Cmd"), .LogFile = text("LogFile")};
}

void CreateRunLock(std::string_view cmd, std::string_view dir, std::string_view logFile,
                   std::function<void()> onExit, bool stopOnSignal) {
  fs::path lockDir(dir);
  std::string relLog;
  if (!logFile.empty()) {
    std::error_code ec;
    const fs::path wd = fs::current_path(ec);
    if (ec) {
      throw base::Error(base::Sprintf("Unable to get workdir while creating run lock in %q", dir));
    }
    const fs::path absDir = (wd / lockDir).lexically_normal();
    const fs::path absLog = (wd / fs::path(logFile)).lexically_normal();
    const fs::path rel = absLog.parent_path().lexically_relative(absDir);
    if (rel.empty()) {
      throw base::Error(
          base::Sprintf("dir %q logDir %q", absDir.string(), absLog.parent_path().string()));
    }
    relLog = (rel / absLog.filename()).lexically_normal().string();
    lockDir = absDir;
  }
  const std::string path = (lockDir / kRunLockFile).string();
  if (path.size() >= sizeof lockPath) throw base::Error(base::Sprintf("Unable to create %q", path));
  std::memcpy(lockPath, path.c_str(), path.size() + 1);
  const RunInfo info{
      .Start = jsonimport::FormatLocalTime(base::TimeNs(std::chrono::system_clock::now())),
      .Cmd = std::string(cmd),
      .LogFile = relLog};
  const std::string text = json::Write(info.ToJson(), json::WriteOptions{.Indent = "    "});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    throw base::Error(base::Sprintf("Unable to create %q", path));
  }
  ::close(fd);
  logging::AddFatalExitHook(removeLockFile);
  if (stopOnSignal) {
    exitCallback = std::move(onExit);
    std::call_once(signalTaskOnce, armSignalTask);
  }
}

void RemoveRunLock() { removeLockFile(); }

}  // namespace vyro::utils
