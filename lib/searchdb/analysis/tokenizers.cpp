// Tokenizers: icu_tokenizer, standard, keyword, whitespace, letter,
// lowercase, pattern, ngram and edge_ngram.
#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>

#include "searchdb/analysis/components.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"

namespace searchdb::analysis::detail {

namespace json = boost::json;
using base::BadRequest;

// Reads the code point that starts at UTF-16 index i, which must be below s.size(). Loops pair it
// with CodePointLength to step over whole characters, so i should stand at the start of a
// character: in the middle of a pair it yields the low surrogate alone.
char32_t CodePointAt(std::u16string_view s, size_t i) {
  char32_t c = s[i];
  // A pair is joined only if the next unit exists and is a low surrogate; a lone surrogate is
  // returned as it is. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
    return 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  return c;
}

// Follows Java's definition of whitespace, which differs from Unicode's White_Space property at
// both ends: no-break spaces are out and some control characters are in.
bool IsJavaWhitespace(char32_t c) {
  // These no-break spaces belong to the space separator category, so the mask test below would
  // accept them; this test has to come first.
  if (c == 0x00A0 || c == 0x2007 || c == 0x202F) return false;
  // Tab to carriage return and the four separators at 0x1C to 0x1F are control characters by
  // category, so the mask below does not cover them.
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  return (U_GET_GC_MASK(c) & (U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0;
}

// Accepts the letter categories only. Digits and combining marks fail, so "a1b" breaks into "a"
// and "b", and a letter followed by a separate accent mark ends its run there.
bool IsJavaLetter(char32_t c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }

namespace {

// Reads an integer setting that must be at least 1; an absent key yields deflt. The value stays 64
// bits wide so that a caller can compare it with a limit before narrowing.
int64_t PositiveInt(const json::object& p, std::string_view key, int64_t deflt,
                    std::string_view name) {
  int64_t v = base::GetInt(p, key, key).value_or(deflt);
  // Zero is refused along with negative numbers: a token length of 0 would let the cutting loop in
  // WordBreakTokenizer emit empty tokens without moving forward.
  if (v < 1)
    throw BadRequest("[" + std::string(key) + "] must be greater than 0 for tokenizer [" +
                     std::string(name) + "]");
  return v;
}

// Word segmentation on ICU's word break rules (UAX #29 with dictionaries
// for scripts written without spaces). One iterator per thread.
class WordBreakTokenizer : public Tokenizer {
 public:
  // standard: ideographs and hiragana become one token per character, as
  // UAX #29 leaves them, and long tokens are cut at maxTokenLength.
  WordBreakTokenizer(bool standard, int32_t maxTokenLength)
      : standard_(standard), maxTokenLength_(maxTokenLength) {}

  // Walks from one word boundary to the next, lets Classify label or reject the segment between
  // them, and appends the accepted ones through Emit. Offsets are UTF-16 indices into text, and
  // tokens already in out are kept.
  void Tokenize(std::u16string_view text, std::vector<Token>& out) const override {
    // The iterator carries a text and a cursor, so it cannot be shared between threads while in
    // use. It is shared by all instances on one thread, which works because it depends on no
    // member: standard_ and maxTokenLength_ are applied to its results afterwards.
    thread_local std::unique_ptr<icu::BreakIterator> iter;
    UErrorCode status = U_ZERO_ERROR;
    if (!iter) {
      iter.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) throw base::Internal("ICU word break iterator unavailable");
    }
    // Wraps the caller's characters without copying them, so text must stay alive during the loop.
    // The null first argument makes ICU allocate the UText, which is why it is closed at the end.
    // The iterator still refers to this text after the return; the next call sets a new one before
    // reading.
    UText* ut = utext_openUChars(nullptr, reinterpret_cast<const UChar*>(text.data()),
                                 static_cast<int64_t>(text.size()), &status);
    iter->setText(ut, status);
    // Continues the numbering of tokens already in out: if the last one has position 4, the first
    // new one gets 5.
    int32_t position = out.empty() ? 0 : out.back().position + 1;
    // For an empty text the first boundary is 0 and next() reports DONE at once, so nothing is
    // added.
    int32_t start = iter->first();
    for (int32_t end = iter->next(); end != icu::BreakIterator::DONE;
         start = end, end = iter->next()) {
      // The status describes the segment that ends at the current boundary, so it must be read
      // before the iterator moves on.
      int32_t rule = iter->getRuleStatus();
      const char* type = Classify(text, start, end, rule);
      // Spaces and punctuation are dropped without using up a position: "a, b" gives positions 0
      // and 1, with no gap.
      if (!type) continue;
      // Compares addresses, not characters. This holds because Classify returns these very
      // constants; a type built elsewhere with the same text would not match. Katakana is left out
      // and stays a whole word.
      if (standard_ && (type == kIdeographic || type == kHiragana)) {
        for (int32_t i = start; i < end;) {
          // n is the length of the character in UTF-16 units and grows by the marks after it. For
          // か followed by U+3099 it goes from 1 to 2, and both units form one token.
          int32_t n = static_cast<int32_t>(CodePointLength(CodePointAt(text, i)));
          // Combining marks stay with the character before them.
          while (i + n < end && (U_GET_GC_MASK(CodePointAt(text, i + n)) &
                                 (U_GC_MN_MASK | U_GC_MC_MASK | U_GC_ME_MASK)))
            n += static_cast<int32_t>(CodePointLength(CodePointAt(text, i + n)));
          Emit(out, text, i, i + n, type, position);
          i += n;
        }
        continue;
      }
      // Cuts a long segment into consecutive pieces, each with its own position: 600 units with a
      // limit of 255 give pieces of 255, 255 and 90.
      for (int32_t s = start; s < end;) {
        // Compares the remaining length instead of computing s + maxTokenLength_ first.
        // icu_tokenizer passes INT32_MAX as the limit, and that sum would overflow for a segment
        // that does not start at 0.
        int32_t e = end - s > maxTokenLength_ ? s + maxTokenLength_ : end;
        Emit(out, text, s, e, type, position);
        s = e;
      }
    }
    // Releases the UText that ICU allocated above; the iterator itself is kept for the next call
    // on this thread.
    utext_close(ut);
  }

 private:
  // Tokens store these pointers without copying the text, so the strings must have static
  // lifetime. Tokenize also relies on their identity to recognise a type.
  static constexpr const char* kAlphanum = "<ALPHANUM>";
  static constexpr const char* kNum = "<NUM>";
  static constexpr const char* kIdeographic = "<IDEOGRAPHIC>";
  static constexpr const char* kHiragana = "<HIRAGANA>";
  static constexpr const char* kKatakana = "<KATAKANA>";
  static constexpr const char* kHangul = "<HANGUL>";
  static constexpr const char* kSoutheastAsian = "<SOUTHEAST_ASIAN>";
  static constexpr const char* kEmoji = "<EMOJI>";

  // Appends the slice from s up to but not including e, unchanged in case and form. The position
  // is taken by reference and moves on by one for each token, which keeps the pieces of one
  // segment in sequence.
  static void Emit(std::vector<Token>& out, std::u16string_view text, int32_t s, int32_t e,
                   const char* type, int32_t& position) {
    Token t;
    t.term.assign(text.substr(s, e - s));
    t.start = s;
    t.end = e;
    t.position = position++;
    t.type = type;
    out.push_back(std::move(t));
  }

  // Maps ICU's rule status, and where needed the script of the first character, to a token type;
  // null means that the segment is no token. Each status class is a range whose LIMIT is
  // exclusive. The segment must not be empty, since its first character is read at once.
  static const char* Classify(std::u16string_view text, int32_t start, int32_t end, int32_t rule) {
    char32_t first = CodePointAt(text, start);
    // Numbers are settled by status alone, before any script is looked at, so digits of other
    // scripts get the same type.
    if (rule >= UBRK_WORD_NUMBER && rule < UBRK_WORD_NUMBER_LIMIT) return kNum;
    if ((rule >= UBRK_WORD_IDEO && rule < UBRK_WORD_IDEO_LIMIT) ||
        (rule >= UBRK_WORD_KANA && rule < UBRK_WORD_KANA_LIMIT)) {
      // The dictionary marks kana words as ideographic as well.
      UErrorCode st = U_ZERO_ERROR;
      // The first character decides for the whole segment. If 食べる arrives as one segment, it is
      // ideographic because of 食, and in standard mode all three characters become tokens of that
      // type, the hiragana included.
      switch (uscript_getScript(first, &st)) {
        case USCRIPT_HIRAGANA:
          return kHiragana;
        case USCRIPT_KATAKANA:
          return kKatakana;
        case USCRIPT_HANGUL:
          return kHangul;
        // Takes Han, but also characters whose script is shared or could not be determined.
        default:
          return kIdeographic;
      }
    }
    if (rule >= UBRK_WORD_LETTER && rule < UBRK_WORD_LETTER_LIMIT) {
      UErrorCode st = U_ZERO_ERROR;
      // Text with letter status is told apart by script: the listed Southeast Asian scripts share
      // one type, and Latin, Greek, Cyrillic and the rest end in the default.
      switch (uscript_getScript(first, &st)) {
        case USCRIPT_HANGUL:
          return kHangul;
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_MYANMAR:
        case USCRIPT_KHMER:
          return kSoutheastAsian;
        case USCRIPT_HAN:
          return kIdeographic;
        default:
          return kAlphanum;
      }
    }
    // Segments without a word status are punctuation and spaces, unless
    // they hold an emoji (a pictograph, a flag or a keycap).
    for (int32_t i = start; i < end;) {
      char32_t c = CodePointAt(text, i);
      // The whole segment is searched because the telling character need not come first: in a
      // keycap made of "#", U+FE0F and U+20E3 it is the third. Regional indicators, which form
      // flags, are tested separately because they are not pictographs by property.
      if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
          u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR) || c == 0x20E3)
        return kEmoji;
      i += static_cast<int32_t>(CodePointLength(c));
    }
    // Tells Tokenize to skip the segment.
    return nullptr;
  }

  bool standard_;
  // Counted in UTF-16 units. Characters that standard mode emits one by one do not go through this
  // limit.
  int32_t maxTokenLength_;
};

// Turns the whole text into a single token with the default position 0 and type "word". An empty
// text still yields one token, with an empty term.
class KeywordTokenizer : public Tokenizer {
 public:
  void Tokenize(std::u16string_view text, std::vector<Token>& out) const override {
    Token t;
    t.term.assign(text);
    t.end = static_cast<int32_t>(text.size());
    out.push_back(std::move(t));
  }
};

// Runs of characters that the predicate accepts, cut at maxTokenLength.
class CharTokenizer : public Tokenizer {
 public:
  CharTokenizer(std::function<bool(char32_t)> isTokenChar, bool lowercase, int32_t maxTokenLength)
      : isTokenChar_(std::move(isTokenChar)),
        lowercase_(lowercase),
        maxTokenLength_(maxTokenLength) {}

