/*
 * Compiles the JSON query of a search into a tree of Query nodes and runs that tree against one
 * segment at a time. Compiler checks the request, resolves fields through the mapping and turns
 * values into the form the indexer stored, so nodes compare just bytes and int64 keys. Match
 * returns the documents of a level; Score also returns their scores, in ascending document order.
 * The Context passed down carries the segment, the statistics BM25 takes over all segments, and
 * within, a set that lets scoring nodes skip documents the caller will discard. Interval queries
 * have a tree of their own, made of Rule nodes that work out position intervals document by
 * document.
 */
#include "searchdb/search/query.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <functional>

#include "searchdb/analysis/analyzer.h"
#include "searchdb/analysis/collation.h"
#include "searchdb/analysis/registry.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"
#include "searchdb/catalog/index.h"
#include "searchdb/search/values.h"

namespace searchdb::search {

namespace json = boost::json;
using catalog::Field;
using catalog::FieldType;
using store::SearchIndex;

namespace {

constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
// The most terms of one segment that a prefix or wildcard rule of an intervals query may stand
// for: 128 pass, 129 raise an error in TermsRule::Indexes.
constexpr size_t kMaxIntervalExpansions = 128;

// The type "parsing_exception" matters beyond the message: IsShardError uses it to tell malformed
// requests from errors that belong to a shard.
base::Error QueryParsing(std::string reason) {
  return base::Error(400, "parsing_exception", std::move(reason));
}

// The result is ascending, so position k here and scores[k] of a Scored speak of the same
// document.
std::vector<uint32_t> Array(const Roaring& r) {
  std::vector<uint32_t> out(r.cardinality());
  r.toUint32Array(out.data());
  return out;
}

Scored Constant(Roaring docs, float score) {
  Scored s;
  // The count is read before the bitmap is moved away in the next line.
  s.scores.assign(docs.cardinality(), score);
  s.docs = std::move(docs);
  return s;
}

// Adds part's scores to acc's documents that part also matches.
void AddScores(Scored& acc, const std::vector<uint32_t>& accDocs, const Scored& part) {
  // Walks both ascending lists side by side. Documents of part that acc lacks are passed over, and
  // documents of acc that part lacks keep their score, which is how an optional should clause adds
  // to some matches only.
  size_t i = 0, j = 0;
  auto partDocs = Array(part.docs);
  while (i < accDocs.size() && j < partDocs.size()) {
    if (accDocs[i] < partDocs[j]) {
      ++i;
    } else if (accDocs[i] > partDocs[j]) {
      ++j;
    } else {
      // Both indexes advance together because scores lie parallel to the documents on either side.
      acc.scores[i++] += part.scores[j++];
    }
  }
}

Roaring Union(std::vector<const Roaring*>& parts) {
  if (parts.empty()) return Roaring();
  return Roaring::fastunion(parts.size(), parts.data());
}

// BM25 of one term in one segment: the term's idf and the field's average
// length are taken once; documents are scored in ascending order, so the
// norm of each is found from where the last one was.
class Bm25 {
 public:
  Bm25(Context& c, const std::string& field, const std::string& term, const SearchIndex::Field& f)
      : norms_(f.norms) {
    auto [docCount, sumLength] = c.stats.FieldStats(field);
    double n = static_cast<double>(c.stats.DocFreq(field, term));
    // docCount comes from the exists entries and may be smaller than the number of documents
    // holding the term. Taking the larger keeps big - n at zero or more and the idf positive: with
    // docCount 0 and n 1 it is log(1 + 0.5 / 1.5), about 0.29.
    double big = std::max<double>(static_cast<double>(docCount), n);
    idf_ = std::log(1 + (big - n + 0.5) / (n + 0.5));
    // Without stored lengths the length norm stays 1, and avg_ is never used as a divisor when it
    // is 0.
    useNorms_ = !norms_.docs.empty() && sumLength > 0;
    avg_ = static_cast<double>(sumLength) / static_cast<double>(std::max<uint64_t>(docCount, 1));
  }

  // Must be called with ascending documents, since cursor_ moves forward with them. With freq 2 in
  // a document of average length the norm is 1 and the score is idf * 2 / 3.2 = 0.625 idf; at
  // twice the average length the norm is 0.25 + 1.5 = 1.75 and the factor falls to 2 / 4.1, about
  // 0.49.
  float operator()(uint32_t doc, uint32_t freq) {
    double norm = 1;
    if (useNorms_) {
      auto i = store::PlaceOf(norms_.docs, doc, cursor_);
      double dl = i ? norms_.length[*i] : 0;
      norm = 1 - kB + kB * dl / avg_;
    }
    return static_cast<float>(idf_ * freq / (freq + kK1 * norm));
  }

 private:
  // Refers into the segment's field, which has to outlive the scorer.
  const SearchIndex::Norms& norms_;
  double idf_ = 0, avg_ = 1;
  bool useNorms_ = false;
  size_t cursor_ = 0;
};

// ---- Nodes ---------------------------------------------------------------

class MatchAll : public Query {
 public:
  Roaring Match(Context& c, const std::string& level) const override {
    // The level decides which documents count: the root documents for an empty level, the nested
    // objects of a path otherwise.
    return c.index.Level(level);
  }
};

class MatchNone : public Query {
 public:
  Roaring Match(Context&, const std::string&) const override { return Roaring(); }
};

// Terms of a field kept as bytes (keyword, text, _id, collation keys).
// Adds the BM25 score of each term present to the scores of the docs
// (sorted, parallel to scores) that hold it.
template <class Docs, class Field>
void AddTermScores(Context& c, const std::string& field, const Field& f,
                   const std::vector<std::string>& terms, float boost, const Docs& docs,
                   std::vector<float>& scores) {
  // A term listed twice is added twice. TextMatch keeps repeated terms and so weighs them double,
  // while the Compiler removes repeats from a TermsQuery on several values.
  for (const auto& t : terms) {
    size_t i = f.terms.LowerBound(t);
    // LowerBound gives the place where the term would stand, so equality has to be checked. A term
    // this segment lacks adds nothing.
    if (i >= f.terms.terms.size() || f.terms.terms[i] != t) continue;
    Bm25 score(c, field, t, f);
    const auto& postings = f.terms.postings;
    uint32_t count = postings.Count(i);
    // With 10 documents and a posting of 400, 320 is below 400 and each document is looked up;
    // with a posting of 300 the walk below is taken.
    if (docs.size() * 32 < count) {
      // Few documents against a long posting: look each one up.
      for (size_t k = 0; k < docs.size(); ++k) {
        auto rank = postings.Rank(i, docs[k]);
        if (!rank) continue;
        scores[k] += boost * score(docs[k], f.terms.FreqAt(i, *rank));
      }
      continue;
    }
    // Else walk the term's documents and frequencies along the documents,
    // both ascending (a bitmap's rank of each one would cost more).
    std::vector<uint32_t> held, freqs;
    postings.AppendTo(i, held);
    // A field without positions has no frequencies either; freqs then stays empty and each
    // occurrence counts as 1 below.
    if (f.terms.positional) f.terms.positions.Freqs(postings.Entry(i), count, freqs);
    size_t r = 0;
    for (size_t k = 0; k < docs.size() && r < held.size(); ++k) {
      // Jumps to the first held document not below docs[k], searching from r on, so neither list
      // is ever walked back.
      if (held[r] < docs[k])
        r = static_cast<size_t>(
            std::lower_bound(held.begin() + static_cast<std::ptrdiff_t>(r), held.end(), docs[k]) -
            held.begin());
      if (r == held.size() || held[r] != docs[k]) continue;
      scores[k] += boost * score(docs[k], freqs.empty() ? 1 : freqs[r]);
    }
  }
}

// Documents that hold any of a list of exact terms. The term query and match on keyword fields use
// it with BM25 scores; the terms query sets scoring to false and gives each match the boost.
class TermsQuery : public Query {
 public:
  std::string field;
  std::vector<std::string> terms;
  bool scoring = true;  // term scores by BM25; terms is constant

  void Highlight(HighlightTerms& into) const override {
    into.fields[field].terms.insert(terms.begin(), terms.end());
  }

  Roaring Match(Context& c, const std::string&) const override {
    const auto* f = c.index.Find(field);
    if (!f) return Roaring();
    // Collects the places of the terms the segment has; a missing term is left out, and the union
    // of no parts is empty.
    std::vector<size_t> parts;
    for (const auto& t : terms) {
      size_t i = f->terms.LowerBound(t);
      if (i < f->terms.terms.size() && f->terms.terms[i] == t) parts.push_back(i);
    }
    return f->terms.postings.Union(parts);
  }

  Scored Score(Context& c, const std::string& level) const override {
    if (!scoring) return Query::Score(c, level);
    const auto* f = c.index.Find(field);
    if (!f) return Scored();
    Scored out;
    out.docs = Match(c, level);
    // Restricting the documents before scoring saves the work on those the caller drops; the
    // scores are then sized to what remains.
    if (c.within) out.docs &= *c.within;
    auto docs = Array(out.docs);
    out.scores.assign(docs.size(), 0);
    AddTermScores(c, field, *f, terms, boost, docs, out.scores);
    return out;
  }
};

// Numeric keys between lo and hi, both included.
class KeyRange : public Query {
 public:
  std::string field;
  // The defaults leave a side open. lo above hi is a valid way to say that nothing matches, and
  // both match methods test for it first.
  int64_t lo = INT64_MIN, hi = INT64_MAX;

  Roaring Match(Context& c, const std::string&) const override {
    Roaring out;
    if (lo > hi) return out;
    const auto* f = c.index.Find(field);
    if (!f) return out;
    const auto& n = f->numbers;
    const auto& keys = n.keys;
    // b and e bound the matching keys as a half-open run. With keys 1, 3, 5 and the range 2 to 5,
    // b is at place 1 and e at 3. Point turns such a place into an offset in keyDocs, so to - from
    // is the number of values in range.
    auto b = std::lower_bound(keys.begin(), keys.end(), lo);
    auto e = std::upper_bound(b, keys.end(), hi);
    std::vector<uint32_t> docs;
    const size_t from = n.Point(static_cast<size_t>(b - keys.begin()));
    const size_t to = n.Point(static_cast<size_t>(e - keys.begin()));
    const size_t matched = to - from;
    // The scan over all documents is taken when at least a sixteenth of them match: with 1,600
    // documents, from 100 matches on.
    if (n.maxAt.empty() && matched * 16 >= n.docs.size()) {
      // One value per document and a wide range: each document's place
      // among the keys tells whether its value is in range, and the
      // documents come out in order (sorting the points' documents would
      // cost more).
      const auto first = static_cast<uint32_t>(b - keys.begin());
      const auto last = static_cast<uint32_t>(e - keys.begin());
      docs.reserve(matched);
      for (size_t i = 0; i < n.docs.size(); ++i)
        if (uint32_t at = n.minAt[i]; at >= first && at < last) docs.push_back(n.docs[i]);
      out.addMany(docs.size(), docs.data());
      return out;
    }
    // keyDocs is ordered by key, so its documents have to be sorted before they are added. A
    // document with two values in range appears twice and ends up once in the bitmap.
    docs.assign(n.keyDocs.begin() + static_cast<std::ptrdiff_t>(from),
                n.keyDocs.begin() + static_cast<std::ptrdiff_t>(to));
    std::sort(docs.begin(), docs.end());
    out.addMany(docs.size(), docs.data());
    return out;
  }

  // Makes BoolQuery hold this clause back until the others have narrowed the candidates, and then
  // call MatchAmong.
  bool TellsAmong() const override { return true; }

