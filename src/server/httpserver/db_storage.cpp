/*
 * Keeps a certificate manager's values and locks as database rows, with one SQL statement per
 * call, so that several processes can share them. Store encodes the bytes as base64 text and Load
 * decodes them. Load and Stat report a missing key as acme's NotExistError. A lock is a row with
 * an expiry time that Lock inserts or renews and Unlock deletes.
 */
#include "server/httpserver/db_storage.h"

#include "acme/crypto.h"
#include "base/sprintf.h"

namespace vyro::httpserver {
namespace {

using Clock = std::chrono::system_clock;

// Whole seconds, so that the times compare correctly also where they are
// stored as text.
rowsmith::Time NowUtc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()));
}

// Receives the row that Stat selects; the column names must match that statement, where "size" is
// an alias.
struct keyInfo {
  rowsmith::Time Modified{};
  int64_t Size = 0;
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Modified", &keyInfo::Modified).Column("modified"),
                            Field("Size", &keyInfo::Size).Column("size"));
  }
};

// Wraps NotExistError so that the kind of failure is kept. It does not return, so callers may use
// their optional right after the test.
[[noreturn]] void Missing(std::string_view key) {
  throw base::Wrap(acme::NotExistError(), base::Sprintf("key %q not found", std::string(key)));
}

// The storage interface carries no context: its statements have no deadline.
const rowsmith::Context kNoDeadline{};

// A lock whose holder died without Unlock can be taken again after this time.
constexpr auto kLockTime = std::chrono::seconds(60);

}  // namespace

void DbStorage::Delete(std::string_view key) {
  db_->Exec(kNoDeadline, R"(DELETE FROM "tlsvault_data" WHERE "key" = ?)", {key});
}

// A query that fails answers false, just like an absent key.
bool DbStorage::Exists(std::string_view key) {
  try {
    bool exists = false;
    db_->Query(kNoDeadline, exists,
               R"(SELECT EXISTS(SELECT 1 FROM "tlsvault_data" WHERE "key" = ?))", {key});
    return exists;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> DbStorage::List(std::string_view prefix, bool recursive) {
  if (recursive) throw base::Error("recursive not supported");
  std::vector<std::string> keys;
  // SUBSTR compares the prefix literally, whereas LIKE would treat "_" and "%" as wildcards: "a_"
  // finds "a_1" but not "ab1".
  db_->Query(
      kNoDeadline, keys,
      R"(SELECT "key" FROM "tlsvault_data" WHERE SUBSTR("key", 1, LENGTH(?)) = ? ORDER BY "key")",
      {prefix, prefix});
  return keys;
}

std::string DbStorage::Load(std::string_view key) {
  // The optional tells a missing row from a stored empty value.
  std::optional<std::string> value;
  db_->Query(kNoDeadline, value, R"(SELECT "value" FROM "tlsvault_data" WHERE "key" = ?)", {key});
  if (!value) Missing(key);
  return acme::Base64StdDecode(*value);
}

// Does not wait for the holder. A lock taken at 12:00:00 expires at 12:01:00: a try at 12:00:59
// changes no row and throws, one at 12:01:00 succeeds.
void DbStorage::Lock(std::string_view name) {
  rowsmith::Time now = NowUtc();
  rowsmith::Time expires = now + kLockTime;
  try {
    db_->ExecExp(
        kNoDeadline, 1,
        R"(INSERT INTO "tlsvault_locks" ("key", "expires") VALUES (?, ?) )"
        R"(ON CONFLICT ("key") DO UPDATE SET "expires" = ? WHERE "tlsvault_locks"."expires" <= ?)",
        {name, expires, expires, now});
  } catch (const std::exception& e) {
    // Only a wrong row count means that the lock is held; other failures keep their own cause.
    if (rowsmith::IsAffectedRowsDiffer(e)) {
      throw base::Error(base::Sprintf("key is locked: %s", std::string(name)));
    }
    throw base::Wrap(e, base::Sprintf("failed to lock key: %s", std::string(name)));
  }
}

acme::KeyInfo DbStorage::Stat(std::string_view key) {
  std::optional<keyInfo> info;
  db_->Query(kNoDeadline, info,
             R"(SELECT LENGTH("value") AS "size", "modified" FROM "tlsvault_data" WHERE "key" = ?)",
             {key});
  if (!info) Missing(key);
  acme::KeyInfo out;
  out.Key = std::string(key);
  out.Modified = std::chrono::time_point_cast<Clock::duration>(info->Modified);
  out.Size = info->Size;
  out.IsTerminal = true;
  return out;
}

// The text is bound twice, for the insert and for the update. A first insert leaves "modified" to
// the table's definition.
void DbStorage::Store(std::string_view key, std::string_view value) {
  std::string text = acme::Base64Std(value);
  db_->Exec(kNoDeadline,
            R"(INSERT INTO "tlsvault_data" ("key", "value") VALUES (?, ?) )"
            R"(ON CONFLICT ("key") DO UPDATE SET "value" = ?, "modified" = ?)",
            {key, text, text, NowUtc()});
}

void DbStorage::Unlock(std::string_view name) {
  db_->Exec(kNoDeadline, R"(DELETE FROM "tlsvault_locks" WHERE "key" = ?)", {name});
}

}  // namespace vyro::httpserver