  // Collects accepted characters in cur until a rejected one, the length limit or the end of the
  // text closes the run. Offsets refer to the original text even when the term is lowercased.
  void Tokenize(std::u16string_view text, std::vector<Token>& out) const override {
    int32_t position = 0;
    Token cur;
    bool open = false;
    // Finishes the open run, if there is one. Without an open run it does nothing, so several
    // separators in a row produce neither empty tokens nor gaps in the positions.
    auto close = [&] {
      if (open) {
        cur.position = position++;
        out.push_back(std::move(cur));
        // The move leaves cur's term in an unspecified state and its offsets as they were, so it
        // is reset before the next run.
        cur = Token();
      }
      open = false;
    };
    for (size_t i = 0; i < text.size();) {
      char32_t c = CodePointAt(text, i);
      size_t n = CodePointLength(c);
      if (isTokenChar_(c)) {
        // Checked before the character is added, so a surrogate pair stays whole. With a limit of
        // 4 and 3 units collected, a two-unit character closes the run and starts the next token.
        // A first character is accepted whatever its length.
        if (open && static_cast<int32_t>(cur.term.size() + n) > maxTokenLength_) close();
        if (!open) {
          cur.start = static_cast<int32_t>(i);
          open = true;
        }
        // Maps one code point to one code point, without regard to language or to neighbouring
        // characters.
        char32_t l = lowercase_ ? u_tolower(c) : c;
        // Splits a code point above the 16-bit range back into a surrogate pair. U+10428 leaves
        // 0x428, whose upper part 1 gives D801 and whose lower ten bits 0x28 give DC28.
        if (l >= 0x10000) {
          cur.term.push_back(static_cast<char16_t>(0xD800 + ((l - 0x10000) >> 10)));
          cur.term.push_back(static_cast<char16_t>(0xDC00 + ((l - 0x10000) & 0x3FF)));
        } else {
          cur.term.push_back(static_cast<char16_t>(l));
        }
        // Uses n, the length of the source character, not that of the lowercased one, so that the
        // offset fits the original text.
        cur.end = static_cast<int32_t>(i + n);
      } else {
        close();
      }
      i += n;
    }
    // A text that ends inside a run has no separator to close it.
    close();
  }

