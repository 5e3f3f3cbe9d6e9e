// httpserver db storage: the certificate manager's storage in the tables
// "tlsvault_data" and "tlsvault_locks", shared by every server process of
// one database. Runs on the handle given, outside request transactions.
#pragma once

#include <memory>

#include "acme/storage.h"
#include "rowsmith/rowsmith.h"

namespace vyro::httpserver {

class DbStorage final : public acme::Storage {
 public:
  explicit DbStorage(std::shared_ptr<rowsmith::DB> db) : db_(std::move(db)) {}

  void Delete(std::string_view key) override;
  bool Exists(std::string_view key) override;
  // Refuses recursive listing; returns every key below the prefix.
  std::vector<std::string> List(std::string_view prefix, bool recursive) override;
  std::string Load(std::string_view key) override;
  // One conditional statement takes a free or expired lock for 60 s; when
  // it changes no row, another holder has the lock: "key is locked: ...".
  void Lock(std::string_view name) override;
  acme::KeyInfo Stat(std::string_view key) override;
  void Store(std::string_view key, std::string_view value) override;
  void Unlock(std::string_view name) override;

 private:
  std::shared_ptr<rowsmith::DB> db_;
};

}  // namespace vyro::httpserver
