// The end-to-end suite's harness: the vyro program of the build started as
// an operator starts it (a configuration in a temporary folder, `vyro init`,
// `vyro server`), and an HTTP client of its API that logs in with the
// password grant. Nothing here calls server code.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/test_process.h"
#include "base/test_support.h"
#include "http/client/httpclient.h"
#include "json/json.h"

extern char** environ;

namespace vyro::endtoend {

namespace fs = std::filesystem;
namespace bj = boost::json;

// One run of the program with standard output and error in files of the
// folder. The child gets this process's environment without its VYRO_
// variables: the program refuses those that name no setting, such as the
// test harness's VYRO_TEST_*.
class Program {
 public:
  Program(const fs::path& dir, const std::string& name, std::vector<std::string> args)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    args.insert(args.begin(), VYRO_BINARY);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VYRO_")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (posix_spawn(&pid_, VYRO_BINARY, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status; -1 when it did not end in time.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  // Waits until standard error holds the text; false when the program
  // ended or the time ran out first.
  bool WaitFor(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Err().find(text) != std::string::npos) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return Err().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  std::string Out() const { return base::test::ReadFile(out_); }
  std::string Err() const { return base::test::ReadFile(err_); }
  const fs::path& OutPath() const { return out_; }

 private:
  fs::path out_, err_;
  pid_t pid_ = 0;
  int status_ = -1;
};

// The value at the path of members and indexes ("0.pool._id"); null when
// a step is missing.
inline const bj::value& At(const bj::value& v, std::string_view path) {
  static const bj::value kNull;
  const bj::value* cur = &v;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string_view step = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (cur->is_object()) {
      const bj::value* next = cur->as_object().if_contains(step);
      if (next == nullptr) return kNull;
      cur = next;
    } else if (cur->is_array() && !step.empty() &&
               std::isdigit(static_cast<unsigned char>(step[0]))) {
      const size_t i = std::stoul(std::string(step));
      if (i >= cur->as_array().size()) return kNull;
      cur = &cur->as_array()[i];
    } else {
      return kNull;
    }
  }
  return *cur;
}
// The integer at the path, or -1.
inline int64_t Int(const bj::value& v, std::string_view path) {
  const bj::value& n = At(v, path);
  return n.is_int64() ? n.as_int64() : n.is_uint64() ? static_cast<int64_t>(n.as_uint64()) : -1;
}
// The text at the path, or "".
inline std::string Text(const bj::value& v, std::string_view path) {
  const bj::value& t = At(v, path);
  return t.is_string() ? std::string(t.as_string()) : "";
}
// The array at the path (empty when there is none).
inline const bj::array& Array(const bj::value& v, std::string_view path) {
  static const bj::array kEmpty;
  const bj::value& a = At(v, path);
  return a.is_array() ? a.as_array() : kEmpty;
}

// An answer of the API.
struct Answer {
  int status = 0;
  std::string body;
  bj::value Json() const {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return ec ? bj::value(nullptr) : v;
  }
};

// The API of one running server as a client sees it.
class Api {
 public:
  explicit Api(std::string base) : base_(std::move(base)) {}

  Answer Do(const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = "") const {
    http::client::Request r;
    r.Method = method;
    r.Url = base_ + path;
    if (!token.empty()) r.Headers.push_back({"Authorization", "Bearer " + token});
    if (!body.empty()) {
      r.Headers.push_back({"Content-Type", "application/json"});
      r.Body = body;
    }
    try {
      http::client::Response a = client_.Do(r);
      return {a.Status, a.Body};
    } catch (const std::exception& e) {
      return {0, e.what()};
    }
  }
  // The access token of the password grant, or "" (with a failure added).
  std::string Login(const std::string& login, const std::string& password) const {
    http::client::Request r;
    r.Method = "POST";
    r.Url = base_ + "/api/oauth2/token";
    r.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    r.Headers.push_back({"Authorization", "Basic Y2xpOmNsaWVudC1zZWNyZXQtMQ=="});  // cli
    r.Body = "grant_type=password&scope=read+write&username=" + login + "&password=" + password;
    try {
      http::client::Response a = client_.Do(r);
      boost::system::error_code ec;
      bj::value v = bj::parse(a.Body, ec);
      if (a.Status == 200 && !ec && v.is_object() && v.as_object().contains("access_token")) {
        return std::string(v.at("access_token").as_string());
      }
      ADD_FAILURE() << "login " << login << ": " << a.Status << " " << a.Body;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "login " << login << ": " << e.what();
    }
    return "";
  }

 private:
  std::string base_;
  http::client::Client client_{[] {
    http::client::Options o;
    o.Timeout = std::chrono::seconds(120);
    return o;
  }()};
};

// Polls until the check holds or the limit passes; whether it held.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (auto pause = std::chrono::milliseconds(20);;
       pause = std::min(pause * 2, std::chrono::milliseconds(500))) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace vyro::endtoend
