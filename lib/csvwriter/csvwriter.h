// csvwriter: CSV text with every cell quoted, rows written in column order
// or by column name, and the row record (KeyValues) to which the value
// codecs add cells by column key while an object is walked.
//
// Contract: a Writer and the KeyValues rows made on it belong to one task,
// and a row does not outlive its writer (it hands its buffers back to the
// writer for the next row).
// Its text is buffered and handed to the sink in chunks (at Flush, and
// whenever the buffer has grown past 64 KiB); a sink that throws fails the
// write that fed it, and every later write and Flush throws the same
// failure again. Column names keep their order of first appearance; a name
// is found by one hash lookup, or by a few comparisons right after the
// previous key of a row, never by a scan of the columns. A KeyValues row
// whose keys come in column order is quoted as its cells arrive; one whose
// keys do not, or whose writer changes its form or column list meanwhile,
// is placed from its texts at WriteMap, in the form of that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace csvwriter {

// Receives the cells of a record: the column name, the cell's text, and
// the position of the column in the writer's list when the record knows
// it (else npos); the writer checks a position before it trusts it.
class CellSink {
 public:
  virtual void Cell(std::string_view key, std::string_view text, size_t position) = 0;

 protected:
  ~CellSink() = default;
};

// A row given by column name.
class Record {
 public:
  virtual ~Record() = default;
  // Hands every cell of the row to the sink, in any order.
  virtual void Cells(CellSink& sink) const = 0;
};

