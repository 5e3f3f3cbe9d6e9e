/*
 * Turns a typed text and a list of index fields into one engine query. textQuery picks the query
 * form by mode; the text and interval modes cut the text with splitWords, classify the pieces
 * through wordPos, and hand them to termQuery or intervalQuery. Interval rules nest by way of
 * spanGroups, so that an all-star word loosens the gap between its neighbours. Building a query
 * contacts the engine just for prefix and wildcard words in termQuery, where WPos::normalize needs
 * the system configuration in the context and the client in the global registry. The calls on one
 * thread share a word segmenter.
 */
#include "api/search/text_query.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "api/indexer/client.h"
#include "api/search/fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "elastic/interval_query.h"
#include "elastic/match_query.h"
#include "elastic/prefix_query.h"
#include "elastic/wildcard_query.h"

namespace vyro::search {

namespace {

constexpr const char* kWildcardOnly = "Unable to search wildcard only";

// A word segmenter per thread: making one loads the rules, cloning is cheap
// but setText on a kept one is cheaper still.
icu::BreakIterator& wordBreaker() {
  // An iterator carries its current text and position, so threads cannot share one. If the
  // initialiser throws, the variable counts as uninitialised and the next call on this thread
  // tries again.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> b(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !b) {
      throw base::Panic(base::Sprintf("word segmenter: %s", u_errorName(status)));
    }
    return b;
  }();
  return *it;
}

// Looks at the first code point alone. s must not be empty, because U8_NEXT reads a byte before it
// checks the length. An ill-formed sequence gives a negative c and counts as no white space.
bool startsWithWhiteSpace(std::string_view s) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

}  // namespace

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  // The UText refers to the bytes of text without copying them, and being allocated here it has to
  // be closed on the way out.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) throw base::Error(base::Sprintf("splitWords: %s", u_errorName(status)));
  icu::BreakIterator& it = wordBreaker();
  it.setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    throw base::Error(base::Sprintf("splitWords: %s", u_errorName(status)));
  }
  std::string word;
  bool open = false;
  // Ends the word being collected. The open flag keeps runs of white space, or white space at
  // either end, from adding empty words; clear() brings the moved-from string back to a known
  // state.
  auto close = [&] {
    if (open) out.push_back(std::move(word));
    word.clear();
    open = false;
  };
  // With UTF-8 text the boundaries are byte offsets.
  for (int32_t start = it.first(), end = it.next(); end != icu::BreakIterator::DONE;
       start = end, end = it.next()) {
    const std::string_view seg = text.substr(start, end - start);
    // The status describes the segment that ends at the current boundary, so it has to be read
    // before the loop calls next() again.
    const int32_t kind = it.getRuleStatus();
    if (kind >= UBRK_WORD_NONE && kind < UBRK_WORD_NONE_LIMIT) {
      if (startsWithWhiteSpace(seg)) {
        close();
        continue;
      }
      // Punctuation is glued to its neighbours: "abc-def" arrives as "abc", "-", "def" and leaves
      // as one word. Wildcards and backslashes stay in the word the same way, which wildcardPos
      // relies on.
      word.append(seg);
      open = true;
    } else if (kind < UBRK_WORD_LETTER_LIMIT) {  // number or letter
      word.append(seg);
      open = true;
    } else if (kind < UBRK_WORD_IDEO_LIMIT) {
      // The segmenter's dictionary joins kana and ideographs into words;
      // word boundaries alone keep only runs of katakana together, every
      // other character is a word of its own.
      close();
      // Starts false for each segment, so out.back() is used only after this segment has added a
      // word. "カタカナ" stays one word, "东京" becomes two.
      bool katakana = false;
      for (int32_t i = 0; i < static_cast<int32_t>(seg.size());) {
        const int32_t at = i;
        UChar32 c;
        U8_NEXT(seg.data(), i, static_cast<int32_t>(seg.size()), c);
        const bool k = u_getIntPropertyValue(c, UCHAR_WORD_BREAK) == U_WB_KATAKANA;
        if (k && katakana) {
          out.back().append(seg.substr(at, i - at));
        } else {
          out.emplace_back(seg.substr(at, i - at));
        }
        katakana = k;
      }
    }
  }
  // A text that does not end in white space still has its last word open here.
  close();
  it.setText(icu::UnicodeString());  // drop the reference to the text
  utext_close(ut);
  return out;
}

