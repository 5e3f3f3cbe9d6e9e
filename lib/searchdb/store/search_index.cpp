/*
 * Builds, loads, queries and merges the binary search data of a store. A builder collects terms,
 * lengths, numbers and sort values one document at a time; sealing puts its values in byte order,
 * and joining writes one or more sealed builders as one run of bytes. Loading reads those bytes in
 * one pass into compact in-memory lists, which lookups, cached filters and per-document ordinals
 * then work on. Merging takes loaded indexes, leaves out dropped documents, renumbers the rest and
 * writes the same layout again. The two writers and the loader must therefore agree on every field
 * and its order, and many lookups rest on documents, terms and keys being written ascending.
 */
#include "searchdb/store/search_index.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "searchdb/base/error.h"
#include "searchdb/store/binary.h"

namespace searchdb::store {

namespace {

// The first value of the search data: Join and MergeSearchData write it, and Load refuses bytes
// that start with another.
constexpr uint32_t kSearchFormat = 1;
// How many results CachedFilter keeps, least recently used dropped first.
constexpr size_t kCacheEntries = 64;
// How many different keys CachedFilter counts before it forgets all the counts and starts over,
// which bounds the memory they take.
constexpr size_t kSeenKeys = 1024;

// Changes r: runOptimize may recode its containers as runs. It has to come before getSizeInBytes,
// since the buffer must have the size of the form that write puts out.
void PutRoaring(std::string& out, Roaring& r) {
  r.runOptimize();
  std::string b(r.getSizeInBytes(), '\0');
  r.write(b.data());
  PutBytes32(out, b);
}

// The length prefix bounds what readSafe may read. Its exceptions become the reader's own damage
// error, so a caller of Load sees one kind of failure for broken bytes.
Roaring GetRoaring(Reader& in) {
  std::string_view b = in.Bytes32();
  try {
    return Roaring::readSafe(b.data(), b.size());
  } catch (const std::exception&) {
    in.Damaged("bad bitmap");
  }
}

void PutI64(std::string& out, int64_t v) { PutU64(out, static_cast<uint64_t>(v)); }

// Writes a field's points in (key, document) order, and lets them go.
void PutPoints(std::string& out, std::vector<std::pair<int64_t, uint32_t>>& points) {
  // Pairs compare by key first, then by document. Load rejects keys that go down, and its binary
  // searches need this order.
  std::sort(points.begin(), points.end());
  PutU32(out, static_cast<uint32_t>(points.size()));
  for (const auto& [k, d] : points) {
    PutI64(out, k);
    PutU32(out, d);
  }
  points = {};
}

}  // namespace

// Maps a double to an integer that sorts the same way. The bits of positive doubles already do;
// those of negative ones grow with the magnitude, so all bits but the sign are flipped. For
// example -2.0 has the bits C000000000000000 and becomes BFFFFFFFFFFFFFFF, which is below the
// C00FFFFFFFFFFFFF of -1.0. 0.0 gives 0 and -0.0 gives -1, so the two zeros stay distinct
// neighbours.
int64_t DoubleKey(double d) {
  if (d == 0) d = std::signbit(d) ? -0.0 : 0.0;
  auto bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The inverse of DoubleKey: the flip leaves the sign bit alone, so the same test picks the same
// branch and a second flip restores the bits.
double KeyDouble(int64_t key) { return std::bit_cast<double>(key < 0 ? key ^ INT64_MAX : key); }

namespace {

// The distinct strings of one field in a builder (its terms, or its sort
// values), each kept once end to end and found by an open-addressing
// table of hashes and ids, so that adding a value allocates nothing of its
// own.
class Interned {
 public:
  // Returns the id of v, which is its position in values_, and adds v if it is new. Ids are
  // therefore dense and in order of first appearance, not in byte order.
  uint32_t Intern(std::string_view v) {
    // Keeps the table at most half full, so the probe below is sure to meet a free slot and end.
    // With 64 slots the call made when 32 values are held grows it to 128; the first call grows it
    // from nothing to 64.
    if (2 * (values_.size() + 1) > slots_.size()) Grow();
    uint64_t h = std::hash<std::string_view>()(v);
    // The number of slots is a power of two, so the mask does the work of a modulo.
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == kFree) {
        slot = {h, static_cast<uint32_t>(values_.size())};
        values_.emplace_back(v);
        return slot.id;
      }
      // The stored hash rules out most other strings without touching their bytes; equal hashes
      // still need the comparison.
      if (slot.hash == h && values_[slot.id] == v) return slot.id;
    }
  }
  std::string_view operator[](uint32_t id) const { return values_[id]; }
  size_t size() const { return values_.size(); }
  // The ids in byte order of their values.
  std::vector<uint32_t> Sorted() const {
    std::vector<uint32_t> ids(values_.size());
    for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    // The values are distinct, so there are no ties and the order is fully determined.
    std::sort(ids.begin(), ids.end(),
              [&](uint32_t a, uint32_t b) { return values_[a] < values_[b]; });
    return ids;
  }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = kFree;
  };
  // Doubles the table and puts the used slots back by their stored hashes. No strings are
  // compared, because the old entries are known to differ, and ids do not change.
  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), Slot());
    size_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
      if (o.id == kFree) continue;
      size_t i = o.hash & mask;
      while (slots_[i].id != kFree) i = (i + 1) & mask;
      slots_[i] = o;
    }
  }
  std::vector<Slot> slots_;
  StringList values_;
};

}  // namespace

// What the builder has gathered for one field. The lists hold value ids rather than strings, and
// their documents ascend because the builder adds to its newest document.
struct SearchBuilder::Field {
  static constexpr uint32_t kNone = UINT32_MAX;
  // The field's distinct values: its terms and its sort values (which for
  // keywords are the same bytes), each kept once.
  Interned values;
  uint32_t lastValue = kNone;  // the value interned last: a keyword's sort value follows its term
  // The (value, document) occurrences of terms in the order added
  // (documents ascending) and, once any term of the field has one, the
  // position of each (-1 for none).
  std::vector<std::pair<uint32_t, uint32_t>> occurrences;
  std::vector<int32_t> positions;
  bool positional = false;
  // (document, tokens), one entry for each document that has a length.
  std::vector<std::pair<uint32_t, uint32_t>> lengths;
  // (key, document) in the order added; a document may have several.
  std::vector<std::pair<int64_t, uint32_t>> points;
  // (document, value) in the order added.
  std::vector<std::pair<uint32_t, uint32_t>> sortBytes;
  // Ascending and without repeats; AddExists sees to that.
  std::vector<uint32_t> exists;

  // Set by Seal: the values in byte order, and the occurrences grouped by
  // value in that order (a stable counting sort keeps each term's
  // documents ascending and a document's positions in the order added):
  // those of the value at rank r are grouped[start[r]] .. grouped[start[r + 1]].
  std::vector<uint32_t> order;
  // One entry more than there are values, so that start[r + 1] exists for the last rank too. A
  // value used just for sorting has an empty range here, which is how Join tells it from a term.
  std::vector<uint32_t> start;
  std::vector<uint32_t> grouped;

  uint32_t Intern(std::string_view v) {
    // Saves the hash and the probe when the same bytes come twice in a row.
    if (lastValue == kNone || values[lastValue] != v) lastValue = values.Intern(v);
    return lastValue;
  }
  int32_t PositionOf(uint32_t occurrence) const { return positional ? positions[occurrence] : -1; }
  // Must run after the last Add and before Join. With "b" (id 0) in document 0, "a" (id 1) in
  // document 0 and "b" again in document 1, order is {1, 0}, start is {0, 1, 3} and grouped is {1,
  // 0, 2}: occurrence 1 for "a", then occurrences 0 and 2 for "b".
  void Seal() {
    order = values.Sorted();
    std::vector<uint32_t> rank(order.size());
    for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    start.assign(order.size() + 1, 0);
    // Counts go one place to the right, so that the running sum below turns them into the start of
    // each range.
    for (const auto& [v, _] : occurrences) ++start[rank[v] + 1];
    for (size_t r = 0; r < order.size(); ++r) start[r + 1] += start[r];
    grouped.resize(occurrences.size());
    // The next free place of each rank. It is a copy because start itself has to stay as it is for
    // Join.
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t i = 0; i < occurrences.size(); ++i)
      grouped[fill[rank[occurrences[i].first]]++] = i;
  }
};

