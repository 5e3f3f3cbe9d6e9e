// Token filters: case, Unicode normalisation and folding, stop words,
// keyword marking, elision, possessives and trimming.
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <boost/json.hpp>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "searchdb/analysis/components.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"

namespace searchdb::analysis::detail {

namespace json = boost::json;
using base::BadRequest;

namespace {

// Code points above U+FFFF become a surrogate pair. For U+1F600 the remainder is 0xF600: its upper
// bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
void AppendCodePoint(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Guards the fast paths of the filters below. An empty term counts as ASCII.
bool IsAscii(std::u16string_view s) {
  for (char16_t c : s)
    if (c >= 0x80) return false;
  return true;
}

std::u16string FromUnicodeString(const icu::UnicodeString& u) {
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()),
                        static_cast<size_t>(u.length()));
}

// Wraps the term's buffer without copying it, so the string must outlive the alias and stay
// unchanged while ICU reads through it. The false says that no terminating zero is promised.
icu::UnicodeString Alias(const std::u16string& s) {
  return icu::UnicodeString(false, reinterpret_cast<const UChar*>(s.data()),
                            static_cast<int32_t>(s.size()));
}

// Applies fn to each term.
template <class Fn>
class TermFilter : public TokenFilter {
 public:
  TermFilter(Fn fn, bool normalizing) : fn_(std::move(fn)), normalizing_(normalizing) {}
  void Apply(std::vector<Token>& tokens) const override {
    // Only the text changes; positions and offsets stay. A term that fn empties remains in the
    // stream as an empty token.
    for (auto& t : tokens) fn_(t.term);
  }
  bool Normalizing() const override { return normalizing_; }

 private:
  Fn fn_;
  bool normalizing_;
};

// Deduces the functor's type, so callers can pass a function or an object.
template <class Fn>
std::shared_ptr<const TokenFilter> Terms(Fn fn, bool normalizing = true) {
  return std::make_shared<TermFilter<Fn>>(std::move(fn), normalizing);
}

// Maps each code point through fn, as Java's Character.toLowerCase and
// toUpperCase do (simple case mappings).
template <class Fn>
void MapCodePoints(std::u16string& term, Fn fn) {
  std::u16string out;
  out.reserve(term.size());
  for (size_t i = 0; i < term.size();) {
    char32_t c = CodePointAt(term, i);
    AppendCodePoint(out, fn(c));
    // Advances by the length of the code point read, not of the one written, since the index runs
    // over the input.
    i += CodePointLength(c);
  }
  term.swap(out);
}

// Callers check IsAscii first; other letters would pass through unchanged.
void AsciiLowerCase(std::u16string& term) {
  for (auto& c : term)
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
}

// The mapping looks at one code point at a time and knows no language, which is why Turkish has a
// function of its own.
void LowerCase(std::u16string& term) {
  if (IsAscii(term)) return AsciiLowerCase(term);
  MapCodePoints(term, [](char32_t c) { return static_cast<char32_t>(u_tolower(c)); });
}

void UpperCase(std::u16string& term) {
  MapCodePoints(term, [](char32_t c) { return static_cast<char32_t>(u_toupper(c)); });
}

// Words to look terms up in, case-blind when asked.
class WordSet {
 public:
  // Each word is taken by value so that lower-casing leaves the caller's list alone. Contains has
  // to fold terms with the same LowerCase, or stored words would not be found.
  WordSet(const std::vector<std::u16string>& words, bool ignoreCase) : ignoreCase_(ignoreCase) {
    for (auto w : words) {
      if (ignoreCase_) LowerCase(w);
      words_.insert(std::move(w));
    }
  }
  bool Contains(const std::u16string& term) const {
    if (!ignoreCase_) return words_.count(term) > 0;
    std::u16string l = term;
    LowerCase(l);
    return words_.count(l) > 0;
  }

