#include "db/sequence/sequence.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "rowsmith/rowsmith.h"

namespace vyro::sequence {

namespace {

// The row as a step writes it.
struct seqValue {
  std::string Key;
  std::string Value;
  static constexpr auto Fields() {
    return record::Describe(record::Field("Key", &seqValue::Key).Column("key,pk"),
                            record::Field("Value", &seqValue::Value).Column("value"));
  }
};

// Serialises the steps of this process on SQLite.
std::mutex& SequenceLock() {
  static std::mutex mu;
  return mu;
}

const rowsmith::Context kNoDeadline{};

// One step: from New to exactly one commit or rollback. The step reads
// its rows once and writes each at most once: PostgreSQL sees BEGIN, LOCK
// TABLE, one SELECT, one batch of UPDATEs (and an INSERT per new name) and
// COMMIT.
class Sequence {
 public:
  static std::unique_ptr<Sequence> New(database::Tx& tx, std::string_view name) {
    return New(tx, std::vector<std::string>{std::string(name)});
  }

  // A step over several rows at once: one lock, one read, one commit.
  static std::unique_ptr<Sequence> New(database::Tx& tx, const std::vector<std::string>& names) {
    auto s = std::unique_ptr<Sequence>(new Sequence());
    const global::Global& g = global::G();
    if (!g.DB) throw base::Panic("No database connected");
    if (database::DialectOf(*g.DB) == database::Dialect::kPostgres) {
      if (!g.DB2) throw base::Panic("No second database handle connected");
      s->own_ = base::WithContext("Sequence.New", [&] { return g.DB2->Begin(kNoDeadline); });
      s->tx_ = s->own_.get();
      s->open_ = true;
      s->run("LOCK TABLE sequence");
    } else {
      s->useLock_ = true;
      s->tx_ = &tx.Handle();
      // A failure from here on releases the lock with the step.
      s->lock_ = std::unique_lock(SequenceLock());
      base::WithContext("Sequence.New", [&] { s->tx_->Exec(kNoDeadline, "SAVEPOINT sequence"); });
      s->open_ = true;
    }
    // Once open, a failure rolls the step back as it is destroyed.
    base::WithContext("Sequence.New", [&] {
      for (const std::string& name : names) s->rows_[name];
      std::vector<seqValue> stored;
      if (names.size() == 1) {
        std::vector<std::string> value;
        s->tx_->Query(kNoDeadline, value, "SELECT value FROM \"sequence\" WHERE key = ?",
                      {names.front()});
        if (!value.empty()) stored.push_back(seqValue{names.front(), std::move(value.front())});
      } else {
        s->tx_->Query(kNoDeadline, stored, "SELECT key, value FROM \"sequence\" WHERE key IN ?",
                      {names});
      }
      for (seqValue& v : stored) {
        auto it = s->rows_.find(v.Key);
        if (it == s->rows_.end()) continue;
        it->second.stored = std::move(v.Value);
        it->second.exists = true;
      }
    });
    return s;
  }

  ~Sequence() {
    if (open_) rollbackQuietly();
  }

  // The stored value; "" (a new name) reads as 0.
  int64_t getInt64(const std::string& name) const {
    const std::string& stored = rows_.at(name).stored;
    if (stored.empty()) return 0;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), v);
    if (ec != std::errc() || end != stored.data() + stored.size()) {
      throw base::Error("Sequence.GetInt64: invalid decimal integer \"" + stored + "\"");
    }
    return v;
  }

  // Kept until flush, so that a row written by several takes is written
  // once.
  void setInt64(const std::string& name, int64_t value) {
    Row& row = rows_.at(name);
    row.stored = std::to_string(value);
    row.dirty = true;
  }

  // Writes the changed rows: the stored ones in one batch of updates (one
  // round trip on PostgreSQL), the new names (also those left unchanged,
  // which keep their row with "") one by one.
  void flush() {
    base::WithContext("Sequence.SetInt64", [&] {
      std::vector<seqValue> updates;
      for (auto& [name, row] : rows_) {
        if (row.exists && row.dirty) updates.push_back(seqValue{name, row.stored});
      }
      if (updates.size() == 1) {
        tx_->Update(kNoDeadline, "sequence", updates.front());
      } else if (!updates.empty()) {
        tx_->UpdateBulk(kNoDeadline, "sequence", updates);
      }
      for (auto& [name, row] : rows_) {
        if (!row.exists) {
          tx_->Insert(kNoDeadline, "sequence", seqValue{name, row.stored});
          row.exists = true;
        }
        row.dirty = false;
      }
    });
  }

  // The next `count` ids after max(stored, minimum), written in one
  // statement.
  std::vector<int64_t> nextInt64(const std::string& name, int64_t count, int64_t minimum) {
    const int64_t current = std::max(getInt64(name), minimum);
    setInt64(name, current + count);
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int64_t i = 1; i <= count; ++i) ids.push_back(current + i);
    return ids;
  }

  // A failed write leaves the step open: it is rolled back as it is
  // destroyed.
  void commit() {
    base::WithContext("Sequence.New", [&] { flush(); });
    end(true);
  }
  void rollback() { end(false); }

 private:
  Sequence() = default;

  void run(const char* stmt) {
    base::WithContext("Sequence.New", [&] { tx_->Exec(kNoDeadline, stmt); });
  }

  void end(bool commit) {
    open_ = false;
    if (!useLock_) {
      if (commit) {
        tx_->Commit();
      } else {
        tx_->Rollback();
      }
      return;
    }
    // The process lock is released whatever the statement's outcome.
    struct Unlock {
      std::unique_lock<std::mutex>& l;
      ~Unlock() {
        if (l.owns_lock()) l.unlock();
      }
    } unlock{lock_};
    tx_->Exec(kNoDeadline,
              commit ? "RELEASE SAVEPOINT sequence" : "ROLLBACK TO SAVEPOINT sequence");
    if (!commit) tx_->Exec(kNoDeadline, "RELEASE SAVEPOINT sequence");
  }

  void rollbackQuietly() {
    try {
      rollback();
    } catch (const std::exception&) {
    }
  }

  struct Row {
    std::string stored;   // the value read by New, then the one to write
    bool exists = false;  // whether the row is there (read, or written by this step)
    bool dirty = false;   // stored differs from the row until flush
  };

  bool useLock_ = false;
  bool open_ = false;
  std::shared_ptr<rowsmith::DB> own_;  // PostgreSQL: the step's own transaction
  rowsmith::DB* tx_ = nullptr;         // what the step's statements run on
  std::map<std::string, Row> rows_;    // the step's rows by name
  std::unique_lock<std::mutex> lock_;
};