  // With one value per document, each candidate's value is looked up
  // (its place among the keys); a range of many documents then costs
  // what the candidates cost.
  Roaring MatchAmong(Context& c, const std::string& level,
                     const Roaring& candidates) const override {
    const auto* f = c.index.Find(field);
    if (lo > hi || !f) return Roaring();
    const auto& n = f->numbers;
    // With several values per document the lowest place alone can't tell whether some value lies
    // in the range, so the full match is computed and cut down to the candidates.
    if (!n.maxAt.empty()) return Match(c, level) & candidates;
    const auto& keys = n.keys;
    auto b = std::lower_bound(keys.begin(), keys.end(), lo);
    auto e = std::upper_bound(b, keys.end(), hi);
    const auto first = static_cast<uint32_t>(b - keys.begin());
    const auto last = static_cast<uint32_t>(e - keys.begin());
    std::vector<uint32_t> docs;
    // Every document from 0 on has a value (a field of every document of
    // an index without nested objects): a document's place is itself.
    const bool dense = !n.docs.empty() && n.docs.Vector().back() + 1 == n.docs.size();
    n.minAt.Visit([&](const auto& minAt) {
      roaring_uint32_iterator_t it;
      roaring_init_iterator(&candidates.roaring, &it);
      uint32_t block[256];
      // Kept across blocks: the candidates come in ascending order, so each lookup goes on from
      // where the last one ended.
      size_t cursor = 0;
      // Reads up to 256 candidates at a time; a read that returns 0 ends the loop.
      while (uint32_t got = roaring_read_uint32_iterator(&it, block, 256))
        for (uint32_t k = 0; k < got; ++k) {
          const uint32_t d = block[k];
          std::optional<size_t> i;
          if (dense)
            i = d < n.docs.size() ? std::optional<size_t>(d) : std::nullopt;
          else
            i = store::PlaceOf(n.docs, d, cursor);
          if (i)
            if (uint32_t at = minAt[*i]; at >= first && at < last) docs.push_back(d);
        }
    });
    Roaring out;
    out.addMany(docs.size(), docs.data());
    return out;
  }
};

// Terms of a field between two bounds, by unsigned bytes.
class TermRange : public Query {
 public:
  std::string field;
  // An unset bound leaves that side open.
  std::optional<std::string> lo, hi;
  bool includeLo = true, includeHi = true;

  Roaring Match(Context& c, const std::string&) const override {
    const auto* f = c.index.Find(field);
    if (!f) return Roaring();
    const auto& terms = f->terms.terms;
    size_t i = lo ? f->terms.LowerBound(*lo) : 0;
    // An excluded lower bound is stepped over if the segment has it. For terms a, b, c, d and the
    // range above b and below d, the walk starts at c and stops at d.
    if (lo && !includeLo && i < terms.size() && terms[i] == *lo) ++i;
    std::vector<size_t> parts;
    for (; i < terms.size(); ++i) {
      if (hi) {
        // Terms are sorted, so the first one beyond the upper bound ends the walk.
        int cmp = terms[i].compare(*hi);
        if (cmp > 0 || (cmp == 0 && !includeHi)) break;
      }
      parts.push_back(i);
    }
    return f->terms.postings.Union(parts);
  }
};

// Documents with a value of a range field in a relation to a range: the
// value's lower bound within from and its upper bound within to. The
// bounds of a document with several values are matched independently, so
// a query that falls between two of its values matches it.
class RangeRelation : public Query {
 public:
  // from is a key range over the stored lower bounds, to one over the stored upper bounds; each
  // can be left open on either side. The Compiler expresses intersects, within and contains by the
  // sides it fills in.
  KeyRange from, to;
  Roaring Match(Context& c, const std::string& level) const override {
    return from.Match(c, level) & to.Match(c, level);
  }
};

class Exists : public Query {
 public:
  std::string field;
  Roaring Match(Context& c, const std::string&) const override {
    const auto* f = c.index.Find(field);
    // Object paths work as well as fields, since the indexer records an exists entry for each
    // object that has a value below it.
    return f && f->exists ? *f->exists : Roaring();
  }
};

// The other case of a code point, as a case-insensitive term, prefix or
// wildcard query matches it (one simple mapping each way).
// Case insensitive matching folds ASCII letters only: "Ä" and "ä" stay
// apart, as they do in the clusters the engine stands in for.
char32_t OtherCase(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return c;
}

// Matches a term against a pattern of code points: '*' any run, '?' one,
// '\' escapes the next; literals also in their other case when
// caseInsensitive.
class Glob {
 public:
  // Splits the pattern into items of one code point each, then derives from the literal start what
  // Expand needs to avoid looking at the whole term list.
  explicit Glob(std::string_view pattern, bool caseInsensitive = false)
      : caseInsensitive_(caseInsensitive) {
    std::u32string cur;
    auto text = base::Utf8ToUtf16(pattern);
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t c = text[i];
      // Joins a surrogate pair into one code point so that '?' matches a whole character: D83D
      // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Matches does the same to the term.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size())
        c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
      // An escaped '*' or '?' becomes a literal. A backslash at the very end has nothing to escape
      // and stands for itself.
      if (c == '\\' && i + 1 < text.size()) {
        items_.push_back({kLiteral, text[++i]});
      } else if (c == '*') {
        items_.push_back({kStar, 0});
      } else if (c == '?') {
        items_.push_back({kOne, 0});
      } else {
        items_.push_back({kLiteral, c});
      }
    }
    // The run of literals up to the first wildcard: "ab*c" gives "ab". With case ignored it stays
    // empty, as matching terms may then begin in other bytes.
    for (const auto& it : items_) {
      if (it.kind != kLiteral || caseInsensitive) break;
      base::AppendUtf8(prefix_, it.c);
    }
    // One form for a character without another case, two for an ASCII letter: "fox*" gives "f" and
    // "F".
    if (caseInsensitive && !items_.empty() && items_[0].kind == kLiteral) {
      firstForms_.emplace_back();
      base::AppendUtf8(firstForms_.back(), items_[0].c);
      if (char32_t other = OtherCase(items_[0].c); other != items_[0].c) {
        firstForms_.emplace_back();
        base::AppendUtf8(firstForms_.back(), other);
      }
    }
  }
  // The literal start: terms below it cannot match (empty when case
  // insensitive).
  const std::string& Prefix() const { return prefix_; }
  bool CaseInsensitive() const { return caseInsensitive_; }
  // Case insensitive: the forms of the first code point every match starts
  // with; none when the pattern starts with a wildcard.
  const std::vector<std::string>& FirstForms() const { return firstForms_; }

  // A pattern that matches text literally.
  static std::string Escape(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '*' || c == '?' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }

  // Remembers just the latest star and lets it take one more character on each mismatch. For "a*c"
  // and "abcc": the star first takes nothing, then "b"; "c" matches but one "c" is left, so the
  // star takes "bc" and the last "c" ends the match. Going back to earlier stars is not needed,
  // since the latest one can take up whatever they could.
  bool Matches(std::string_view term) const {
    std::u32string t;
    auto u = base::Utf8ToUtf16(term);
    for (size_t i = 0; i < u.size(); ++i) {
      char32_t c = u[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size())
        c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
      t.push_back(c);
    }
    size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < t.size()) {
      if (p < items_.size() && items_[p].kind == kStar) {
        star = p++;
        mark = n;
      } else if (p < items_.size() && (items_[p].kind == kOne ||
                                       (items_[p].kind == kLiteral && Same(items_[p].c, t[n])))) {
        ++p;
        ++n;
      } else if (star != std::string::npos) {
        // Restarts after the star with one more character given to it; mark only grows, so the
        // loop ends.
        p = star + 1;
        n = ++mark;
      } else {
        return false;
      }
    }
    while (p < items_.size() && items_[p].kind == kStar) ++p;
    // Stars left over match the empty rest; any other item left means the term was too short.
    return p == items_.size();
  }

 private:
  enum Kind { kLiteral, kStar, kOne };
  struct Item {
    Kind kind;
    char32_t c;
  };
  // Folding the pattern's side is enough, because the mapping between the two cases is one to one.
  bool Same(char32_t pattern, char32_t term) const {
    return pattern == term || (caseInsensitive_ && OtherCase(pattern) == term);
  }

  bool caseInsensitive_;
  std::vector<Item> items_;
  std::string prefix_;
  std::vector<std::string> firstForms_;
};

// The term indexes of a field that a prefix or pattern selects.
std::vector<size_t> Expand(const SearchIndex::Terms& terms, const std::string& prefix,
                           const Glob* glob) {
  // The result is in ascending term order in each of the branches. Without a glob each term with
  // the prefix is taken.
  std::vector<size_t> out;
  if (glob && glob->CaseInsensitive()) {
    // Matches start with one of the forms of the first letter: scan the
    // terms that do, or every term when the pattern starts with a wildcard.
    if (glob->FirstForms().empty()) {
      for (size_t i = 0; i < terms.terms.size(); ++i)
        if (glob->Matches(terms.terms[i])) out.push_back(i);
      return out;
    }
    for (const auto& start : glob->FirstForms())
      for (size_t i = terms.LowerBound(start);
           i < terms.terms.size() && terms.terms[i].starts_with(start); ++i)
        if (glob->Matches(terms.terms[i])) out.push_back(i);
    // The terms starting with "f" are collected before those with "F", though "F" sorts first, so
    // the order is restored here. No term is in both runs, as they differ in the first character.
    std::sort(out.begin(), out.end());
    return out;
  }
  for (size_t i = terms.LowerBound(prefix); i < terms.terms.size(); ++i) {
    std::string_view t = terms.terms[i];
    // Terms with a common prefix stand next to each other, so the first one without it ends the
    // scan.
    if (t.compare(0, prefix.size(), prefix) != 0) break;
    if (!glob || glob->Matches(t)) out.push_back(i);
  }
  return out;
}

class MultiTerm : public Query {
 public:
  std::string field;
  std::string prefix;
  // When set, the glob alone decides and prefix is unused by this node.
  std::optional<Glob> glob;

  void Highlight(HighlightTerms& into) const override {
    // The lambdas hold copies of the glob or prefix, so the highlight patterns don't depend on
    // this node staying alive.
    if (glob)
      into.fields[field].patterns.push_back(
          [g = *glob](std::string_view t) { return g.Matches(t); });
    else
      into.fields[field].patterns.push_back(
          [p = prefix](std::string_view t) { return t.substr(0, p.size()) == p; });
  }

  Roaring Match(Context& c, const std::string&) const override {
    const auto* f = c.index.Find(field);
    if (!f) return Roaring();
    // The expansion is done anew for each segment against its own term list. The node has no Score
    // of its own, so matches all get the boost.
    return f->terms.postings.Union(
        Expand(f->terms, glob ? glob->Prefix() : prefix, glob ? &*glob : nullptr));
  }
};

// match: analysed terms, any (or) or all (and) of them.
class TextMatch : public Query {
 public:
  std::string field;
  std::vector<std::string> terms;
  // Counts entries of terms, repeats included. Values below 1 are treated as 1, and a value above
  // the number of terms matches nothing.
  int64_t minimum = 1;  // terms that must match

  void Highlight(HighlightTerms& into) const override {
    into.fields[field].terms.insert(terms.begin(), terms.end());
  }

  Roaring Match(Context& c, const std::string&) const override {
    const auto* f = c.index.Find(field);
    if (!f || terms.empty()) return Roaring();
    std::vector<size_t> parts;
    for (const auto& t : terms) {
      size_t i = f->terms.LowerBound(t);
      if (i < f->terms.terms.size() && f->terms.terms[i] == t) parts.push_back(i);
    }
    auto need = static_cast<size_t>(std::max<int64_t>(minimum, 1));
    // Fewer of the terms exist in this segment than a document would need, so no document can
    // match.
    if (parts.size() < need) return Roaring();
    if (need == 1) return f->terms.postings.Union(parts);
    // Having passed the check above, all terms are present here, and parts can be intersected as
    // it is.
    if (need == terms.size()) return f->terms.postings.Intersection(parts);
    // Counts per document how many entries of the list it holds. For "red red fox" with a minimum
    // of 2, a document with just "red" reaches 2, since red is counted for both entries.
    std::map<uint32_t, size_t> count;
    std::vector<uint32_t> docs;
    for (size_t i : parts) {
      // AppendTo adds to the end, so the last term's documents have to go first.
      docs.clear();
      f->terms.postings.AppendTo(i, docs);
      for (uint32_t d : docs) ++count[d];
    }
    Roaring out;
    for (const auto& [d, n] : count)
      if (n >= need) out.add(d);
    return out;
  }