 private:
  bool ignoreCase_;
  std::unordered_set<std::u16string> words_;
};

void TurkishLowerCase(std::u16string& term) {
  std::u16string out;
  for (size_t i = 0; i < term.size(); ++i) {
    char16_t c = term[i];
    if (c == u'I') {
      // I followed by a combining dot above is a dotted i.
      if (i + 1 < term.size() && term[i + 1] == 0x0307) {
        out.push_back(u'i');
        ++i;
      } else {
        out.push_back(0x0131);
      }
    } else if (c == 0x0130) {
      out.push_back(u'i');
    } else {
      char32_t cp = CodePointAt(term, i);
      AppendCodePoint(out, u_tolower(cp));
      // A surrogate pair takes two units; the loop's own step covers just the first.
      if (cp >= 0x10000) ++i;
    }
  }
  term.swap(out);
}

// Returns null for an unknown name and also for nfkc_cf with decompose, which has no instance
// here; MakeFilter turns null into a bad request. The instances belong to ICU and must not be
// deleted.
const icu::Normalizer2* Normalizer(std::string_view name, bool decompose) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  if (name == "nfc")
    n = decompose ? icu::Normalizer2::getNFDInstance(st) : icu::Normalizer2::getNFCInstance(st);
  else if (name == "nfkc")
    n = decompose ? icu::Normalizer2::getNFKDInstance(st) : icu::Normalizer2::getNFKCInstance(st);
  else if (name == "nfkc_cf" && !decompose)
    n = icu::Normalizer2::getNFKCCasefoldInstance(st);
  if (U_FAILURE(st)) throw base::Internal("ICU normalizer data unavailable");
  return n;
}

// A normalizer, restricted to a Unicode set when one is given.
class IcuNormalizer {
 public:
  IcuNormalizer(const icu::Normalizer2* base, const std::optional<std::string>& setFilter,
                bool asciiLowercase)
      : base_(base), asciiLowercase_(asciiLowercase) {
    if (setFilter) {
      UErrorCode st = U_ZERO_ERROR;
      // FilteredNormalizer2 keeps references to its base and its set rather than copies. Holding
      // the set by shared_ptr keeps it at one address while this functor is copied or moved into
      // its TermFilter.
      set_ = std::make_shared<icu::UnicodeSet>(icu::UnicodeString::fromUTF8(*setFilter), st);
      if (U_FAILURE(st)) throw BadRequest("Invalid unicode_set_filter [" + *setFilter + "]");
      set_->freeze();
      filtered_ = std::make_shared<icu::FilteredNormalizer2>(*base_, *set_);
    }
  }
  void operator()(std::u16string& term) const {
    // ASCII text is already normalized in every form offered; only nfkc_cf changes it, by
    // lower-casing. With a set the shortcut is off, because the set may leave out ASCII letters
    // that must then keep their case.
    if (!filtered_ && IsAscii(term)) {
      if (asciiLowercase_) AsciiLowerCase(term);
      return;
    }
    UErrorCode st = U_ZERO_ERROR;
    const icu::Normalizer2& n = filtered_ ? *filtered_ : *base_;
    icu::UnicodeString src = Alias(term);
    // Text that is already normalized is left alone, which spares building a result string.
    if (n.isNormalized(src, st) && U_SUCCESS(st)) return;
    st = U_ZERO_ERROR;
    icu::UnicodeString out = n.normalize(src, st);
    // If ICU fails, the term keeps its old text.
    if (U_SUCCESS(st)) term = FromUnicodeString(out);
  }

 private:
  const icu::Normalizer2* base_;
  bool asciiLowercase_;
  std::shared_ptr<icu::UnicodeSet> set_;
  std::shared_ptr<icu::FilteredNormalizer2> filtered_;
};