WPos wildcardPos(std::string_view word) {
  WPos p;
  p.input = std::string(word);
  // Must come before the star test: find_first_not_of finds nothing in an empty word either, which
  // would make it all stars.
  if (word.empty()) return p;
  if (word.find_first_not_of('*') == std::string_view::npos) {
    p.allStar = true;
    p.count = static_cast<int>(word.size());
    return p;
  }
  // Returns before the scan, so stars in a fuzzy word are not counted: "~abc*" keeps count 0 and
  // no prefix flag.
  if (word.front() == '~') {
    p.isFuzzy = true;
    return p;
  }
  // trailing: the unescaped stars that end the bytes scanned so far.
  int trailing = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\\') {
      // A backslash at the very end moves i past the size, which just ends the loop.
      ++i;  // the escaped byte is literal
      trailing = 0;
    } else if (c == '*' || c == '?') {
      ++p.count;
      trailing = c == '*' ? trailing + 1 : 0;
    } else {
      trailing = 0;
    }
  }
  if (p.count == 0) return p;
  // Equal counts mean that the wildcards are all stars and all at the end. "abc**" has 2 and 2 and
  // is a prefix; "a*b*" has count 2 but trailing 1, and "abc*?" count 2 but trailing 0, so both
  // are wildcard words.
  if (trailing == p.count) {
    p.isPrefix = true;
  } else {
    p.hasWildcard = true;
  }
  return p;
}

WordPositions wordPos(const std::vector<std::string>& words) {
  WordPositions r;
  r.words.reserve(words.size());
  for (const auto& w : words) r.words.push_back(wildcardPos(w));
  for (int i = 0; i < static_cast<int>(r.words.size()); ++i) {
    if (r.words[i].allStar) continue;
    if (r.first < 0) r.first = i;
    r.last = i;
  }
  return r;
}

std::vector<Group> spanGroups(const std::vector<WPos>& words, int first, int last) {
  std::vector<Group> out;
  if (first < 0 || last < 0) return out;
  std::vector<int> group;
  bool open = false;
  for (int i = first; i <= last; ++i) {
    if (words[i].allStar) continue;
    // Looking one word ahead decides whether a group opens, goes on or closes. For a * ** b * c,
    // word 0 opens the group, word 3 joins it and word 5 closes it, giving {0, 3, 5}; the star
    // indexes are never stored.
    const bool nextStar = i + 1 <= last && words[i + 1].allStar;
    if (open) {
      group.push_back(i);
      if (!nextStar) {
        out.emplace_back(std::move(group));
        group.clear();
        open = false;
      }
    } else if (nextStar) {
      group = {i};
      open = true;
    } else {
      out.emplace_back(i);
    }
  }
  // Reached when the range itself ends in an all-star word. Ranges from wordPos end on another
  // kind of word, which closes the group inside the loop.
  if (open) out.emplace_back(std::move(group));
  return out;
}

