/*
 * Turns rows into CSV text, collects them in a buffer and hands it to a sink in chunks. Plain rows
 * are quoted cell by cell, while rows by name are placed through a column index. KeyValues gathers
 * one named row: as long as keys come in column order it renders the CSV text at once, which the
 * writer then just copies; otherwise it falls back to plain values in slots, for good. Both
 * classes share the column list, the prepared text for empty cells and spare buffers, so a writer
 * must outlive its KeyValues.
 */
#include "csvwriter/csvwriter.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "base/error.h"
#include "base/sprintf.h"

namespace csvwriter {

namespace {

// Stands for a name that has no position in the current column list.
constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kFlushAt = 64 * 1024;
constexpr size_t kLookAhead = 4;

}  // namespace

namespace detail {

void RowText::Grow(size_t k) {
  // Doubling keeps repeated small appends cheap, while n_ + k covers a single large one: with 250
  // of 256 bytes used, 10 more give 512, and 1000 more give 1250.
  const size_t cap = std::max(n_ + k, std::max<size_t>(2 * cap_, 256));
  std::unique_ptr<char[]> p(new char[cap]);
  if (n_ > 0) std::memcpy(p.get(), p_.get(), n_);
  p_ = std::move(p);
  cap_ = cap;
}

void RowText::Append(std::string_view s) {
  if (!s.empty()) std::memcpy(Extend(s.size()), s.data(), s.size());
}

}  // namespace detail

// Buffers that pass from one finished KeyValues to the next, so that a long export does not
// allocate anew for each row.
struct Writer::Spare {
  std::vector<KeyValues::Slots> slots;
  detail::RowText csv;
  std::string arena;
};

Writer::Writer(Sink sink) : sink_(std::move(sink)), spare_(std::make_unique<Spare>()) {}

// The sink keeps a reference to the stream, which must therefore outlive the writer. A stream in a
// failed state becomes an exception, which Drain remembers.
Writer::Writer(std::ostream& out)
    : sink_([&out](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw base::Error("csvwriter: write failed");
      }),
      spare_(std::make_unique<Spare>()) {}

// Nothing is flushed here: rows still in the buffer are dropped unless Flush was called before.
Writer::~Writer() = default;

inline bool Writer::AppendEscaped(std::string& out, std::string_view cell) const {
  if (Quote.empty()) {
    out += cell;
    return false;
  }
  const char q = Quote[0];
  size_t from = 0;
  for (size_t at; (at = cell.find(q, from)) != std::string_view::npos; from = at + 1) {
    out.append(cell.data() + from, at - from);
    out += Escape;
    out.append(1, q);
  }
  out.append(cell.data() + from, cell.size() - from);
  return from > 0;
}

// Puts the escape text before each quote found inside the cell. With a double quote for both Quote
// and Escape, a"b becomes "a""b". An empty Quote writes the cell as it is, even if it contains a
// delimiter or line break.
void Writer::AppendQuoted(std::string& out, std::string_view cell) const {
  if (Quote.empty()) {
    out += cell;
    return;
  }
  size_t from = 0;
  if (Quote.size() == 1) {
    const char q = Quote[0];
    out.push_back(q);
    for (size_t at; (at = cell.find(q, from)) != std::string_view::npos; from = at + 1) {
      out.append(cell.data() + from, at - from);
      out += Escape;
      out.push_back(q);
    }
    out.append(cell.data() + from, cell.size() - from);
    out.push_back(q);
    return;
  }
  out += Quote;
  for (size_t at; (at = cell.find(Quote, from)) != std::string_view::npos;
       from = at + Quote.size()) {
    out.append(cell.substr(from, at - from));
    out += Escape;
    out += Quote;
  }
  out.append(cell.substr(from));
  out += Quote;
}

std::string Writer::QuoteString(std::string_view cell) const {
  std::string out;
  out.reserve(cell.size() + 2 * Quote.size());
  AppendQuoted(out, cell);
  return out;
}

template <class Cells>
void Writer::WriteCells(const Cells& cells) {
  // A sink failure is final: later rows get the same exception instead of being written after a
  // hole in the output.
  if (failed_) std::rethrow_exception(failed_);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) AppendDelimiter(buf_);
    AppendQuoted(buf_, cells[i]);
  }
  EndRow();
}

void Writer::Write(std::span<const std::string> cells) { WriteCells(cells); }

void Writer::Write(std::span<const std::string_view> cells) { WriteCells(cells); }