// icu_folding: case folding and compatibility normalisation (nfkc_cf),
// removal of non-spacing marks, then the letter foldings: Latin letters
// whose stroke, hook or tail is a diacritic written into the letter and
// the ligatures and multigraphs (æ, œ, ꜳ, ...) become the ASCII letters
// ICU's Latin-ASCII transform gives them; native decimal digits become
// ASCII digits and dashes the hyphen-minus.
class IcuFolding {
 public:
  explicit IcuFolding(const std::optional<std::string>& setFilter) {
    UErrorCode st = U_ZERO_ERROR;
    cf_ = icu::Normalizer2::getNFKCCasefoldInstance(st);
    nfd_ = icu::Normalizer2::getNFDInstance(st);
    nfc_ = icu::Normalizer2::getNFCInstance(st);
    // One check serves the three lookups, as ICU skips its work once the status has failed.
    if (U_FAILURE(st)) throw base::Internal("ICU normalizer data unavailable");
    if (setFilter) {
      set_ = std::make_shared<icu::UnicodeSet>(icu::UnicodeString::fromUTF8(*setFilter), st);
      if (U_FAILURE(st)) throw BadRequest("Invalid unicode_set_filter [" + *setFilter + "]");
      set_->freeze();
    }
  }
  void operator()(std::u16string& term) const {
    // For pure ASCII the whole folding amounts to lower-casing, provided no set restricts it.
    if (!set_ && IsAscii(term)) return AsciiLowerCase(term);
    if (set_) {
      // Fold the runs inside the set, keep the others.
      std::u16string out, run;
      for (size_t i = 0; i < term.size();) {
        char32_t c = CodePointAt(term, i);
        size_t n = CodePointLength(c);
        // With the set [^ö], "Äöß" folds the run "Ä" to "a", copies "ö" as it is and folds "ß" to
        // "ss", giving "aöss".
        if (set_->contains(static_cast<UChar32>(c))) {
          run.append(term, i, n);
        } else {
          Fold(run);
          out += run;
          run.clear();
          out.append(term, i, n);
        }
        i += n;
      }
      // A run that reaches the end of the term has no outside character to trigger its folding.
      // Fold returns at once when the run is empty.
      Fold(run);
      out += run;
      term.swap(out);
      return;
    }
    Fold(term);
  }

 private:
  void Fold(std::u16string& term) const {
    if (term.empty()) return;
    // Words repeat: each thread keeps the foldings it made (a folding
    // depends on the text only), up to a bound.
    thread_local std::unordered_map<std::u16string, std::u16string> made;
    // The cache is shared by all IcuFolding objects on the thread, whatever their sets. That works
    // because the set is applied before Fold is called; a setting that changed the folding itself
    // would have to become part of the key.
    if (auto it = made.find(term); it != made.end()) {
      term = it->second;
      return;
    }
    // FoldUncached overwrites the term, so the key has to be saved first.
    std::u16string given = term;
    FoldUncached(term);
    // At 32768 entries the whole cache is dropped and filled afresh, which needs no bookkeeping
    // about age.
    if (made.size() >= 1 << 15) made.clear();
    made.emplace(std::move(given), term);
  }
  void FoldUncached(std::u16string& term) const {
    // Buffers reused from token to token: folding runs once per token.
    thread_local icu::UnicodeString folded, decomposition, stripped, composed;
    UErrorCode st = U_ZERO_ERROR;
    cf_->normalize(Alias(term), folded, st);
    // Decompose only the characters that have a decomposition, dropping the
    // marks; recompose only when something was decomposed (Hangul, or a
    // base letter left with marks of another kind).
    stripped.remove();
    bool decomposed = false;
    for (int32_t i = 0; i < folded.length();) {
      UChar32 c = folded.char32At(i);
      i += U16_LENGTH(c);
      // ASCII is already lower case at this point and has no decomposition. The lookup below
      // starts at U+00C0, the first character with a canonical one.
      if (c < 0x80) {
        stripped.append(static_cast<UChar>(c));
      } else if (c >= 0xC0 && nfd_->getDecomposition(c, decomposition)) {
        decomposed = true;
        for (int32_t k = 0; k < decomposition.length();) {
          UChar32 d = decomposition.char32At(k);
          k += U16_LENGTH(d);
          // The pieces of a decomposition still pass through the letter table: ǿ splits into ø and
          // an acute accent, the accent is dropped and ø becomes o.
          if (u_charType(d) != U_NON_SPACING_MARK) AppendFolded(stripped, d);
        }
      } else if (c >= 0x300 && u_charType(c) == U_NON_SPACING_MARK) {
        // A mark that stands on its own.
      } else {
        AppendFolded(stripped, c);
      }
    }
    const icu::UnicodeString* out = &stripped;
    if (decomposed) {
      nfc_->normalize(stripped, composed, st);
      out = &composed;
    }
    // The status covers both normalizations; after a failure the term stays as it was given.
    if (U_SUCCESS(st))
      term.assign(reinterpret_cast<const char16_t*>(out->getBuffer()),
                  static_cast<size_t>(out->length()));
  }
  static void AppendFolded(icu::UnicodeString& out, UChar32 c) {
    // The table goes first, so a listed letter is replaced before the digit and dash rules are
    // looked at.
    const auto& letters = Letters();
    if (auto it = letters.find(c); it != letters.end()) {
      out.append(it->second);
      return;
    }
    int8_t type = u_charType(c);
    // The Arabic-Indic three (U+0663) has the digit value 3 and becomes "3". An en dash becomes a
    // hyphen-minus through its category; U+2212 is a mathematical symbol and has to be named
    // separately.
    if (type == U_DECIMAL_DIGIT_NUMBER) {
      out.append(static_cast<UChar>(u'0' + u_charDigitValue(c)));
    } else if (type == U_DASH_PUNCTUATION || c == 0x2212) {
      out.append(static_cast<UChar>(u'-'));
    } else {
      out.append(c);
    }
  }

