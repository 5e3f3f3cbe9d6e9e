// Helpers for this package's tests: a fresh temporary directory,
// environment variables and the working directory restored on exit, and a
// fixture that loads configurations.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "cmd/sections.h"
#include "core/config/config.h"

namespace vyro::config::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyro-global-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Writes a file below the directory, creating its parents.
  std::string Write(const std::string& rel, const std::string& content) const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// The loads of these tests read the process environment under the prefix
// VYRO_, where a variable that names no setting stops the load: the test
// harness's own variables (VYRO_TEST_*) are not for them.
inline const bool kNoVyroVariables = [] {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("VYRO_")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& n : names) unsetenv(n.c_str());
  return true;
}();

// Sets variables for the lifetime of the guard and restores the old values.
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [k, v] : vars) Set(k, v);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& k, const std::string& v) {
    const char* old = getenv(k.c_str());
    saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working directory for the lifetime of the guard.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path old_;
};

using Vars = std::vector<std::pair<std::string, std::string>>;

// Loads configurations from a fresh directory: the file at
// <dir>/etc/vyro.yml, the working directory <dir>/work.
// The program's sections: these tests load and dump what the program does.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() { cmd::RegisterSections(); }
  Config Load(const std::string& yaml, const std::vector<std::string>& settings = {},
              const Vars& env = {}, const std::string& prefix = "VYRO_") {
    EnvGuard guard(env);
    const std::string path = dir_.Write("etc/vyro.yml", yaml);
    CwdGuard cwd(Work());
    return LoadConfig(path, settings, prefix);
  }
  // The message of the load's failure, or "<loaded>".
  std::string Message(const std::string& yaml, const std::vector<std::string>& settings = {},
                      const Vars& env = {}) {
    try {
      Load(yaml, settings, env);
    } catch (const base::Error& e) {
      return e.Message();
    }
    return "<loaded>";
  }
  std::string Etc() const { return (dir_.Path() / "etc").string(); }
  std::string Work() const {
    std::filesystem::create_directories(dir_.Path() / "work");
    return (dir_.Path() / "work").string();
  }

  TempDir dir_;
};

}  // namespace vyro::config::testutil