 private:
  // Must hold a callable, since it is called without a check for each character.
  std::function<bool(char32_t)> isTokenChar_;
  bool lowercase_;
  int32_t maxTokenLength_;
};

// Maps byte offsets of the UTF-8 form of a text to UTF-16 offsets.
struct Utf8View {
  std::string utf8;
  // Holds one entry for each byte of utf8 plus one for the end, so an exclusive end offset can be
  // looked up too. For "aé" the bytes are 61 C3 A9 and the entries are 0, 1, 1, 2.
  std::vector<int32_t> u16At;
  explicit Utf8View(std::u16string_view text) {
    utf8.reserve(text.size());
    u16At.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size();) {
      char32_t c = CodePointAt(text, i);
      size_t before = utf8.size();
      // A lone surrogate has no valid UTF-8 form, so U+FFFD stands in for it. The offsets still
      // point at the original unit.
      base::AppendUtf8(utf8, (c >= 0xD800 && c < 0xE000) ? 0xFFFD : c);
      // Continuation bytes get the offset of the character they belong to, so the table needs no
      // special case for them.
      for (size_t b = before; b < utf8.size(); ++b) u16At.push_back(static_cast<int32_t>(i));
      i += CodePointLength(c);
    }
    // The entry for the end of the text; for an empty text it is the only one.
    u16At.push_back(static_cast<int32_t>(text.size()));
  }
};

