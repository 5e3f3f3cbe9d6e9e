// acme storage: where the certificate manager keeps certificates, account
// keys and locks, shared by every process that uses the same storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace acme {

struct KeyInfo {
  std::string Key;
  std::chrono::system_clock::time_point Modified;
  int64_t Size = 0;
  bool IsTerminal = true;
};

// "file does not exist": what Load and Stat throw (possibly wrapped) for a
// missing key; the manager tests for it with IsNotExist.
class NotExistError : public base::ErrorBase<NotExistError> {
 public:
  NotExistError() : ErrorBase("file does not exist") {}
};
bool IsNotExist(const std::exception& err);

// Every operation may run on any thread at any time; failures throw.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void Delete(std::string_view key) = 0;
  virtual bool Exists(std::string_view key) = 0;
  // The keys that begin with prefix; recursive listing may be refused.
  virtual std::vector<std::string> List(std::string_view prefix, bool recursive) = 0;
  virtual std::string Load(std::string_view key) = 0;
  // Takes the named lock, or throws at once when another holder has it.
  virtual void Lock(std::string_view name) = 0;
  virtual KeyInfo Stat(std::string_view key) = 0;
  virtual void Store(std::string_view key, std::string_view value) = 0;
  virtual void Unlock(std::string_view name) = 0;
};

}  // namespace acme
