// searchdb store: the search structures of one segment.
//
// A segment's documents are numbered for searching in their own space: each
// stored (root) document is one search document, preceded by the search
// documents of its nested objects (a nested object's own nested objects come
// before it), so that the holder of a nested object is the next document of
// the enclosing level. Per field the segment keeps:
//   - terms in byte order with postings (CRoaring bitmaps) and, for analysed
//     text, the positions of each occurrence;
//   - the number of tokens per document (norms, for BM25);
//   - numeric values as sortable 64-bit keys, both as points (for ranges and
//     terms) and as each document's minimum and maximum (for sorting);
//   - byte values for sorting (keyword, collation keys, fielddata text), each
//     document's smallest and largest;
//   - the documents that have a value (for exists).
// and per nested level the bitmap of its documents ("" is the root level).
//
// SearchBuilder is filled by one thread while a segment is written; a
// SearchIndex is immutable once loaded and may be read from any thread (its
// filter cache has its own lock).
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Roaring;
struct roaring_bitmap_s;

namespace searchdb::store {

struct StoredDoc;

class SearchBuilder {
 public:
  SearchBuilder();
  ~SearchBuilder();
  // Starts the next search document; level is "" for a stored document and
  // the nested path for a nested object. Returns its number.
  uint32_t BeginDoc(std::string_view level);
  // position < 0: a term without positions (keyword, numbers as text).
  void AddTerm(std::string_view field, std::string_view term, int32_t position = -1);
  void AddLength(std::string_view field, uint32_t tokens);
  void AddNumber(std::string_view field, int64_t key);
  void AddSortBytes(std::string_view field, std::string_view bytes);
  void AddExists(std::string_view field);
  uint32_t Roots() const { return roots_; }
  std::string Finish();
  // Orders what was added for writing; no more may be added after.
  void Seal();
  // Appends to out the search structures of the parts' documents one part
  // after the other, as one builder given them all would Finish them;
  // the parts must be sealed. drain is called whenever out has grown by
  // a few megabytes, and takes (and clears) what out holds. With threads
  // > 1 the fields are written on that many threads at once, and the
  // whole search data is held before it is drained.
  static void Join(const std::vector<SearchBuilder*>& parts, std::string& out,
                   const std::function<void(std::string& out)>& drain, size_t threads = 1);

 private:
  struct Field;
  Field& Of(std::string_view field);
  std::map<std::string, std::unique_ptr<Field>, std::less<>> fields_;
  // fields_ by name, for the lookup of every token; the names are those of fields_.
  std::unordered_map<std::string_view, Field*> byName_;
  std::string_view lastName_;  // the field looked up last
  Field* last_ = nullptr;
  std::map<std::string, std::vector<uint32_t>, std::less<>> levels_;
  uint32_t next_ = 0;
  uint32_t roots_ = 0;
};

// Turns stored documents into the search structures of a segment, one root
// search document per stored document, in order. Implemented where the
// mapping is known; called by the shard when it writes a segment, from
// several threads at once for the parts of a large one (merges join the
// structures of their segments instead).
class Indexer {
 public:
  virtual ~Indexer() = default;
  // Adds the documents to builder, one root search document each, in order.
  virtual void Add(SearchBuilder& builder, const std::vector<const StoredDoc*>& docs) const = 0;
  std::string Build(const std::vector<const StoredDoc*>& docs) const {
    SearchBuilder b;
    Add(b, docs);
    return b.Finish();
  }
};

// The search structures of a segment without fields: one root per document.
std::string EmptySearchData(uint32_t docs);

class SearchIndex;

// A segment taking part in a merge: its search structures and the stored
// documents (root ordinals) left out of the merged segment.
struct MergeSource {
  const SearchIndex* index;
  const roaring_bitmap_s* dropped;
};

// Appends to out the search structures of the documents the sources keep,
// in order, as SearchBuilder::Finish writes them for the same documents,
// without building them in memory: drain is called whenever out has grown
// by a few megabytes, and takes (and clears) what out holds. What is left
// in out at the end is the caller's to write. With threads > 1 the fields
// are written on that many threads at once, and the whole search data is
// held before it is drained.
void MergeSearchData(const std::vector<MergeSource>& sources, std::string& out,
                     const std::function<void(std::string& out)>& drain, size_t threads = 1);

// An ascending list of search documents. The lists of one segment that
// hold the same documents (a field every root document has, the fields of
// one nested level) share one copy.
class DocList {
 public:
  DocList();
  explicit DocList(std::shared_ptr<const std::vector<uint32_t>> docs) : docs_(std::move(docs)) {}
  operator const std::vector<uint32_t>&() const { return *docs_; }
  const std::vector<uint32_t>& Vector() const { return *docs_; }
  size_t size() const { return docs_->size(); }
  bool empty() const { return docs_->empty(); }
  uint32_t operator[](size_t i) const { return (*docs_)[i]; }
  auto begin() const { return docs_->begin(); }
  auto end() const { return docs_->end(); }