// Works in two modes. With a negative group the matches are separators and the text between them
// becomes the tokens; otherwise the given group of each match becomes a token, group 0 being the
// whole match.
class PatternTokenizer : public Tokenizer {
 public:
  PatternTokenizer(std::unique_ptr<RE2> re, int group) : re_(std::move(re)), group_(group) {}

  void Tokenize(std::u16string_view text, std::vector<Token>& out) const override {
    // RE2 matches on bytes of UTF-8, so the search runs on a converted copy and the results are
    // mapped back through u16At.
    Utf8View v(text);
    re2::StringPiece input(v.utf8);
    // One slot for the whole match plus those up to the wanted group: group -1 needs 1, group 2
    // needs 3.
    int groups = std::max(group_, 0) + 1;
    std::vector<re2::StringPiece> m(groups);
    int32_t position = 0;
    // at is where the next search begins, last is where the previous separator ended. They differ
    // after an empty match, where at has to move on while last stays.
    size_t at = 0, last = 0;
    auto emit = [&](size_t b, size_t e) {
      // Drops empty pieces before a position is used, so a separator at the start of the text or
      // two adjacent ones leave no trace.
      if (b >= e) return;
      Token t;
      t.start = v.u16At[b];
      t.end = v.u16At[e];
      // Cut from the original text, not from the UTF-8 copy, so characters replaced during
      // conversion appear unchanged in the term.
      t.term.assign(text.substr(t.start, t.end - t.start));
      t.position = position++;
      out.push_back(std::move(t));
    };
    // Searching is still allowed at the very end, where a pattern can match the empty string; the
    // step below then moves at past the end and stops the loop.
    while (at <= v.utf8.size() &&
           re_->Match(input, at, v.utf8.size(), RE2::UNANCHORED, m.data(), groups)) {
      // The matched pieces point into v.utf8, so subtracting its start gives byte offsets.
      size_t ms = m[0].data() - v.utf8.data(), me = ms + m[0].size();
      if (group_ < 0) {
        // With the default pattern on "a, b" the match covers bytes 1 to 3: "a" is emitted, last
        // becomes 3, and the call after the loop emits "b".
        emit(last, ms);
        last = me;
      } else if (m[group_].data()) {
        // A group that took no part in the match has a null pointer and is skipped by the
        // condition above, since no offset can be computed from it.
        size_t gs = m[group_].data() - v.utf8.data();
        emit(gs, gs + m[group_].size());
      }
      // After an empty match the search must advance, or it would find the same match forever. The
      // loop below then skips continuation bytes so that it resumes at a character: before "é" at
      // byte 0, at becomes 1 and then 2.
      at = me > ms ? me : me + 1;
      while (at < v.utf8.size() && (static_cast<unsigned char>(v.utf8[at]) & 0xC0) == 0x80) ++at;
    }
    // The text after the last separator, or the whole text when nothing matched.
    if (group_ < 0) emit(last, v.utf8.size());
  }