void Writer::Write(std::initializer_list<std::string_view> cells) {
  Write(std::span<const std::string_view>(cells.begin(), cells.size()));
}

inline void Writer::AppendDelimiter(std::string& out) const {
  if (Delimiter.size() == 1) {
    out.push_back(Delimiter[0]);
  } else {
    out += Delimiter;
  }
}

void Writer::EndRow() {
  buf_ += UseCRLF ? "\r\n" : "\n";
  // The size is tested only after the line end, so a chunk sent from here ends with a complete
  // row; one long row can make it larger than the threshold.
  if (buf_.size() >= kFlushAt) Drain();
}

void Writer::Drain() {
  if (failed_) std::rethrow_exception(failed_);
  if (buf_.empty()) return;
  try {
    sink_(buf_);
  } catch (...) {
    // The failed chunk is not tried again, since the sink may have taken part of it.
    failed_ = std::current_exception();
    buf_.clear();
    throw;
  }
  buf_.clear();
}

void Writer::Flush() { Drain(); }

void Writer::WriteHeader() { Write(std::span<const std::string>(cols_)); }

void Writer::WriteHeader(std::vector<std::string> names) {
  SetColumns(std::move(names));
  WriteHeader();
}

void Writer::SetColumns(std::vector<std::string> names) {
  // Old names lose their position but stay in index_ with their ordinal. KeyValues objects hold
  // pointers to these entries, so an entry must not be erased or moved.
  for (Column* c : byPosition_) c->second.position = kNone;
  cols_.clear();
  byPosition_.clear();
  colsSet_ = true;
  duplicates_ = false;
  // The new count tells a KeyValues in progress that positions it has seen may no longer hold.
  // Adding a column at the end leaves the count alone, because existing positions stay.
  ++columnsSet_;
  for (std::string& n : names) Append(std::move(n));
}

void Writer::Append(std::string name) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    // The ordinal numbers names in the order they first appeared and never changes, unlike the
    // position; KeyValues uses it as a stable array index.
    const size_t ordinal = index_.size();
    it = index_.emplace(name, ColumnInfo{kNone, ordinal}).first;
  }
  // A list given twice with one name keeps the later position; rows by
  // name fill that one.
  if (it->second.position != kNone) duplicates_ = true;
  it->second.position = cols_.size();
  cols_.push_back(std::move(name));
  byPosition_.push_back(&*it);
}

void Writer::AddColumn(std::string_view name) {
  colsSet_ = true;
  // A name dropped by SetColumns counts as absent here and comes back at the end of the list.
  if (FindColumn(name) == nullptr) Append(std::string(name));
}

void Writer::AddColumn(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) AddColumn(n);
}

const Writer::Column* Writer::FindColumn(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() || it->second.position == kNone ? nullptr : &*it;
}

const Writer::Column& Writer::NeedColumn(std::string_view name, size_t position) {
  // Rows add their keys in column order with a few gaps: the guess and the
  // next few positions are tried before the hash lookup.
  const size_t end = std::min(cols_.size(), position + kLookAhead - 1);
  for (size_t p = position; p < end; ++p) {
    if (cols_[p] == name) return *byPosition_[p];
  }
  if (const Column* c = FindColumn(name)) return *c;
  colsSet_ = true;
  Append(std::string(name));
  return *byPosition_.back();
}

// The guess is only a hint, checked against the name, so a wrong one costs just a lookup; kNone
// may be passed as well. Comparing the address and length first spares the text comparison when
// the caller passes the column's own name.
size_t Writer::PositionOf(std::string_view name, size_t guess) const {
  if (guess < cols_.size()) {
    const std::string& at = byPosition_[guess]->first;
    if ((at.data() == name.data() && at.size() == name.size()) || at == name) return guess;
  }
  const Column* c = FindColumn(name);
  return c == nullptr ? kNone : c->second.position;
}

// Builds 32 copies of a delimiter followed by an empty cell, so that runs of empty cells are
// appended in blocks. With a comma and double quotes one unit is ,"" and gap_ holds 96 bytes. It
// must run before AppendGaps whenever Delimiter or Quote may have changed.
void Writer::PrepareGaps() {
  if (gapUnit_ > 0 && gapDelimiter_ == Delimiter && gapQuote_ == Quote) return;
  gapDelimiter_ = Delimiter;
  gapQuote_ = Quote;
  gap_.assign(Delimiter);
  AppendQuoted(gap_, {});
  gapUnit_ = gap_.size();
  for (int i = 1; i < 32; ++i) gap_.append(gap_.data(), gapUnit_);
}