 private:
  std::shared_ptr<const std::vector<uint32_t>> docs_;
};

// Strings kept end to end in one buffer (a field's terms, its sort
// values): no string object or allocation of its own per value. Values
// are read as views.
class StringList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    const_iterator() = default;
    const_iterator(const StringList* list, size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    std::string_view operator[](difference_type n) const {
      return (*list_)[i_ + static_cast<size_t>(n)];
    }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {list_, i_--}; }
    const_iterator& operator+=(difference_type n) {
      i_ += static_cast<size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      i_ -= static_cast<size_t>(n);
      return *this;
    }
    const_iterator operator+(difference_type n) const {
      return {list_, i_ + static_cast<size_t>(n)};
    }
    const_iterator operator-(difference_type n) const {
      return {list_, i_ - static_cast<size_t>(n)};
    }
    difference_type operator-(const const_iterator& o) const {
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    auto operator<=>(const const_iterator& o) const { return i_ <=> o.i_; }

   private:
    const StringList* list_ = nullptr;
    size_t i_ = 0;
  };

  void reserve(size_t n) { ends_.reserve(n); }
  // Throws std::length_error beyond 4 GB of bytes.
  void emplace_back(std::string_view v) {
    if (v.size() > UINT32_MAX - bytes_.size()) throw std::length_error("string list beyond 4 GB");
    bytes_.append(v);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  // Gives back what growing left unused.
  void shrink_to_fit() {
    bytes_.shrink_to_fit();
    ends_.shrink_to_fit();
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    size_t from = i ? ends_[i - 1] : 0;
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::string bytes_;
  std::vector<uint32_t> ends_;
};

// Unsigned values below 2^32 kept in the narrowest of 1, 2 or 4 bytes that
// holds the largest of them (ordinals into small value lists, token counts).
class PackedU32 {
 public:
  void Assign(const std::vector<uint32_t>& values);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t operator[](size_t i) const {
    switch (width_) {
      case 1:
        return bytes_[i];
      case 2: {
        uint16_t v;
        std::memcpy(&v, bytes_.data() + 2 * i, 2);
        return v;
      }
      default: {
        uint32_t v;
        std::memcpy(&v, bytes_.data() + 4 * i, 4);
        return v;
      }
    }
  }

  // The values read at one width: a loop over them takes the width once.
  template <class T>
  struct View {
    const uint8_t* bytes;
    uint32_t operator[](size_t i) const {
      T v;
      std::memcpy(&v, bytes + sizeof(T) * i, sizeof(T));
      return v;
    }
  };
  // Calls fn with the View of this list's width.
  template <class Fn>
  void Visit(Fn&& fn) const {
    switch (width_) {
      case 1:
        return fn(View<uint8_t>{bytes_.data()});
      case 2:
        return fn(View<uint16_t>{bytes_.data()});
      default:
        return fn(View<uint32_t>{bytes_.data()});
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
  int width_ = 1;
};

// A field's postings: each term's documents, ascending. A term held by
// few documents (most keyword terms: ids, titles) keeps them as a run in
// one array the field's terms share (one document: in place of the
// run's offset); only a term of more than kRunMax documents has a bitmap.
class Postings {
 public:
  static constexpr uint32_t kRunMax = 64;
  Postings();
  ~Postings();
  Postings(Postings&&) noexcept;
  Postings& operator=(Postings&&) noexcept;

  size_t size() const { return ref_.size(); }
  uint32_t Count(size_t t) const { return start_[t + 1] - start_[t]; }
  // The (term, document) entries of the field are numbered term after
  // term, each term's documents ascending: its first one's number.
  uint64_t Entry(size_t t) const { return start_[t]; }
  // Term t's bitmap, or nullptr when it keeps a run.
  const Roaring* Bitmap(size_t t) const;
  // The place of doc among term t's documents, if it holds the term.
  std::optional<uint32_t> Rank(size_t t, uint32_t doc) const;
  bool Contains(size_t t, uint32_t doc) const { return Rank(t, doc).has_value(); }
  Roaring Docs(size_t t) const;
  // Appends term t's documents to out.
  void AppendTo(size_t t, std::vector<uint32_t>& out) const;
  uint64_t AndCardinality(size_t t, const Roaring& r) const;
  Roaring And(size_t t, const Roaring& r) const;
  // The documents holding any, or all, of terms.
  Roaring Union(const std::vector<size_t>& terms) const;
  Roaring Intersection(const std::vector<size_t>& terms) const;

  // Appends the next term's documents.
  void Add(Roaring&& docs);
  void Reserve(size_t terms);
  void ShrinkToFit();

 private:
  const uint32_t* Run(size_t t) const { return Count(t) == 1 ? &ref_[t] : runs_.data() + ref_[t]; }
  std::vector<uint32_t> start_;  // size() + 1 entry numbers
  // Per term: its document (one), its run's offset in runs_, or its
  // bitmap's index in bitmaps_.
  std::vector<uint32_t> ref_;
  std::vector<uint32_t> runs_;
  std::vector<Roaring> bitmaps_;
};

// Positions of (term, document) entries, in entry order: each entry as a
// varint count, then its positions ascending as varint deltas (the first
// one plus one, since merged non-positional values come as -1). Every
// kBlock-th entry's byte offset is kept, so an entry is found by skipping
// at most kBlock - 1 others.
class PositionList {
 public:
  static constexpr uint64_t kBlock = 16;
  // Appends the next entry's positions, ascending.
  void Add(const int32_t* begin, const int32_t* end);
  uint32_t Freq(uint64_t entry) const;
  // The counts of n entries from entry on, into out.
  void Freqs(uint64_t entry, uint32_t n, std::vector<uint32_t>& out) const;
  void Get(uint64_t entry, std::vector<int32_t>& out) const;
  uint64_t size() const { return entries_; }
  void ShrinkToFit() {
    bytes_.shrink_to_fit();
    blocks_.shrink_to_fit();
  }

 private:
  const uint8_t* Seek(uint64_t entry) const;
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> blocks_;
  uint64_t entries_ = 0;
};

// Each document's values of one field as ordinals, for aggregations:
// ordinals into the field's terms (keyword-like fields) or into its
// distinct numeric keys (keys). Kept in the narrowest width; a field where
// no document has two values keeps one ordinal per document and no offsets.
class DocOrds {
 public:
  // The distinct numeric keys, ascending, for ordinals of numbers.
  std::vector<int64_t> keys;

  // Calls fn(ord) for each value of doc, in ascending order of ordinal; a
  // number a document holds twice comes twice.
  template <class Fn>
  void ForEach(uint32_t doc, Fn&& fn) const {
    if (offsets_.empty()) {
      if (doc < single_.size())
        if (uint32_t o = single_[doc]) fn(o - 1);
      return;
    }
    for (uint32_t i = offsets_[doc], e = offsets_[doc + 1]; i < e; ++i) fn(ords_[i]);
  }
  // Calls fn with a reader of the ordinals at their widths: reader.ForEach(doc,
  // f) does what ForEach does, without asking the widths per value.
  template <class Fn>
  void Visit(Fn&& fn) const {
    if (offsets_.empty()) {
      single_.Visit([&](auto single) {
        fn(SingleReader<decltype(single)>{single, static_cast<uint32_t>(single_.size())});
      });
      return;
    }
    offsets_.Visit([&](auto offsets) {
      ords_.Visit([&](auto ords) {
        fn(MultiReader<decltype(offsets), decltype(ords)>{offsets, ords});
      });
    });
  }
  // Builds from (ordinal, document) pairs given in ascending ordinal order.
  static std::unique_ptr<DocOrds> Build(
      uint32_t docCount,
      const std::function<void(const std::function<void(uint32_t ord, uint32_t doc)>&)>& pairs);

 private:
  template <class V>
  struct SingleReader {
    V single;
    uint32_t size;
    template <class F>
    void ForEach(uint32_t doc, F&& f) const {
      if (doc < size)
        if (uint32_t o = single[doc]) f(o - 1);
    }
  };
  template <class O, class V>
  struct MultiReader {
    O offsets;
    V ords;
    template <class F>
    void ForEach(uint32_t doc, F&& f) const {
      for (uint32_t i = offsets[doc], e = offsets[doc + 1]; i < e; ++i) f(ords[i]);
    }
  };
  PackedU32 single_;  // ordinal + 1, 0 for none
  PackedU32 offsets_, ords_;
};

class SearchIndex {
 public:
  struct Terms {
    StringList terms;  // byte order
    Postings postings;
    // With positions: each (term, document) entry's positions, in the
    // order of the entries (Postings::Entry).
    PositionList positions;
    bool positional = false;
    // Index of the first term >= t.
    size_t LowerBound(std::string_view t) const;
    // The positions of term t in doc, ascending, into out (cleared; none
    // when doc lacks the term or the field keeps no positions).
    void Positions(size_t t, uint32_t doc, std::vector<int32_t>& out) const;
    // The frequency of term t in the rank-th of its documents (1 without
    // positions).
    uint32_t FreqAt(size_t t, uint32_t rank) const {
      return positional ? positions.Freq(postings.Entry(t) + rank) : 1;
    }
  };
  struct Numbers {
    // The values, ascending, and the documents of the points: those of
    // keys[k] are keyDocs[Point(k)] up to keyDocs[Point(k + 1)]. Where
    // values repeat (pools, tags, dates) keys holds each value once and
    // keyStart where its points start (keys.size() + 1 entries); where
    // that would take more memory, keys holds a value per point and
    // keyStart stays empty.
    std::vector<int64_t> keys;
    std::vector<uint32_t> keyStart;
    std::vector<uint32_t> keyDocs;
    DocList docs;  // documents with values
    // Each document's smallest and largest value, as places in keys;
    // maxAt stays empty when every document's largest value is its
    // smallest (single values).
    PackedU32 minAt, maxAt;
    size_t Point(size_t k) const { return keyStart.empty() ? k : keyStart[k]; }
    int64_t Min(size_t i) const { return keys[minAt[i]]; }
    int64_t Max(size_t i) const { return keys[maxAt.empty() ? minAt[i] : maxAt[i]]; }
  };
  struct SortBytes {
    // The distinct values, byte order: own, or (when every value is one of
    // the field's terms, as for keywords) the field's terms, so that each
    // value is kept once.
    const StringList& Values() const { return shared ? *shared : own; }
    StringList own;
    const StringList* shared = nullptr;
    DocList docs;
    // Ordinals into Values(). As for Numbers: maxOrd stays empty when it
    // would equal minOrd.
    PackedU32 minOrd, maxOrd;
    uint32_t MaxOrd(size_t i) const { return maxOrd.empty() ? minOrd[i] : maxOrd[i]; }
  };
  struct Norms {
    DocList docs;
    PackedU32 length;
    uint64_t sum = 0;
  };
  struct Field {
    Terms terms;
    Numbers numbers;
    SortBytes sortBytes;
    Norms norms;
    std::unique_ptr<Roaring> exists;
  };

  // Throws base::Error 500 (naming what) when bytes are damaged. consumed,
  // when given, is told now and then how many leading bytes were read and
  // will not be looked at again.
  static std::shared_ptr<const SearchIndex> Load(
      std::string_view bytes, const std::string& what,
      const std::function<void(size_t consumed)>& consumed = {});
  ~SearchIndex();

  uint32_t DocCount() const { return docCount_; }
  // The documents of a level ("" the roots); an empty bitmap when none.
  const Roaring& Level(std::string_view level) const;
  // The search document of stored document ord, and back.
  uint32_t RootDoc(uint32_t ord) const { return roots_[ord]; }
  const std::vector<uint32_t>& RootDocs() const { return roots_.Vector(); }
  // nullptr when no document of the segment has the field.
  const Field* Find(std::string_view field) const;

  // The ordinals of f's values per document: of its terms, or of its
  // numbers. Built on first use and kept with the segment.
  const DocOrds& TermOrds(const Field& f) const;
  const DocOrds& NumberOrds(const Field& f) const;

  // The filter bitmap under key: computed by compute, and kept (a small LRU
  // per segment) once the same key was asked for a second time.
  Roaring CachedFilter(const std::string& key, const std::function<Roaring()>& compute) const;

 private:
  SearchIndex();
  friend void MergeSearchData(const std::vector<MergeSource>& sources, std::string& out,
                              const std::function<void(std::string& out)>& drain, size_t threads);
  uint32_t docCount_ = 0;
  DocList roots_;
  std::map<std::string, std::unique_ptr<Roaring>, std::less<>> levels_;
  std::map<std::string, Field, std::less<>> fields_;
  std::unique_ptr<Roaring> empty_;

  mutable std::mutex ordsMu_;
  // Guarded by ordsMu_; keyed by the field and whether of numbers.
  mutable std::map<std::pair<const Field*, bool>, std::unique_ptr<const DocOrds>> ords_;

  // Guarded by cacheMu.
  mutable std::mutex cacheMu;
  mutable std::list<std::pair<std::string, std::unique_ptr<Roaring>>> cache_;
  mutable std::unordered_map<std::string, int> seen_;
};

// The place of doc in docs, one of the ascending document lists above;
// absent when doc is not in it. Callers ask for documents in ascending
// order: the search gallops forward from cursor, the place of the last
// one, and leaves cursor at the place of this one.
std::optional<size_t> PlaceOf(const std::vector<uint32_t>& docs, uint32_t doc, size_t& cursor);

// Sortable keys: a long is its own key; a double's key orders as the double
// (negative zero before zero, NaN not stored).
int64_t DoubleKey(double d);
double KeyDouble(int64_t key);

}  // namespace searchdb::store