 private:
  std::unique_ptr<RE2> re_;
  // Negative means split; otherwise it must not exceed the number of groups in re_, which
  // MakeTokenizer checks.
  int group_;
};

using CharClass = std::function<bool(char32_t)>;

// Builds the test that decides which characters belong to a run. A missing or empty list gives a
// null function, which NGramTokenizer takes to mean that all characters are accepted.
CharClass TokenChars(const json::object& p, std::string_view name) {
  auto classes = base::GetStringList(p, "token_chars", "token_chars");
  if (!classes || classes->empty()) return nullptr;
  uint32_t mask = 0;
  bool whitespace = false;
  std::u32string custom;
  for (const auto& c : *classes) {
    if (c == "letter") {
      mask |= U_GC_L_MASK;
    } else if (c == "digit") {
      // Decimal digits only; characters such as "²" or "Ⅷ" belong to other number categories and
      // are not covered.
      mask |= U_GC_ND_MASK;
    } else if (c == "whitespace") {
      // Kept apart from the mask because IsJavaWhitespace does not coincide with a set of
      // categories.
      whitespace = true;
    } else if (c == "punctuation") {
      mask |= U_GC_P_MASK;
    } else if (c == "symbol") {
      mask |= U_GC_S_MASK;
    } else if (c == "custom") {
      auto chars = base::GetString(p, "custom_token_chars", "custom_token_chars");
      if (!chars)
        throw BadRequest(
            "Token type: [custom] requires setting `custom_token_chars` for tokenizer [" +
            std::string(name) + "]");
      // Converted so that the loop below can collect whole code points; a character outside the
      // 16-bit range becomes one entry, not two surrogates.
      std::u16string u = base::Utf8ToUtf16(*chars);
      for (size_t i = 0; i < u.size(); i += CodePointLength(CodePointAt(u, i)))
        custom.push_back(CodePointAt(u, i));
    } else {
      throw BadRequest("Unknown token type: '" + c +
                       "', must be one of [symbol, custom, whitespace, letter, punctuation, "
                       "digit]");
    }
  }
  // Captures copies, because the function outlives these local variables. A character passes if
  // any one of the three tests accepts it.
  return [mask, whitespace, custom](char32_t c) {
    return (U_GET_GC_MASK(c) & mask) != 0 || (whitespace && IsJavaWhitespace(c)) ||
           custom.find(c) != std::u32string::npos;
  };
}

// Grams of code points from every run of token characters: all of them
// (ngram) or those that start the run (edge_ngram).
class NGramTokenizer : public Tokenizer {
 public:
  // Both sizes count code points and are inclusive. They must satisfy 1 <= minGram <= maxGram, as
  // GramSizes ensures; a minimum of 0 would produce empty grams.
  NGramTokenizer(int32_t minGram, int32_t maxGram, bool edge, CharClass tokenChars)
      : min_(minGram), max_(maxGram), edge_(edge), tokenChars_(std::move(tokenChars)) {}