  // The case-folded Latin letters without a canonical decomposition that
  // fold to ASCII letters: Latin-ASCII's transliterations where it gives
  // ASCII letters, and the few it keeps.
  static const std::unordered_map<UChar32, icu::UnicodeString>& Letters() {
    // Built on first use, once for all threads, and kept until the process ends. If the builder
    // throws, the next call tries again.
    static const auto* table = [] {
      auto* t = new std::unordered_map<UChar32, icu::UnicodeString>();
      UErrorCode st = U_ZERO_ERROR;
      const icu::Normalizer2* cf = icu::Normalizer2::getNFKCCasefoldInstance(st);
      const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
      std::unique_ptr<icu::Transliterator> ascii(
          icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, st));
      icu::UnicodeSet latin(icu::UnicodeString(u"[[:Latin:]&[:L:]]"), st);
      if (U_FAILURE(st)) throw base::Internal("ICU folding data unavailable");
      icu::UnicodeString folded, decomposition;
      for (int32_t i = 0; i < latin.size(); ++i) {
        // Keys are case-folded because FoldUncached looks letters up after case folding. Ø and ø
        // thus lead to one entry, and letters that fold to several characters, such as ß, need
        // none.
        cf->normalize(icu::UnicodeString(latin.charAt(i)), folded, st);
        if (U_FAILURE(st) || folded.countChar32() != 1) continue;
        UChar32 c = folded.char32At(0);
        // Letters that decompose are left out, since FoldUncached takes them apart before it
        // consults the table.
        if (c < 0x80 || t->count(c) || nfd->getDecomposition(c, decomposition)) continue;
        icu::UnicodeString out(c);
        ascii->transliterate(out);
        // An entry is kept only if the transform yields nothing but ASCII letters: æ gives "ae"
        // and is stored, while a letter the transform returns unchanged is not.
        bool letters = !out.isEmpty();
        for (int32_t k = 0; k < out.length() && letters; ++k)
          letters = out[k] < 0x80 && u_isalpha(out[k]);
        if (letters) t->emplace(c, out);
      }
      // emplace does not overwrite, so a result that ICU already supplied for these letters stays
      // in force.
      t->emplace(0x024B, icu::UnicodeString(u"q"));   // ɋ
      t->emplace(0x02A8, icu::UnicodeString(u"tc"));  // ʨ
      return t;
    }();
    return *table;
  }

  const icu::Normalizer2* cf_;
  const icu::Normalizer2* nfd_;
  const icu::Normalizer2* nfc_;
  std::shared_ptr<icu::UnicodeSet> set_;
};