inline void Writer::AppendGaps(std::string& out, size_t n) const {
  if (n == 0) return;
  // For n = 70 this appends two full blocks, leaving 6 units for the last append.
  for (; n > 32; n -= 32) out.append(gap_);
  out.append(gap_.data(), n * gapUnit_);
}

inline void Writer::AppendGaps(detail::RowText& out, size_t n) const {
  if (n == 0) return;
  for (; n > 32; n -= 32) out.Append(gap_);
  out.Append(std::string_view(gap_.data(), n * gapUnit_));
}

// Writes the cell for position `at`, filling skipped positions with empty cells. From next = 0, a
// cell x at position 2 gives "","","x" and next = 3. `at` must not be below next, as the unsigned
// difference would wrap around.
inline void Writer::PutCell(std::string& out, size_t& next, size_t at,
                            std::string_view text) const {
  // The first cell has no delimiter before it, so it cannot come from the gap text.
  if (next == 0 && at > 0) {
    AppendQuoted(out, {});
    next = 1;
  }
  AppendGaps(out, at - next);
  if (at > 0) AppendDelimiter(out);
  AppendQuoted(out, text);
  next = at + 1;
}

// Tries to write the row in one pass and falls back to a second pass through row_ when a key comes
// out of column order. The second pass calls record.Cells again, so a record must deliver its
// cells twice. A key without a column drops the row and throws, but does not mark the writer as
// failed.
void Writer::WriteMap(const Record& record) {
  if (!colsSet_) throw base::Error("WriteMap: No columns set. Use SetColumns or Write");
  if (failed_) std::rethrow_exception(failed_);

  // Cells that come in column order are written straight into the buffer,
  // with empty cells for the gaps; anything else is placed into a row of
  // cells first. The row's text is taken back on failure, before anything
  // left the buffer.
  struct Stream final : CellSink {
    Writer& w;
    size_t next = 0;  // position of the next cell to write
    bool inOrder = true;
    bool bad = false;
    std::string missing;
    explicit Stream(Writer& writer) : w(writer) {}
    void Cell(std::string_view key, std::string_view text, size_t position) override {
      if (bad || !inOrder) return;
      const size_t at = w.PositionOf(key, position);
      if (at == kNone) {
        missing = std::string(key);
        bad = true;
      } else if (at < next) {
        inOrder = false;
      } else {
        w.PutCell(w.buf_, next, at, text);
      }
    }
  } stream(*this);
  const size_t rowStart = buf_.size();
  PrepareGaps();
  // A row of this writer's own columns needs no lookups, and one already
  // written as CSV text is copied.
  const auto* kv = dynamic_cast<const KeyValues*>(&record);
  if (kv != nullptr && kv->w_ == this) {
    // The largest row so far sets how much text space the next KeyValues reserves.
    rowTextHint_ = std::max(rowTextHint_, std::max(kv->csv_.size(), kv->arena_.size()));
    if (kv->Rendered()) {
      buf_.append(kv->csv_.data(), kv->csv_.size());
      stream.next = kv->rendered_;
    } else {
      kv->Stream(stream.next, stream.inOrder, stream.bad, stream.missing);
    }
  } else {
    record.Cells(stream);
  }
  if (!stream.bad && stream.inOrder) {
    // A row without a single value still gets all its cells: the first is written here, the others
    // as gaps.
    if (stream.next == 0 && !cols_.empty()) {
      AppendQuoted(buf_, {});
      stream.next = 1;
    }
    AppendGaps(buf_, cols_.size() - stream.next);
    EndRow();
    return;
  }
  // Removes the cells already written for this row, so that the second pass or the error starts
  // from a clean row boundary.
  buf_.resize(rowStart);

  if (!stream.bad) {
    row_.resize(cols_.size());
    // Clearing each string instead of the vector keeps its capacity for later rows, and leaves
    // columns without a value empty.
    for (std::string& c : row_) c.clear();
    struct Fill final : CellSink {
      Writer& w;
      Stream& result;
      Fill(Writer& writer, Stream& r) : w(writer), result(r) {}
      void Cell(std::string_view key, std::string_view text, size_t position) override {
        if (result.bad) return;
        const size_t at = w.PositionOf(key, position);
        if (at == kNone) {
          result.missing = std::string(key);
          result.bad = true;
          return;
        }
        // When a column comes twice, the later text replaces the earlier one.
        w.row_[at].assign(text);
      }
    } fill(*this, stream);
    record.Cells(fill);
    if (!stream.bad) {
      Write(std::span<const std::string>(row_));
      return;
    }
  }
  std::string message =
      base::Sprintf("csvwriter: key \"%s\" in map not found in columns.", stream.missing);
  if (LogError) LogError(message);
  throw base::Error(std::move(message));
}