  // Gathers the offsets of accepted characters and hands each finished run to flush. Grams do not
  // reach across a rejected character.
  void Tokenize(std::u16string_view text, std::vector<Token>& out) const override {
    int32_t position = 0;
    std::vector<int32_t> run;  // UTF-16 offsets of the run's code points, then its end
    // For "abc" with sizes 1 to 2 the run becomes 0, 1, 2, 3 and count is 3. The grams are a, ab,
    // b, bc, c, at positions 0 to 4; in edge mode only a and ab remain.
    auto flush = [&](int32_t runEnd) {
      if (run.empty()) return;
      // With the end offset stored as well, run[s + len] is valid for a gram that reaches the last
      // character.
      run.push_back(runEnd);
      int32_t count = static_cast<int32_t>(run.size()) - 1;
      int32_t starts = edge_ ? std::min(1, count) : count;
      for (int32_t s = 0; s < starts; ++s) {
        // Lengths stop at the end of the run, so a run shorter than min_ yields nothing and a very
        // large max_ costs no extra rounds.
        for (int32_t len = min_; len <= max_ && s + len <= count; ++len) {
          Token t;
          t.start = run[s];
          t.end = run[s + len];
          t.term.assign(text.substr(t.start, t.end - t.start));
          // Grams that begin at the same character still get separate positions.
          t.position = position++;
          out.push_back(std::move(t));
        }
      }
      // Empties the run so that the next one starts afresh; a following separator then finds
      // nothing to flush.
      run.clear();
    };
    for (size_t i = 0; i < text.size();) {
      char32_t c = CodePointAt(text, i);
      // A null function accepts everything, so the whole text forms one run.
      if (!tokenChars_ || tokenChars_(c)) {
        run.push_back(static_cast<int32_t>(i));
      } else {
        // The offset of the rejected character is the exclusive end of the run before it.
        flush(static_cast<int32_t>(i));
      }
      i += CodePointLength(c);
    }
    flush(static_cast<int32_t>(text.size()));
  }

 private:
  int32_t min_, max_;
  bool edge_;
  CharClass tokenChars_;
};

}  // namespace

// Reads and checks both sizes as 64-bit values and narrows them only at the end. The defaults
// apply separately: min_gram 3 without max_gram is compared with the default 2 and refused.
std::pair<int32_t, int32_t> GramSizes(const json::object& p, bool edge, const Limits& limits) {
  int64_t minGram = base::GetInt(p, "min_gram", "min_gram").value_or(1);
  int64_t maxGram = base::GetInt(p, "max_gram", "max_gram").value_or(2);
  if (minGram < 1) throw BadRequest("minGram must be greater than zero");
  if (minGram > maxGram) throw BadRequest("minGram must not be greater than maxGram");
  // Bounding the maximum is enough for both conversions, as the minimum is known not to exceed it.
  if (maxGram > INT32_MAX) throw BadRequest("maxGram is too large");
  // The difference limits how many grams start at one character: sizes 1 to 3 differ by 2 and give
  // up to 3 grams. Edge mode is exempt because it uses just one start per run.
  if (!edge && maxGram - minGram > limits.maxNgramDiff)
    throw BadRequest(
        "The difference between max_gram and min_gram in NGram Tokenizer must be less than or "
        "equal to: [" +
        std::to_string(limits.maxNgramDiff) + "] but was [" + std::to_string(maxGram - minGram) +
        "]. This limit can be set by changing the [index.max_ngram_diff] index level setting.");
  return {static_cast<int32_t>(minGram), static_cast<int32_t>(maxGram)};
}

