// Stemmers (libstemmer's Snowball algorithms and a light German stemmer),
// German normalisation and the lookup of predefined stop word lists.
#include <libstemmer.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "searchdb/analysis/components.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"

namespace searchdb::analysis::detail {

namespace json = boost::json;

namespace {

// libstemmer's stemmers keep state between calls: one per thread and
// algorithm.
sb_stemmer* ThreadStemmer(const std::string& algorithm) {
  // Owns this thread's stemmers by algorithm name. The map holds raw pointers, so the destructor
  // must release them when the thread ends.
  struct Cache {
    std::map<std::string, sb_stemmer*> stemmers;
    ~Cache() {
      for (auto& [_, s] : stemmers) sb_stemmer_delete(s);
    }
  };
  // Filters with the same algorithm share one stemmer within a thread. Since no other thread sees
  // the cache, neither the lookup nor the stemming needs a lock.
  thread_local Cache cache;
  auto it = cache.stemmers.find(algorithm);
  if (it != cache.stemmers.end()) return it->second;
  sb_stemmer* s = sb_stemmer_new(algorithm.c_str(), "UTF_8");
  // Checked before the emplace, so a failed creation never leaves a null entry in the cache.
  if (!s) throw base::Internal("libstemmer has no algorithm [" + algorithm + "]");
  cache.stemmers.emplace(algorithm, s);
  return s;
}

class SnowballFilter : public TokenFilter {
 public:
  // The name is not checked here: an unknown one throws from ThreadStemmer at the first Apply.
  // HasSnowball lets a caller test it beforehand.
  explicit SnowballFilter(std::string algorithm) : algorithm_(std::move(algorithm)) {}
  bool MarksKeywords() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    sb_stemmer* s = ThreadStemmer(algorithm_);
    for (auto& t : tokens) {
      if (t.keyword || t.term.empty()) continue;
      // The stemmer is created for UTF-8 while terms are UTF-16, hence a conversion on the way in
      // and another on the way out.
      std::string utf8 = base::Utf16ToUtf8(t.term);
      const sb_symbol* out = sb_stemmer_stem(s, reinterpret_cast<const sb_symbol*>(utf8.data()),
                                             static_cast<int>(utf8.size()));
      if (!out) throw base::Internal("libstemmer ran out of memory");
      // The result sits in a buffer owned by the stemmer, which the next sb_stemmer_stem call
      // overwrites. Both the copy and the length must be taken before the loop moves on.
      t.term = base::Utf8ToUtf16(
          std::string_view(reinterpret_cast<const char*>(out), sb_stemmer_length(s)));
    }
  }

 private:
  std::string algorithm_;
};

// The light German stemmer of Savoy: accents removed, then two rounds of
// suffix stripping that keep the stem at least three letters long.
class GermanLightStemmer : public TokenFilter {
 public:
  bool MarksKeywords() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    for (auto& t : tokens)
      if (!t.keyword) Stem(t.term);
  }

 private:
  // Letters after which a final "s" (Step1) or "st" (Step2) counts as an ending. "kinds" becomes
  // "kind", but "haus" keeps its "s" because "u" is not listed.
  static bool StEnding(char16_t c) {
    switch (c) {
      case u'b':
      case u'd':
      case u'f':
      case u'g':
      case u'h':
      case u'k':
      case u'l':
      case u'm':
      case u'n':
      case u't':
        return true;
      default:
        return false;
    }
  }
  // Tests only the first len units of s, because the steps pass a shrinking length and leave the
  // string itself uncut until Stem resizes it.
  static bool EndsWith(const std::u16string& s, size_t len, std::u16string_view suffix) {
    return len >= suffix.size() &&
           std::u16string_view(s).substr(len - suffix.size(), suffix.size()) == suffix;
  }
  // Returns the new length after removing at most one ending. Each length guard leaves three
  // units: "ern" needs six, the two-letter endings five, a single letter four.
  static size_t Step1(const std::u16string& s, size_t len) {
    if (len > 5 && EndsWith(s, len, u"ern")) return len - 3;
    if (len > 4 && (EndsWith(s, len, u"em") || EndsWith(s, len, u"en") || EndsWith(s, len, u"er") ||
                    EndsWith(s, len, u"es")))
      return len - 2;
    if (len > 3 && s[len - 1] == u'e') return len - 1;
    if (len > 3 && s[len - 1] == u's' && StEnding(s[len - 2])) return len - 1;
    return len;
  }
  // Works on the length left by Step1, with the same minimum of three units. The guard on "st"
  // also keeps the index len - 3 in range.
  static size_t Step2(const std::u16string& s, size_t len) {
    if (len > 5 && EndsWith(s, len, u"est")) return len - 3;
    if (len > 4 && (EndsWith(s, len, u"er") || EndsWith(s, len, u"en"))) return len - 2;
    if (len > 4 && EndsWith(s, len, u"st") && StEnding(s[len - 3])) return len - 2;
    return len;
  }
  static void Stem(std::u16string& s) {
    for (auto& c : s) {
      switch (c) {
        case u'ä':
        case u'à':
        case u'á':
        case u'â':
          c = u'a';
          break;
        case u'ö':
        case u'ò':
        case u'ó':
        case u'ô':
          c = u'o';
          break;
        case u'ï':
        case u'ì':
        case u'í':
        case u'î':
          c = u'i';
          break;
        case u'ü':
        case u'ù':
        case u'ú':
        case u'û':
          c = u'u';
          break;
        default:
          break;
      }
    }
    // "kleinsten" has 9 units: Step1 drops "en" to give 7 ("kleinst"), then Step2 drops "st" after
    // "n" to give 5 ("klein").
    s.resize(Step2(s, Step1(s, s.size())));
  }
};