namespace {

// The word without its trailing stars (a prefix word's stars are all at
// the end).
std::string withoutStars(const WPos& p) {
  // Escaped stars are not in count and so survive: "abc**" becomes "abc", while "ab\**" has count
  // 1 and becomes "ab\*". Valid for prefix words only.
  return p.input.substr(0, p.input.size() - static_cast<size_t>(p.count));
}

// Declared ahead because wordRule and allOf call each other. The recursion goes one level deep: a
// group's list holds no all-star words, so the inner call gets single indexes only.
std::shared_ptr<elastic::IntervalQueryRuleAllOf> allOf(const WordPositions& pos,
                                                       const std::vector<int>& indexes,
                                                       bool ordered);

elastic::IntervalQueryRulePtr wordRule(const WordPositions& pos, const Group& g, bool ordered) {
  if (const auto* list = std::get_if<std::vector<int>>(&g)) {
    auto rule = allOf(pos, *list, ordered);
    // Replaces the gap limit allOf has set. An all-star word stands for any number of words
    // between its neighbours, even in an ordered query, while the enclosing rule keeps its own
    // limit.
    rule->MaxGaps(-1).Ordered(ordered);
    return rule;
  }
  const WPos& w = pos.words[std::get<int>(g)];
  if (w.isPrefix) return elastic::NewIntervalQueryRulePrefix(withoutStars(w));
  if (w.hasWildcard) return elastic::NewIntervalQueryRuleWildcard(w.input);
  return elastic::NewIntervalQueryRuleMatch(w.input);
}

std::shared_ptr<elastic::IntervalQueryRuleAllOf> allOf(const WordPositions& pos,
                                                       const std::vector<int>& indexes,
                                                       bool ordered) {
  // The groups of the words at these indexes, as of a list of its own.
  std::vector<WPos> sub;
  sub.reserve(indexes.size());
  for (int i : indexes) sub.push_back(pos.words[i]);
  WordPositions subPos;
  subPos.words = std::move(sub);
  // first and last are counted anew because positions in sub differ from those in pos. All-star
  // words before first or after last drop out without any effect on the gaps.
  for (int i = 0; i < static_cast<int>(subPos.words.size()); ++i) {
    if (subPos.words[i].allStar) continue;
    if (subPos.first < 0) subPos.first = i;
    subPos.last = i;
  }
  std::vector<elastic::IntervalQueryRulePtr> rules;
  for (const Group& g : spanGroups(subPos.words, subPos.first, subPos.last))
    rules.push_back(wordRule(subPos, g, ordered));
  auto r = elastic::NewIntervalQueryRuleAllOf(std::move(rules));
  r->Ordered(ordered).MaxGaps(ordered ? 0 : -1);
  return r;
}

}  // namespace

