/*
 * Counts the parts of a search request against its bounds and throws at the first one too many.
 * Two walks feed the same Tally: Counter takes the JSON parser's events and tells from the
 * enclosing container and the last key what a value counts as, while checkRequest and
 * checkElements recurse through a request already built. A Tally serves one check and its counts
 * are not reset on the way, so lists at different depths add up to one total.
 */
#include "api/search/bounds.h"

#include <boost/json/basic_parser_impl.hpp>

#include <string>
#include <vector>

#include "api/search/request.h"
#include "base/sprintf.h"
#include "http/request.h"

namespace vyro::search {
namespace {

// The values index Tally::counts, so a further kind needs a larger array as well as a case in add.
// kNone marks contents that are not counted.
enum class Counted { kNone, kElements, kInValues, kSortEntries, kFacets, kFieldPatterns };

struct Tally {
  const RequestBounds& bounds;
  int64_t counts[6] = {};
  int64_t subSearches = 0;

  [[noreturn]] static void refuse(const RequestBounds& b, int64_t bound, const char* what,
                                  const char* setting) {
    throw http::StatusError(base::Sprintf("search request: more than %d %s (%s%s)", bound, what,
                                          std::string(b.SettingsPrefix), setting),
                            400);
  }
  void add(Counted kind) {
    if (kind == Counted::kNone) return;
    // Raised first, then compared with >, so the bound itself is allowed: with Elements = 2 the
    // second element gives 2 > 2 and passes, the third gives 3 > 2 and throws.
    const int64_t n = ++counts[static_cast<int>(kind)];
    switch (kind) {
      case Counted::kElements:
        if (n > bounds.Elements)
          refuse(bounds, bounds.Elements, "search elements", "maxSearchElements");
        break;
      case Counted::kInValues:
        if (n > bounds.InValues) refuse(bounds, bounds.InValues, "\"in\" values", "maxInValues");
        break;
      case Counted::kSortEntries:
        if (n > bounds.SortEntries)
          refuse(bounds, bounds.SortEntries, "sort entries", "maxSortEntries");
        break;
      case Counted::kFacets:
        if (n > bounds.Facets) refuse(bounds, bounds.Facets, "facets", "maxFacets");
        break;
      case Counted::kFieldPatterns:
        if (n > bounds.FieldPatterns) {
          refuse(bounds, bounds.FieldPatterns, "include and exclude patterns", "maxFieldPatterns");
        }
        break;
      case Counted::kNone:
        break;
    }
  }
  void subSearch() {
    if (++subSearches > bounds.SubSearches) {
      refuse(bounds, bounds.SubSearches, "sub-searches", "maxSubSearches");
    }
  }
};

// What the items of a list under the key count as.
Counted listKind(std::string_view key) {
  if (key == "search") return Counted::kElements;
  if (key == "in") return Counted::kInValues;
  if (key == "sort") return Counted::kSortEntries;
  if (key == "include_fields" || key == "exclude_fields") return Counted::kFieldPatterns;
  return Counted::kNone;
}

// Counts as the text is read: no value is kept, only a frame per open
// container (the parser bounds their depth) and the last key, cut short.
class Counter {
 public:
  // The parser requires these limits of its handler. A limit that was reached would end the parse
  // with an error, which CheckRequestText does not look at, and the rest would go uncounted.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Counter(const RequestBounds& b) : tally_{b} {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    Counted facets = Counted::kNone;
    // value() must run before the push, while the top frame is still the parent's; afterwards this
    // object would be taken for a member of itself.
    if (value()) {
      if (key_ == "subsearch") tally_.subSearch();
      if (key_ == "aggregations") facets = Counted::kFacets;
    }
    frames_.push_back({false, facets});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_array_begin(boost::system::error_code&) {
    const bool member = value();
    // The kind is fixed here because keys further in overwrite key_. A list directly inside a list
    // gets kNone: "in": [1, [2], {"x": 3}] counts three values, and the inner 2 adds nothing.
    frames_.push_back({true, member ? listKind(key_) : Counted::kNone});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) { return end(); }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    appendKey(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    appendKey(s);
    keyDone_ = true;
    // Object frames carry a kind only under "aggregations", where each key is one facet, whatever
    // its value.
    if (!frames_.empty() && !frames_.back().array) tally_.add(frames_.back().kind);
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return scalar(); }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, std::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    bool array;
    Counted kind;  // of the list's items, or of the object's keys
  };

  // A value begins: counted as an item of the list it is in. Whether it is
  // a member of an object (then key_ names it).
  bool value() {
    if (frames_.empty()) return false;
    if (frames_.back().array) {
      tally_.add(frames_.back().kind);
      return false;
    }
    return true;
  }
  bool scalar() {
    (void)value();
    keyReset();
    return true;
  }
  bool end() {
    frames_.pop_back();
    keyReset();
    return true;
  }
  // The parser may deliver a key in pieces, so they are joined until keyDone_ is set; the first
  // piece after that starts a new key.
  void appendKey(std::string_view s) {
    if (keyDone_) keyReset();
    // No key that counts is longer.
    if (key_.size() + s.size() <= kLongestKey) {
      key_.append(s);
    } else {
      // The filler is 17 long, so a further piece overflows again and the key keeps matching no
      // counted name.
      key_.assign(kLongestKey + 1, '?');
    }
  }
  void keyReset() {
    key_.clear();
    keyDone_ = false;
  }

  static constexpr std::size_t kLongestKey = 16;
  Tally tally_;
  std::vector<Frame> frames_;
  std::string key_;
  bool keyDone_ = false;
};

void checkRequest(const SearchRequest& r, Tally& t);

// Elements nest through Search and through Subsearch, and the one Tally handed along sums both: an
// element whose sub-search holds two more makes three.
void checkElements(const std::vector<SearchObject>& elements, Tally& t) {
  for (const SearchObject& e : elements) {
    t.add(Counted::kElements);
    for (size_t i = 0; i < e.In.size(); ++i) t.add(Counted::kInValues);
    if (e.Subsearch) {
      t.subSearch();
      checkRequest(*e.Subsearch, t);
    }
    checkElements(e.Search, t);
  }
}

void checkRequest(const SearchRequest& r, Tally& t) {
  checkElements(r.Search, t);
  for (size_t i = 0; i < r.Sort.size(); ++i) t.add(Counted::kSortEntries);
  for (size_t i = 0; i < r.Aggregations.size(); ++i) t.add(Counted::kFacets);
  for (size_t i = 0; i < r.IncludeFields.size() + r.ExcludeFields.size(); ++i) {
    t.add(Counted::kFieldPatterns);
  }
}

}  // namespace

void CheckRequestText(std::string_view text, const RequestBounds& bounds) {
  boost::json::basic_parser<Counter> p(boost::json::parse_options{}, bounds);
  boost::system::error_code ec;
  // write_some stops after the first value without an error for what follows. Malformed text is
  // counted up to where the parse stops; a refusal leaves as an exception, not through ec.
  p.write_some(false, text.data(), text.size(), ec);
}

void CheckRequest(const SearchRequest& request, const RequestBounds& bounds) {
  Tally t{bounds};
  checkRequest(request, t);
}

}  // namespace vyro::search