namespace detail {

// A growable byte buffer written through a raw pointer: a row's text, to
// which a cell is added with one capacity check.
class RowText {
 public:
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  // Drops the bytes from n on (n <= size()).
  void Shrink(size_t n) { n_ = n; }
  void Reserve(size_t n) {
    if (n > cap_) Grow(n - n_);
  }
  // Room for k more bytes, counted in size() at once: the caller fills them.
  char* Extend(size_t k) {
    if (cap_ - n_ < k) Grow(k);
    char* at = p_.get() + n_;
    n_ += k;
    return at;
  }
  void Append(std::string_view s);
  void Push(char c) { *Extend(1) = c; }
  operator std::string_view() const { return {data(), n_}; }
  void swap(RowText& o) noexcept {
    p_.swap(o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }

 private:
  void Grow(size_t k);
  std::unique_ptr<char[]> p_;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace detail

class Writer {
 public:
  using Sink = std::function<void(std::string_view chunk)>;

  // The text goes to the sink.
  explicit Writer(Sink sink);
  // The text goes to the stream; a failed stream throws base::Error
  // "csvwriter: write failed".
  explicit Writer(std::ostream& out);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  std::string Delimiter = ",";  // between the cells of a row
  std::string Quote = "\"";     // around every cell; empty writes cells bare
  std::string Escape = "\"";    // before every Quote inside a cell
  bool UseCRLF = false;         // rows end with "\r\n", else "\n"
  // Gets the message of a WriteMap failure for a key that is no column,
  // before it is thrown (the program's logger, at error level).
  std::function<void(const std::string& message)> LogError;

  // Writes one row: the quoted cells joined by Delimiter, then the line end.
  void Write(std::span<const std::string> cells);
  void Write(std::span<const std::string_view> cells);
  void Write(std::initializer_list<std::string_view> cells);
  // Quote + cell + Quote, with Escape put before every Quote inside.
  std::string QuoteString(std::string_view cell) const;
  void AppendQuoted(std::string& out, std::string_view cell) const;

  // Writes the column list as a row; with names, they become the list.
  void WriteHeader();
  void WriteHeader(std::vector<std::string> names);
  void SetColumns(std::vector<std::string> names);
  const std::vector<std::string>& GetColumns() const { return cols_; }
  // Appends each name that is no column yet.
  void AddColumn(std::initializer_list<std::string_view> names);
  void AddColumn(std::string_view name);

  // Writes one row by column name: each cell of the record into the cell of
  // its column, empty cells elsewhere. Throws base::Error "WriteMap: No
  // columns set. Use SetColumns or Write" when no column list was ever set,
  // and "csvwriter: key \"<key>\" in map not found in columns." for a key
  // that is no column; both write nothing.
  void WriteMap(const Record& record);

  // Hands the buffered text to the sink.
  void Flush();

 private:
  friend class KeyValues;
  // For KeyValues: a column's name with its current position (npos once
  // SetColumns dropped it) and its ordinal, a number below Ordinals() that
  // the writer gives each name once. Entries live as long as the writer.
  struct ColumnInfo {
    size_t position;
    size_t ordinal;
  };
  using Column = std::pair<const std::string, ColumnInfo>;
  // The column of the name, appended when it is none; position is the
  // caller's guess of where the name stands.
  const Column& NeedColumn(std::string_view name, size_t position);
  // The column of the name, or nullptr when it is none.
  const Column* FindColumn(std::string_view name) const;
  // The column at the position when it has the name, else nullptr.
  const Column* AtPosition(std::string_view name, size_t position) const {
    return position < cols_.size() && cols_[position] == name ? byPosition_[position] : nullptr;
  }
  size_t Ordinals() const { return index_.size(); }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, ColumnInfo, Hash, std::equal_to<>>;

  template <class Cells>
  void WriteCells(const Cells& cells);
  void AppendDelimiter(std::string& out) const;
  // The cell with Escape before every Quote, without the quotes around it;
  // for a Quote of at most one character. Says whether a Quote was met.
  bool AppendEscaped(std::string& out, std::string_view cell) const;
  void EndRow();
  void Drain();
  // Writes the cell at position at into out, after empty cells from next on.
  void PutCell(std::string& out, size_t& next, size_t at, std::string_view text) const;
  // gap_ for the current Delimiter and Quote.
  void PrepareGaps();
  void AppendGaps(std::string& out, size_t n) const;
  void AppendGaps(detail::RowText& out, size_t n) const;
  void Append(std::string name);
  size_t PositionOf(std::string_view name, size_t guess) const;

  Sink sink_;
  std::string buf_;
  std::exception_ptr failed_;  // the sink's failure, thrown again by every write
  bool colsSet_ = false;
  std::vector<std::string> cols_;
  std::vector<Column*> byPosition_;      // parallel to cols_
  Index index_;                          // every name ever a column; never erased
  uint64_t columnsSet_ = 0;              // counts SetColumns, which moves positions
  bool duplicates_ = false;              // a name stands twice in cols_
  std::vector<std::string> row_;         // WriteMap's cells, reused
  std::string gap_;                      // 32 empty cells, each after a delimiter
  std::string gapDelimiter_, gapQuote_;  // the form gap_ was made for
  size_t gapUnit_ = 0;                   // the size of one of them
  size_t rowTextHint_ = 0;               // the largest text of a KeyValues row so far
  // The buffers of the last KeyValues row, for the next one.
  struct Spare;
  std::unique_ptr<Spare> spare_;
};

// A row built by column key: each key holds slots (one per row index, the
// value codecs use slot 0), joined by Delim into the key's cell. Keys
// become columns of the writer when first set, in that order.
class KeyValues : public Record {
 public:
  explicit KeyValues(csvwriter::Writer& w, std::string delim = "\n");
  KeyValues(const KeyValues&) = delete;
  KeyValues& operator=(const KeyValues&) = delete;
  ~KeyValues() override;

  std::string Delim;

  // An empty slot becomes the text; a filled one gets join + text
  // appended; a missing slot is Set.
  void Add(std::string_view key, int64_t idx, std::string_view text, std::string_view join);
  // Grows the key's slots to idx + 1 (new ones empty) and sets slot idx.
  // A negative idx is a programming fault (base::Panic "KeyValues.Set:
  // idx must be >= 0"), raised after the key became a column.
  void Set(std::string_view key, int64_t idx, std::string_view text);
  // Makes the key a column of the writer, without slots.
  void AddColumn(std::string_view key);
  // The key's number of slots; 0 for a key without slots.
  size_t Len(std::string_view key) const;
  csvwriter::Writer& Writer() const { return *w_; }
  // Key to cell text.
  std::map<std::string, std::string> Map() const;
  void Cells(CellSink& sink) const override;

 private:
  friend class csvwriter::Writer;
  friend struct csvwriter::Writer::Spare;
  // While the keys come in column order and use slot 0 only (what the
  // codecs do), the row is kept as its CSV text (csv_): each cell is quoted
  // into it as it arrives, after empty cells for the columns passed over,
  // and WriteMap copies that text whole. Anything else (a key before the
  // last one, a slot above 0, a new text for an earlier key) first turns
  // the row into plain slots in arena_ (Spill), which WriteMap places by
  // position. Either way a row costs no allocation per cell.
  struct Slots {
    const csvwriter::Writer::Column* column;
    size_t off = 0, len = 0;  // slot 0: in csv_ (inside its quotes) when inCsv, else in arena_
    size_t count = 0;
    uint32_t position;  // the column's position when the key was first set
    uint32_t more = 0;  // slots 1 and up: more_[more - 1]; 0 for none (rarely used)
    bool inCsv = false;
  };
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
  Slots& Find(std::string_view key);  // made a column when new
  Slots& Slot(const csvwriter::Writer::Column& c);
  const Slots* Lookup(std::string_view key) const;
  void Put(Slots& s, int64_t idx, std::string_view text);
  void AppendFirst(Slots& s, std::string_view join, std::string_view text);
  std::string_view First(const Slots& s) const {
    return {(s.inCsv ? csv_.data() : arena_.data()) + s.off, s.len};
  }
  void Text(const Slots& s, std::string& out) const;
  // Slot 0 of the key set (add false) or added to (add true) while the row
  // is CSV text; false when it cannot stay so, and then nothing changed.
  // The common case inline: the key is the column right after the last
  // cell. Everything else goes to RenderOther.
  bool Render(std::string_view key, std::string_view text, std::string_view join, bool add);
  bool RenderOther(std::string_view key, std::string_view text, std::string_view join, bool add);
  bool Renders() const;
  void Start();
  void RenderNew(size_t at, const csvwriter::Writer::Column* c, std::string_view text);
  void RenderCell(Slots& s, std::string_view text);
  // The cell's text with escape_ before every quote_, without the quotes
  // around it. Says whether a quote was met.
  bool AppendEscaped(std::string_view text);
  // Turns the row into plain slots; slots_ is indexed by byOrdinal_ only
  // from then on.
  void Spill();
  // csv_ is this row in the writer's current form and column list.
  bool Rendered() const;
  // WriteMap's cells in column order straight into the writer; stops when
  // a key is no column (bad) or the keys leave column order.
  void Stream(size_t& next, bool& inOrder, bool& bad, std::string& missing) const;

  csvwriter::Writer* w_;
  std::vector<Slots> slots_;         // in order of first setting
  std::vector<uint32_t> byOrdinal_;  // writer ordinal -> slot index + 1
  std::string arena_;
  std::vector<std::vector<std::string>> more_;
  size_t next_ = 0;  // guessed position of the next key
  size_t last_ = 0;  // slot of the last key found

  // The row as CSV text, while it is one.
  bool spilled_ = false;
  // The row's cells are written in the form taken at its first cell; a
  // writer whose form changed since finds that out at WriteMap (Rendered)
  // and places the row from its texts.
  bool started_ = false;                    // csv_ has taken the form below
  bool fast_ = false;                       // started_, not spilled_, and quote_ of 0 or 1 chars
  detail::RowText csv_;                     // the cells of the positions below rendered_
  size_t rendered_ = 0;                     // the position after the last cell in csv_
  size_t lastCell_ = kNoSlot;               // the slot of that cell
  size_t lastCellAt_ = 0;                   // where that cell's text starts in csv_
  uint64_t columnsSet_ = 0;                 // the writer's count of SetColumns for csv_
  std::string delimiter_, quote_, escape_;  // the form of csv_
};

}  // namespace csvwriter