SearchBuilder::SearchBuilder() = default;
SearchBuilder::~SearchBuilder() = default;

// Finds or makes the field. Fields are held by pointer, so the reference stays good when more
// fields are added.
SearchBuilder::Field& SearchBuilder::Of(std::string_view field) {
  // A document's values come field by field: most lookups ask for the
  // field of the one before.
  if (last_ && lastName_ == field) return *last_;
  auto at = byName_.find(field);
  if (at == byName_.end()) {
    auto it = fields_.emplace(std::string(field), std::make_unique<Field>()).first;
    // Takes the name from the entry in fields_, not from the argument, so that nothing here
    // depends on the caller's bytes after the call.
    at = byName_.emplace(it->first, it->second.get()).first;
  }
  lastName_ = at->first;
  last_ = at->second;
  return *last_;
}

// Starts a document and returns its number. The Add methods take next_ - 1 as their document, so
// this must be called before them, and values can no longer be added to a document once the next
// one has begun.
uint32_t SearchBuilder::BeginDoc(std::string_view level) {
  auto it = levels_.find(level);
  if (it == levels_.end()) it = levels_.emplace(std::string(level), std::vector<uint32_t>()).first;
  it->second.push_back(next_);
  // The empty level holds the root documents; Load takes its list of roots from it.
  if (level.empty()) ++roots_;
  return next_++;
}

// A negative position means that the occurrence has none.
void SearchBuilder::AddTerm(std::string_view field, std::string_view term, int32_t position) {
  Field& f = Of(field);
  if (position >= 0 && !f.positional) {
    f.positional = true;
    // The first position seen in a field gives all earlier occurrences a -1, so that positions and
    // occurrences keep the same length and index. This has to happen before the new occurrence is
    // added.
    f.positions.assign(f.occurrences.size(), -1);
  }
  f.occurrences.push_back({f.Intern(term), next_ - 1});
  if (f.positional) f.positions.push_back(position);
}

// Several values of a field in one document add up to one length: 3 tokens and then 4 give a
// single entry of 7. Looking at the last entry is enough because documents come in ascending
// order.
void SearchBuilder::AddLength(std::string_view field, uint32_t tokens) {
  Field& f = Of(field);
  uint32_t doc = next_ - 1;
  if (!f.lengths.empty() && f.lengths.back().first == doc)
    f.lengths.back().second += tokens;
  else
    f.lengths.push_back({doc, tokens});
}

void SearchBuilder::AddNumber(std::string_view field, int64_t key) {
  Of(field).points.push_back({key, next_ - 1});
}

// Sort values share the ids of terms, so a keyword that is both is stored once.
void SearchBuilder::AddSortBytes(std::string_view field, std::string_view bytes) {
  Field& f = Of(field);
  f.sortBytes.push_back({next_ - 1, f.Intern(bytes)});
}

void SearchBuilder::AddExists(std::string_view field) {
  auto& e = Of(field).exists;
  // A document with several values is listed once; a repeat can only be the last entry.
  if (e.empty() || e.back() != next_ - 1) e.push_back(next_ - 1);
}

void SearchBuilder::Seal() {
  for (auto& [_, f] : fields_) f->Seal();
}

// Writes this builder alone. The drain does nothing, so the whole result stays in out.
std::string SearchBuilder::Finish() {
  Seal();
  std::string out;
  Join({this}, out, [](std::string&) {});
  return out;
}