KeyValues::KeyValues(csvwriter::Writer& w, std::string delim) : Delim(std::move(delim)), w_(&w) {
  // The last row's buffers, still warm: rows of one export have much the
  // same keys.
  Writer::Spare& spare = *w.spare_;
  // Swapping leaves the spare buffers empty, so a second KeyValues alive at the same time simply
  // starts with new ones.
  slots_.swap(spare.slots);
  csv_.swap(spare.csv);
  arena_.swap(spare.arena);
  slots_.clear();
  csv_.clear();
  arena_.clear();
  slots_.reserve(w.GetColumns().size());
  csv_.Reserve(w.rowTextHint_);
}

KeyValues::~KeyValues() {
  Writer::Spare& spare = *w_->spare_;
  slots_.clear();
  // Of the two buffers the larger is kept, so the spare grows to fit the widest row seen.
  if (slots_.capacity() > spare.slots.capacity()) slots_.swap(spare.slots);
  if (csv_.capacity() > spare.csv.capacity()) csv_.swap(spare.csv);
  if (arena_.capacity() > spare.arena.capacity()) arena_.swap(spare.arena);
}

inline KeyValues::Slots& KeyValues::Find(std::string_view key) {
  // Finds the slot for a key after the row has spilled. The column after the previous one is tried
  // first, then the previous slot, then the writer's lookup, which adds an unknown key as a new
  // column.
  const csvwriter::Writer::Column* c = w_->AtPosition(key, next_);
  if (c == nullptr) {
    // A codec adds the values of one field one after the other.
    if (last_ < slots_.size() && slots_[last_].column->first == key) return slots_[last_];
    c = &w_->NeedColumn(key, next_ + 1);
  }
  return Slot(*c);
}

inline KeyValues::Slots& KeyValues::Slot(const csvwriter::Writer::Column& c) {
  next_ = c.second.position + 1;
  const size_t ordinal = c.second.ordinal;
  if (ordinal >= byOrdinal_.size()) byOrdinal_.resize(w_->Ordinals(), 0);
  // Entries are slot numbers plus one, so that 0, the fill value of resize, means that the column
  // has no slot yet.
  uint32_t& at = byOrdinal_[ordinal];
  if (at == 0) {
    Slots& s = slots_.emplace_back();
    s.column = &c;
    s.position = static_cast<uint32_t>(c.second.position);
    at = static_cast<uint32_t>(slots_.size());
  }
  last_ = at - 1;
  return slots_[last_];
}

const KeyValues::Slots* KeyValues::Lookup(std::string_view key) const {
  const csvwriter::Writer::Column* c = w_->FindColumn(key);
  if (c == nullptr) return nullptr;
  // Rendering appends slots by rising position, which permits a binary search. After SetColumns
  // the recorded positions may be stale, so the slots are then searched one by one, by column.
  if (!spilled_) {  // slots_ in column order
    const size_t at = c->second.position;
    auto it = std::lower_bound(slots_.begin(), slots_.end(), at,
                               [](const Slots& s, size_t p) { return s.position < p; });
    if (started_ && columnsSet_ == w_->columnsSet_)
      return it != slots_.end() && it->column == c ? &*it : nullptr;
    for (const Slots& s : slots_) {
      if (s.column == c) return &s;
    }
    return nullptr;
  }
  if (c->second.ordinal >= byOrdinal_.size()) return nullptr;
  const uint32_t at = byOrdinal_[c->second.ordinal];
  return at == 0 ? nullptr : &slots_[at - 1];
}