// asciifolding: Latin letters, digits and symbols to their ASCII forms with
// ICU's Latin-ASCII transform; other scripts are left as they are.
class AsciiFolding : public TokenFilter {
 public:
  explicit AsciiFolding(bool preserveOriginal) : preserveOriginal_(preserveOriginal) {}
  bool Normalizing() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    std::vector<Token> out;
    out.reserve(tokens.size());
    for (auto& t : tokens) {
      if (IsAscii(t.term)) {
        out.push_back(std::move(t));
        continue;
      }
      // The folded copy inherits position and offsets, so with preserve_original "café" yields
      // "cafe" followed by "café" at the same place.
      Token folded = t;
      Fold(folded.term);
      // Compared before either token is moved from.
      bool changed = folded.term != t.term;
      out.push_back(std::move(folded));
      if (preserveOriginal_ && changed) out.push_back(std::move(t));
    }
    tokens.swap(out);
  }

 private:
  static void Fold(std::u16string& term) {
    // Each thread creates its transform on first use and reuses it. After a failure the pointer is
    // still null, so the next call tries again.
    thread_local std::unique_ptr<icu::Transliterator> tr;
    if (!tr) {
      UErrorCode st = U_ZERO_ERROR;
      tr.reset(icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, st));
      if (U_FAILURE(st)) throw base::Internal("ICU Latin-ASCII transform unavailable");
    }
    icu::UnicodeString u(reinterpret_cast<const UChar*>(term.data()),
                         static_cast<int32_t>(term.size()));
    tr->transliterate(u);
    term = FromUnicodeString(u);
  }
  bool preserveOriginal_;
};

class StopFilter : public TokenFilter {
 public:
  explicit StopFilter(WordSet words) : words_(std::move(words)) {}
  void Apply(std::vector<Token>& tokens) const override {
    // The remaining tokens keep their positions, so a removed word leaves a gap: taking the first
    // of three words out leaves positions 1 and 2.
    std::erase_if(tokens, [&](const Token& t) { return words_.Contains(t.term); });
  }

 private:
  WordSet words_;
};

class KeywordMarker : public TokenFilter {
 public:
  explicit KeywordMarker(WordSet words) : words_(std::move(words)) {}
  bool MarksKeywords() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    // The flag is only ever set here, so a mark made by an earlier filter survives.
    for (auto& t : tokens)
      if (words_.Contains(t.term)) t.keyword = true;
  }

 private:
  WordSet words_;
};

// Removes a trailing 's (with a straight or curly apostrophe).
void EnglishPossessive(std::u16string& term) {
  size_t n = term.size();
  // Besides the straight and the curly apostrophe this accepts the full-width one, U+FF07. "dog's"
  // becomes "dog", "dogs'" stays, and a bare "'s" becomes an empty term.
  if (n >= 2 && (term[n - 1] == u's' || term[n - 1] == u'S') &&
      (term[n - 2] == u'\'' || term[n - 2] == 0x2019 || term[n - 2] == 0xFF07))
    term.resize(n - 2);
}

class Elision : public TokenFilter {
 public:
  explicit Elision(WordSet articles) : articles_(std::move(articles)) {}
  bool Normalizing() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    for (auto& t : tokens) {
      // Only the text before the first apostrophe is looked up, so at most one article goes:
      // "l'avion" becomes "avion", while "aujourd'hui" stays whole because "aujourd" is not a
      // default article.
      size_t k = t.term.find_first_of(u"'\u2019");
      if (k != std::u16string::npos && articles_.Contains(t.term.substr(0, k)))
        t.term.erase(0, k + 1);
    }
  }

 private:
  WordSet articles_;
};

