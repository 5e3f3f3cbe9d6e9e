// Test support for code that runs on the process's database handles: a
// fresh database per test on either driver, connected as Global.DB (and
// Global.DB2 on PostgreSQL) the way the server connects it, and a log
// writer that keeps the lines for inspection. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/database/db.h"
#include "core/database/db_config.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "rowsmith/rowsmith.h"
#include "rowsmith/test_support.h"

namespace vyro::database::testing {

// Keeps every written line: level and message.
class LogCapture : public logging::LogWriter {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    std::string error;  // the "error" field, if any
  };

  void Write(const logging::LogEntry& entry) override {
    Line line{entry.level, std::string(entry.message), {}};
    for (const logging::LogField& f : entry.fields) {
      if (f.key == "error") {
        if (auto* s = std::get_if<std::string>(&f.value)) line.error = *s;
      }
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.message);
    return out;
  }
  // How many lines carry exactly this message.
  int Count(const std::string& message) const {
    int n = 0;
    for (const Line& l : Lines()) n += l.message == message ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Points the process logger at a LogCapture at trace level; restores the
// old logger on destruction.
class ScopedLogCapture {
 public:
  ScopedLogCapture() : old_(global::G().Logger), capture_(std::make_shared<LogCapture>()) {
    global::G().Logger = logging::Logger(capture_, logging::Level::kTrace);
  }
  ~ScopedLogCapture() { global::G().Logger = old_; }
  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }

 private:
  logging::Logger old_;
  std::shared_ptr<LogCapture> capture_;
};

// A fresh database ("postgres" needs VYRO_TEST_PG_DSN from
// scripts/test-servers) configured in Global.Config and connected as
// Global.DB / Global.DB2; closed, dropped and restored on destruction.
// Given a set-up script, the database holds what the script creates before
// the connection is made (copied from a template of the script).
class TestDB {
 public:
  explicit TestDB(const std::string& driver, int maxOpenConns = 0, int maxIdleConns = 2)
      : TestDB(driver, std::string(), maxOpenConns, maxIdleConns) {}
  TestDB(const std::string& driver, const std::string& setupScript, int maxOpenConns = 0,
         int maxIdleConns = 2)
      : oldDB_(global::G().Config.Section(database::kDBSection)),
        tdb_(std::make_unique<rowsmith::testing::TestDatabase>(driver, setupScript)) {
    database::ConfigDB& cfg = global::G().Config.Section(database::kDBSection);
    cfg.Driver = driver;
    // A test database outlives no crash of the machine: like the test
    // PostgreSQL server (fsync off), SQLite skips syncing its file, which
    // otherwise waits on the disk at every commit.
    cfg.DSN = driver == "sqlite3" ? tdb_->dsn() + "&_synchronous=OFF" : tdb_->dsn();
    cfg.MaxOpenConns = maxOpenConns;
    cfg.MaxIdleConns = maxIdleConns;
    ConnectDatabase(global::G(), global::Context());
  }
  ~TestDB() {
    CloseDatabase(global::G(), global::Context());
    global::G().DB.reset();
    global::G().DB2.reset();
    global::G().Config.Section(database::kDBSection) = oldDB_;
  }
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  bool pg() const { return tdb_->pg(); }
  const std::string& dsn() const { return tdb_->dsn(); }
  rowsmith::DB& db() const { return *global::G().DB; }
  // Runs a statement (or several) outside any transaction.
  void Exec(const std::string& sql) const { global::G().DB->Exec(rowsmith::Context{}, sql); }
  // The database's refusal of a statement run as Exec runs it; empty when
  // it was accepted.
  std::string Refusal(const std::string& sql) const {
    try {
      Exec(sql);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  int64_t Count(const std::string& sql, const rowsmith::Args& args = {}) const {
    int64_t n = -1;
    global::G().DB->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }

 private:
  database::ConfigDB oldDB_;
  std::unique_ptr<rowsmith::testing::TestDatabase> tdb_;
};

// A second process on the same database as the test: forked, connected
// through handles of its own (the parent's connections are left alone and
// never closed by the child), running a body that reports on a pipe.
class ChildProcess {
 public:
  // Runs body(out) in the child; the child exits 0 when it returns, 1 when
  // it throws.
  explicit ChildProcess(const std::function<void(int out)>& body) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      close(fds[0]);
      int code = 0;
      try {
        // The inherited handles share the parent's sockets: keep them
        // alive and untouched until _exit.
        new std::shared_ptr<rowsmith::DB>(std::move(global::G().DB));
        new std::shared_ptr<rowsmith::DB>(std::move(global::G().DB2));
        global::G().Logger = logging::Logger();
        ConnectDatabase(global::G(), global::Context());
        body(fds[1]);
      } catch (const std::exception& e) {
        std::string msg = std::string("child failed: ") + e.what() + "\n";
        (void)!write(2, msg.data(), msg.size());
        code = 1;
      }
      _exit(code);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line the child wrote (without "\n"); empty at the end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Waits for the child; its exit code, or 128 + signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static void WriteLine(int out, const std::string& line) {
    std::string l = line + "\n";
    (void)!write(out, l.data(), l.size());
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
};

inline std::string DriverName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param == "postgres" ? "Postgres" : "Sqlite";
}

}  // namespace vyro::database::testing
