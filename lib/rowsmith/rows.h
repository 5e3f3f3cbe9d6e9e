// rowsmith cursors: the rows of one query, read one at a time.
//
// A Rows owns an open result of PostgreSQL or SQLite (and, on a pool
// handle, the connection it came from until it is closed). It belongs to
// the task that ran the query. Columns are read through its RowReader with
// typed getters that tell NULL apart. Texts returned as string_view stay
// valid until the next call on the cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rowsmith/value.h"

namespace rowsmith {

// A record member that a reader may fill by itself: its column, its kind
// and its place in the record.
struct PlainMember {
  enum class Kind : uint8_t { Int64, Double, Bool, String };
  int col;
  Kind kind;
  std::ptrdiff_t offset;
};

// Column access of the current row, implemented by each driver.
class RowReader {
 public:
  virtual ~RowReader() = default;
  // Moves to the next row; false after the last one.
  virtual bool Next() = 0;
  virtual const std::vector<std::string>& Columns() = 0;
  virtual bool IsNull(int col) = 0;
  // Each getter returns false for NULL (leaving `out` alone) and throws
  // when the column cannot be converted.
  // The column as text (a byte string's bytes for a blob or bytea column).
  virtual bool ReadText(int col, std::string_view& out) = 0;
  virtual bool ReadInt(int col, int64_t& out) = 0;
  virtual bool ReadFloat(int col, double& out) = 0;
  virtual bool ReadBool(int col, bool& out) = 0;
  virtual bool ReadTime(int col, Time& out) = 0;
  // The column as a general value of the kind the database reports.
  virtual Value Get(int col) = 0;
  // Fills the members of the record at rec from the current row in one
  // call, exactly as ReadInt, ReadFloat, ReadBool and ReadText would (NULL
  // gives 0, false or ""); false when the reader leaves it to them.
  virtual bool FillPlain(void* rec, std::span<const PlainMember> members) {
    (void)rec;
    (void)members;
    return false;
  }
  virtual void Close() = 0;
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<RowReader> reader) : reader_(std::move(reader)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& other) noexcept {
    Close();
    reader_ = std::move(other.reader_);
    return *this;
  }
  ~Rows() { Close(); }

  bool Next() { return reader_->Next(); }
  const std::vector<std::string>& Columns() { return reader_->Columns(); }
  RowReader& Reader() { return *reader_; }
  bool IsOpen() const { return reader_ != nullptr; }
  // Releases the result (and the connection of a pool handle). Idempotent.
  void Close() {
    if (reader_) {
      auto r = std::move(reader_);
      r->Close();
    }
  }

 private:
  std::unique_ptr<RowReader> reader_;
};

}  // namespace rowsmith