std::shared_ptr<elastic::IntervalQueryRuleAllOf> intervalQuery(
    const std::vector<std::string>& words, bool ordered) {
  const WordPositions pos = wordPos(words);
  // Nothing to build a rule from: refused as the term-level form refuses it.
  if (pos.first < 0) throw base::Error(kWildcardOnly);
  // Lists all the indexes, so that the top level is built by the same code as a nested group.
  std::vector<int> all(pos.words.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return allOf(pos, all, ordered);
}

elastic::QueryPtr termQuery(const global::Context& ctx, const std::string& field,
                            const std::vector<std::string>& words) {
  return termQuery(ctx, field, wordPos(words));
}

elastic::QueryPtr termQuery(const global::Context& ctx, const std::string& field,
                            const WordPositions& pos) {
  // Catches the empty list as well, for which the loop below would throw nothing and leave a bool
  // without clauses.
  if (pos.first < 0) throw base::Error(kWildcardOnly);
  auto b = elastic::NewBoolQuery();
  b->MinimumNumberShouldMatch(1);
  for (const WPos& w : pos.words) {
    if (w.allStar) throw base::Error(kWildcardOnly);
    if (w.isPrefix) {
      // Works on a copy whose flags and count no longer fit its input; normalize reads input
      // alone.
      WPos stem = w;
      stem.input = withoutStars(w);
      b->Should(elastic::NewPrefixQuery(field, stem.normalize(ctx, field)));
    } else if (w.hasWildcard) {
      b->Should(elastic::NewWildcardQuery(field, w.normalize(ctx, field)));
    } else {
      auto m = elastic::NewMatchQuery(field, boost::json::string(w.input));
      // Should the analyser cut one word into several tokens, all of them have to match.
      m->Operator("AND");
      b->Should(std::move(m));
    }
  }
  return b;
}

std::string placeTokens(std::string_view word, const std::vector<AnalysedToken>& tokens) {
  // In ASCII text the offsets are byte offsets. Else bytes[u] is the byte
  // offset of UTF-16 offset u, for every offset at a character boundary; an
  // offset inside a surrogate pair maps to the end of its character.
  const bool ascii = std::all_of(word.begin(), word.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A four-byte character followed by "x" gives 0, 4, 4, 5: two entries for the surrogate pair,
  // one for "x" and one for the end. The end entry also keeps the table from being empty.
  std::vector<size_t> bytes;
  if (!ascii) bytes.reserve(word.size() + 1);
  for (int32_t i = 0; !ascii && i < static_cast<int32_t>(word.size());) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(word.data(), i, static_cast<int32_t>(word.size()), c);
    bytes.push_back(at);
    if (c > 0xFFFF) bytes.push_back(i);
  }
  if (!ascii) bytes.push_back(word.size());
  auto byteAt = [&](int64_t u) {
    if (u <= 0) return size_t{0};
    if (ascii) return std::min(static_cast<size_t>(u), word.size());
    return bytes[std::min(static_cast<size_t>(u), bytes.size() - 1)];
  };
  std::string out;
  out.reserve(word.size());
  // p is the byte up to which word has been dealt with. For "Foo*Bar?" with foo at 0-3 and bar at
  // 4-7, the "*" is copied as the gap before bar and the "?" as the rest. Tokens are expected in
  // text order.
  size_t p = 0;
  for (const AnalysedToken& t : tokens) {
    const size_t start = byteAt(t.start);
    if (start > p) out.append(word.substr(p, start - p));
    out.append(t.token);
    p = byteAt(t.end);
  }
  if (p < word.size()) out.append(word.substr(p));
  return out;
}

std::string WPos::normalize(const global::Context& ctx, const std::string& field) const {
  return base::WithContext("Unable to normalize word", [&] {
    const systemconfig::Config* sc = ctx.Find(systemconfig::kSystemConfigKey);
    if (!sc) throw base::Error("no system configuration in the context");
    const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
    if (!es) throw base::Error("no search engine client");
    indexer::AnalyzeRequest req;
    req.Text = {input};
    req.Field = field;
    const indexer::AnalyzeTokenResponse res = es->Analyze(ctx, sc->IndexNames.ObjectRead, req);
    std::vector<AnalysedToken> tokens;
    tokens.reserve(res.Tokens.size());
    // The token views point into res, which has to outlive the placeTokens call.
    for (const auto& t : res.Tokens) tokens.push_back({t.Token, t.StartOffset, t.EndOffset});
    return placeTokens(input, tokens);
  });
}

elastic::QueryPtr textQuery(const global::Context& ctx, const SearchObject& element,
                            const std::vector<std::string>& words,
                            const std::vector<std::string>& phrases) {
  const std::string& mode = element.Query;
  const std::string& s = element.String;
  std::vector<elastic::QueryPtr> out;
  out.reserve(words.size() + phrases.size());
  // Word fields come before phrase fields in the result. The flag tells make which kind it has, as
  // the text and interval modes treat a phrase field's text as one unsplit word.
  auto each = [&](auto&& make) {
    for (const auto& w : words) out.push_back(make(w, true));
    for (const auto& w : phrases) out.push_back(make(w, false));
  };
  if (mode == "text") {
    const std::vector<std::string> split =
        words.empty() ? std::vector<std::string>{} : splitWords(s);
    each([&](const std::string& w, bool isWord) {
      // Prefix and wildcard words are analysed per field, so "a* b*" over two word fields makes
      // four requests to the engine.
      return termQuery(ctx, w + ".text", isWord ? split : std::vector<std::string>{s});
    });
  } else if (mode == "exact") {
    // Searches the field itself and not its "text" subfield, with the text neither split nor
    // normalised: case counts, and wildcards in it still work.
    each([&](const std::string& w, bool) { return elastic::NewWildcardQuery(w, s); });
  } else if (mode == "match") {
    each([&](const std::string& w, bool) {
      auto m = elastic::NewMatchQuery(w + ".text", boost::json::string(s));
      m->Operator("AND");
      return m;
    });
  } else if (mode == "match_phrase") {
    each([&](const std::string& w, bool) {
      return elastic::NewMatchPhraseQuery(w + ".text", boost::json::string(s));
    });
  } else if (mode == "intervals" || mode == "intervals_ordered") {
    const bool ordered = mode == "intervals_ordered";
    const std::vector<std::string> split =
        words.empty() ? std::vector<std::string>{} : splitWords(s);
    each([&](const std::string& w, bool isWord) {
      return elastic::NewIntervalQuery(
          w + ".text", intervalQuery(isWord ? split : std::vector<std::string>{s}, ordered));
    });
  } else {
    throw base::Error(base::Sprintf("Unsupported query %q", mode));
  }
  // A lone query goes out without a bool around it; with no fields the bool below has no clauses.
  if (out.size() == 1) return out.front();
  auto b = elastic::NewBoolQuery();
  for (auto& q : out) b->Should(std::move(q));
  b->MinimumNumberShouldMatch(1);
  return b;
}

}  // namespace vyro::search