// Bigrams of adjacent Han, Hiragana, Katakana and Hangul characters, as
// the standard tokenizer leaves them; a lone character stays a unigram,
// other tokens pass unchanged.
class CjkBigram : public TokenFilter {
 public:
  explicit CjkBigram(bool outputUnigrams) : outputUnigrams_(outputUnigrams) {}
  void Apply(std::vector<Token>& tokens) const override {
    std::vector<Token> out;
    std::vector<Token> run;  // one character each, contiguous
    // Counts output positions from the first token's on; emit advances it by one for each token.
    int32_t position = tokens.empty() ? 0 : tokens.front().position;
    auto emit = [&](Token t) {
      t.position = position++;
      out.push_back(std::move(t));
    };
    auto flush = [&] {
      // The run 東京都 at position 0 gives 東京 at 0 and 京都 at 1. With unigrams it gives 東 and 東京 at 0,
      // 京 and 京都 at 1, and 都 at 2. An empty run emits nothing.
      if (run.size() == 1) {
        run[0].type = "<SINGLE>";
        emit(run[0]);
      } else {
        for (size_t i = 0; i + 1 < run.size(); ++i) {
          if (outputUnigrams_) {
            Token u = run[i];
            u.type = "<SINGLE>";
            emit(u);
            // Steps back so that the bigram shares the position of its first character.
            --position;
          }
          Token b = run[i];
          b.term += run[i + 1].term;
          b.end = run[i + 1].end;
          b.type = "<DOUBLE>";
          // Next to unigrams a bigram spans two positions; without them each bigram is one step.
          b.positionLength = outputUnigrams_ ? 2 : 1;
          emit(std::move(b));
        }
        if (outputUnigrams_ && !run.empty()) {
          Token u = run.back();
          u.type = "<SINGLE>";
          emit(u);
        }
      }
      run.clear();
    };
    for (auto& t : tokens) {
      std::string_view type = t.type;
      if (type != "<IDEOGRAPHIC>" && type != "<HIRAGANA>" && type != "<KATAKANA>" &&
          type != "<HANGUL>") {
        flush();
        emit(std::move(t));
        continue;
      }
      // Characters pair up only when they touch in the text; a space or punctuation between them
      // ends the run.
      if (!run.empty() && run.back().end != t.start) flush();
      // Characters of a term that kept its length get their own offsets;
      // those of a term an earlier filter changed share the token's.
      bool ownOffsets = static_cast<int32_t>(t.term.size()) == t.end - t.start;
      for (size_t i = 0; i < t.term.size();) {
        size_t n = CodePointLength(CodePointAt(t.term, i));
        Token c = t;
        c.term = t.term.substr(i, n);
        if (ownOffsets) {
          c.start = t.start + static_cast<int32_t>(i);
          c.end = c.start + static_cast<int32_t>(n);
        }
        run.push_back(std::move(c));
        i += n;
      }
    }
    // Emits the run still open when the last token is a CJK one.
    flush();
    tokens.swap(out);
  }

 private:
  bool outputUnigrams_;
};

class Trim : public TokenFilter {
 public:
  bool Normalizing() const override { return true; }
  void Apply(std::vector<Token>& tokens) const override {
    for (auto& t : tokens) {
      // Cuts every unit up to U+0020, control characters included, but not wider blanks such as
      // U+3000. An all-blank term becomes empty and its token stays.
      size_t b = 0, e = t.term.size();
      while (b < e && t.term[b] <= u' ') ++b;
      while (e > b && t.term[e - 1] <= u' ') --e;
      t.term = t.term.substr(b, e - b);
    }
  }
};

class Length : public TokenFilter {
 public:
  Length(int64_t min, int64_t max) : min_(min), max_(max) {}
  void Apply(std::vector<Token>& tokens) const override {
    std::erase_if(tokens, [&](const Token& t) {
      // Length counts UTF-16 units, so a character above U+FFFF counts as two. Both bounds are
      // inclusive.
      auto n = static_cast<int64_t>(t.term.size());
      return n < min_ || n > max_;
    });
  }

 private:
  int64_t min_, max_;
};

// Grams of each token's code points, all of them (ngram) or the prefixes
// (edge_ngram), at the token's position and offsets.
class NGramFilter : public TokenFilter {
 public:
  NGramFilter(int32_t minGram, int32_t maxGram, bool edge)
      : min_(minGram), max_(maxGram), edge_(edge) {}
  void Apply(std::vector<Token>& tokens) const override {
    std::vector<Token> out;
    std::vector<size_t> at;  // UTF-16 index of each code point, then the end
    for (const auto& t : tokens) {
      at.clear();
      for (size_t i = 0; i < t.term.size(); i += CodePointLength(CodePointAt(t.term, i)))
        at.push_back(i);
      auto count = static_cast<int32_t>(at.size());
      // The extra entry lets a gram that reaches the end of the term take its length from at[s +
      // len] like the others.
      at.push_back(t.term.size());
      // Edge grams start at the first character only; an empty term has no start at all.
      int32_t starts = edge_ ? std::min(1, count) : count;
      // "abcd" with sizes 2 to 3 gives ab, abc, bc, bcd and cd, or just ab and abc for edge grams.
      // A term shorter than the minimum yields no token and so disappears.
      for (int32_t s = 0; s < starts; ++s)
        for (int32_t len = min_; len <= max_ && s + len <= count; ++len) {
          Token g = t;
          g.term = t.term.substr(at[s], at[s + len] - at[s]);
          out.push_back(std::move(g));
        }
    }
    tokens.swap(out);
  }