// Stores the value at an index. Value 0 lives in arena_, the others in a list in more_, found
// through s.more, which is the list's number plus one. Index 2 on a new slot makes count 3 and a
// list of two strings, with values 0 and 1 left empty.
inline void KeyValues::Put(Slots& s, int64_t idx, std::string_view text) {
  if (idx < 0) throw base::Panic("KeyValues.Set: idx must be >= 0");
  const size_t i = static_cast<size_t>(idx);
  if (s.count < i + 1) {
    s.count = i + 1;
    if (i > 0) {
      if (s.more == 0) {
        more_.emplace_back();
        s.more = static_cast<uint32_t>(more_.size());
      }
      more_[s.more - 1].resize(i);
    }
  }
  if (i > 0) {
    more_[s.more - 1][i - 1].assign(text);
  } else {
    // A text elsewhere in the arena is left behind unused, since moving the others would
    // invalidate their offsets.
    if (s.off + s.len == arena_.size()) arena_.resize(s.off);  // the last slot is replaced in place
    s.off = arena_.size();
    s.len = text.size();
    arena_ += text;
  }
}

// Extends value 0, which can only grow at the end of the arena. With a semicolon as join, a
// followed by b gives a;b and length 3; an empty value gets no join before its first text.
inline void KeyValues::AppendFirst(Slots& s, std::string_view join, std::string_view text) {
  if (s.off + s.len != arena_.size()) {  // move the slot to the end first
    const size_t from = s.off;
    s.off = arena_.size();
    arena_.append(arena_, from, s.len);
  }
  if (s.len > 0) {
    arena_ += join;
    s.len += join.size();
  }
  arena_ += text;
  s.len += text.size();
}

namespace {

// a == b, without a call for the one-character texts of a CSV form.
inline bool Same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && (a.size() == 1 || a == b)));
}

}  // namespace

// Tells whether the row can be kept as finished CSV text. That needs keys in order so far, a quote
// of at most one character, no repeated column names, and the same columns and format as when the
// first cell was written.
inline bool KeyValues::Renders() const {
  if (spilled_ || w_->Quote.size() > 1 || w_->duplicates_) return false;
  return !started_ || (columnsSet_ == w_->columnsSet_ && Same(quote_, w_->Quote) &&
                       Same(escape_, w_->Escape) && Same(delimiter_, w_->Delimiter));
}

bool KeyValues::AppendEscaped(std::string_view text) {
  if (quote_.empty()) {
    csv_.Append(text);
    return false;
  }
  const char q = quote_[0];
  size_t from = 0;
  for (size_t at; (at = text.find(q, from)) != std::string_view::npos; from = at + 1) {
    csv_.Append(text.substr(from, at - from));
    csv_.Append(escape_);
    csv_.Push(q);
  }
  csv_.Append(text.substr(from));
  return from > 0;
}

// Writes the last cell and records where its plain text can be read back. Without escapes the CSV
// text itself serves, just after the opening quote; with escapes it differs from the value, so a
// plain copy goes into arena_.
inline void KeyValues::RenderCell(Slots& s, std::string_view text) {
  lastCellAt_ = csv_.size();
  const std::string& quote = quote_;
  if (!quote.empty()) csv_.Push(quote[0]);
  const bool escaped = AppendEscaped(text);
  if (!quote.empty()) csv_.Push(quote[0]);
  s.inCsv = !escaped;
  if (escaped) {  // the plain text is kept beside it
    s.off = arena_.size();
    arena_ += text;
  } else {
    s.off = lastCellAt_ + quote.size();
  }
  s.len = text.size();
  s.count = 1;
}

// Fixes the format for this row with the first cell. If the writer's settings change later,
// Rendered() notices it when the row is written, and the cells are quoted again from their plain
// texts.
void KeyValues::Start() {
  started_ = true;
  fast_ = true;  // Renders() held for the first cell
  columnsSet_ = w_->columnsSet_;
  delimiter_ = w_->Delimiter;
  quote_ = w_->Quote;
  escape_ = w_->Escape;
  w_->PrepareGaps();
}

inline void KeyValues::RenderNew(size_t at, const csvwriter::Writer::Column* c,
                                 std::string_view text) {
  if (!started_) Start();
  if (at > 0) {
    if (rendered_ == 0) {
      csv_.Append(quote_);
      csv_.Append(quote_);
      rendered_ = 1;
    }
    w_->AppendGaps(csv_, at - rendered_);
    csv_.Append(delimiter_);
  }
  Slots& s = slots_.emplace_back();
  s.column = c;
  s.position = static_cast<uint32_t>(at);
  RenderCell(s, text);
  rendered_ = at + 1;
  next_ = at + 1;
  lastCell_ = last_ = slots_.size() - 1;
}