namespace {

// Calls fn(bytes, [(part, rank)]) for each distinct value that keep(part,
// rank) lets through in any of the parts' fields (null: the part lacks the
// field), in byte order, with the parts that hold it in part order.
template <class Field, class Keep, class Fn>
void ForEachValue(const std::vector<const Field*>& of, Keep&& keep, Fn&& fn) {
  using Head = std::pair<std::string_view, uint32_t>;  // value, part
  // The standard heap keeps the greatest element in front, so the comparison is reversed to bring
  // up the smallest value. Ties go to the lower part, which puts the holders in part order.
  auto later = [](const Head& x, const Head& y) {
    return x.first != y.first ? x.first > y.first : x.second > y.second;
  };
  std::vector<Head> heap;
  std::vector<uint32_t> at(of.size(), 0);
  // Moves part p to its next rank that keep accepts and pushes it. A part has at most one value in
  // the heap at a time.
  auto advance = [&](uint32_t p) {
    const Field* f = of[p];
    while (at[p] < f->order.size() && !keep(p, at[p])) ++at[p];
    if (at[p] < f->order.size()) {
      heap.push_back({f->values[f->order[at[p]]], p});
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (uint32_t p = 0; p < of.size(); ++p)
    if (of[p]) advance(p);
  std::vector<std::pair<uint32_t, uint32_t>> holders;
  while (!heap.empty()) {
    std::string_view v = heap.front().first;
    holders.clear();
    // Takes out every part whose head is this value. With "a" and "c" in part 0 and "a" and "b" in
    // part 1, fn gets "a" with {(0, 0), (1, 0)}, then "b" with {(1, 1)}, then "c" with {(0, 1)}.
    while (!heap.empty() && heap.front().first == v) {
      uint32_t p = heap.front().second;
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
      // Records the rank and steps past it, so that the later advance starts at the value after
      // this one.
      holders.push_back({p, at[p]++});
    }
    // The views stay valid: the values live in the fields.
    fn(v, holders);
    for (const auto& [p, _] : holders) advance(p);
  }
}

}  // namespace

// Appends the search data of all parts to out. Each part must be sealed, since the ranks and
// groups made by Seal are read here. drain is called between fields when out has grown large and
// may take its bytes away; what is left at the end is the caller's to handle.
void SearchBuilder::Join(const std::vector<SearchBuilder*>& parts, std::string& out,
                         const std::function<void(std::string& out)>& drain, size_t threads) {
  // Each part's documents follow those of the parts before.
  std::vector<uint32_t> base(parts.size(), 0);
  // Parts of 3 and 2 documents get the bases 0 and 3, and total becomes 5. Going through the parts
  // in order thus keeps every document list ascending.
  uint32_t total = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    base[p] = total;
    total += parts[p]->next_;
  }
  PutU32(out, kSearchFormat);
  PutU32(out, total);
  std::map<std::string_view, std::vector<uint32_t>> levels;
  for (size_t p = 0; p < parts.size(); ++p)
    for (const auto& [name, docs] : parts[p]->levels_) {
      auto& into = levels[name];
      for (uint32_t d : docs) into.push_back(d + base[p]);
    }
  PutU32(out, static_cast<uint32_t>(levels.size()));
  for (auto& [name, docs] : levels) {
    PutBytes32(out, name);
    Roaring r(docs.size(), docs.data());
    PutRoaring(out, r);
  }
  levels = {};
  std::map<std::string_view, std::vector<const Field*>> fields;
  for (size_t p = 0; p < parts.size(); ++p)
    for (const auto& [name, f] : parts[p]->fields_) {
      auto& of = fields[name];
      // A part without the field keeps a null here, so an index into the list is the part's number
      // throughout.
      of.resize(parts.size(), nullptr);
      of[p] = f.get();
    }
  PutU32(out, static_cast<uint32_t>(fields.size()));
  auto writeField = [&](std::string_view name, const std::vector<const Field*>& of,
                        std::string& fo) {
    PutBytes32(fo, name);
    // Terms: the values with occurrences.
    bool positional = false;
    for (const Field* f : of) positional = positional || (f && f->positional);
    // Sort values without occurrences are left out of the term list.
    auto isTerm = [&](uint32_t p, uint32_t r) { return of[p]->start[r + 1] > of[p]->start[r]; };
    // Counts are written where they go once known: one pass over the values.
    auto patch = [&](size_t at, uint32_t n) {
      // Writes over four bytes with four bytes, so nothing after them moves. The offset must still
      // be valid in fo, which is why nothing is drained while a field is being written.
      std::string b;
      PutU32(b, n);
      fo.replace(at, 4, b);
    };
    uint32_t terms = 0;
    const size_t termsAt = fo.size();
    PutU32(fo, 0);
    // One flag for the whole field: if any part has positions, every term gets a position list,
    // and occurrences of parts without positions are written as -1.
    fo.push_back(positional ? 1 : 0);
    std::vector<uint32_t> docs;
    std::vector<int32_t> pos;
    std::string positions;
    ForEachValue(of, isTerm, [&](std::string_view term, const auto& holders) {
      ++terms;
      PutBytes32(fo, term);
      docs.clear();
      positions.clear();
      uint32_t count = 0;
      for (const auto& [p, r] : holders) {
        const Field& f = *of[p];
        const uint32_t* from = f.grouped.data() + f.start[r];
        const uint32_t* to = f.grouped.data() + f.start[r + 1];
        // Each round takes the run of occurrences that belong to one document, so a term that
        // occurs five times in a document still adds the document once.
        for (const uint32_t* i = from; i != to;) {
          uint32_t d = f.occurrences[*i].second;
          docs.push_back(d + base[p]);
          // The document's positions ascending.
          pos.clear();
          const uint32_t* j = i;
          for (; j != to && f.occurrences[*j].second == d; ++j) pos.push_back(f.PositionOf(*j));
          i = j;
          if (!positional) continue;
          // Values may be added with positions in any order, while readers get them ascending.
          std::sort(pos.begin(), pos.end());
          // For a term at positions 2 and 0 of one document and at 5 of the next, positions holds
          // 2, 0, 2, 1, 5 and count is 3. Load checks the inner counts against that total.
          PutU32(positions, static_cast<uint32_t>(pos.size()));
          for (int32_t x : pos) PutU32(positions, static_cast<uint32_t>(x));
          count += static_cast<uint32_t>(pos.size());
        }
      }
      Roaring rd(docs.size(), docs.data());
      PutRoaring(fo, rd);
      if (positional) {
        PutU32(fo, count);
        fo += positions;
      }
    });
    patch(termsAt, terms);
    // Norms.
    uint32_t norms = 0;
    for (const Field* f : of) norms += f ? static_cast<uint32_t>(f->lengths.size()) : 0;
    PutU32(fo, norms);
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (const auto& [d, n] : of[p]->lengths) {
          PutU32(fo, d + base[p]);
          PutU32(fo, n);
        }
    // Numbers: the points sorted, then each document's minimum and
    // maximum (points come by document as added).
    struct MinMax {
      uint32_t doc;
      int64_t min, max;
    };
    std::vector<MinMax> dv;
    std::vector<std::pair<int64_t, uint32_t>> points;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (const auto& [k, d0] : of[p]->points) {
          uint32_t d = d0 + base[p];
          points.push_back({k, d});
          // A document's points are adjacent in the order added, so comparing with the last entry
          // is enough. Keys 7 and 3 of one document give the minimum 3 and the maximum 7.
          if (!dv.empty() && dv.back().doc == d) {
            dv.back().min = std::min(dv.back().min, k);
            dv.back().max = std::max(dv.back().max, k);
          } else {
            dv.push_back({d, k, k});
          }
        }
    PutPoints(fo, points);
    PutU32(fo, static_cast<uint32_t>(dv.size()));
    for (const auto& m : dv) {
      PutU32(fo, m.doc);
      PutI64(fo, m.min);
      PutI64(fo, m.max);
    }
    dv = {};
    // Sort bytes: the values that are some document's smallest or largest
    // (values come by document as added), and each document's places
    // among them.
    struct Ends {
      uint32_t doc, min, max;  // value ids of the part, then places
    };
    std::vector<std::vector<Ends>> ends(of.size());
    std::vector<std::vector<uint32_t>> place(of.size());  // by value id
    std::vector<std::vector<bool>> used(of.size());       // by rank
    for (size_t p = 0; p < of.size(); ++p) {
      if (!of[p]) continue;
      const Field& f = *of[p];
      for (const auto& [d, v] : f.sortBytes) {
        if (!ends[p].empty() && ends[p].back().doc == d) {
          Ends& e = ends[p].back();
          // Compares the bytes, not the ids, because ids follow the order of first appearance.
          if (f.values[v] < f.values[e.min]) e.min = v;
          if (f.values[e.max] < f.values[v]) e.max = v;
        } else {
          ends[p].push_back({d, v, v});
        }
      }
      // Marks the needed values by id, then by rank below, since ForEachValue walks ranks. Of a
      // document's values "a", "m" and "z", "m" is written only if it is the smallest or largest
      // of some other document.
      std::vector<bool> usedId(f.values.size(), false);
      for (const auto& e : ends[p]) usedId[e.min] = usedId[e.max] = true;
      used[p].assign(f.order.size(), false);
      for (uint32_t r = 0; r < f.order.size(); ++r) used[p][r] = usedId[f.order[r]];
      place[p].assign(f.values.size(), 0);
    }
    auto isUsed = [&](uint32_t p, uint32_t r) { return bool(used[p][r]); };
    uint32_t values = 0;
    const size_t valuesAt = fo.size();
    PutU32(fo, 0);
    ForEachValue(of, isUsed, [&](std::string_view v, const auto& holders) {
      // The place of a value is its index in the written list. Every part that holds the value
      // gets the same one, so places can be compared across parts.
      for (const auto& [p, r] : holders) place[p][of[p]->order[r]] = values;
      ++values;
      PutBytes32(fo, v);
    });
    patch(valuesAt, values);
    uint32_t sortDocs = 0;
    for (const auto& e : ends) sortDocs += static_cast<uint32_t>(e.size());
    PutU32(fo, sortDocs);
    for (size_t p = 0; p < of.size(); ++p)
      for (const auto& e : ends[p]) {
        PutU32(fo, e.doc + base[p]);
        PutU32(fo, place[p][e.min]);
        PutU32(fo, place[p][e.max]);
      }
    // Documents with a value.
    std::vector<uint32_t> exists;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (uint32_t d : of[p]->exists) exists.push_back(d + base[p]);
    Roaring ex(exists.size(), exists.data());
    PutRoaring(fo, ex);
  };
  std::vector<std::pair<std::string_view, const std::vector<const Field*>*>> list;
  for (const auto& [name, of] : fields) list.push_back({name, &of});
  // Without threads the fields go straight into out, with no piece held apart.
  if (threads <= 1 || list.size() <= 1) {
    for (const auto& [name, of] : list) {
      writeField(name, *of, out);
      // Draining waits for the end of a field, because the term and value counts are patched in by
      // their offsets.
      if (out.size() >= (8 << 20)) drain(out);
    }
    return;
  }
  // Fields are independent: each is written on its own, on up to threads
  // threads (the largest first), and the pieces joined in order.
  std::vector<size_t> bySize(list.size());
  for (size_t i = 0; i < list.size(); ++i) bySize[i] = i;
  auto weight = [&](size_t i) {
    size_t w = 0;
    for (const Field* f : *list[i].second)
      if (f) w += f->occurrences.size() + f->sortBytes.size() + f->points.size();
    return w;
  };
  // Worked out once, so that the sort does not add up all the parts for each comparison.
  std::vector<size_t> weights(list.size());
  for (size_t i = 0; i < list.size(); ++i) weights[i] = weight(i);
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](size_t x, size_t y) { return weights[x] > weights[y]; });
  std::vector<std::string> pieces(list.size());
  // An exception that left a thread's function would end the process, so each is kept here and
  // thrown again by the calling thread.
  std::vector<std::exception_ptr> failed(list.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one thread, which then alone writes that
    // piece and that failure slot.
    for (size_t k; (k = next++) < bySize.size();) {
      size_t i = bySize[k];
      try {
        writeField(list[i].first, *list[i].second, pieces[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    // Starts one thread fewer than allowed, because the caller works too. The pool is joined at
    // the end of the block, before any piece is read.
    for (size_t t = 1; t < std::min(threads, list.size()); ++t) pool.emplace_back(work);
    work();
  }
  // Joined in name order whichever field was finished first, so the bytes do not depend on the
  // number of threads. If a field failed, out may already hold the fields before it.
  for (size_t i = 0; i < list.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    out += pieces[i];
    pieces[i] = {};
    if (out.size() >= (8 << 20)) drain(out);
  }
}

// Search data for documents that are all roots and have no fields.
std::string EmptySearchData(uint32_t docs) {
  SearchBuilder b;
  for (uint32_t i = 0; i < docs; ++i) b.BeginDoc("");
  return b.Finish();
}

// Empty lists share one vector, so docs_ is set from the start and an empty list allocates nothing
// of its own.
DocList::DocList() {
  static const auto empty = std::make_shared<const std::vector<uint32_t>>();
  docs_ = empty;
}

void PackedU32::Assign(const std::vector<uint32_t>& values) {
  uint32_t top = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  // The largest value sets the width for all: up to 255 takes one byte each, 256 takes two, 65536
  // takes four. An empty list gets width 1.
  width_ = top <= UINT8_MAX ? 1 : top <= UINT16_MAX ? 2 : 4;
  size_ = values.size();
  bytes_.assign(size_ * static_cast<size_t>(width_), 0);
  for (size_t i = 0; i < size_; ++i) {
    if (width_ == 1) {
      bytes_[i] = static_cast<uint8_t>(values[i]);
    } else if (width_ == 2) {
      auto v = static_cast<uint16_t>(values[i]);
      // Copied as bytes, since the storage is a plain byte array and not aligned for wider types.
      std::memcpy(bytes_.data() + 2 * i, &v, 2);
    } else {
      std::memcpy(bytes_.data() + 4 * i, &values[i], 4);
    }
  }
}

// The leading 0 gives Add a last sum to build on and makes the count of term t the difference of
// two neighbours.
Postings::Postings() : start_{0} {}
Postings::~Postings() = default;
Postings::Postings(Postings&&) noexcept = default;
Postings& Postings::operator=(Postings&&) noexcept = default;

// Null means that the term's documents are few and to be read through Run; the methods below
// branch on this. The pointer goes into bitmaps_, so a later Add may invalidate it.
const Roaring* Postings::Bitmap(size_t t) const {
  return Count(t) > kRunMax ? &bitmaps_[ref_[t]] : nullptr;
}

std::optional<uint32_t> Postings::Rank(size_t t, uint32_t doc) const {
  if (const Roaring* b = Bitmap(t)) {
    if (!b->contains(doc)) return std::nullopt;
    // rank counts the documents up to and including doc, so the zero-based place is one less: in
    // 4, 9, 12 the rank of 9 is 2 and its place is 1.
    return static_cast<uint32_t>(b->rank(doc) - 1);
  }
  const uint32_t* r = Run(t);
  const uint32_t* e = r + Count(t);
  const uint32_t* at = std::lower_bound(r, e, doc);
  if (at == e || *at != doc) return std::nullopt;
  return static_cast<uint32_t>(at - r);
}

Roaring Postings::Docs(size_t t) const {
  if (const Roaring* b = Bitmap(t)) return *b;
  return Roaring(Count(t), Run(t));
}

// Appends and does not clear, so a caller that reuses a buffer must empty it first.
void Postings::AppendTo(size_t t, std::vector<uint32_t>& out) const {
  if (const Roaring* b = Bitmap(t)) {
    size_t at = out.size();
    out.resize(at + Count(t));
    b->toUint32Array(out.data() + at);
    return;
  }
  out.insert(out.end(), Run(t), Run(t) + Count(t));
}

// Counts without building the intersection. A short list is cheaper to look up one document at a
// time than to turn into a bitmap.
uint64_t Postings::AndCardinality(size_t t, const Roaring& r) const {
  if (const Roaring* b = Bitmap(t)) return b->and_cardinality(r);
  uint64_t n = 0;
  for (const uint32_t *d = Run(t), *e = d + Count(t); d != e; ++d) n += r.contains(*d) ? 1 : 0;
  return n;
}

Roaring Postings::And(size_t t, const Roaring& r) const {
  if (const Roaring* b = Bitmap(t)) return *b & r;
  Roaring out;
  for (const uint32_t *d = Run(t), *e = d + Count(t); d != e; ++d)
    if (r.contains(*d)) out.add(*d);
  return out;
}

// Bitmaps are used in place, while the short lists are gathered into a single bitmap, so the final
// union has few inputs. No terms give an empty result.
Roaring Postings::Union(const std::vector<size_t>& terms) const {
  std::vector<const Roaring*> parts;
  std::vector<uint32_t> loose;
  for (size_t t : terms) {
    if (const Roaring* b = Bitmap(t))
      parts.push_back(b);
    else
      loose.insert(loose.end(), Run(t), Run(t) + Count(t));
  }
  Roaring runs;
  if (!loose.empty()) {
    // A document may come from several terms; the bitmap holds it once. Sorting lets addMany fill
    // its containers in order.
    std::sort(loose.begin(), loose.end());
    runs.addMany(loose.size(), loose.data());
    if (parts.empty()) return runs;
    parts.push_back(&runs);
  }
  if (parts.empty()) return Roaring();
  if (parts.size() == 1) return *parts[0];
  return Roaring::fastunion(parts.size(), parts.data());
}

Roaring Postings::Intersection(const std::vector<size_t>& terms) const {
  // No terms gives no documents, not all of them.
  if (terms.empty()) return Roaring();
  size_t least = *std::min_element(terms.begin(), terms.end(),
                                   [&](size_t a, size_t b) { return Count(a) < Count(b); });
  if (!Bitmap(least)) {
    // Every other term has at least as many documents: look each one up.
    std::vector<uint32_t> docs;
    for (const uint32_t *d = Run(least), *e = d + Count(least); d != e; ++d)
      if (std::all_of(terms.begin(), terms.end(),
                      [&](size_t t) { return t == least || Contains(t, *d); }))
        docs.push_back(*d);
    return Roaring(docs.size(), docs.data());
  }
  // The smallest list has a bitmap, so it is longer than kRunMax, and so are all the others:
  // Bitmap cannot be null for them in the loop below.
  Roaring out = *Bitmap(least);
  for (size_t t : terms)
    if (t != least) out &= *Bitmap(t);
  return out;
}

// Appends the next term's documents; terms are numbered in the order of these calls. What ref_
// holds depends on the count: nothing of use for 0, the document itself for 1, an offset into
// runs_ up to kRunMax, and an index into bitmaps_ above that.
void Postings::Add(Roaring&& docs) {
  auto n = static_cast<uint32_t>(docs.cardinality());
  start_.push_back(start_.back() + n);
  if (n == 0) {
    ref_.push_back(0);
  } else if (n == 1) {
    ref_.push_back(docs.minimum());
  } else if (n <= kRunMax) {
    ref_.push_back(static_cast<uint32_t>(runs_.size()));
    runs_.resize(runs_.size() + n);
    docs.toUint32Array(runs_.data() + runs_.size() - n);
  } else {
    ref_.push_back(static_cast<uint32_t>(bitmaps_.size()));
    docs.shrinkToFit();
    bitmaps_.push_back(std::move(docs));
  }
}

void Postings::Reserve(size_t terms) {
  start_.reserve(terms + 1);
  ref_.reserve(terms);
}

void Postings::ShrinkToFit() {
  start_.shrink_to_fit();
  ref_.shrink_to_fit();
  runs_.shrink_to_fit();
  bitmaps_.shrink_to_fit();
}

namespace {

// Seven bits to a byte, lowest first, with the high bit set while more follow. 300 becomes AC 02:
// its low seven bits are 2C, marked with 80, and 300 >> 7 is 2.
void PutVarint(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Leaves p after the number. It stops at the first byte without the high bit, so p must stand at
// the start of something PutVarint wrote.
uint32_t GetVarint(const uint8_t*& p) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = *p++;
    v |= static_cast<uint32_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

void SkipVarint(const uint8_t*& p) {
  while (*p++ & 0x80) {
  }
}

}  // namespace

// Adds the positions of one (term, document) entry. Load calls this in the order of the postings,
// so an entry's number is the term's first entry plus the document's rank in the term.
void PositionList::Add(const int32_t* begin, const int32_t* end) {
  // Every kBlock entries the byte offset is noted, which gives Seek a place to start from.
  if (entries_++ % kBlock == 0) blocks_.push_back(bytes_.size());
  PutVarint(bytes_, static_cast<uint32_t>(end - begin));
  // Deltas wrap as unsigned, so any order reads back as it was written.
  uint32_t prev = UINT32_MAX;
  for (const int32_t* p = begin; p != end; ++p) {
    // With prev starting at UINT32_MAX, which is -1, a lone -1 is stored as 0, and the positions
    // 0, 2, 5 as 1, 2, 3. Get has to start from the same value.
    PutVarint(bytes_, static_cast<uint32_t>(*p) - prev);
    prev = static_cast<uint32_t>(*p);
  }
}

// Jumps to the block and skips the entries before the wanted one, fewer than kBlock of them. The
// result points at the entry's count.
const uint8_t* PositionList::Seek(uint64_t entry) const {
  const uint8_t* p = bytes_.data() + blocks_[entry / kBlock];
  for (uint64_t skip = entry % kBlock; skip > 0; --skip)
    for (uint32_t n = GetVarint(p); n > 0; --n) SkipVarint(p);
  return p;
}

uint32_t PositionList::Freq(uint64_t entry) const {
  const uint8_t* p = Seek(entry);
  return GetVarint(p);
}

// Reads the counts of n neighbouring entries in one walk, where calling Freq for each would start
// again from the block.
void PositionList::Freqs(uint64_t entry, uint32_t n, std::vector<uint32_t>& out) const {
  out.resize(n);
  // The entry may then lie past the last one, where there is no block to look up.
  if (n == 0) return;
  const uint8_t* p = Seek(entry);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = GetVarint(p);
    for (uint32_t k = out[i]; k > 0; --k) SkipVarint(p);
  }
}

void PositionList::Get(uint64_t entry, std::vector<int32_t>& out) const {
  out.clear();
  const uint8_t* p = Seek(entry);
  uint32_t prev = UINT32_MAX;
  for (uint32_t n = GetVarint(p); n > 0; --n) {
    prev += GetVarint(p);
    out.push_back(static_cast<int32_t>(prev));
  }
}

SearchIndex::SearchIndex() : empty_(std::make_unique<Roaring>()) {}
SearchIndex::~SearchIndex() = default;

// Reads the layout in exactly the order it is written in, with damage errors naming what.
// consumed, if given, is told after each term and at further points of each field how many bytes
// have been read; no local view into bytes may be held across such a call.
std::shared_ptr<const SearchIndex> SearchIndex::Load(
    std::string_view bytes, const std::string& what,
    const std::function<void(size_t consumed)>& consumed) {
  std::shared_ptr<SearchIndex> s(new SearchIndex());
  Reader in(bytes, what);
  // The distinct document lists read so far.
  std::vector<std::shared_ptr<const std::vector<uint32_t>>> lists;
  // Fields that occur in the same documents have equal lists, and those then share one vector.
  // Each new list is compared with all the distinct ones before it.
  auto share = [&](std::vector<uint32_t> docs) {
    for (const auto& l : lists)
      if (*l == docs) return DocList(l);
    lists.push_back(std::make_shared<const std::vector<uint32_t>>(std::move(docs)));
    return DocList(lists.back());
  };
  auto progress = [&] {
    if (consumed) consumed(in.Offset());
  };
  if (in.U32() != kSearchFormat) in.Damaged("unknown search format");
  s->docCount_ = in.U32();
  uint32_t levels = in.U32();
  for (uint32_t i = 0; i < levels; ++i) {
    std::string name(in.Bytes32());
    s->levels_[name] = std::make_unique<Roaring>(GetRoaring(in));
  }
  if (auto it = s->levels_.find(""); it != s->levels_.end()) {
    std::vector<uint32_t> roots(it->second->cardinality());
    // Comes out ascending, so roots_[k] is the root of the k-th stored document, which
    // MergeSearchData relies on.
    it->second->toUint32Array(roots.data());
    s->roots_ = share(std::move(roots));
  }
  uint32_t fields = in.U32();
  for (uint32_t i = 0; i < fields; ++i) {
    Field& f = s->fields_[std::string(in.Bytes32())];
    uint32_t terms = in.U32();
    f.terms.positional = in.Get<uint8_t>() != 0;
    f.terms.terms.reserve(terms);
    f.terms.postings.Reserve(terms);
    std::vector<int32_t> pos;
    uint64_t entries = 0;
    for (uint32_t t = 0; t < terms; ++t) {
      // Terms arrive in byte order, as both writers put them; LowerBound and the matching of sort
      // values below depend on it.
      f.terms.terms.emplace_back(in.Bytes32());
      Roaring docs = GetRoaring(in);
      auto card = static_cast<uint32_t>(docs.cardinality());
      // The sum is wider than the limit, so it cannot wrap before it is tested.
      if ((entries += card) > UINT32_MAX) in.Damaged("too many postings");
      f.terms.postings.Add(std::move(docs));
      if (f.terms.positional) {
        uint32_t total = in.U32(), read = 0;
        for (uint32_t d = 0; d < card; ++d) {
          uint32_t n = in.U32();
          // Checked before n is used for a size or added to read, so total - read cannot go below
          // zero.
          if (n > total - read) in.Damaged("bad positions");
          pos.resize(n);
          for (uint32_t k = 0; k < n; ++k) pos[k] = static_cast<int32_t>(in.U32());
          f.terms.positions.Add(pos.data(), pos.data() + n);
          read += n;
        }
        if (read != total) in.Damaged("bad positions");
      }
      progress();
    }
    f.terms.postings.ShrinkToFit();
    f.terms.positions.ShrinkToFit();
    f.terms.terms.shrink_to_fit();
    uint32_t norms = in.U32();
    {
      std::vector<uint32_t> docs, length;
      docs.reserve(norms);
      length.reserve(norms);
      for (uint32_t n = 0; n < norms; ++n) {
        docs.push_back(in.U32());
        length.push_back(in.U32());
        f.norms.sum += length.back();
      }
      f.norms.docs = share(std::move(docs));
      f.norms.length.Assign(length);
    }
    uint32_t points = in.U32();
    f.numbers.keys.reserve(points);
    f.numbers.keyDocs.reserve(points);
    for (uint32_t p = 0; p < points; ++p) {
      f.numbers.keys.push_back(static_cast<int64_t>(in.U64()));
      f.numbers.keyDocs.push_back(in.U32());
      // Equal neighbours are fine, since several documents may have the same key.
      if (p > 0 && f.numbers.keys[p] < f.numbers.keys[p - 1]) in.Damaged("bad numbers");
    }
    {
      // Repeated values are kept once when their starts take less than
      // the repeats.
      auto& keys = f.numbers.keys;
      size_t distinct = 0;
      for (size_t p = 0; p < keys.size(); ++p) distinct += p == 0 || keys[p] != keys[p - 1];
      // For the keys 5, 5, 5, 9 two repeats take 16 bytes and three starts take 12, so keys
      // becomes 5, 9 and keyStart becomes 0, 3, 4. For 5, 5, 9 it is 8 against 12, and the keys
      // stay as they are with keyStart empty.
      if ((keys.size() - distinct) * sizeof(int64_t) > (distinct + 1) * sizeof(uint32_t)) {
        auto& starts = f.numbers.keyStart;
        starts.reserve(distinct + 1);
        size_t k = 0;
        for (size_t p = 0; p < keys.size(); ++p)
          if (p == 0 || keys[p] != keys[k - 1]) {
            starts.push_back(static_cast<uint32_t>(p));
            // Compacts in place: k is at most p, so no key is overwritten before it has been read.
            keys[k++] = keys[p];
          }
        // The end of the last key's range. It needs the old size, so it comes before the resize.
        starts.push_back(static_cast<uint32_t>(keys.size()));
        keys.resize(k);
        keys.shrink_to_fit();
      }
    }
    progress();
    uint32_t dv = in.U32();
    {
      // A document's smallest and largest values are among its points.
      const auto& keys = f.numbers.keys;
      // Turns a key into its index in keys, or the first such index where repeats were left in. A
      // key that is not there means damage.
      auto at = [&](int64_t v) {
        auto it = std::lower_bound(keys.begin(), keys.end(), v);
        if (it == keys.end() || *it != v) in.Damaged("bad numbers");
        return static_cast<uint32_t>(it - keys.begin());
      };
      std::vector<uint32_t> docs, minAt, maxAt;
      docs.reserve(dv);
      minAt.reserve(dv);
      for (uint32_t d = 0; d < dv; ++d) {
        docs.push_back(in.U32());
        minAt.push_back(at(static_cast<int64_t>(in.U64())));
        uint32_t max = at(static_cast<int64_t>(in.U64()));
        // maxAt stays empty as long as every document's largest value equals its smallest. The
        // first one that differs copies minAt, which already has this document's entry, and then
        // replaces the last element.
        if (!maxAt.empty()) {
          maxAt.push_back(max);
        } else if (max != minAt.back()) {
          maxAt.reserve(dv);
          maxAt.assign(minAt.begin(), minAt.end());
          maxAt.back() = max;
        }
      }
      f.numbers.docs = share(std::move(docs));
      f.numbers.minAt.Assign(minAt);
      f.numbers.maxAt.Assign(maxAt);
    }
    uint32_t values = in.U32();
    // Views into bytes, which stay until progress() is told.
    std::vector<std::string_view> sortValues;
    sortValues.reserve(values);
    for (uint32_t v = 0; v < values; ++v) sortValues.push_back(in.Bytes32());
    // Keyword sort values are the field's terms: point into those instead.
    std::vector<uint32_t> termOrd;
    if (values > 0) {
      const auto& terms = f.terms.terms;
      termOrd.reserve(values);
      // Both lists are in byte order, so one walk matches them: the terms a, b, c and the sort
      // values a, c give 0, 2. The first value that is not a term ends the attempt, and the field
      // then keeps its own list.
      size_t t = 0;
      for (std::string_view v : sortValues) {
        while (t < terms.size() && terms[t] < v) ++t;
        if (t == terms.size() || terms[t] != v) break;
        termOrd.push_back(static_cast<uint32_t>(t));
      }
      if (termOrd.size() != values) termOrd = {};
    }
    if (termOrd.empty()) {
      f.sortBytes.own.reserve(values);
      for (std::string_view v : sortValues) f.sortBytes.own.emplace_back(v);
      f.sortBytes.own.shrink_to_fit();
    } else {
      // Points into the same Field, which therefore has to stay where it is while the index is
      // used.
      f.sortBytes.shared = &f.terms.terms;
    }
    sortValues = {};
    // From a place in the file to an index in the list actually kept. Both lists ascend, so
    // comparing ordinals still compares values.
    auto sortOrd = [&](uint32_t v) { return termOrd.empty() ? v : termOrd[v]; };
    uint32_t sb = in.U32();
    {
      std::vector<uint32_t> docs, minOrd, maxOrd;
      docs.reserve(sb);
      minOrd.reserve(sb);
      for (uint32_t d = 0; d < sb; ++d) {
        docs.push_back(in.U32());
        uint32_t min = in.U32();
        uint32_t max = in.U32();
        // Has to come before sortOrd, which uses the place as an index.
        if (min >= values || max >= values) in.Damaged("bad sort values");
        minOrd.push_back(sortOrd(min));
        max = sortOrd(max);
        if (!maxOrd.empty()) {
          maxOrd.push_back(max);
        } else if (max != minOrd.back()) {
          maxOrd.reserve(sb);
          maxOrd.assign(minOrd.begin(), minOrd.end());
          maxOrd.back() = max;
        }
      }
      f.sortBytes.docs = share(std::move(docs));
      f.sortBytes.minOrd.Assign(minOrd);
      f.sortBytes.maxOrd.Assign(maxOrd);
    }
    f.exists = std::make_unique<Roaring>(GetRoaring(in));
    progress();
  }
  // Bytes left over mean that the data does not follow this layout, even if every read so far went
  // through.
  if (!in.AtEnd()) in.Damaged("trailing bytes in the search data");
  return s;
}

// An unknown level gives the shared empty bitmap, so callers need no null check; the reference is
// good as long as the index is.
const Roaring& SearchIndex::Level(std::string_view level) const {
  auto it = levels_.find(level);
  return it == levels_.end() ? *empty_ : *it->second;
}

const SearchIndex::Field* SearchIndex::Find(std::string_view field) const {
  auto it = fields_.find(field);
  return it == fields_.end() ? nullptr : &it->second;
}

// The first term not below t, or the number of terms if there is none. A caller looking for t
// itself must still compare.
size_t SearchIndex::Terms::LowerBound(std::string_view t) const {
  return static_cast<size_t>(std::lower_bound(terms.begin(), terms.end(), t) - terms.begin());
}

// out ends up empty if the field has no positions or the term is not in the document.
void SearchIndex::Terms::Positions(size_t t, uint32_t doc, std::vector<int32_t>& out) const {
  out.clear();
  if (!positional) return;
  if (auto rank = postings.Rank(t, doc)) positions.Get(postings.Entry(t) + *rank, out);
}

// Finds the place of doc in an ascending list without repeats. cursor carries the place reached
// from call to call, so callers start it at 0 and ask for ascending documents: a document before
// the cursor is not found, except in a list that runs from 0 without gaps.
std::optional<size_t> PlaceOf(const std::vector<uint32_t>& docs, uint32_t doc, size_t& cursor) {
  size_t lo = cursor, n = docs.size();
  // A list of every document from 0 on (a field that each document of an
  // index without nested objects has): the place is the document.
  if (n > 0 && docs[n - 1] == n - 1) {
    if (doc >= n) return std::nullopt;
    cursor = doc;
    return doc;
  }
  if (lo < n && docs[lo] < doc) {
    // Doubles the step until it reaches or passes doc, then searches the last stretch. In 1, 4, 6,
    // 9, 15, 20 with doc 15 and the cursor at 0, hi goes 1, 3, 7, lo ends at 3, and the search
    // from 4 up to 6 finds place 4. docs[lo] stays below doc, hence the start at lo + 1.
    size_t step = 1, hi = lo + 1;
    while (hi < n && docs[hi] < doc) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    hi = std::min(hi, n);
    lo = static_cast<size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                                              docs.begin() + static_cast<std::ptrdiff_t>(hi), doc) -
                             docs.begin());
  }
  // Kept on a miss as well: it is then the first place with a larger document, or n.
  cursor = lo;
  if (lo == n || docs[lo] != doc) return std::nullopt;
  return lo;
}

// Returns a copy of the filter's documents, from the cache if it is there. The key must stand for
// everything that compute depends on, since a hit returns the stored result unasked.
Roaring SearchIndex::CachedFilter(const std::string& key,
                                  const std::function<Roaring()>& compute) const {
  {
    std::lock_guard lock(cacheMu);
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (it->first == key) {
        // Moves the hit to the front without copying it, so the back of the list is the one used
        // longest ago.
        cache_.splice(cache_.begin(), cache_, it);
        return *cache_.front().second;
      }
  }
  // Runs without the lock, so a slow filter does not hold up others; two threads may compute the
  // same key at the same time.
  Roaring r = compute();
  std::lock_guard lock(cacheMu);
  if (seen_.size() >= kSeenKeys) seen_.clear();
  // A filter is kept from the second time it is computed, so that one-off filters do not push out
  // those in repeated use.
  if (++seen_[key] >= 2) {
    r.runOptimize();
    cache_.emplace_front(key, std::make_unique<Roaring>(r));
    if (cache_.size() > kCacheEntries) cache_.pop_back();
  }
  return r;
}

// Calls pairs twice, once to count and once to fill, so it must give the same pairs both times, by
// ascending ordinal and with documents below docCount.
std::unique_ptr<DocOrds> DocOrds::Build(
    uint32_t docCount,
    const std::function<void(const std::function<void(uint32_t ord, uint32_t doc)>&)>& pairs) {
  auto out = std::make_unique<DocOrds>();
  std::vector<uint32_t> counts(static_cast<size_t>(docCount) + 1, 0);
  bool multi = false;
  // Counted one place to the right, ready to be summed into offsets. The same pass finds out
  // whether any document has more than one ordinal.
  pairs([&](uint32_t, uint32_t doc) { multi |= ++counts[doc + 1] > 1; });
  if (!multi) {
    std::vector<uint32_t> single(docCount, 0);
    // Stored plus one, so that 0 can stand for a document without an ordinal.
    pairs([&](uint32_t ord, uint32_t doc) { single[doc] = ord + 1; });
    out->single_.Assign(single);
    return out;
  }
  // With three documents and the pairs (0, 0), (0, 2), (1, 0), given as ordinal and document, the
  // counts 0, 2, 0, 1 become the offsets 0, 2, 2, 3, and ords is 0, 1, 0: two for document 0, none
  // for 1, one for 2.
  for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
  std::vector<uint32_t> ords(counts.back());
  std::vector<uint32_t> fill(counts.begin(), counts.end() - 1);
  // Pairs come by ordinal, so each document's ordinals come ascending.
  pairs([&](uint32_t ord, uint32_t doc) { ords[fill[doc]++] = ord; });
  fill = {};
  out->offsets_.Assign(counts);
  out->ords_.Assign(ords);
  return out;
}

// Built on first use and kept. The lock is held during the build, so other threads wait for it and
// do not build their own; it also holds up requests for other fields meanwhile.
const DocOrds& SearchIndex::TermOrds(const Field& f) const {
  std::lock_guard lock(ordsMu_);
  // The flag keeps a field's term ordinals apart from its number ordinals, which NumberOrds stores
  // in the same map.
  auto& slot = ords_[{&f, false}];
  if (!slot)
    slot = DocOrds::Build(docCount_, [&](const std::function<void(uint32_t, uint32_t)>& fn) {
      const auto& postings = f.terms.postings;
      std::vector<uint32_t> docs;
      for (uint32_t t = 0; t < postings.size(); ++t) {
        docs.clear();
        postings.AppendTo(t, docs);
        for (uint32_t doc : docs) fn(t, doc);
      }
    });
  return *slot;
}

// An ordinal here counts distinct keys, whether or not keys still has repeats, and the result's
// own keys lead from the ordinal back to the number.
const DocOrds& SearchIndex::NumberOrds(const Field& f) const {
  std::lock_guard lock(ordsMu_);
  auto& slot = ords_[{&f, true}];
  if (!slot) {
    const auto& n = f.numbers;
    std::vector<int64_t> distinct;
    auto built = DocOrds::Build(docCount_, [&](const std::function<void(uint32_t, uint32_t)>& fn) {
      // Build runs this function twice, and the second run has to number the keys from 0 again.
      distinct.clear();
      // Points come in key order.
      for (size_t k = 0; k < n.keys.size(); ++k) {
        if (distinct.empty() || distinct.back() != n.keys[k]) distinct.push_back(n.keys[k]);
        for (size_t p = n.Point(k), e = n.Point(k + 1); p < e; ++p)
          fn(static_cast<uint32_t>(distinct.size() - 1), n.keyDocs[p]);
      }
    });
    built->keys = std::move(distinct);
    slot = std::move(built);
  }
  return *slot;
}

namespace {

// Marks a document that has no number in the merged data.
constexpr uint32_t kDropped = UINT32_MAX;
constexpr size_t kDrainBytes = 8 << 20;

// The documents of from that the merge keeps, renumbered.
std::vector<uint32_t> Renumbered(const Roaring& from, const std::vector<uint32_t>& renumber) {
  std::vector<uint32_t> out;
  // Documents ascend and new numbers are given out in the same order, so the result ascends too.
  for (uint32_t d : from)
    if (renumber[d] != kDropped) out.push_back(renumber[d]);
  return out;
}

void PutDocs(std::string& out, const std::vector<uint32_t>& docs) {
  Roaring r(docs.size(), docs.data());
  PutRoaring(out, r);
}

}  // namespace

// Writes the kept documents of all sources, in source order, in the layout Join writes. drain may
// be called in the middle of a field when there are no threads, so nothing already written to out
// can be changed later.
void MergeSearchData(const std::vector<MergeSource>& sources, std::string& out,
                     const std::function<void(std::string& out)>& drain, size_t threads) {
  auto maybeDrain = [&] {
    if (out.size() >= kDrainBytes) drain(out);
  };
  // Each source's search documents in the merged numbering: a kept stored
  // document keeps its nested documents, which come right before it.
  std::vector<std::vector<uint32_t>> renumber(sources.size());
  uint32_t next = 0;
  for (size_t p = 0; p < sources.size(); ++p) {
    const SearchIndex& s = *sources[p].index;
    renumber[p].assign(s.docCount_, kDropped);
    // The first document of the group that ends at the current root. With the roots 2, 3 and 6 and
    // the second one dropped, documents 0 to 2 keep their numbers, 3 is dropped, and 4 to 6 become
    // 3 to 5. Note that dropped is indexed by the root's ordinal, not by its document number.
    uint32_t first = 0;
    for (uint32_t ord = 0; ord < s.roots_.size(); ++ord) {
      uint32_t root = s.roots_[ord];
      if (!sources[p].dropped || !roaring_bitmap_contains(sources[p].dropped, ord))
        for (uint32_t d = first; d <= root; ++d) renumber[p][d] = next++;
      first = root + 1;
    }
  }
  PutU32(out, kSearchFormat);
  PutU32(out, next);

  std::map<std::string, std::vector<uint32_t>, std::less<>> levels;
  for (size_t p = 0; p < sources.size(); ++p)
    for (const auto& [name, docs] : sources[p].index->levels_) {
      auto more = Renumbered(*docs, renumber[p]);
      auto& into = levels[name];
      into.insert(into.end(), more.begin(), more.end());
    }
  // Levels whose documents were all dropped are left out, and the count is written after that.
  std::erase_if(levels, [](const auto& kv) { return kv.second.empty(); });
  PutU32(out, static_cast<uint32_t>(levels.size()));
  for (const auto& [name, docs] : levels) {
    PutBytes32(out, name);
    PutDocs(out, docs);
  }

  // The fields in name order, each with its form in every source.
  std::map<std::string_view, std::vector<const SearchIndex::Field*>> fields;
  for (size_t p = 0; p < sources.size(); ++p)
    for (const auto& [name, f] : sources[p].index->fields_) {
      auto& of = fields[name];
      of.resize(sources.size(), nullptr);
      of[p] = &f;
    }
  auto kept = [&](size_t p, uint32_t doc) { return renumber[p][doc] != kDropped; };
  auto anyKept = [&](size_t p, const std::vector<uint32_t>& docs) {
    return std::any_of(docs.begin(), docs.end(), [&](uint32_t d) { return kept(p, d); });
  };
  auto anyKeptIn = [&](size_t p, const Roaring& docs) {
    for (uint32_t d : docs)
      if (kept(p, d)) return true;
    return false;
  };
  // Calls fn(term, [(source, term index)]) for each term of any source, in
  // byte order.
  auto forEachTerm = [&](const std::vector<const SearchIndex::Field*>& of, const auto& fn) {
    // The next term of each source. Each round scans all the sources for the smallest and then
    // steps every source that has it.
    std::vector<size_t> at(of.size(), 0);
    std::vector<std::pair<size_t, size_t>> holders;
    for (;;) {
      std::optional<std::string_view> least;
      for (size_t p = 0; p < of.size(); ++p)
        if (of[p] && at[p] < of[p]->terms.terms.size() &&
            (!least || std::string_view(of[p]->terms.terms[at[p]]) < *least))
          least = of[p]->terms.terms[at[p]];
      if (!least) return;
      holders.clear();
      for (size_t p = 0; p < of.size(); ++p)
        if (of[p] && at[p] < of[p]->terms.terms.size() && of[p]->terms.terms[at[p]] == *least)
          holders.push_back({p, at[p]++});
      fn(*least, holders);
    }
  };
  std::vector<uint32_t> termDocs;
  auto termKeptIn = [&](size_t p, const Postings& postings, size_t t) {
    termDocs.clear();
    postings.AppendTo(t, termDocs);
    return anyKept(p, termDocs);
  };

  // The number of fields comes before the fields, so those with nothing left must be found first.
  // The checks on plain document lists go first, and terms are looked at only while none has found
  // a kept document.
  std::vector<std::string_view> present;
  for (const auto& [name, of] : fields) {
    bool live = false;
    for (size_t p = 0; p < of.size() && !live; ++p) {
      const SearchIndex::Field* f = of[p];
      if (!f) continue;
      live = anyKeptIn(p, *f->exists) || anyKept(p, f->norms.docs) || anyKept(p, f->numbers.docs) ||
             anyKept(p, f->sortBytes.docs);
      for (size_t t = 0; t < f->terms.terms.size() && !live; ++t)
        live = termKeptIn(p, f->terms.postings, t);
    }
    if (live) present.push_back(name);
  }
  PutU32(out, static_cast<uint32_t>(present.size()));
  // One field's data into fo; fieldDrain is called now and then, when fo
  // may be drained.
  auto writeField = [&](std::string_view name, std::string& fo,
                        const std::function<void()>& fieldDrain) {
    // at cannot insert, so threads may read the map together.
    const auto& of = fields.at(name);
    // Its own buffer and check, because the ones outside would be shared between threads.
    std::vector<uint32_t> termDocs;
    auto termKeptIn = [&](size_t p, const Postings& postings, size_t t) {
      termDocs.clear();
      postings.AppendTo(t, termDocs);
      return anyKept(p, termDocs);
    };
    auto termKept = [&](const std::vector<std::pair<size_t, size_t>>& holders,
                        const std::vector<const SearchIndex::Field*>& of) {
      for (const auto& [p, t] : holders)
        if (termKeptIn(p, of[p]->terms.postings, t)) return true;
      return false;
    };
    PutBytes32(fo, name);
    // Terms: those with a kept document.
    uint32_t terms = 0;
    bool positional = false;
    // A separate pass for the count and the flag: fo may be drained during the second pass, so
    // they could not be patched in afterwards. Both passes must apply the same test, or the count
    // would not match the terms.
    forEachTerm(of, [&](std::string_view, const auto& holders) {
      if (!termKept(holders, of)) return;
      ++terms;
      for (const auto& [p, t] : holders) positional = positional || of[p]->terms.positional;
    });
    PutU32(fo, terms);
    fo.push_back(positional ? 1 : 0);
    forEachTerm(of, [&](std::string_view term, const auto& holders) {
      if (!termKept(holders, of)) return;
      PutBytes32(fo, term);
      std::vector<uint32_t> docs;
      for (const auto& [p, t] : holders) {
        termDocs.clear();
        of[p]->terms.postings.AppendTo(t, termDocs);
        for (uint32_t d : termDocs)
          if (kept(p, d)) docs.push_back(renumber[p][d]);
      }
      PutDocs(fo, docs);
      if (positional) {
        // Per kept document: the count, then its positions ascending.
        std::string pos;
        uint32_t total = 0;
        std::vector<int32_t> at;
        for (const auto& [p, t] : holders) {
          const auto& terms = of[p]->terms;
          termDocs.clear();
          terms.postings.AppendTo(t, termDocs);
          for (size_t k = 0; k < termDocs.size(); ++k) {
            if (!kept(p, termDocs[k])) continue;
            // This source recorded no positions, but the field's flag promises a list for each
            // document, so it gets one entry of -1.
            if (!terms.positional) {
              PutU32(pos, 1);
              PutU32(pos, static_cast<uint32_t>(-1));
              ++total;
            } else {
              // k counts the dropped documents as well, since the positions are numbered by a
              // document's rank in the source.
              terms.positions.Get(terms.postings.Entry(t) + k, at);
              PutU32(pos, static_cast<uint32_t>(at.size()));
              for (int32_t x : at) PutU32(pos, static_cast<uint32_t>(x));
              total += static_cast<uint32_t>(at.size());
            }
          }
        }
        PutU32(fo, total);
        fo += pos;
      }
      fieldDrain();
    });
    // Norms.
    std::vector<std::pair<uint32_t, uint32_t>> norms;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (size_t i = 0; i < of[p]->norms.docs.size(); ++i)
          if (kept(p, of[p]->norms.docs[i]))
            norms.push_back({renumber[p][of[p]->norms.docs[i]], of[p]->norms.length[i]});
    PutU32(fo, static_cast<uint32_t>(norms.size()));
    for (const auto& [d, n] : norms) {
      PutU32(fo, d);
      PutU32(fo, n);
    }
    fieldDrain();
    // Numbers: points in (key, document) order, then each document's
    // smallest and largest.
    std::vector<std::pair<int64_t, uint32_t>> points;
    // Each source is in key order by itself, but their keys interleave, so PutPoints sorts them
    // together.
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (size_t k = 0; k < of[p]->numbers.keys.size(); ++k) {
          const auto& n = of[p]->numbers;
          for (size_t i = n.Point(k), e = n.Point(k + 1); i < e; ++i)
            if (kept(p, n.keyDocs[i])) points.push_back({n.keys[k], renumber[p][n.keyDocs[i]]});
        }
    PutPoints(fo, points);
    fieldDrain();
    uint32_t dv = 0;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (uint32_t d : of[p]->numbers.docs) dv += kept(p, d) ? 1 : 0;
    PutU32(fo, dv);
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p]) {
        const auto& n = of[p]->numbers;
        for (size_t i = 0; i < n.docs.size(); ++i)
          if (kept(p, n.docs[i])) {
            PutU32(fo, renumber[p][n.docs[i]]);
            // A document is kept or dropped whole, so its smallest and largest values carry over
            // unchanged.
            PutI64(fo, n.Min(i));
            PutI64(fo, n.Max(i));
          }
        fieldDrain();
      }
    // Sort bytes: the values a kept document has as its smallest or
    // largest, and each such document's places among them.
    std::vector<std::vector<bool>> used(of.size());
    std::vector<std::string_view> values;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p]) {
        const auto& sb = of[p]->sortBytes;
        const auto& sv = sb.Values();
        used[p].assign(sv.size(), false);
        for (size_t i = 0; i < sb.docs.size(); ++i)
          if (kept(p, sb.docs[i])) used[p][sb.minOrd[i]] = used[p][sb.MaxOrd(i)] = true;
        for (size_t v = 0; v < sv.size(); ++v)
          if (used[p][v]) values.push_back(sv[v]);
      }
    // Several sources may bring the same value; after this it is there once, and its index is its
    // place.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    PutU32(fo, static_cast<uint32_t>(values.size()));
    for (const auto& v : values) PutBytes32(fo, v);
    uint32_t sbDocs = 0;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p])
        for (uint32_t d : of[p]->sortBytes.docs) sbDocs += kept(p, d) ? 1 : 0;
    PutU32(fo, sbDocs);
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p]) {
        const auto& sb = of[p]->sortBytes;
        const auto& sv = sb.Values();
        // From a source's value index to the merged place. If a source has a, c, d with a and d
        // used, and the merged values are a, b, d, then ord is 0, 0, 2; the 0 for c is a filler
        // that no kept document refers to.
        std::vector<uint32_t> ord(sv.size(), 0);
        for (size_t v = 0; v < sv.size(); ++v)
          if (used[p][v])
            ord[v] = static_cast<uint32_t>(std::lower_bound(values.begin(), values.end(), sv[v]) -
                                           values.begin());
        for (size_t i = 0; i < sb.docs.size(); ++i)
          if (kept(p, sb.docs[i])) {
            PutU32(fo, renumber[p][sb.docs[i]]);
            PutU32(fo, ord[sb.minOrd[i]]);
            PutU32(fo, ord[sb.MaxOrd(i)]);
          }
        fieldDrain();
      }
    // Documents with a value.
    std::vector<uint32_t> exists;
    for (size_t p = 0; p < of.size(); ++p)
      if (of[p]) {
        auto more = Renumbered(*of[p]->exists, renumber[p]);
        exists.insert(exists.end(), more.begin(), more.end());
      }
    PutDocs(fo, exists);
    fieldDrain();
  };
  if (threads <= 1 || present.size() <= 1) {
    // Here out can be drained within a field, which keeps memory low even if one field is very
    // large.
    for (std::string_view name : present) writeField(name, out, maybeDrain);
    return;
  }
  // Fields are independent: each is written on its own, on up to threads
  // threads, and the pieces joined in order.
  std::vector<std::string> pieces(present.size());
  std::vector<std::exception_ptr> failed(present.size());
  std::atomic<size_t> nextField{0};
  {
    std::vector<std::jthread> pool;
    // The calling thread just waits here, so the pool has the full number of threads.
    for (size_t k = 0; k < std::min(threads, present.size()); ++k)
      pool.emplace_back([&] {
        for (size_t f; (f = nextField++) < present.size();) {
          try {
            // The pieces are not drained while they are written: out must receive the fields in
            // order, and they are finished in any order.
            writeField(present[f], pieces[f], [] {});
          } catch (...) {
            failed[f] = std::current_exception();
          }
        }
      });
  }
  // Throws the first failure in field order; out, or what was drained from it, may by then hold
  // the fields before it.
  for (size_t f = 0; f < present.size(); ++f) {
    if (failed[f]) std::rethrow_exception(failed[f]);
    out += pieces[f];
    pieces[f] = {};
    maybeDrain();
  }
}

}  // namespace searchdb::store