 private:
  int32_t min_, max_;
  bool edge_;
};

std::vector<std::u16string> Utf16List(const std::vector<std::string>& list) {
  std::vector<std::u16string> out;
  for (const auto& s : list) out.push_back(base::Utf8ToUtf16(s));
  return out;
}

// Names the stemmer filter accepts, mapped to libstemmer algorithms where
// Elasticsearch stems with the Snowball (or original Porter) algorithm.
const char* SnowballForStemmerName(std::string_view n) {
  // "english" selects the original Porter algorithm and "porter2" the newer one, which libstemmer
  // calls "english". The null for "german2" has the same effect as a missing name: MakeFilter goes
  // on to the language stemmers.
  static const std::pair<std::string_view, const char*> kNames[] = {
      {"armenian", "armenian"},   {"basque", "basque"},        {"catalan", "catalan"},
      {"danish", "danish"},       {"dutch", "dutch"},          {"english", "porter"},
      {"porter2", "english"},     {"finnish", "finnish"},      {"french", "french"},
      {"hungarian", "hungarian"}, {"irish", "irish"},          {"lithuanian", "lithuanian"},
      {"norwegian", "norwegian"}, {"romanian", "romanian"},    {"russian", "russian"},
      {"swedish", "swedish"},     {"turkish", "turkish"},      {"german", "german"},
      {"italian", "italian"},     {"spanish", "spanish"},      {"portuguese", "portuguese"},
      {"greek", "greek"},         {"brazilian", "portuguese"}, {"german2", nullptr},
  };
  for (const auto& [name, algo] : kNames)
    if (name == n) return algo;
  return nullptr;
}

}  // namespace