// The fast path for a key at or shortly after the next column. Text that needs no escapes is
// written with its delimiter and quotes into one reserved stretch. A false result means that the
// row can no longer be rendered and the caller must spill it.
inline bool KeyValues::Render(std::string_view key, std::string_view text, std::string_view join,
                              bool add) {
  const csvwriter::Writer& w = *w_;
  if (!fast_ || columnsSet_ != w.columnsSet_) return RenderOther(key, text, join, add);
  // The column after the last cell, or one a few further on after fields
  // left empty.
  size_t at = rendered_;
  const size_t end = std::min(w.cols_.size(), at + kLookAhead);
  while (at < end && w.cols_[at] != key) ++at;
  if (at < end) {
    const size_t n = text.size();
    const size_t qn = quote_.size();
    if (n > 0 && qn > 0 && std::memchr(text.data(), quote_[0], n) != nullptr) {
      RenderNew(at, w.byPosition_[at], text);
      return true;
    }
    if (at > rendered_) {
      if (rendered_ == 0) {
        csv_.Append(quote_);
        csv_.Append(quote_);
        rendered_ = 1;
      }
      w.AppendGaps(csv_, at - rendered_);
    }
    const size_t dn = at > 0 ? delimiter_.size() : 0;
    // Gaps are appended before this, because any growth of csv_ would invalidate the pointer. For
    // the same reason the slot stores offsets, not addresses.
    char* p = csv_.Extend(dn + n + 2 * qn);
    if (dn == 1) {
      *p++ = delimiter_[0];
    } else if (dn > 0) {
      std::memcpy(p, delimiter_.data(), dn);
      p += dn;
    }
    lastCellAt_ = static_cast<size_t>(p - csv_.data());
    if (qn > 0) *p++ = quote_[0];
    Slots& s = slots_.emplace_back();
    s.column = w.byPosition_[at];
    s.position = static_cast<uint32_t>(at);
    s.off = static_cast<size_t>(p - csv_.data());
    s.len = n;
    s.count = 1;
    s.inCsv = true;
    if (n > 0) std::memcpy(p, text.data(), n);
    if (qn > 0) p[n] = quote_[0];
    rendered_ = next_ = at + 1;
    lastCell_ = last_ = slots_.size() - 1;
    return true;
  }
  return RenderOther(key, text, join, add);
}

bool KeyValues::RenderOther(std::string_view key, std::string_view text, std::string_view join,
                            bool add) {
  if (!Renders()) return false;
  const csvwriter::Writer& w = *w_;
  // A key after the last cell is mostly the column right after it; the
  // last cell's key again is a field's next value; a key a few columns on
  // follows fields left empty.
  const size_t guess = std::max(next_, rendered_);
  if (guess < w.cols_.size() && w.cols_[guess] == key) {
    RenderNew(guess, w.byPosition_[guess], text);
    return true;
  }
  if (lastCell_ != kNoSlot && slots_[lastCell_].column->first == key) {
    Slots& s = slots_[lastCell_];
    if (!add || s.len == 0) {
      // Cuts back to the start of the cell, keeping its delimiter, and writes it again with the
      // new text.
      csv_.Shrink(lastCellAt_);
      RenderCell(s, text);
      return true;
    }
    const size_t quote = quote_.size();
    // Reopens the cell by removing its closing quote: "a" extended by b with a semicolon as join
    // becomes "a;b".
    csv_.Shrink(csv_.size() - quote);
    bool escaped = AppendEscaped(join);
    escaped = AppendEscaped(text) || escaped;
    if (quote > 0) csv_.Push(quote_[0]);
    if (s.inCsv && !escaped) {
      s.len += join.size() + text.size();
      return true;
    }
    // The addition brought an escape into the cell, so its plain text moves to the arena. The
    // first s.len bytes are still the old value, as only the closing quote was cut.
    if (s.inCsv) {
      const size_t from = s.off;
      s.off = arena_.size();
      s.inCsv = false;
      arena_.append(csv_.data() + from, s.len);
    }
    AppendFirst(s, join, text);
    return true;
  }
  const size_t end = std::min(w.cols_.size(), guess + kLookAhead);
  for (size_t p = guess + 1; p < end; ++p) {
    if (w.cols_[p] == key) {
      RenderNew(p, w.byPosition_[p], text);
      return true;
    }
  }
  // Any other key that is a new column or one after the last cell.
  const csvwriter::Writer::Column* c = w.FindColumn(key);
  if (c == nullptr) c = &w_->NeedColumn(key, w.cols_.size());
  // Finished text cannot take a cell further left. With columns a, b, c, setting c and then a
  // returns false here.
  if (c->second.position < rendered_) return false;
  RenderNew(c->second.position, c, text);
  return true;
}

