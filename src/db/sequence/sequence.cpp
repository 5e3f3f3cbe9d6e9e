#include "db/sequence/sequence.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sprintf.h"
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
// its row once and writes it at most once: PostgreSQL sees BEGIN, LOCK
// TABLE, SELECT, UPDATE (or INSERT for a new name) and COMMIT.
class Sequence {
 public:
  static std::unique_ptr<Sequence> New(database::Tx& tx, std::string_view name) {
    auto s = std::unique_ptr<Sequence>(new Sequence());
    s->key_ = std::string(name);
    const global::Global& g = global::G();
    if (!g.DB) throw base::Panic("No database connected");
    if (database::DialectOf(*g.DB) == database::Dialect::kPostgres) {
      if (!g.DB2) throw base::Panic("No second database handle connected");
      try {
        s->own_ = g.DB2->Begin(kNoDeadline);
        s->tx_ = s->own_.get();
      } catch (const std::exception& e) {
        throw base::Wrap(e, "Sequence.New");
      }
      s->open_ = true;
      s->run("LOCK TABLE sequence");
    } else {
      s->useLock_ = true;
      s->tx_ = &tx.Handle();
      s->lock_ = std::unique_lock(SequenceLock());
      try {
        s->tx_->Exec(kNoDeadline, "SAVEPOINT sequence");
      } catch (const std::exception& e) {
        s->lock_.unlock();
        throw base::Wrap(e, "Sequence.New");
      }
      s->open_ = true;
    }
    try {
      std::vector<std::string> stored;
      s->tx_->Query(kNoDeadline, stored, "SELECT value FROM \"sequence\" WHERE key = ?", {s->key_});
      if (!stored.empty()) s->stored_ = std::move(stored.front());
      s->exists_ = !stored.empty();
    } catch (const base::Panic&) {
      s->rollbackQuietly();
      throw;
    } catch (const std::exception& e) {
      s->rollbackQuietly();
      throw base::Wrap(e, "Sequence.New");
    }
    return s;
  }

  ~Sequence() {
    if (open_) rollbackQuietly();
  }

  // The stored value; "" (a new name) reads as 0.
  int64_t getInt64() const {
    if (stored_.empty()) return 0;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(stored_.data(), stored_.data() + stored_.size(), v);
    if (ec != std::errc() || end != stored_.data() + stored_.size()) {
      throw base::Error("Sequence.GetInt64: invalid decimal integer \"" + stored_ + "\"");
    }
    return v;
  }

  void setInt64(int64_t value) {
    try {
      write(std::to_string(value));
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Sequence.SetInt64");
    }
  }

  // The next `count` ids after max(stored, minimum), written in one
  // statement.
  std::vector<int64_t> nextInt64(int64_t count, int64_t minimum) {
    const int64_t current = std::max(getInt64(), minimum);
    setInt64(current + count);
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(count));
    for (int64_t i = 1; i <= count; ++i) ids.push_back(current + i);
    return ids;
  }

  void commit() {
    // A new name keeps its row even when the step changed nothing.
    if (!exists_) {
      try {
        write("");
      } catch (const std::exception& e) {
        rollbackQuietly();
        throw base::Wrap(e, "Sequence.New");
      }
    }
    end(true);
  }
  void rollback() { end(false); }

 private:
  Sequence() = default;

  void run(const char* stmt) {
    try {
      tx_->Exec(kNoDeadline, stmt);
    } catch (const std::exception& e) {
      rollbackQuietly();
      throw base::Wrap(e, "Sequence.New");
    }
  }

  void write(std::string value) {
    if (exists_) {
      tx_->Update(kNoDeadline, "sequence", seqValue{key_, value});
    } else {
      tx_->Insert(kNoDeadline, "sequence", seqValue{key_, value});
      exists_ = true;
    }
    stored_ = std::move(value);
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

  bool useLock_ = false;
  bool open_ = false;
  std::shared_ptr<rowsmith::DB> own_;  // PostgreSQL: the step's own transaction
  rowsmith::DB* tx_ = nullptr;         // what the step's statements run on
  std::string key_;
  std::string stored_;   // the value read by New, then the one written
  bool exists_ = false;  // whether the row is there (read, or written by this step)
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
std::unique_ptr<Sequence> Begin(database::Tx& tx, std::string_view name, const char* context) {
  try {
    return Sequence::New(tx, name);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Wrap(e, context);
  }
}

}  // namespace

std::vector<int64_t> GetNewIds(database::Tx& tx, std::string_view name, int64_t count,
                               int64_t minimum) {
  // A negative count would move the sequence back onto ids already given.
  if (count <= 0) return {};
  std::unique_ptr<Sequence> s = Begin(tx, name, "GetNewIds.Save[SEQ]");
  if (minimum > 0) {
    // Only read here: the one write below raises and advances at once.
    try {
      s->getInt64();
    } catch (const std::exception& e) {
      Fail(*s, e, "GetNewIds[SEQ1]");
    }
  }
  std::vector<int64_t> ids;
  try {
    ids = s->nextInt64(count, minimum > 0 ? minimum : std::numeric_limits<int64_t>::min());
  } catch (const std::exception& e) {
    Fail(*s, e, "GetNewIds.Save[SEQ1]");
  }
  try {
    s->commit();
  } catch (const std::exception& e) {
    throw base::Wrap(e, "GetNewIds.Save[SEQ2]");
  }
  return ids;
}

void SetMaxId(database::Tx& tx, std::string_view name, int64_t value) {
  std::unique_ptr<Sequence> s = Sequence::New(tx, name);
  int64_t current = 0;
  try {
    current = s->getInt64();
    if (current < value) s->setInt64(value);
  } catch (const std::exception& e) {
    Fail(*s, e, nullptr);
  }
  s->commit();
}

int64_t Current(database::Tx& tx, std::string_view name) {
  std::unique_ptr<Sequence> s = Begin(tx, name, "Current[SEQ]");
  int64_t current = 0;
  try {
    current = s->getInt64();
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