// Tries the types in turn, reading each one's options with its defaults before building the
// filter. Several options that are recognized but not implemented raise NotSupported instead of
// being ignored, so an index does not silently analyze differently from its settings.
std::shared_ptr<const TokenFilter> MakeFilter(std::string_view type, const json::object& p,
                                              const Limits& limits, std::string_view name) {
  if (type == "lowercase") {
    auto language = base::GetString(p, "language", "language");
    if (!language) return Terms(LowerCase);
    if (*language == "turkish") return Terms(TurkishLowerCase);
    if (*language == "greek" || *language == "irish")
      return MakeLanguageFilter("lowercase/" + *language);
    throw base::NotSupported("lowercase filter language [" + *language + "]");
  }
  if (type == "uppercase") return Terms(UpperCase);
  if (type == "icu_normalizer") {
    std::string form = base::GetString(p, "name", "name").value_or("nfkc_cf");
    std::string mode = base::GetString(p, "mode", "mode").value_or("compose");
    if (mode != "compose" && mode != "decompose")
      throw BadRequest("Unknown mode [" + mode + "] in filter [" + std::string(name) +
                       "]; must be one of [compose, decompose]");
    // Null here covers an unknown name as well as nfkc_cf in decompose mode.
    const icu::Normalizer2* n = Normalizer(form, mode == "decompose");
    if (!n)
      throw BadRequest("Unknown normalization name [" + form + "] in filter [" + std::string(name) +
                       "]");
    return Terms(IcuNormalizer(n, base::GetString(p, "unicode_set_filter", "unicode_set_filter"),
                               form == "nfkc_cf" && mode == "compose"));
  }
  if (type == "cjk_width") {
    // Full-width ASCII to ASCII, half-width katakana to the usual kana.
    static const icu::Normalizer2* nfkc = Normalizer("nfkc", false);
    // The set confines NFKC to the width variants: "Ａ" becomes "A", but a ligature such as "ﬁ" is
    // left alone, although plain NFKC would split it.
    return Terms(IcuNormalizer(nfkc, std::string("[\\uFF01-\\uFF5E\\uFF65-\\uFF9F]"), false));
  }
  if (type == "cjk_bigram") {
    if (p.contains("ignored_scripts")) throw base::NotSupported("[ignored_scripts] of cjk_bigram");
    return std::make_shared<CjkBigram>(
        base::GetBool(p, "output_unigrams", "output_unigrams").value_or(false));
  }
  if (type == "icu_folding")
    return Terms(IcuFolding(base::GetString(p, "unicode_set_filter", "unicode_set_filter")));
  if (type == "asciifolding")
    return std::make_shared<AsciiFolding>(
        base::GetBool(p, "preserve_original", "preserve_original").value_or(false));
  if (type == "stop")
    return std::make_shared<StopFilter>(
        WordSet(StopWords(p, "stopwords", "_english_"),
                base::GetBool(p, "ignore_case", "ignore_case").value_or(false)));
  if (type == "keyword_marker") {
    if (p.contains("keywords_pattern") || p.contains("keywords_path"))
      throw base::NotSupported("[keywords_pattern] and [keywords_path] of keyword_marker");
    return std::make_shared<KeywordMarker>(WordSet(
        Utf16List(
            base::GetStringList(p, "keywords", "keywords").value_or(std::vector<std::string>{})),
        base::GetBool(p, "ignore_case", "ignore_case").value_or(false)));
  }
  if (type == "elision") {
    auto articles = base::GetStringList(p, "articles", "articles");
    std::vector<std::string> deflt = {"l", "m", "t",     "qu",     "n",      "s",     "j",
                                      "d", "c", "jusqu", "quoiqu", "lorsqu", "puisqu"};
    // articles_case is passed on as WordSet's ignoreCase, so true makes "L'" match the article
    // "l".
    return std::make_shared<Elision>(
        WordSet(Utf16List(articles.value_or(deflt)),
                base::GetBool(p, "articles_case", "articles_case").value_or(false)));
  }
  if (type == "ngram" || type == "edge_ngram" || type == "nGram" || type == "edgeNGram") {
    bool edge = type == "edge_ngram" || type == "edgeNGram";
    auto [minGram, maxGram] = GramSizes(p, edge, limits);
    if (base::GetBool(p, "preserve_original", "preserve_original").value_or(false))
      throw base::NotSupported("[preserve_original] of the " + std::string(type) + " filter");
    // Grams are taken from the front only, so any other side is refused.
    if (edge && base::GetString(p, "side", "side").value_or("front") != "front")
      throw base::NotSupported("[side] back of the edge_ngram filter");
    return std::make_shared<NGramFilter>(minGram, maxGram, edge);
  }
  if (type == "trim") return std::make_shared<Trim>();
  if (type == "length")
    return std::make_shared<Length>(base::GetInt(p, "min", "min").value_or(0),
                                    base::GetInt(p, "max", "max").value_or(INT32_MAX));
  if (type == "porter_stem") return MakeSnowballFilter("porter");
  if (type == "german_normalization") return MakeGermanNormalization();
  if (type == "stemmer") {
    // language takes precedence over name, and "english" is used when both are absent. The two
    // special stemmers are checked before the Snowball table, and the language stemmers come last.
    std::string language = base::GetString(p, "language", "language")
                               .value_or(base::GetString(p, "name", "name").value_or("english"));
    if (language == "light_german") return MakeGermanLightStemmer();
    if (language == "possessive_english") return Terms(EnglishPossessive, false);
    if (const char* algo = SnowballForStemmerName(language)) return MakeSnowballFilter(algo);
    if (auto f = MakeLanguageStemmer(language)) return f;
    throw base::NotSupported("stemmer language [" + language + "]");
  }
  if (type == "snowball") {
    std::string language = base::GetString(p, "language", "language").value_or("English");
    std::string algo;
    // Algorithm names are lower case, so "English" is looked up as "english". This is libstemmer's
    // newer English algorithm, unlike the stemmer type's default, which ends up at "porter". The
    // cast matters because tolower is undefined for negative char values.
    for (char c : language)
      algo.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The three named algorithms are refused even if libstemmer offers them.
    if (algo == "german2" || algo == "kp" || algo == "lovins" || !HasSnowball(algo))
      throw base::NotSupported("snowball language [" + language + "]");
    return MakeSnowballFilter(algo);
  }
  // Types not handled above go to the language filters, whose null for an unknown type is passed
  // on to the caller.
  return MakeLanguageFilter(type);
}

}  // namespace searchdb::analysis::detail