// The rollback rule for a failure after the step started: roll back, and
// report the step's error with the prefix, or wrapped with the rollback's
// error when that fails too.
[[noreturn]] void Fail(Sequence& s, const std::exception& err, const char* prefix) {
  try {
    s.rollback();
  } catch (const std::exception& rollbackErr) {
    throw base::Wrap(err, rollbackErr.what());
  }
  if (prefix == nullptr) {
    if (auto* e = dynamic_cast<const base::Error*>(&err)) e->Rethrow();
    throw base::Error(err.what());
  }
  throw base::Wrap(err, prefix);
}

// A step begun, its failure wrapped with the context; programming faults
// pass unchanged.
template <class Names>
std::unique_ptr<Sequence> Begin(database::Tx& tx, const Names& names, const char* context) {
  return base::WithContext(context, [&] { return Sequence::New(tx, names); });
}

}  // namespace

std::vector<int64_t> GetNewIds(database::Tx& tx, std::string_view name, int64_t count,
                               int64_t minimum) {
  // A count of 0 leaves the sequence alone, also its minimum.
  if (count <= 0) return {};
  Take take{std::string(name), count, minimum, {}};
  GetNewIds(tx, std::span<Take>(&take, 1));
  return std::move(take.Ids);
}

void GetNewIds(database::Tx& tx, std::span<Take> takes) {
  std::vector<std::string> names;
  for (Take& t : takes) {
    t.Ids.clear();
    // A negative count would move the sequence back onto ids already given.
    if (t.Count > 0 || t.Minimum > 0) names.push_back(t.Name);
  }
  if (names.empty()) return;
  std::unique_ptr<Sequence> s = Begin(tx, names, "GetNewIds.Save[SEQ]");
  for (Take& t : takes) {
    if (t.Count <= 0) {
      if (t.Minimum <= 0) continue;
      try {
        if (s->getInt64(t.Name) < t.Minimum) s->setInt64(t.Name, t.Minimum);
      } catch (const std::exception& e) {
        Fail(*s, e, "GetNewIds[SEQ2]");
      }
      continue;
    }
    if (t.Minimum > 0) {
      // Only read here: the one write below raises and advances at once.
      try {
        s->getInt64(t.Name);
      } catch (const std::exception& e) {
        Fail(*s, e, "GetNewIds[SEQ1]");
      }
    }
    try {
      t.Ids = s->nextInt64(t.Name, t.Count,
                           t.Minimum > 0 ? t.Minimum : std::numeric_limits<int64_t>::min());
    } catch (const std::exception& e) {
      Fail(*s, e, "GetNewIds.Save[SEQ1]");
    }
  }
  try {
    s->flush();
  } catch (const std::exception& e) {
    // One write serves every take: it fails as a draw when the step draws.
    const bool draws =
        std::any_of(takes.begin(), takes.end(), [](const Take& t) { return t.Count > 0; });
    for (Take& t : takes) t.Ids.clear();
    Fail(*s, e, draws ? "GetNewIds.Save[SEQ1]" : "GetNewIds[SEQ2]");
  }
  // The ids are handed out only with the commit.
  struct ClearOnFailure {
    std::span<Take> takes;
    bool committed = false;
    ~ClearOnFailure() {
      if (committed) return;
      for (Take& t : takes) t.Ids.clear();
    }
  } clear{takes};
  base::WithContext("GetNewIds.Save[SEQ2]", [&] { s->commit(); });
  clear.committed = true;
}

void SetMaxId(database::Tx& tx, std::string_view name, int64_t value) {
  std::unique_ptr<Sequence> s = Sequence::New(tx, name);
  int64_t current = 0;
  try {
    current = s->getInt64(std::string(name));
    if (current < value) s->setInt64(std::string(name), value);
    s->flush();
  } catch (const std::exception& e) {
    Fail(*s, e, nullptr);
  }
  s->commit();
}

int64_t Current(database::Tx& tx, std::string_view name) {
  std::unique_ptr<Sequence> s = Begin(tx, name, "Current[SEQ]");
  int64_t current = 0;
  try {
    current = s->getInt64(std::string(name));
  } catch (const std::exception& e) {
    Fail(*s, e, "Current[SEQ]");
  }
  s->rollback();
  return current;
}

void CheckGivenId(database::Tx& tx, std::string_view name, int64_t highest, std::string_view what) {
  if (highest <= 0) return;
  const int64_t current = Current(tx, name);
  if (highest > current) {
    throw base::Error(
        base::Sprintf("Unable to use id %d for a new %s: ids above %d are not handed out yet.",
                      highest, std::string(what), current));
  }
}

}  // namespace vyro::sequence