// Folds umlauts and their two-letter spellings (ae, oe, ue) alike and
// spells ß as ss, so that both spellings of a word meet.
class GermanNormalization : public TokenFilter {
 public:
  bool Normalizing() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    for (auto& t : tokens) Normalize(t.term);
  }

 private:
  static void Normalize(std::u16string& s) {
    // The state describes the previous letter. After kUmlautBase an "e" is read as the second half
    // of a spelled-out umlaut and dropped; after kVowel or kNone it is kept.
    enum { kNone, kVowel, kUmlautBase } state = kNone;
    std::u16string out;
    out.reserve(s.size());
    for (char16_t c : s) {
      switch (c) {
        case u'a':
        case u'o':
          state = kUmlautBase;
          out.push_back(c);
          break;
        case u'u':
          // A "u" takes a following "e" as an umlaut only when no vowel or "q" precedes it. So
          // "mueller" becomes "muller", while "bauer", "neue" and "quelle" keep their "e".
          state = state == kNone ? kUmlautBase : kVowel;
          out.push_back(c);
          break;
        case u'e':
          if (state != kUmlautBase) out.push_back(c);
          // Set even when the "e" was dropped, so a second "e" survives: "aee" becomes "ae".
          state = kVowel;
          break;
        case u'i':
        case u'q':
        case u'y':
          state = kVowel;
          out.push_back(c);
          break;
        case u'ä':
          out.push_back(u'a');
          // The umlaut is already folded, so an "e" after it is a letter of its own and must stay;
          // kUmlautBase here would drop it.
          state = kVowel;
          break;
        case u'ö':
          out.push_back(u'o');
          state = kVowel;
          break;
        case u'ü':
          out.push_back(u'u');
          state = kVowel;
          break;
        case u'ß':
          out += u"ss";
          state = kNone;
          break;
        default:
          state = kNone;
          out.push_back(c);
      }
    }
    s.swap(out);
  }
};

// Splits at spaces only. Leading, trailing and repeated spaces yield no empty words.
std::vector<std::u16string> Split(std::string_view words) {
  std::vector<std::u16string> out;
  size_t b = 0;
  while (b < words.size()) {
    size_t e = words.find(' ', b);
    if (e == std::string_view::npos) e = words.size();
    if (e > b) out.push_back(base::Utf8ToUtf16(words.substr(b, e - b)));
    b = e + 1;
  }
  return out;
}

std::vector<std::u16string> Predefined(std::string_view name) {
  // Handled before the lookup, so "_none_" gives an empty list and any other name must be in
  // StopLists or it throws.
  if (name == "_none_") return {};
  auto it = StopLists().find(name);
  if (it == StopLists().end())
    throw base::NotSupported("stop word list [" + std::string(name) + "]");
  return Split(it->second);
}

}  // namespace

bool HasSnowball(std::string_view algorithm) {
  // The list from libstemmer ends with a null pointer. The comparison is exact, including case.
  for (const char** l = sb_stemmer_list(); *l; ++l)
    if (algorithm == *l) return true;
  return false;
}

std::shared_ptr<const TokenFilter> MakeSnowballFilter(std::string algorithm) {
  return std::make_shared<SnowballFilter>(std::move(algorithm));
}
std::shared_ptr<const TokenFilter> MakeGermanLightStemmer() {
  return std::make_shared<GermanLightStemmer>();
}
std::shared_ptr<const TokenFilter> MakeGermanNormalization() {
  return std::make_shared<GermanNormalization>();
}

// Reads the stop words under key, which may be one predefined list name or a list mixing such
// names with plain words. A missing key and an explicit null both select the list named by deflt.
std::vector<std::u16string> StopWords(const json::object& p, std::string_view key,
                                      std::string_view deflt) {
  if (p.contains(std::string(key) + "_path"))
    throw base::NotSupported("[" + std::string(key) + "_path]");
  auto it = p.find(key);
  if (it == p.end() || it->value().is_null()) return Predefined(deflt);
  if (it->value().is_string()) {
    std::string_view s = it->value().get_string();
    if (!s.empty() && s.front() == '_' && s.back() == '_') return Predefined(s);
  }
  std::vector<std::u16string> out;
  auto list = base::GetStringList(p, key, key);
  for (const auto& w : *list) {
    // Predefined names expand in place, so order and duplicates are kept: ["_none_", "foo"] gives
    // just "foo". The size test leaves "_" and "__" as plain words here.
    if (w.size() > 2 && w.front() == '_' && w.back() == '_') {
      auto more = Predefined(w);
      out.insert(out.end(), more.begin(), more.end());
    } else {
      out.push_back(base::Utf8ToUtf16(w));
    }
  }
  return out;
}

}  // namespace searchdb::analysis::detail