// Chooses the tokenizer by type and validates its settings, so errors surface here and not while
// text is analysed. name appears in error messages only. An unknown type gives null, not an
// exception, and the caller has to test for it.
std::shared_ptr<const Tokenizer> MakeTokenizer(std::string_view type, const json::object& p,
                                               const Limits& limits, std::string_view name) {
  if (type == "icu_tokenizer") {
    // Refused openly, since ignoring the setting would silently give a different segmentation.
    if (p.contains("rule_files")) throw base::NotSupported("[rule_files] of icu_tokenizer");
    // Ideographic and hiragana segments stay whole here, and the largest limit switches off
    // cutting.
    return std::make_shared<WordBreakTokenizer>(false, INT32_MAX);
  }
  if (type == "standard") {
    int64_t max = PositiveInt(p, "max_token_length", 255, name);
    // Compared while still 64 bits wide, so a huge value is rejected instead of wrapping in the
    // cast below.
    if (max > 1024 * 1024)
      throw BadRequest("maxTokenLength must be greater than 0 and less than 1048576 passed: " +
                       std::to_string(max));
    return std::make_shared<WordBreakTokenizer>(true, static_cast<int32_t>(max));
  }
  if (type == "keyword") return std::make_shared<KeywordTokenizer>();
  if (type == "whitespace" || type == "letter" || type == "lowercase") {
    int32_t max = static_cast<int32_t>(PositiveInt(p, "max_token_length", 255, name));
    // The run test is the negation: whatever is not whitespace belongs to a token, punctuation
    // included.
    if (type == "whitespace")
      return std::make_shared<CharTokenizer>([](char32_t c) { return !IsJavaWhitespace(c); }, false,
                                             max);
    // Both types split at the same places; lowercase differs only in folding the characters as it
    // collects them.
    return std::make_shared<CharTokenizer>(IsJavaLetter, type == "lowercase", max);
  }
  if (type == "pattern") {
    // In RE2 \W is defined on ASCII, so with the default pattern a letter such as "é" counts as a
    // separator.
    std::string pattern = base::GetString(p, "pattern", "pattern").value_or("\\W+");
    RE2::Options opts;
    // A bad pattern is reported to the caller through the exception below, so RE2 need not log it
    // too.
    opts.set_log_errors(false);
    std::string prefix;
    if (auto flags = base::GetString(p, "flags", "flags")) {
      size_t b = 0;
      // Splits the flags at "|". For "CASE_INSENSITIVE|DOTALL" the first part ends at 16 and b
      // becomes 17; the second ends at 23, the size, and b becomes 24, which ends the loop.
      while (b <= flags->size()) {
        size_t e = flags->find('|', b);
        if (e == std::string::npos) e = flags->size();
        std::string f = flags->substr(b, e - b);
        b = e + 1;
        // An empty value or a trailing "|" produces an empty part, which is harmless.
        if (f.empty()) continue;
        if (f == "CASE_INSENSITIVE") {
          prefix += "(?i)";
        } else if (f == "DOTALL") {
          prefix += "(?s)";
        } else if (f == "MULTILINE") {
          prefix += "(?m)";
        } else {
          throw base::NotSupported("pattern flag [" + f + "]");
        }
      }
    }
    // Inline flags at the front apply to the whole pattern. They open no capturing group, so the
    // group numbers keep their meaning.
    pattern = prefix + pattern;
    auto re = std::make_unique<RE2>(pattern, opts);
    // Tested before the groups are counted, as a pattern that failed to compile has no usable
    // count.
    if (!re->ok())
      throw BadRequest("Invalid pattern [" + pattern + "] for tokenizer [" + std::string(name) +
                       "]: " + re->error());
    int64_t group = base::GetInt(p, "group", "group").value_or(-1);
    // The tokenizer indexes its matches by this number, so it must exist in the pattern. Group 0
    // passes even if the pattern has no parentheses.
    if (group > re->NumberOfCapturingGroups())
      throw BadRequest("Invalid group [" + std::to_string(group) + "] for pattern [" + pattern +
                       "]");
    return std::make_shared<PatternTokenizer>(std::move(re), static_cast<int>(group));
  }
  if (type == "ngram" || type == "nGram" || type == "edge_ngram" || type == "edgeNGram") {
    bool edge = type == "edge_ngram" || type == "edgeNGram";
    // The sizes are checked before TokenChars runs, so if both settings are bad, the error about
    // the sizes is the one reported.
    auto [minGram, maxGram] = GramSizes(p, edge, limits);
    return std::make_shared<NGramTokenizer>(
        static_cast<int32_t>(minGram), static_cast<int32_t>(maxGram), edge, TokenChars(p, name));
  }
  return nullptr;
}

}  // namespace searchdb::analysis::detail