  Scored Score(Context& c, const std::string& level) const override {
    Scored out;
    out.docs = Match(c, level);
    // Cuts to the caller's documents before the scores are laid out, so scores stay parallel to
    // out.docs.
    if (c.within) out.docs &= *c.within;
    const auto* f = c.index.Find(field);
    auto docs = Array(out.docs);
    out.scores.assign(docs.size(), 0);
    if (!f) return out;
    AddTermScores(c, field, *f, terms, boost, docs, out.scores);
    return out;
  }
};

// match_phrase with slop 0: the terms at their relative positions.
class Phrase : public Query {
 public:
  std::string field;
  std::vector<std::pair<std::string, int32_t>> terms;  // term, position relative to the first

  void Highlight(HighlightTerms& into) const override {
    into.fields[field].phrases.push_back(terms);
  }

  Roaring Match(Context& c, const std::string& level) const override {
    // Whether the terms really stand in sequence is found while scoring, so matching runs the same
    // code and drops the scores.
    return Score(c, level).docs;
  }

  Scored Score(Context& c, const std::string&) const override {
    Scored out;
    const auto* f = c.index.Find(field);
    if (!f || terms.empty()) return out;
    std::vector<size_t> idx;
    for (const auto& [t, _] : terms) {
      size_t i = f->terms.LowerBound(t);
      // One term missing from the segment means the phrase can't occur in it.
      if (i >= f->terms.terms.size() || f->terms.terms[i] != t) return out;
      idx.push_back(i);
    }
    // One scorer for each term, each with its own cursor; the candidates below come in ascending
    // order, as the scorers require.
    std::vector<Bm25> scorers;
    for (size_t k = 0; k < idx.size(); ++k) scorers.emplace_back(c, field, terms[k].first, *f);
    Roaring cand = f->terms.postings.Intersection(idx);
    std::vector<std::vector<int32_t>> at(idx.size());
    for (uint32_t d : cand) {
      for (size_t k = 0; k < idx.size(); ++k) f->terms.Positions(idx[k], d, at[k]);
      uint32_t freq = 0;
      // Tries each occurrence of the first term as the start. For quick at offset 0 and fox at
      // offset 2, quick at position 5 needs fox at 7. The binary search relies on positions being
      // ascending.
      for (int32_t p : at[0]) {
        bool all = true;
        for (size_t k = 1; k < idx.size() && all; ++k)
          all =
              std::binary_search(at[k].begin(), at[k].end(), p + terms[k].second - terms[0].second);
        if (all) ++freq;
      }
      // A field without positions can't tell the order of its terms; there each candidate that
      // holds all terms is accepted with a frequency of 1.
      if (!freq && f->terms.positional) continue;
      out.docs.add(d);
      float s = 0;
      // Each term is scored with the number of times the whole phrase occurs, not with its own
      // frequency.
      for (size_t k = 0; k < idx.size(); ++k) s += scorers[k](d, std::max<uint32_t>(freq, 1));
      out.scores.push_back(boost * s);
    }
    return out;
  }
};

class BoolQuery : public Query {
 public:
  std::vector<QueryPtr> must, filter, should, mustNot;
  std::optional<int64_t> minimumShouldMatch;  // as resolved against should.size()

  void Highlight(HighlightTerms& into) const override {
    // must_not is left out: its terms are not why a document was found.
    for (const auto* list : {&must, &filter, &should})
      for (const auto& q : *list) q->Highlight(into);
  }

  // Unless the request gives a number, should clauses are optional next to must or filter and one
  // has to match when they have neither beside them. must_not makes no difference to this.
  int64_t Minimum() const {
    if (minimumShouldMatch) return *minimumShouldMatch;
    return must.empty() && filter.empty() && !should.empty() ? 1 : 0;
  }

  // Keeps c.within unset for the calls it makes.
  struct Unrestricted {
    // Saves within on construction and puts it back on destruction, so it is restored when a call
    // in between throws, too.
    explicit Unrestricted(Context& c) : c_(c), saved_(c.within) { c.within = nullptr; }
    ~Unrestricted() { c_.within = saved_; }
    Context& c_;
    const Roaring* saved_;
  };

  static Roaring Cached(Context& c, const QueryPtr& q, const std::string& level) {
    // A cached filter holds every match, whatever the caller looks at.
    Unrestricted all(c);
    // The key joins the level and the clause's JSON, because the same clause matches other
    // documents at another level. Compiler::Compile sets q->key; clauses with equal JSON share one
    // entry.
    return c.index.CachedFilter(level + '\x1f' + q->key, [&] { return q->Match(c, level); });
  }

  // The documents the filter and must_not clauses leave, within what the
  // caller looks at.
  Roaring Allowed(Context& c, const std::string& level) const {
    // Starts from the caller's set or the whole level, so the result never holds more than the
    // caller looks at.
    Roaring out = c.within ? *c.within : c.index.Level(level);
    for (const auto& q : filter) out &= Cached(c, q, level);
    for (const auto& q : mustNot) out -= Cached(c, q, level);
    return out;
  }

  // Documents that satisfy the clauses; shouldMatches receives the should
  // clauses' matches when scoring needs them.
  // allowed, when given, is what the filter and must_not clauses leave.
  Roaring Matches(Context& c, const std::string& level, const std::vector<Scored>* mustScored,
                  const std::vector<Scored>* shouldScored, const Roaring* allowed = nullptr) const {
    Roaring out;
    bool first = true;
    // The first set is taken over and later ones are intersected with it. An empty bitmap can't
    // serve as the start, since it would mean that nothing matches.
    auto restrict = [&](const Roaring& r) {
      if (first) {
        out = r;
        first = false;
      } else {
        out &= r;
      }
    };
    // Clauses that can tell their matches among candidates come last,
    // once the others have left few.
    std::vector<const Query*> among;
    for (size_t i = 0; i < must.size(); ++i) {
      // Clauses already scored bring their documents along and are not matched a second time; only
      // the unscored path can put a clause off.
      if (!mustScored && must[i]->TellsAmong())
        among.push_back(must[i].get());
      else
        restrict(mustScored ? (*mustScored)[i].docs : must[i]->Match(c, level));
    }
    if (allowed)
      restrict(*allowed);
    else
      for (const auto& q : filter) restrict(Cached(c, q, level));
    int64_t minimum = Minimum();
    // A minimum above the number of should clauses can't be reached. Bool uses this for requests
    // that must match nothing.
    if (minimum > static_cast<int64_t>(should.size())) return Roaring();
    if (minimum > 0) {
      // own keeps the bitmaps alive that parts points to, and the reserve keeps them in place
      // while it is filled.
      std::vector<Roaring> own;
      std::vector<const Roaring*> parts;
      if (!shouldScored) {
        own.reserve(should.size());
        for (const auto& q : should) own.push_back(q->Match(c, level));
        for (const auto& r : own) parts.push_back(&r);
      } else {
        for (const auto& s : *shouldScored) parts.push_back(&s.docs);
      }
      if (minimum == 1) {
        restrict(Union(parts));
      } else {
        // For a minimum of two or more, counts for each document the should clauses that match it.
        // A clause counts once, however often its terms occur.
        std::map<uint32_t, int64_t> count;
        for (const auto* p : parts)
          for (uint32_t d : *p) ++count[d];
        Roaring enough;
        for (const auto& [d, n] : count)
          if (n >= minimum) enough.add(d);
        restrict(enough);
      }
    }
    // No clause has set a limit yet, as with nothing but must_not, optional should clauses or
    // postponed must clauses, so the whole level is the starting point.
    if (first) out = c.index.Level(level);
    // Each postponed clause sees what the one before it left.
    for (const Query* q : among) out = q->MatchAmong(c, level, out);
    if (!allowed)
      for (const auto& q : mustNot) out -= Cached(c, q, level);
    return out;
  }

  Roaring Match(Context& c, const std::string& level) const override {
    // Match promises the complete set, so a within left by an outer scoring call must not reach
    // the clauses.
    Unrestricted all(c);
    return Matches(c, level, nullptr, nullptr);
  }

  // Known without running the query when nothing in it is scored: filters alone give 0, an empty
  // or purely negative bool gives 1 times the boost. It has to agree with the base score in Score
  // below.
  std::optional<float> ConstantScore() const override {
    if (!must.empty() || !should.empty()) return std::nullopt;
    return (filter.empty() ? 1.0f : 0.0f) * boost;
  }

  Scored Score(Context& c, const std::string& level) const override {
    // The scored clauses are scored only where the filters let documents
    // through.
    std::optional<Roaring> allowed;
    const Roaring* outer = c.within;
    // Worth doing only when there is something to filter by and something to score; otherwise
    // Matches evaluates the filters itself.
    if ((!filter.empty() || !mustNot.empty()) && (!must.empty() || !should.empty())) {
      allowed = Allowed(c, level);
      // within now points at a local variable, so it has to be set back before this method
      // returns.
      c.within = &*allowed;
    }
    std::vector<Scored> ms, ss;
    for (const auto& q : must) ms.push_back(q->Score(c, level));
    for (const auto& q : should) ss.push_back(q->Score(c, level));
    c.within = outer;
    Scored out;
    // Hands over the clause results and the allowed set, so neither the scored clauses nor the
    // filters are evaluated again. It also removes documents of clauses that paid no heed to
    // within.
    out.docs = Matches(c, level, &ms, &ss, allowed ? &*allowed : nullptr);
    auto docs = Array(out.docs);
    // Only filters and negations: every match scores 0, or the match_all
    // that a purely negative query stands for.
    float base = must.empty() && should.empty() && filter.empty() ? 1.0f : 0.0f;
    out.scores.assign(docs.size(), base);
    // A document's score is the sum over the must clauses and those should clauses that match it:
    // 1.5 from must and 0.5 from one should give 2.0, which a boost of 2 makes 4.0.
    for (const auto& s : ms) AddScores(out, docs, s);
    for (const auto& s : ss) AddScores(out, docs, s);
    if (boost != 1)
      for (auto& s : out.scores) s *= boost;
    return out;
  }
};

class Nested : public Query {
 public:
  std::string path;
  QueryPtr inner;
  std::string scoreMode = "avg";

  void Highlight(HighlightTerms& into) const override { inner->Highlight(into); }

  // Each child's holder: the next document of the level.
  static std::vector<std::pair<uint32_t, uint32_t>> Parents(Context& c, const Roaring& children,
                                                            const std::string& level) {
    // Relies on the indexer writing nested objects directly before their holder. With children at
    // 0 and 1 and roots at 2 and 3, both children lead to 2, the first root not below them.
    auto holders = Array(c.index.Level(level));
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t x : children) {
      auto it = std::lower_bound(holders.begin(), holders.end(), x);
      if (it != holders.end()) out.push_back({x, *it});
    }
    return out;
  }

  Roaring Match(Context& c, const std::string& level) const override {
    // The cut to the path's own level is needed because a nested field's values may also be
    // included in its parent or the root, where the inner query finds them as well.
    Roaring children = inner->Match(c, path) & c.index.Level(path);
    Roaring out;
    for (const auto& [_, p] : Parents(c, children, level)) out.add(p);
    return out;
  }

  Scored Score(Context& c, const std::string& level) const override {
    const Roaring* outer = c.within;
    c.within = nullptr;  // a root level set; the children are of another
    Scored in = inner->Score(c, path);
    c.within = outer;
    const Roaring& own = c.index.Level(path);
    std::map<uint32_t, std::pair<double, uint32_t>> acc;  // parent -> (combined, count)
    size_t k = 0;
    std::map<uint32_t, float> childScore;
    // Read along in.docs before the cut to the level, since scores are parallel to the uncut set.
    for (uint32_t x : in.docs) childScore[x] = in.scores[k++];
    Roaring children = in.docs & own;
    for (const auto& [x, p] : Parents(c, children, level)) {
      float s = childScore[x];
      // The first child sets the value and later ones are combined with it. Children scoring 1 and
      // 3 give 4 with a count of 2 for avg and sum, 3 for max and 1 for min.
      auto [it, fresh] = acc.try_emplace(p, s, 1);
      if (fresh) continue;
      auto& [v, n] = it->second;
      if (scoreMode == "max")
        v = std::max<double>(v, s);
      else if (scoreMode == "min")
        v = std::min<double>(v, s);
      else
        v += s;
      ++n;
    }
    Scored out;
    for (const auto& [p, vn] : acc) {
      out.docs.add(p);
      double v = vn.first;
      // Turns the sum into the mean, 4 / 2 = 2 in the example above. "none" still matches the
      // holder but scores it 0, and "sum" leaves the value as it is.
      if (scoreMode == "avg") v /= vn.second;
      if (scoreMode == "none") v = 0;
      out.scores.push_back(static_cast<float>(v) * boost);
    }
    return out;
  }
};

