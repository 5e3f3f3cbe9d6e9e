#include "csvwriter/csvwriter.h"

#include <ostream>

#include "base/error.h"
#include "base/sprintf.h"

namespace csvwriter {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr size_t kFlushAt = 64 * 1024;

}  // namespace

Writer::Writer(Sink sink) : sink_(std::move(sink)) {}

Writer::Writer(std::ostream& out)
    : sink_([&out](std::string_view chunk) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw base::Error("csvwriter: write failed");
      }) {}

void Writer::AppendQuoted(std::string& out, std::string_view cell) const {
  if (Quote.empty()) {
    out += cell;
    return;
  }
  out += Quote;
  size_t from = 0;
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

void Writer::Write(std::span<const std::string> cells) {
  if (failed_) std::rethrow_exception(failed_);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) buf_ += Delimiter;
    AppendQuoted(buf_, cells[i]);
  }
  EndRow();
}

void Writer::Write(std::initializer_list<std::string_view> cells) {
  if (failed_) std::rethrow_exception(failed_);
  bool first = true;
  for (std::string_view c : cells) {
    if (!first) buf_ += Delimiter;
    first = false;
    AppendQuoted(buf_, c);
  }
  EndRow();
}

void Writer::EndRow() {
  buf_ += UseCRLF ? "\r\n" : "\n";
  if (buf_.size() >= kFlushAt) Drain();
}

void Writer::Drain() {
  if (failed_) std::rethrow_exception(failed_);
  if (buf_.empty()) return;
  try {
    sink_(buf_);
  } catch (...) {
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
  for (Column* c : byPosition_) c->second.position = kNone;
  cols_.clear();
  byPosition_.clear();
  colsSet_ = true;
  for (std::string& n : names) Append(std::move(n));
}

void Writer::Append(std::string name) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    const size_t ordinal = index_.size();
    it = index_.emplace(name, ColumnInfo{kNone, ordinal}).first;
  }
  // A list given twice with one name keeps the later position; rows by
  // name fill that one.
  it->second.position = cols_.size();
  cols_.push_back(std::move(name));
  byPosition_.push_back(&*it);
}

void Writer::AddColumn(std::string_view name) {
  colsSet_ = true;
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
  if (position < cols_.size() && cols_[position] == name) return *byPosition_[position];
  if (const Column* c = FindColumn(name)) return *c;
  colsSet_ = true;
  Append(std::string(name));
  return *byPosition_.back();
}

size_t Writer::PositionOf(std::string_view name, size_t guess) const {
  if (guess < cols_.size()) {
    const std::string& at = byPosition_[guess]->first;
    if ((at.data() == name.data() && at.size() == name.size()) || at == name) return guess;
  }
  const Column* c = FindColumn(name);
  return c == nullptr ? kNone : c->second.position;
}

void Writer::WriteMap(const Record& record) {
  if (!colsSet_) throw base::Error("WriteMap: No columns set. Use SetColumns or Write");
  row_.resize(cols_.size());
  for (std::string& c : row_) c.clear();

  struct Fill final : CellSink {
    Writer& w;
    std::string missing;
    bool bad = false;
    explicit Fill(Writer& writer) : w(writer) {}
    void Cell(std::string_view key, std::string_view text, size_t position) override {
      if (bad) return;
      const size_t at = w.PositionOf(key, position);
      if (at == kNone) {
        missing = std::string(key);
        bad = true;
        return;
      }
      w.row_[at].assign(text);
    }
  } fill(*this);
  record.Cells(fill);
  if (fill.bad) {
    std::string message =
        base::Sprintf("csvwriter: key \"%s\" in map not found in columns.", fill.missing);
    if (LogError) LogError(message);
    throw base::Error(std::move(message));
  }
  Write(std::span<const std::string>(row_));
}

KeyValues::KeyValues(csvwriter::Writer& w, std::string delim) : Delim(std::move(delim)), w_(&w) {}

KeyValues::Slots& KeyValues::Find(std::string_view key) {
  const csvwriter::Writer::Column& c = w_->NeedColumn(key, next_);
  next_ = c.second.position + 1;
  const size_t ordinal = c.second.ordinal;
  if (ordinal >= byOrdinal_.size()) byOrdinal_.resize(w_->Ordinals(), 0);
  uint32_t& at = byOrdinal_[ordinal];
  if (at == 0) {
    slots_.push_back(Slots{&c, {}, {}, 0});
    at = static_cast<uint32_t>(slots_.size());
  }
  return slots_[at - 1];
}

const KeyValues::Slots* KeyValues::Lookup(std::string_view key) const {
  const csvwriter::Writer::Column* c = w_->FindColumn(key);
  if (c == nullptr || c->second.ordinal >= byOrdinal_.size()) return nullptr;
  const uint32_t at = byOrdinal_[c->second.ordinal];
  return at == 0 ? nullptr : &slots_[at - 1];
}

void KeyValues::Put(Slots& s, int64_t idx, std::string_view text) {
  if (idx < 0) throw base::Panic("KeyValues.Set: idx must be >= 0");
  const size_t i = static_cast<size_t>(idx);
  if (s.count < i + 1) {
    s.count = i + 1;
    if (i > 0) s.more.resize(i);
  }
  (i == 0 ? s.first : s.more[i - 1]).assign(text);
}

void KeyValues::Set(std::string_view key, int64_t idx, std::string_view text) {
  Put(Find(key), idx, text);
}

void KeyValues::Add(std::string_view key, int64_t idx, std::string_view text,
                    std::string_view join) {
  Slots& s = Find(key);
  if (idx >= 0 && static_cast<size_t>(idx) < s.count) {
    std::string& slot = idx == 0 ? s.first : s.more[idx - 1];
    if (!slot.empty()) slot += join;
    slot += text;
    return;
  }
  Put(s, idx, text);
}

void KeyValues::AddColumn(std::string_view key) { w_->NeedColumn(key, next_); }

size_t KeyValues::Len(std::string_view key) const {
  const Slots* s = Lookup(key);
  return s == nullptr ? 0 : s->count;
}

void KeyValues::Text(const Slots& s, std::string& out) const {
  out.assign(s.first);
  for (const std::string& m : s.more) {
    out += Delim;
    out += m;
  }
}

std::map<std::string, std::string> KeyValues::Map() const {
  std::map<std::string, std::string> out;
  for (const Slots& s : slots_) {
    if (s.count == 0) continue;
    Text(s, out[s.column->first]);
  }
  return out;
}

void KeyValues::Cells(CellSink& sink) const {
  std::string joined;
  for (const Slots& s : slots_) {
    if (s.count == 0) continue;
    if (s.count == 1) {
      sink.Cell(s.column->first, s.first, s.column->second.position);
    } else {
      Text(s, joined);
      sink.Cell(s.column->first, joined, s.column->second.position);
    }
  }
}

}  // namespace csvwriter