// Switches the row from CSV text to plain values, without a way back. Values that exist only
// inside csv_ are copied to the arena before it is cleared, and byOrdinal_ is built for the slots
// made so far.
void KeyValues::Spill() {
  if (spilled_) return;
  spilled_ = true;
  byOrdinal_.resize(w_->Ordinals(), 0);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slots& s = slots_[i];
    byOrdinal_[s.column->second.ordinal] = static_cast<uint32_t>(i + 1);
    if (!s.inCsv) continue;
    const size_t from = s.off;
    s.off = arena_.size();
    s.inCsv = false;
    arena_.append(csv_.data() + from, s.len);
  }
  csv_.clear();
  fast_ = false;
  lastCell_ = kNoSlot;
}

bool KeyValues::Rendered() const { return !spilled_ && (!started_ || Renders()); }

void KeyValues::Set(std::string_view key, int64_t idx, std::string_view text) {
  // Only value 0 can be rendered: further values of a field are joined with Delim when the row is
  // read, so any other index spills the row.
  if (idx == 0 && Render(key, text, {}, false)) return;
  Spill();
  Put(Find(key), idx, text);
}

void KeyValues::Add(std::string_view key, int64_t idx, std::string_view text,
                    std::string_view join) {
  if (idx == 0 && Render(key, text, join, true)) return;
  Spill();
  Slots& s = Find(key);
  if (idx == 0 && s.count > 0) {
    // A count above 1 implies a list in more_, which the next branch relies on. New values, and
    // negative indexes, which Put refuses, take the last branch.
    AppendFirst(s, join, text);
  } else if (idx > 0 && static_cast<size_t>(idx) < s.count) {
    std::string& slot = more_[s.more - 1][idx - 1];
    if (!slot.empty()) slot += join;
    slot += text;
  } else {
    Put(s, idx, text);
  }
}

void KeyValues::AddColumn(std::string_view key) { w_->NeedColumn(key, next_); }

size_t KeyValues::Len(std::string_view key) const {
  const Slots* s = Lookup(key);
  return s == nullptr ? 0 : s->count;
}

// Joins all values with Delim, empty ones included: a, an empty value and c give a;;c with a
// semicolon.
void KeyValues::Text(const Slots& s, std::string& out) const {
  out.assign(First(s));
  if (s.more == 0) return;
  for (const std::string& m : more_[s.more - 1]) {
    out += Delim;
    out += m;
  }
}

std::map<std::string, std::string> KeyValues::Map() const {
  std::map<std::string, std::string> out;
  for (const Slots& s : slots_) {
    // A slot can be without values, for instance after Put refused a negative index.
    if (s.count == 0) continue;
    Text(s, out[s.column->first]);
  }
  return out;
}

void KeyValues::Stream(size_t& next, bool& inOrder, bool& bad, std::string& missing) const {
  std::string joined;
  for (const Slots& s : slots_) {
    if (s.count == 0) continue;
    // The position seen when the key was set, unless a new column list
    // moved it.
    const size_t at = s.position < w_->byPosition_.size() && w_->byPosition_[s.position] == s.column
                          ? s.position
                          : s.column->second.position;
    if (at == kNone) {
      missing = s.column->first;
      bad = true;
      return;
    }
    // Cells already put into the writer's buffer stay there; WriteMap cuts them off before its
    // second pass.
    if (at < next) {
      inOrder = false;
      return;
    }
    if (s.count == 1) {
      w_->PutCell(w_->buf_, next, at, First(s));
    } else {
      Text(s, joined);
      w_->PutCell(w_->buf_, next, at, joined);
    }
  }
}

void KeyValues::Cells(CellSink& sink) const {
  std::string joined;
  for (const Slots& s : slots_) {
    if (s.count == 0) continue;
    if (s.count == 1) {
      // The position is a hint from this object's own writer; another writer checks it against the
      // name.
      sink.Cell(s.column->first, First(s), s.column->second.position);
    } else {
      Text(s, joined);
      sink.Cell(s.column->first, joined, s.column->second.position);
    }
  }
}

}  // namespace csvwriter