// ---- Intervals -------------------------------------------------------------

using Interval = std::pair<int32_t, int32_t>;  // first and last position

// A node of an interval query. Candidates cheaply narrows the documents by their terms; Intervals
// then reads the positions of one document and returns an empty list if the rule doesn't hold
// there.
class Rule {
 public:
  virtual ~Rule() = default;
  // Documents that may hold intervals.
  virtual Roaring Candidates(const SearchIndex::Terms& t) const = 0;
  virtual std::vector<Interval> Intervals(const SearchIndex::Terms& t, uint32_t doc) const = 0;
  virtual void Highlight(HighlightTerms::Field& into) const = 0;
};
using RulePtr = std::shared_ptr<const Rule>;

// Keeps the intervals that contain no other, ordered by start.
std::vector<Interval> Minimal(std::vector<Interval> in) {
  // Sorting and removing equal intervals first lets the loop treat any other interval inside a as
  // a reason to drop a. From (1,5), (2,3), (2,3) just (2,3) is left.
  std::sort(in.begin(), in.end());
  in.erase(std::unique(in.begin(), in.end()), in.end());
  std::vector<Interval> out;
  for (const auto& a : in) {
    bool contains = false;
    for (const auto& b : in)
      if (b != a && a.first <= b.first && b.second <= a.second) contains = true;
    if (!contains) out.push_back(a);
  }
  return out;
}

class TermsRule : public Rule {
 public:
  std::vector<std::string> terms;  // any of them (a prefix or pattern expanded)
  std::string prefix;
  std::optional<Glob> glob;
  // False: terms lists exact terms. True: terms is unused and the segment's terms are selected by
  // glob, or by prefix when there is no glob.
  bool expand = false;

  void Highlight(HighlightTerms::Field& into) const override {
    if (!expand)
      into.terms.insert(terms.begin(), terms.end());
    else if (glob)
      into.patterns.push_back([g = *glob](std::string_view t) { return g.Matches(t); });
    else
      into.patterns.push_back(
          [p = prefix](std::string_view t) { return t.substr(0, p.size()) == p; });
  }

  // The places of the rule's terms in this segment, so the result can't be carried over to another
  // one.
  std::vector<size_t> Indexes(const SearchIndex::Terms& t) const {
    if (!expand) {
      std::vector<size_t> out;
      for (const auto& term : terms) {
        size_t i = t.LowerBound(term);
        if (i < t.terms.size() && t.terms[i] == term) out.push_back(i);
      }
      return out;
    }
    auto out = Expand(t, glob ? glob->Prefix() : prefix, glob ? &*glob : nullptr);
    // Counted per segment. For a wildcard, prefix holds the whole pattern text, which is what the
    // message shows.
    if (out.size() > kMaxIntervalExpansions)
      throw base::Error(500, "illegal_state_exception",
                        "Automaton [" + (glob ? prefix : prefix + "*") +
                            "] expanded to too many terms (limit " +
                            std::to_string(kMaxIntervalExpansions) + ")");
    return out;
  }
  Roaring Candidates(const SearchIndex::Terms& t) const override {
    return t.postings.Union(Indexes(t));
  }
  std::vector<Interval> Intervals(const SearchIndex::Terms& t, uint32_t doc) const override {
    std::vector<Interval> out;
    std::vector<int32_t> at;
    // Each occurrence of any of the terms is an interval of length one. The final sort is needed
    // because the positions come term by term.
    for (size_t i : Indexes(t)) {
      t.Positions(i, doc, at);
      for (int32_t p : at) out.push_back({p, p});
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

class AllOf : public Rule {
 public:
  std::vector<RulePtr> rules;
  bool ordered = false;
  // The most positions between the parts that no part covers; a negative number sets no limit.
  int64_t maxGaps = -1;

  void Highlight(HighlightTerms::Field& into) const override {
    for (const auto& r : rules) r->Highlight(into);
  }

  Roaring Candidates(const SearchIndex::Terms& t) const override {
    // Needs at least one rule; IntervalRule refuses to build an empty one.
    Roaring out = rules[0]->Candidates(t);
    for (size_t i = 1; i < rules.size(); ++i) out &= rules[i]->Candidates(t);
    return out;
  }

  // The intervals of the lists taken in this order, each after the last.
  void InOrder(const std::vector<std::vector<Interval>>& lists, const std::vector<size_t>& order,
               std::vector<Interval>& out) const {
    // For each interval of the first list, takes from each following list the one that begins
    // after the current end and ends earliest. With a at 0 and 5 and b at 7 this gives (0,7) and
    // (5,7), from which Minimal later keeps (5,7).
    for (const auto& start : lists[order[0]]) {
      int32_t end = start.second;
      int64_t covered = start.second - start.first + 1;
      bool ok = true;
      for (size_t k = 1; k < order.size() && ok; ++k) {
        const Interval* best = nullptr;
        for (const auto& iv : lists[order[k]])
          if (iv.first > end && (!best || iv.second < best->second)) best = &iv;
        if (!best) {
          ok = false;
          break;
        }
        end = best->second;
        covered += best->second - best->first + 1;
      }
      if (!ok) continue;
      // Length of the whole minus what the parts cover: (0,7) with two single positions has 8 - 2
      // = 6 gaps, (5,7) has 3 - 2 = 1, so a limit of 1 keeps the second alone.
      int64_t gaps = (end - start.first + 1) - covered;
      if (maxGaps < 0 || gaps <= maxGaps) out.push_back({start.first, end});
    }
  }

  std::vector<Interval> Intervals(const SearchIndex::Terms& t, uint32_t doc) const override {
    std::vector<std::vector<Interval>> lists;
    for (const auto& r : rules) {
      lists.push_back(r->Intervals(t, doc));
      // One part without an interval settles the document, so the remaining rules are not read.
      if (lists.back().empty()) return {};
    }
    std::vector<size_t> order(lists.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<Interval> out;
    if (ordered) {
      InOrder(lists, order, out);
    } else {
      // next_permutation reaches all orders only because it starts from the ascending one set
      // above. The passes grow as the factorial of the number of rules, six of them giving 720 for
      // a single document.
      do {
        InOrder(lists, order, out);
      } while (std::next_permutation(order.begin(), order.end()));
    }
    return Minimal(std::move(out));
  }
};

// Holds where at least one of its rules holds. The intervals of all of them are pooled, and one
// that contains another is dropped.
class AnyOf : public Rule {
 public:
  std::vector<RulePtr> rules;
  void Highlight(HighlightTerms::Field& into) const override {
    for (const auto& r : rules) r->Highlight(into);
  }
  Roaring Candidates(const SearchIndex::Terms& t) const override {
    Roaring out;
    for (const auto& r : rules) out |= r->Candidates(t);
    return out;
  }
  std::vector<Interval> Intervals(const SearchIndex::Terms& t, uint32_t doc) const override {
    std::vector<Interval> out;
    for (const auto& r : rules) {
      auto one = r->Intervals(t, doc);
      out.insert(out.end(), one.begin(), one.end());
    }
    return Minimal(std::move(out));
  }
};

class IntervalsQuery : public Query {
 public:
  std::string field;
  RulePtr rule;

  void Highlight(HighlightTerms& into) const override { rule->Highlight(into.fields[field]); }

  Roaring Match(Context& c, const std::string& level) const override {
    // Candidates merely share the terms; whether the positions fit is found in Score, so Match
    // takes its documents from there.
    return Score(c, level).docs;
  }
  Scored Score(Context& c, const std::string&) const override {
    Scored out;
    const auto* f = c.index.Find(field);
    // Without positions there are no intervals, so such a field matches nothing.
    if (!f || !f->terms.positional) return out;
    for (uint32_t d : rule->Candidates(f->terms)) {
      auto iv = rule->Intervals(f->terms, d);
      if (iv.empty()) continue;
      out.docs.add(d);
      // Closer intervals score higher, as sloppy phrases do.
      double s = 0;
      // The interval (5,7) adds 1 / 3, a single position adds 1. The next step maps the sum into
      // the range below 1: 1 / 3 gives 0.25 and 1 gives 0.5, each times the boost.
      for (const auto& [b, e] : iv) s += 1.0 / (1 + e - b);
      out.scores.push_back(static_cast<float>(boost * s / (s + 1)));
    }
    return out;
  }
};

// ---- Compilation -----------------------------------------------------------

class Compiler {
 public:
  Compiler(const catalog::Index& index, const QueryLimits& limits)
      : index_(index), limits_(limits) {
    // _id gets a field made up here, which Resolve returns, so queries on it take the same path as
    // those on a keyword.
    idField_.name = idField_.path = "_id";
    idField_.type = FieldType::kKeyword;
  }

  // Reads one {"type": {...}} object, dispatches by its type and calls itself for the clauses
  // inside bool and nested. Problems in the request are thrown as errors, so a returned query is
  // never null.
  QueryPtr Compile(const json::value& v) {
    if (!v.is_object()) throw QueryParsing("[_na] query malformed, must start with start_object");
    const json::object& o = v.get_object();
    // An empty object matches all documents of the level.
    if (o.empty()) return std::make_shared<MatchAll>();
    if (o.size() != 1) {
      auto it = o.begin();
      ++it;
      throw QueryParsing("[" + std::string(o.begin()->key()) +
                         "] malformed query, expected [END_OBJECT] but found [FIELD_NAME]");
    }
    std::string type(o.begin()->key());
    const json::value& body = o.begin()->value();
    if (!body.is_object())
      throw QueryParsing("[" + type + "] query malformed, no start_object after query name");
    const json::object& b = body.get_object();
    QueryPtr q;
    if (type == "match_all")
      q = MatchAllQuery(b);
    else if (type == "match_none")
      q = Simple<MatchNone>(b, type);
    else if (type == "bool")
      q = Bool(b);
    else if (type == "term")
      q = Term(b);
    else if (type == "terms")
      q = Terms(b);
    else if (type == "exists")
      q = ExistsQuery(b);
    else if (type == "range")
      q = Range(b);
    else if (type == "match")
      q = MatchQuery(b, false);
    else if (type == "match_phrase")
      q = MatchQuery(b, true);
    else if (type == "prefix")
      q = PrefixOrWildcard(b, false);
    else if (type == "wildcard")
      q = PrefixOrWildcard(b, true);
    else if (type == "nested")
      q = NestedQuery(b);
    else if (type == "intervals")
      q = Intervals(b);
    else if (type == "ids" || type == "constant_score" || type == "query_string" ||
             type == "simple_query_string" || type == "multi_match" || type == "fuzzy" ||
             type == "regexp" || type == "function_score" || type == "dis_max" ||
             type == "match_phrase_prefix" || type == "match_bool_prefix" || type == "script" ||
             type == "geo_distance" || type == "more_like_this" || type == "has_child" ||
             type == "has_parent" || type == "boosting" || type == "span_term")
      throw base::NotSupported("the [" + type + "] query");
    else
      throw QueryParsing("unknown query [" + type + "]");
    // Set here for whatever node the type produced, as BoolQuery::Cached needs it. The nodes are
    // created as non-const objects, so the cast is allowed, and nobody else holds this one yet.
    auto& m = const_cast<Query&>(*q);
    m.key = json::serialize(v);
    // Inner clauses have been compiled by now, so their names stand before the name of the query
    // around them. NestedQuery relies on names only being appended.
    if (auto name = NameOf(type, b)) named_.push_back({*name, q});
    return q;
  }

  std::vector<NamedQuery> named_;
  std::vector<InnerHitsRequest> innerHits_;

 private:
  // A query's _name: in its own object, or for the queries on one field in
  // the field's object (range and terms take it beside the field).
  static std::optional<std::string> NameOf(const std::string& type, const json::object& b) {
    // A name directly in the query's own object wins over one inside the field's object.
    if (auto n = b.if_contains("_name")) return base::ScalarText(*n);
    static constexpr std::string_view kFieldKeyed[] = {
        "term", "match", "match_phrase", "prefix", "wildcard", "range", "intervals"};
    if (std::find(std::begin(kFieldKeyed), std::end(kFieldKeyed), type) == std::end(kFieldKeyed))
      return std::nullopt;
    for (const auto& kv : b)
      if (kv.key() != "boost" && kv.value().is_object())
        if (auto n = kv.value().get_object().if_contains("_name")) return base::ScalarText(*n);
    return std::nullopt;
  }

  [[noreturn]] static void Unsupported(const std::string& type, std::string_view param) {
    throw QueryParsing("[" + type + "] query does not support [" + std::string(param) + "]");
  }

  static float Boost(const json::value& v, const std::string& type) {
    if (v.is_number()) return static_cast<float>(v.to_number<double>());
    // A number given as text is accepted; a text that can't be read leads to the error below.
    if (v.is_string()) {
      try {
        return std::stof(std::string(v.get_string()));
      } catch (const std::exception&) {
      }
    }
    throw QueryParsing("[" + type + "] failed to parse field [boost]");
  }

  // The common keys of a query's own object: boost and _name.
  static bool Common(std::string_view key, const json::value& v, const std::string& type,
                     float& boost) {
    // Returns whether the key was dealt with, so callers report the rest as unsupported. _name is
    // merely let through, because NameOf picks it up later.
    if (key == "boost") {
      boost = Boost(v, type);
      return true;
    }
    return key == "_name";
  }

  template <class T>
  QueryPtr Simple(const json::object& b, const std::string& type) {
    // For queries that take no options besides boost and _name; any other key is refused.
    auto q = std::make_shared<T>();
    for (const auto& kv : b)
      if (!Common(kv.key(), kv.value(), type, q->boost)) Unsupported(type, kv.key());
    return q;
  }

  QueryPtr MatchAllQuery(const json::object& b) { return Simple<MatchAll>(b, "match_all"); }

  base::Error ShardError(std::string reason) const {
    base::Error e(400, "query_shard_exception", std::move(reason));
    // Adds the index to the error, since it depends on this index's mapping or settings and
    // another index may accept the same query.
    e.With("index_uuid", index_.Definition().uuid).With("index", index_.Name());
    return e;
  }

  // A query that could not be built for the shard, caused by the state of
  // its mapping.
  base::Error CreateFailed(const std::string& reason) const {
    base::Error e = ShardError("failed to create query: " + reason);
    e.CausedBy(base::Error(400, "illegal_state_exception", reason));
    return e;
  }

  const Field* Resolve(const std::string& path) const {
    if (path == "_id") return &idField_;
    const Field* f = index_.GetMapping().Find(path);
    // An object that has properties can't be searched itself and counts as unmapped. Callers
    // answer a null with MatchNone, except that exists and nested look in the mapping directly.
    if (f && f->type == FieldType::kObject && !f->properties.empty()) return nullptr;
    return f;
  }

  // {"<field>": value-or-object, "boost"?, "_name"?}
  std::pair<std::string, const json::value*> OneField(const json::object& b,
                                                      const std::string& type, float& boost) {
    std::string field;
    const json::value* value = nullptr;
    for (const auto& kv : b) {
      if (Common(kv.key(), kv.value(), type, boost)) continue;
      // A second key that is neither boost nor _name would be another field, which is refused. The
      // returned pointer refers into the request's JSON.
      if (value)
        throw QueryParsing("[" + type + "] query doesn't support multiple fields, found [" + field +
                           "] and [" + std::string(kv.key()) + "]");
      field = std::string(kv.key());
      value = &kv.value();
    }
    if (!value) throw QueryParsing("[" + type + "] query requires a field");
    return {field, value};
  }

  // The indexed form of a term query's value, or nullopt for a value that
  // no document can hold (a fraction for an integer field).
  struct TermValue {
    // Set when the value is well formed but can't equal anything stored; callers then skip it.
    // bytes is filled for term fields, key for numeric ones.
    bool none = false;
    std::string bytes;
    int64_t key = 0;
    // A date's last millisecond: a partial date ("2021", "2021-03") names
    // all of its period.
    std::optional<int64_t> lastKey;
  };

  TermValue Indexed(const Field& f, const json::value& v, const std::string& type) const {
    TermValue out;
    if (v.is_object() || v.is_array() || v.is_null())
      throw QueryParsing("[" + type + "] query does not support array or object values");
    switch (f.type) {
      case FieldType::kKeyword:
        out.bytes = KeywordTerm(f, v);
        return out;
      case FieldType::kText:
        // The text is not analysed: a term query for "Red Fox" looks for precisely that term,
        // whatever tokens the analyzer would make of it.
        out.bytes = base::ScalarText(v);
        return out;
      case FieldType::kIcuCollationKeyword:
        out.bytes = f.collation->SortKey(base::ScalarText(v));
        return out;
      case FieldType::kBoolean: {
        std::string s = base::ScalarText(v);
        if (s == "true")
          out.key = 1;
        else if (s == "false" || s.empty())
          out.key = 0;
        else
          throw base::BadRequest("Can't parse boolean value [" + s +
                                 "], expected [true] or [false]");
        return out;
      }
      case FieldType::kDate: {
        // For "2021-03" the first call gives the first millisecond of March and the second its
        // last, and TermFor matches the keys between them.
        out.key = DateValue(f, v, DateFormatOf(f), false);
        out.lastKey = DateValue(f, v, DateFormatOf(f), true);
        return out;
      }
      default:
        break;
    }
    if (NumericOf(f) == Numeric::kNone)
      throw base::NotSupported("[" + type + "] queries on [" +
                               std::string(catalog::TypeName(f.type)) + "] fields");
    double d = NumberValue(v);
    if (NumericOf(f) == Numeric::kLong) {
      // 1.5 can't be stored in an integer field, so it matches nothing rather than being cut to 1.
      if (std::trunc(d) != d) {
        out.none = true;
        return out;
      }
      CheckIntegerRange(f, d, v);
      // The key is preferred over the double, which can't hold all integers beyond 2^53:
      // 9007199254740993 would become ...992. The cast after it is the fallback, and the range
      // check above comes before it.
      if (auto exact = IndexKey(f, v)) {
        out.key = *exact;
        return out;
      }
      out.key = static_cast<int64_t>(d);
      return out;
    }
    // The value takes the same two steps as the bounds in RangeOn, so term and range queries agree
    // on a number.
    out.key = store::DoubleKey(StoredDouble(f, d));
    return out;
  }

  static double NumberValue(const json::value& v) {
    if (v.is_number()) return v.to_number<double>();
    std::string s = base::ScalarText(v);
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole text has to be a number: an empty text, "12abc" and "nan" are refused.
    if (s.empty() || *end != '\0' || std::isnan(d))
      throw base::Error(400, "number_format_exception", "For input string: \"" + s + "\"");
    return d;
  }

  static void CheckIntegerRange(const Field& f, double d, const json::value& v) {
    // The limits of long hold unless the type is a narrower one: 128 is refused for a byte field
    // and accepted for a short.
    double lo = -9223372036854775808.0, hi = 9223372036854775807.0;
    std::string name = "a long";
    if (f.type == FieldType::kByte) lo = -128, hi = 127, name = "a byte";
    if (f.type == FieldType::kShort) lo = -32768, hi = 32767, name = "a short";
    if (f.type == FieldType::kInteger) lo = -2147483648.0, hi = 2147483647.0, name = "an integer";
    if (d < lo || d > hi)
      throw base::BadRequest("Value [" + base::ScalarText(v) + "] is out of range for " + name);
  }

  int64_t DateValue(const Field& f, const json::value& v, const std::string& format,
                    bool roundUp) const {
    // A value DateNumber can read is used directly; failing that, a value that is not a JSON
    // number is read by the format. roundUp picks the last instant of a partial date instead of
    // the first.
    if (auto ms = DateNumber(v, format, roundUp)) return *ms;
    std::string s = base::ScalarText(v);
    if (!v.is_number())
      if (auto ms = ParseDate(format, s, roundUp)) return *ms;
    base::Error e(400, "parse_exception",
                  "failed to parse date field [" + s + "] with format [" + format + "]");
    (void)f;
    throw e;
  }

  void CheckSearchable(const Field& f) const {
    // Taken together, the two checks refuse text and keyword fields that are not indexed, and
    // other fields that are neither indexed nor have doc values.
    if (!f.index && f.type != FieldType::kKeyword && !f.docValues)
      throw ShardError("Cannot search on field [" + f.path + "] since it is not indexed.");
    if (!f.index && (f.type == FieldType::kText || f.type == FieldType::kKeyword))
      throw ShardError("Cannot search on field [" + f.path + "] since it is not indexed.");
  }

  // Shared by term, terms and match on fields that are not text. Range fields become pairs of
  // bounds, numeric fields key ranges, and the rest one TermsQuery; values that can't occur are
  // left out.
  QueryPtr TermFor(const Field& f, const std::vector<const json::value*>& values,
                   const std::string& type, bool scoring, float boost) {
    CheckSearchable(f);
    if (catalog::IsRange(f.type)) {
      // The documents with a range that holds one of the values.
      Field element = f;
      element.type = catalog::RangeElement(f.type);
      auto b = std::make_shared<BoolQuery>();
      for (const auto* v : values) {
        TermValue t = Indexed(element, *v, type);
        if (t.none) continue;
        auto r = std::make_shared<RangeRelation>();
        r->from.field = RangeFromField(f.path);
        r->to.field = RangeToField(f.path);
        // A range holds the value when its lower bound is at most the key and its upper bound at
        // least the key: for 7, from <= 7 and to >= 7.
        r->from.hi = r->to.lo = t.key;
        r->boost = boost;
        b->should.push_back(r);
      }
      // No value is left that could occur, so nothing matches.
      if (b->should.empty()) return std::make_shared<MatchNone>();
      if (b->should.size() == 1) return b->should[0];
      b->minimumShouldMatch = 1;
      return b;
    }
    if (NumericOf(f) != Numeric::kNone) {
      std::vector<QueryPtr> any;
      auto b = std::make_shared<BoolQuery>();
      for (const auto* v : values) {
        TermValue t = Indexed(f, *v, type);
        if (t.none) continue;
        auto r = std::make_shared<KeyRange>();
        r->field = f.path;
        r->lo = t.key;
        // For a date this covers the whole period it names; for other types both ends are the same
        // key.
        r->hi = t.lastKey.value_or(t.key);
        r->boost = boost;
        b->should.push_back(r);
      }
      if (b->should.size() == 1) return b->should[0];
      b->minimumShouldMatch = b->should.empty() ? 1 : 1;
      if (b->should.empty()) return std::make_shared<MatchNone>();
      return b;
    }
    auto q = std::make_shared<TermsQuery>();
    q->field = f.path;
    q->scoring = scoring;
    q->boost = boost;
    for (const auto* v : values) q->terms.push_back(Indexed(f, *v, type).bytes);
    std::sort(q->terms.begin(), q->terms.end());
    // Sorting puts equal terms side by side for unique to drop, so a value given twice is scored
    // once.
    q->terms.erase(std::unique(q->terms.begin(), q->terms.end()), q->terms.end());
    return q;
  }

  // A boolean option: true, false or their texts.
  static bool Flag(const json::value& v, const std::string& type, std::string_view name) {
    if (v.is_bool()) return v.get_bool();
    std::string t = base::ScalarText(v);
    if (t == "true" || t == "false") return t == "true";
    throw QueryParsing("[" + type + "] failed to parse field [" + std::string(name) + "]");
  }

  QueryPtr Term(const json::object& b) {
    bool caseInsensitive = false;
    float boost = 1;
    auto [field, value] = OneField(b, "term", boost);
    // The short form {"field": "x"} gives the value itself; the long form is an object whose
    // "value" key is searched for below.
    const json::value* v = value;
    if (value->is_object()) {
      v = nullptr;
      for (const auto& kv : value->get_object()) {
        if (kv.key() == "value")
          v = &kv.value();
        else if (kv.key() == "case_insensitive")
          caseInsensitive = Flag(kv.value(), "term", kv.key());
        else if (!Common(kv.key(), kv.value(), "term", boost))
          Unsupported("term", kv.key());
      }
      if (!v) throw QueryParsing("[term] query requires a value");
    }
    const Field* f = Resolve(field);
    if (!f) return std::make_shared<MatchNone>();
    if (caseInsensitive) {
      if (f->type != FieldType::kKeyword && f->type != FieldType::kText)
        throw ShardError("[" + f->path + "] field which is of type [" +
                         std::string(catalog::TypeName(f->type)) +
                         "], does not support case insensitive term queries");
      CheckSearchable(*f);
      auto q = std::make_shared<MultiTerm>();
      q->field = f->path;
      q->boost = boost;
      // Escaping turns '*' and '?' of the value into literals, so the pattern stands for this one
      // text in its ASCII case variants. Such a query gives a constant score, not BM25.
      q->glob.emplace(Glob::Escape(Indexed(*f, *v, "term").bytes), true);
      return q;
    }
    return TermFor(*f, {v}, "term", true, boost);
  }

  QueryPtr Terms(const json::object& b) {
    float boost = 1;
    std::string field;
    const json::array* list = nullptr;
    for (const auto& kv : b) {
      if (Common(kv.key(), kv.value(), "terms", boost)) continue;
      if (!kv.value().is_array()) {
        if (kv.value().is_object()) throw base::NotSupported("the terms lookup of [terms]");
        throw QueryParsing("[terms] query does not support [" + std::string(kv.key()) + "]");
      }
      if (list) throw QueryParsing("[terms] query does not support multiple fields");
      field = std::string(kv.key());
      list = &kv.value().get_array();
    }
    if (!list) throw QueryParsing("[terms] query requires a field with a list of values");
    // Checks the length of the list as sent, before nulls and repeats are dropped.
    if (static_cast<int64_t>(list->size()) > limits_.maxTermsCount)
      throw base::BadRequest(
          "The number of terms [" + std::to_string(list->size()) +
          "] used in the Terms Query request has exceeded the allowed maximum of [" +
          std::to_string(limits_.maxTermsCount) +
          "]. This maximum can be set by changing the [index.max_terms_count] index "
          "level setting.");
    const Field* f = Resolve(field);
    if (!f || list->empty()) return std::make_shared<MatchNone>();
    std::vector<const json::value*> values;
    for (const auto& e : *list) {
      // A null has no term to look for. A list of nothing but nulls matches no document.
      if (e.is_null()) continue;
      values.push_back(&e);
    }
    if (values.empty()) return std::make_shared<MatchNone>();
    return TermFor(*f, values, "terms", false, boost);
  }

  QueryPtr ExistsQuery(const json::object& b) {
    auto q = std::make_shared<Exists>();
    bool has = false;
    for (const auto& kv : b) {
      if (kv.key() == "field") {
        if (!kv.value().is_string()) throw QueryParsing("[exists] field must be a text");
        q->field = std::string(kv.value().get_string());
        has = true;
      } else if (!Common(kv.key(), kv.value(), "exists", q->boost)) {
        Unsupported("exists", kv.key());
      }
    }
    if (!has) throw QueryParsing("[exists] must be provided with a [field]");
    // _id has no exists entry, and each root document has one, so the question is answered with
    // all documents.
    if (q->field == "_id") return std::make_shared<MatchAll>();
    // Looks in the mapping itself and not through Resolve, because an object's path is a proper
    // target here.
    if (!index_.GetMapping().Find(q->field)) return std::make_shared<MatchNone>();
    return q;
  }

  QueryPtr Range(const json::object& b) {
    float boost = 1;
    // The name and boost of a range belong inside its field's object.
    for (const auto& kv : b)
      if (kv.key() == "_name" || kv.key() == "boost")
        throw QueryParsing("[range] query does not support [" + std::string(kv.key()) + "]");
    auto [field, value] = OneField(b, "range", boost);
    if (!value->is_object())
      throw QueryParsing("[range] query malformed, no start_object after field");
    const json::value *lo = nullptr, *hi = nullptr;
    bool includeLo = true, includeHi = true;
    std::string format;
    std::optional<std::string> relation;
    for (const auto& kv : value->get_object()) {
      std::string_view k = kv.key();
      // A bound given as null leaves that side open.
      const json::value* v = kv.value().is_null() ? nullptr : &kv.value();
      if (k == "from")
        lo = v;
      else if (k == "to")
        hi = v;
      else if (k == "gt")
        lo = v, includeLo = false;
      else if (k == "gte")
        lo = v, includeLo = true;
      else if (k == "lt")
        hi = v, includeHi = false;
      else if (k == "lte")
        hi = v, includeHi = true;
      else if (k == "include_lower")
        includeLo =
            kv.value().is_bool() ? kv.value().get_bool() : base::ScalarText(kv.value()) == "true";
      else if (k == "include_upper")
        includeHi =
            kv.value().is_bool() ? kv.value().get_bool() : base::ScalarText(kv.value()) == "true";
      else if (k == "format")
        format = base::ScalarText(kv.value());
      else if (k == "relation")
        relation = base::ScalarText(kv.value());
      else if (k == "time_zone")
        throw base::NotSupported("[range] parameter [" + std::string(k) + "]");
      else if (!Common(k, kv.value(), "range", boost))
        throw QueryParsing("[range] query does not support [" + std::string(k) + "]");
    }
    const Field* f = Resolve(field);
    if (!f) return std::make_shared<MatchNone>();
    CheckSearchable(*f);
    if (catalog::IsRange(f->type)) {
      return RangeOfRanges(*f, lo, hi, includeLo, includeHi, format, relation.value_or(""), boost);
    }
    if (relation) throw base::NotSupported("[range] parameter [relation]");
    return RangeOn(*f, lo, hi, includeLo, includeHi, format, boost);
  }

  QueryPtr RangeOfRanges(const Field& f, const json::value* lo, const json::value* hi,
                         bool includeLo, bool includeHi, const std::string& format,
                         std::string relation, float boost) {
    // The relation is accepted in any case, and a missing one means intersects.
    for (char& ch : relation) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (relation.empty()) relation = "intersects";
    if (relation != "intersects" && relation != "within" && relation != "contains")
      throw QueryParsing("[range] query does not support relation [" + relation + "]");
    Field element = f;
    element.type = catalog::RangeElement(f.type);
    // The bounds are read just as for a plain field of the element type, so rounding and exclusion
    // follow the same rules. RangeOn may also return MatchNone for a date bound past the limits;
    // there are no keys to take then, and it is the answer.
    const QueryPtr bounds = RangeOn(element, lo, hi, includeLo, includeHi, format, boost);
    const auto* keys = dynamic_cast<const KeyRange*>(bounds.get());
    if (!keys) return bounds;
    auto q = std::make_shared<RangeRelation>();
    q->boost = boost;
    q->from.field = RangeFromField(f.path);
    q->to.field = RangeToField(f.path);
    if (relation == "intersects") {
      // They overlap when the stored range starts no later than the query ends and ends no earlier
      // than it starts. Stored 5 to 10 meets the query 8 to 12: 5 <= 12 and 10 >= 8.
      q->from.hi = keys->hi;
      q->to.lo = keys->lo;
    } else if (relation == "within") {
      // The stored range lies inside the query: 5 to 10 is within 4 to 12, as 5 >= 4 and 10 <= 12.
      q->from.lo = keys->lo;
      q->to.hi = keys->hi;
    } else {
      // The stored range covers the query: 5 to 10 contains 6 to 9, as 5 <= 6 and 10 >= 9.
      q->from.hi = keys->lo;
      q->to.lo = keys->hi;
    }
    return q;
  }

  // Builds a range over bytes for term fields and over int64 keys for numeric ones. KeyRange
  // includes both ends, so an excluded bound is moved one key inwards.
  QueryPtr RangeOn(const Field& field, const json::value* lo, const json::value* hi, bool includeLo,
                   bool includeHi, const std::string& format, float boost) {
    const Field* f = &field;
    switch (f->type) {
      case FieldType::kKeyword:
      case FieldType::kText:
      case FieldType::kIcuCollationKeyword: {
        auto q = std::make_shared<TermRange>();
        q->field = f->path;
        q->boost = boost;
        auto bound = [&](const json::value* v) -> std::optional<std::string> {
          if (!v) return std::nullopt;
          return Indexed(*f, *v, "range").bytes;
        };
        q->lo = bound(lo);
        q->hi = bound(hi);
        q->includeLo = includeLo;
        q->includeHi = includeHi;
        return q;
      }
      default:
        break;
    }
    if (NumericOf(*f) == Numeric::kNone)
      throw base::NotSupported("[range] queries on [" + std::string(catalog::TypeName(f->type)) +
                               "] fields");
    auto q = std::make_shared<KeyRange>();
    q->field = f->path;
    q->boost = boost;
    if (f->type == FieldType::kDate) {
      std::string fmt = format.empty() ? DateFormatOf(*f) : format;
      // gt and lte round a partial date up, gte and lt down.
      if (lo) {
        // "gt 2021-03" takes the last millisecond of March and adds one, so it starts with April;
        // "gte 2021-03" starts with the first of March.
        int64_t k = DateValue(*f, *lo, fmt, !includeLo);
        q->lo = includeLo ? k : (k == INT64_MAX ? k : k + 1);
        // Nothing lies above the largest key, and adding one would overflow.
        if (!includeLo && k == INT64_MAX) return std::make_shared<MatchNone>();
      }
      if (hi) {
        int64_t k = DateValue(*f, *hi, fmt, includeHi);
        // The same at the lower end: nothing lies below the smallest key, so the subtraction is
        // avoided.
        if (!includeHi && k == INT64_MIN) return std::make_shared<MatchNone>();
        q->hi = includeHi ? k : k - 1;
      }
      return q;
    }
    if (f->type == FieldType::kBoolean) {
      // The keys are 0 and 1: "gt false" starts at 1, and "gt true" starts at 2, which no value
      // reaches.
      if (lo) q->lo = Indexed(*f, *lo, "range").key + (includeLo ? 0 : 1);
      if (hi) q->hi = Indexed(*f, *hi, "range").key - (includeHi ? 0 : 1);
      return q;
    }
    if (NumericOf(*f) == Numeric::kLong) {
      // Converting a double beyond the range of int64 is undefined in C++, so such bounds are set
      // to the nearest limit first.
      auto clamp = [](double d) -> int64_t {
        if (d >= 9.2233720368547758e18) return INT64_MAX;
        if (d <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<int64_t>(d);
      };
      if (lo) {
        double d = NumberValue(*lo);
        // Finds the smallest integer allowed: "gte 1.5" and "gt 1.5" both give 2, "gt 2" gives 3.
        double b2 = includeLo ? std::ceil(d) : std::floor(d) + 1;
        q->lo = clamp(b2);
      }
      if (hi) {
        double d = NumberValue(*hi);
        // Finds the largest integer allowed: "lte 1.5" and "lt 1.5" both give 1, "lt 2" gives 1.
        double b2 = includeHi ? std::floor(d) : std::ceil(d) - 1;
        q->hi = clamp(b2);
      }
      return q;
    }
    if (lo) {
      int64_t k = store::DoubleKey(StoredDouble(*f, NumberValue(*lo)));
      // Relies on keys keeping the order of the doubles, so that the next key excludes the bound
      // itself and nothing above it.
      q->lo = includeLo ? k : k + 1;
    }
    if (hi) {
      int64_t k = store::DoubleKey(StoredDouble(*f, NumberValue(*hi)));
      q->hi = includeHi ? k : k - 1;
    }
    return q;
  }

  std::shared_ptr<const analysis::Analyzer> AnalyzerFor(const Field& f, const std::string& name,
                                                        const std::string& type) const {
    // An analyzer named in the query comes first, then the field's search analyzer, then the
    // index's default. An unknown name is an error of the shard, since analyzers belong to the
    // index.
    if (!name.empty()) {
      auto a = index_.Analysis().FindAnalyzer(name);
      if (!a) throw ShardError("[" + type + "] analyzer [" + name + "] not found");
      return a;
    }
    return f.searchAnalyzer ? f.searchAnalyzer : index_.Analysis().DefaultAnalyzer();
  }

  // Text fields become a Phrase or a TextMatch over the analysed tokens; other fields are treated
  // as a term query on the value.
  QueryPtr MatchQuery(const json::object& b, bool phrase) {
    std::string type = phrase ? "match_phrase" : "match";
    float boost = 1;
    auto [field, value] = OneField(b, type, boost);
    const json::value* text = value;
    std::string op = "or", analyzer;
    std::optional<std::string> msm;
    if (value->is_object()) {
      text = nullptr;
      for (const auto& kv : value->get_object()) {
        std::string_view k = kv.key();
        if (k == "query")
          text = &kv.value();
        else if (k == "operator" && !phrase)
          op = base::ScalarText(kv.value());
        else if (k == "analyzer")
          analyzer = base::ScalarText(kv.value());
        else if (k == "minimum_should_match" && !phrase)
          msm = base::ScalarText(kv.value());
        else if (k == "slop" && phrase) {
          if (base::ScalarText(kv.value()) != "0")
            throw base::NotSupported("[match_phrase] slop other than 0");
        } else if (k == "auto_generate_synonyms_phrase_query" || k == "zero_terms_query" ||
                   k == "lenient" || k == "prefix_length" || k == "max_expansions" ||
                   k == "fuzzy_transpositions") {
          // The options of this branch are accepted without effect, apart from a zero_terms_query
          // that asks for anything but "none".
          if (k == "zero_terms_query" && base::ScalarText(kv.value()) != "none")
            throw base::NotSupported("[" + type + "] zero_terms_query other than none");
        } else if (!Common(k, kv.value(), type, boost)) {
          Unsupported(type, k);
        }
      }
      if (!text) throw QueryParsing("No text specified for text query");
    }
    std::transform(op.begin(), op.end(), op.begin(), ::tolower);
    if (op != "or" && op != "and")
      throw base::BadRequest("operator [" + op + "] is not supported; use [and] or [or]");
    if (text->is_object() || text->is_array())
      throw QueryParsing("[" + type + "] unknown token [START_OBJECT]");
    const Field* f = Resolve(field);
    if (!f) return std::make_shared<MatchNone>();
    if (f->type != FieldType::kText) {
      if (f->type == FieldType::kKeyword && !analyzer.empty()) {
        // With an analyzer named, a keyword field's text is normalized as a whole and looked up as
        // one term; it is not split into tokens.
        auto q = std::make_shared<TermsQuery>();
        q->field = f->path;
        q->boost = boost;
        q->terms.push_back(
            base::Utf16ToUtf8(AnalyzerFor(*f, analyzer, type)
                                  ->Normalize(base::Utf8ToUtf16(base::ScalarText(*text)))));
        return q;
      }
      return TermFor(*f, {text}, type, true, boost);
    }
    CheckSearchable(*f);
    auto a = AnalyzerFor(*f, analyzer, type);
    std::vector<std::u16string> texts{base::Utf8ToUtf16(base::ScalarText(*text))};
    auto tokens = a->Analyze(texts);
    if (static_cast<int64_t>(tokens.size()) > limits_.maxClauseCount)
      throw base::Error(400, "too_many_clauses",
                        "maxClauseCount is set to " + std::to_string(limits_.maxClauseCount));
    // A text that yields no tokens matches nothing.
    if (tokens.empty()) return std::make_shared<MatchNone>();
    if (phrase) {
      auto q = std::make_shared<Phrase>();
      q->field = f->path;
      q->boost = boost;
      // Positions are taken from the analyzer, relative to the first token, so a token it left out
      // keeps its gap. Tokens at positions 3 and 5 become offsets 0 and 2.
      for (const auto& t : tokens)
        q->terms.push_back({base::Utf16ToUtf8(t.term), t.position - tokens[0].position});
      return q;
    }
    auto q = std::make_shared<TextMatch>();
    q->field = f->path;
    q->boost = boost;
    // Repeated tokens stay in the list: they count towards the minimum and add their score again.
    for (const auto& t : tokens) q->terms.push_back(base::Utf16ToUtf8(t.term));
    int64_t n = static_cast<int64_t>(q->terms.size());
    q->minimum = op == "and" ? n : 1;
    // A minimum given in the request overrides the one that follows from the operator.
    if (msm) q->minimum = MinimumShouldMatch(*msm, n);
    return q;
  }

  // For n = 4: "2" gives 2, "-1" gives 3, "75%" gives 3 and "-25%" gives 4 - 1 = 3. Percentages
  // are cut down to whole clauses, so "-30%" of 5 leaves out 1 and gives 4. The result may lie
  // outside 0 to n; Bool clamps it and TextMatch copes with it.
  static int64_t MinimumShouldMatch(const std::string& spec, int64_t n) {
    try {
      size_t used = 0;
      if (!spec.empty() && spec.back() == '%') {
        int64_t p = std::stoll(spec.substr(0, spec.size() - 1), &used);
        // stoll stops at the first character that is not a digit; anything left over makes the
        // text unsupported.
        if (used != spec.size() - 1) throw std::invalid_argument(spec);
        int64_t v = n * std::abs(p) / 100;
        return p < 0 ? n - v : v;
      }
      int64_t v = std::stoll(spec, &used);
      if (used != spec.size()) throw std::invalid_argument(spec);
      return v < 0 ? n + v : v;
    } catch (const std::exception&) {
      throw base::NotSupported("minimum_should_match [" + spec + "]");
    }
  }

  // Keyword normalizers apply to the literal parts of a pattern.
  static std::string NormalizePattern(const Field& f, const std::string& pattern) {
    if (!f.normalizer) return pattern;
    std::string out, piece;
    // Normalizes the literal text gathered so far and starts a new piece. Wildcards are kept out
    // of it, so a normalizer that lowercases turns "Ab*C" into "ab*c".
    auto flush = [&] {
      out += Normalized(f, piece);
      piece.clear();
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '*' || c == '?') {
        flush();
        out.push_back(c);
      } else if (c == '\\' && i + 1 < pattern.size()) {
        flush();
        out.push_back(c);
        out.push_back(pattern[++i]);
      } else {
        piece.push_back(c);
      }
    }
    flush();
    return out;
  }

  QueryPtr PrefixOrWildcard(const json::object& b, bool wildcard) {
    std::string type = wildcard ? "wildcard" : "prefix";
    float boost = 1;
    auto [field, value] = OneField(b, type, boost);
    const json::value* v = value;
    bool caseInsensitive = false;
    if (value->is_object()) {
      v = nullptr;
      for (const auto& kv : value->get_object()) {
        std::string_view k = kv.key();
        if (k == "value" || (wildcard && k == "wildcard"))
          v = &kv.value();
        else if (k == "case_insensitive")
          caseInsensitive = Flag(kv.value(), type, k);
        else if (k == "rewrite")
          throw base::NotSupported("[" + type + "] " + std::string(k));
        else if (!Common(k, kv.value(), type, boost))
          Unsupported(type, k);
      }
      if (!v) throw QueryParsing("[" + type + "] requires a value");
    }
    const Field* f = Resolve(field);
    if (!f) return std::make_shared<MatchNone>();
    if (f->type != FieldType::kKeyword && f->type != FieldType::kText)
      throw ShardError("Can only use " + type + " queries on keyword and text fields - not on [" +
                       f->path + "] which is of type [" + std::string(catalog::TypeName(f->type)) +
                       "]");
    CheckSearchable(*f);
    auto q = std::make_shared<MultiTerm>();
    q->field = f->path;
    q->boost = boost;
    std::string text = base::ScalarText(*v);
    // A wildcard always gets a glob. A prefix needs one only when case is ignored, built from its
    // escaped text and a star; otherwise the plain prefix is used as given, which scans just the
    // terms that start with it.
    if (wildcard)
      q->glob.emplace(NormalizePattern(*f, text), caseInsensitive);
    else if (caseInsensitive)
      q->glob.emplace(Glob::Escape(text) + "*", true);
    else
      q->prefix = text;
    return q;
  }

  QueryPtr NestedQuery(const json::object& b) {
    auto q = std::make_shared<Nested>();
    const json::value* inner = nullptr;
    const json::value* innerHits = nullptr;
    bool ignoreUnmapped = false;
    for (const auto& kv : b) {
      std::string_view k = kv.key();
      if (k == "path")
        q->path = base::ScalarText(kv.value());
      else if (k == "query")
        inner = &kv.value();
      else if (k == "score_mode")
        q->scoreMode = base::ScalarText(kv.value());
      else if (k == "ignore_unmapped")
        ignoreUnmapped = base::ScalarText(kv.value()) == "true";
      else if (k == "inner_hits")
        innerHits = &kv.value();
      else if (!Common(k, kv.value(), "nested", q->boost))
        Unsupported("nested", k);
    }
    if (!inner) throw QueryParsing("[nested] requires 'query' field");
    if (q->path.empty()) throw QueryParsing("[nested] requires 'path' field");
    static constexpr std::string_view kModes[] = {"avg", "sum", "max", "min", "none"};
    if (std::find(std::begin(kModes), std::end(kModes), q->scoreMode) == std::end(kModes))
      throw base::BadRequest("illegal score_mode [" + q->scoreMode + "]");
    const Field* f = index_.GetMapping().Find(q->path);
    // An unmapped path is an error unless ignore_unmapped is set, in which case the query matches
    // nothing and its inner query is not compiled.
    if (!f) {
      if (ignoreUnmapped) return std::make_shared<MatchNone>();
      throw CreateFailed("[nested] failed to find nested object under path [" + q->path + "]");
    }
    if (f->type != FieldType::kNested)
      throw CreateFailed("[nested] nested object under path [" + q->path +
                         "] is not of nested type");
    // Raised while the inner query is compiled, so that InnerHits can tell it is being called from
    // within another nested query. It is lowered again before this query's own inner_hits are
    // read.
    ++nestedDepth_;
    size_t namedBefore = named_.size();
    q->inner = Compile(*inner);
    --nestedDepth_;
    if (innerHits) {
      InnerHits(*innerHits, *q);
      // InnerHits has just appended its request, so back() is the one for this query. The names
      // added since namedBefore are those of the inner query, which the hits can then be checked
      // against.
      innerHits_.back().named.assign(named_.begin() + static_cast<ptrdiff_t>(namedBefore),
                                     named_.end());
    }
    return q;
  }

  QueryPtr Bool(const json::object& b) {
    auto q = std::make_shared<BoolQuery>();
    std::optional<std::string> msm;
    size_t clauses = 0;
    for (const auto& kv : b) {
      std::string_view k = kv.key();
      std::vector<QueryPtr>* list = nullptr;
      if (k == "must")
        list = &q->must;
      else if (k == "filter")
        list = &q->filter;
      else if (k == "should")
        list = &q->should;
      else if (k == "must_not" || k == "mustNot")
        list = &q->mustNot;
      if (list) {
        if (kv.value().is_array()) {
          // A list is compiled clause by clause and a single object counts as a list of one. The
          // same key given through either form adds to the same list.
          for (const auto& c : kv.value().get_array()) list->push_back(Compile(c));
          clauses += kv.value().get_array().size();
        } else if (kv.value().is_object()) {
          list->push_back(Compile(kv.value()));
          ++clauses;
        } else {
          throw QueryParsing("[bool] query does not support [" + std::string(k) + "]");
        }
        continue;
      }
      if (k == "minimum_should_match")
        msm = base::ScalarText(kv.value());
      else if (k == "adjust_pure_negative")
        continue;
      else if (!Common(k, kv.value(), "bool", q->boost))
        Unsupported("bool", k);
    }
    // Counts the clauses directly in this bool over its four lists; those of a bool inside it are
    // counted when that one is compiled.
    if (static_cast<int64_t>(clauses) > limits_.maxClauseCount)
      throw base::Error(400, "too_many_clauses",
                        "maxClauseCount is set to " + std::to_string(limits_.maxClauseCount));
    if (msm) {
      int64_t n = static_cast<int64_t>(q->should.size());
      // Resolved only now because it depends on the final number of should clauses. n + 1 is kept
      // as a value that can't be reached: with 2 clauses, "5" becomes 3 and BoolQuery::Matches
      // returns nothing.
      q->minimumShouldMatch = std::clamp<int64_t>(MinimumShouldMatch(*msm, n), 0, n + 1);
      // No should clause: a minimum of one or more matches nothing, as a
      // minimum above the number of clauses does.
      if (n == 0 && *q->minimumShouldMatch > 0) q->minimumShouldMatch = 1;
    }
    return q;
  }

  // Builds the tree of rules, calling itself for the parts of all_of and any_of. Each rule object
  // has a single key that names its kind.
  RulePtr IntervalRule(const Field& f, const json::value& v) {
    if (!v.is_object() || v.get_object().size() != 1)
      throw QueryParsing("Expected a single interval rule");
    std::string kind(v.get_object().begin()->key());
    const json::value& body = v.get_object().begin()->value();
    if (!body.is_object()) throw QueryParsing("[intervals] rule [" + kind + "] must be an object");
    const json::object& o = body.get_object();
    auto analyzerOf = [&](const json::object& ob) {
      std::string name;
      if (auto a = ob.if_contains("analyzer")) name = base::ScalarText(*a);
      return AnalyzerFor(f, name, "intervals");
    };
    // Refuses options the rule's kind doesn't know, and tells those that exist but can't be served
    // here apart from misspelt ones.
    auto check = [&](std::initializer_list<std::string_view> allowed) {
      for (const auto& kv : o)
        if (std::find(allowed.begin(), allowed.end(), kv.key()) == allowed.end()) {
          if (kv.key() == "filter" || kv.key() == "use_field")
            throw base::NotSupported("[intervals] " + std::string(kv.key()));
          throw QueryParsing("[" + kind + "] unknown field [" + std::string(kv.key()) + "]");
        }
    };
    auto maxGaps = [&](const json::object& ob) -> int64_t {
      if (auto g = ob.if_contains("max_gaps")) return std::stoll(base::ScalarText(*g));
      // Minus one means no limit on the gaps, as AllOf reads it.
      return -1;
    };
    auto ordered = [&](const json::object& ob) {
      auto g = ob.if_contains("ordered");
      return g && base::ScalarText(*g) == "true";
    };
    if (kind == "match") {
      check({"query", "max_gaps", "ordered", "analyzer"});
      auto q = o.if_contains("query");
      if (!q) throw QueryParsing("[match] requires [query]");
      auto tokens = analyzerOf(o)->Analyze(
          std::vector<std::u16string>{base::Utf8ToUtf16(base::ScalarText(*q))});
      auto all = std::make_shared<AllOf>();
      all->ordered = ordered(o);
      all->maxGaps = maxGaps(o);
      // Each token becomes a rule of its own under an AllOf, which then looks after order and
      // gaps.
      for (const auto& t : tokens) {
        auto r = std::make_shared<TermsRule>();
        r->terms.push_back(base::Utf16ToUtf8(t.term));
        all->rules.push_back(r);
      }
      if (all->rules.empty()) throw base::BadRequest("[match] produced no terms for [intervals]");
      // A single term needs neither order nor gaps, so its rule is used without the AllOf around
      // it.
      if (all->rules.size() == 1) return all->rules[0];
      return all;
    }
    if (kind == "prefix" || kind == "wildcard") {
      check({kind == "prefix" ? "prefix" : "pattern", "analyzer"});
      auto p = o.if_contains(kind == "prefix" ? "prefix" : "pattern");
      if (!p) throw QueryParsing("[" + kind + "] requires a value");
      auto a = analyzerOf(o);
      // The text is normalized and not split into tokens, so it can be compared with the start or
      // whole of indexed terms.
      auto norm = [&](const std::string& s) {
        return base::Utf16ToUtf8(a->Normalize(base::Utf8ToUtf16(s)));
      };
      auto r = std::make_shared<TermsRule>();
      r->expand = true;
      std::string text = base::ScalarText(*p);
      if (kind == "prefix") {
        r->prefix = norm(text);
      } else {
        std::string pattern, piece;
        for (char c : text) {
          if (c == '*' || c == '?') {
            // The pieces between wildcards are normalized one by one, so that the analyzer never
            // sees a '*' or '?'.
            pattern += norm(piece) + c;
            piece.clear();
          } else {
            piece.push_back(c);
          }
        }
        pattern += norm(piece);
        // Used as text for the error message; the matching goes by the glob, whose own prefix
        // Expand starts from.
        r->prefix = pattern;
        r->glob.emplace(pattern);
      }
      return r;
    }
    if (kind == "all_of" || kind == "any_of") {
      check(kind == "all_of"
                ? std::initializer_list<std::string_view>{"intervals", "max_gaps", "ordered"}
                : std::initializer_list<std::string_view>{"intervals"});
      auto list = o.if_contains("intervals");
      // An empty list is refused, which AllOf::Candidates depends on when it starts from its first
      // rule.
      if (!list || !list->is_array() || list->get_array().empty())
        throw QueryParsing("[" + kind + "] requires a list of [intervals]");
      std::vector<RulePtr> rules;
      for (const auto& e : list->get_array()) rules.push_back(IntervalRule(f, e));
      if (kind == "any_of") {
        auto r = std::make_shared<AnyOf>();
        r->rules = std::move(rules);
        return r;
      }
      auto r = std::make_shared<AllOf>();
      r->rules = std::move(rules);
      r->ordered = ordered(o);
      r->maxGaps = maxGaps(o);
      // Each document is tried in all orders of the rules: 720 for six, but already 5,040 for
      // seven.
      if (!r->ordered && r->rules.size() > 6)
        throw base::NotSupported("[all_of] unordered over more than 6 rules");
      return r;
    }
    if (kind == "fuzzy") throw base::NotSupported("the [fuzzy] interval rule");
    throw QueryParsing("Unknown interval type [" + kind + "]");
  }

  QueryPtr Intervals(const json::object& b) {
    float boost = 1;
    auto [field, value] = OneField(b, "intervals", boost);
    const Field* f = Resolve(field);
    if (!value->is_object()) throw QueryParsing("[intervals] field must hold a rule");
    // Copies the object without boost and _name, so that what is left must be the single rule.
    json::object rule;
    for (const auto& kv : value->get_object())
      if (!Common(kv.key(), kv.value(), "intervals", boost)) rule[kv.key()] = kv.value();
    // The rule of an unmapped field is not read; the query just matches nothing.
    if (!f) return std::make_shared<MatchNone>();
    if (f->type != FieldType::kText)
      throw ShardError("Can only use interval queries on text fields - not on [" + f->path +
                       "] which is of type [" + std::string(catalog::TypeName(f->type)) + "]");
    auto q = std::make_shared<IntervalsQuery>();
    q->field = f->path;
    q->boost = boost;
    q->rule = IntervalRule(*f, rule);
    return q;
  }

  void InnerHits(const json::value& v, const Nested& q) {
    if (!v.is_object()) throw QueryParsing("[inner_hits] must be an object");
    // The depth has been lowered for the query these hits belong to, so anything above 0 comes
    // from a nested query further out.
    if (nestedDepth_ > 0) throw base::NotSupported("[inner_hits] of a nested query inside another");
    // Looks at each path above this one: for "a.b.c" that is "a" and "a.b". A nested field among
    // them is refused.
    for (size_t dot = q.path.find('.'); dot != std::string::npos; dot = q.path.find('.', dot + 1))
      if (const Field* up = index_.GetMapping().Find(q.path.substr(0, dot));
          up && up->type == FieldType::kNested)
        throw base::NotSupported("[inner_hits] on a nested path inside another");
    InnerHitsRequest r;
    // The path serves as the name until the request gives one.
    r.name = r.path = q.path;
    r.query = q.inner;
    for (const auto& kv : v.get_object()) {
      std::string_view k = kv.key();
      if (k == "name") {
        r.name = base::ScalarText(kv.value());
        r.nameGiven = true;
      } else if (k == "from" || k == "size") {
        // Wrapped in an object with one key because GetInt reads a member of an object; the
        // option's name is passed along separately.
        json::object one{{"v", kv.value()}};
        auto n = base::GetInt(one, "v", std::string(k));
        if (!n) throw QueryParsing("[inner_hits] [" + std::string(k) + "] must be a number");
        (k == "from" ? r.from : r.size) = *n;
      } else if (k == "_source") {
        if (!kv.value().is_bool())
          throw base::NotSupported("[inner_hits] _source other than true or false");
        r.source = kv.value().get_bool();
      } else if (k == "ignore_unmapped") {
        continue;
      } else {
        throw base::NotSupported("the inner_hits option [" + std::string(k) + "]");
      }
    }
    if (r.from < 0 || r.size < 0)
      throw base::BadRequest("[inner_hits] from and size must not be negative");
    // Names have to differ over the whole request, so two inner_hits on one path need a name of
    // their own.
    for (const auto& other : innerHits_)
      if (other.name == r.name)
        throw base::BadRequest("[inner_hits] already contains an entry for key [" + r.name + "]");
    innerHits_.push_back(std::move(r));
  }

  // The index and the limits are held by reference and have to outlive the compiler.
  const catalog::Index& index_;
  const QueryLimits& limits_;
  Field idField_;
  int nestedDepth_ = 0;
};

}  // namespace

Scored Query::Score(Context& c, const std::string& level) const {
  // For nodes without a Score of their own: each match gets the boost. within is not looked at, so
  // the result may hold documents the caller doesn't want; BoolQuery intersects them away.
  return Constant(Match(c, level), boost);
}

uint64_t Stats::DocFreq(const std::string& field, const std::string& term) {
  auto key = std::make_pair(field, term);
  if (auto it = docFreq_.find(key); it != docFreq_.end()) return it->second;
  uint64_t n = 0;
  // Summed over all segments, so a term has the same idf in each of them and scores from different
  // segments can be compared. The result is kept, as each segment's scorer asks for it again.
  for (const auto* s : segments_)
    if (const auto* f = s->Find(field)) {
      size_t i = f->terms.LowerBound(term);
      if (i < f->terms.terms.size() && f->terms.terms[i] == term) n += f->terms.postings.Count(i);
    }
  docFreq_[key] = n;
  return n;
}

std::pair<uint64_t, uint64_t> Stats::FieldStats(const std::string& field) {
  if (auto it = fields_.find(field); it != fields_.end()) return it->second;
  std::pair<uint64_t, uint64_t> out{0, 0};
  for (const auto* s : segments_)
    if (const auto* f = s->Find(field)) {
      // first is the number of documents with the field, second the sum of their lengths; Bm25
      // divides the two for the average length. A segment without the field adds nothing.
      out.first += f->exists ? f->exists->cardinality() : 0;
      out.second += f->norms.sum;
    }
  fields_[field] = out;
  return out;
}

CompiledQuery CompileSearch(const json::value* query, const catalog::Index& index,
                            const QueryLimits& limits) {
  Compiler c(index, limits);
  CompiledQuery out;
  // A missing or null query matches everything, and has neither names nor inner hits.
  if (!query || query->is_null()) {
    out.query = std::make_shared<MatchAll>();
    return out;
  }
  out.query = c.Compile(*query);
  // Taken after Compile has returned, because the lists are filled while it runs.
  out.named = std::move(c.named_);
  out.innerHits = std::move(c.innerHits_);
  return out;
}

QueryPtr Compile(const json::value* query, const catalog::Index& index, const QueryLimits& limits) {
  return CompileSearch(query, index, limits).query;
}

bool IsShardError(const base::Error& e) {
  static constexpr std::string_view kMark = "is not supported by the embedded engine";
  std::string_view reason = e.Reason();
  // Recognizes an unsupported feature by the ending of its reason, so that wording and the one in
  // the error itself have to stay the same.
  bool unsupported =
      reason.size() >= kMark.size() && reason.substr(reason.size() - kMark.size()) == kMark;
  // What remains are errors that depend on the index, such as an unknown analyzer or a field that
  // is not indexed. Malformed and unsupported requests are not among them.
  return !unsupported && e.Type() != "parsing_exception" && e.Type() != "x_content_parse_exception";
}

}  // namespace searchdb::search
