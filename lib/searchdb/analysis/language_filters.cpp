// Language-specific token filters: the light and rule-based stemmers that
// libstemmer does not have, and the script normalisations the language
// analyzers run before them. Each stemmer strips a small set of inflectional
// endings and keeps a minimum stem length, so that the forms of a word meet
// without long derivational chains.
#include <unicode/uchar.h>

#include <algorithm>
#include <initializer_list>

#include "searchdb/analysis/components.h"

namespace searchdb::analysis::detail {

namespace {

using Term = std::u16string;
using Suffixes = std::initializer_list<std::u16string_view>;

bool Ends(const Term& s, std::u16string_view suffix) {
  return s.size() >= suffix.size() &&
         std::u16string_view(s).substr(s.size() - suffix.size()) == suffix;
}

// Removes the first suffix of the list that s ends with when the stem left
// has at least minStem code units; true when one was removed.
bool StripFirst(Term& s, Suffixes list, size_t minStem) {
  for (auto suf : list) {
    if (Ends(s, suf) && s.size() - suf.size() >= minStem) {
      s.resize(s.size() - suf.size());
      return true;
    }
  }
  return false;
}

// Replaces a final suffix by another when the stem left has at least minStem.
bool Replace(Term& s, std::u16string_view from, std::u16string_view to, size_t minStem) {
  if (!Ends(s, from) || s.size() - from.size() < minStem) return false;
  s.resize(s.size() - from.size());
  s += to;
  return true;
}

void MapChars(Term& s, std::u16string_view from, std::u16string_view to) {
  for (auto& c : s)
    if (auto p = from.find(c); p != std::u16string_view::npos) c = to[p];
}

void RemoveChars(Term& s, char16_t lo, char16_t hi) {
  std::erase_if(s, [&](char16_t c) { return c >= lo && c <= hi; });
}

bool IsVowel(char16_t c, std::u16string_view vowels) {
  return vowels.find(c) != std::u16string_view::npos;
}

// French: plural, feminine and doubled-consonant endings, then accents.
void FrenchLight(Term& s) {
  if (s.size() < 4) return;
  if (!Replace(s, u"aux", u"al", 2) && (Ends(s, u"s") || Ends(s, u"x"))) s.pop_back();
  Replace(s, u"euse", u"eu", 2) || Replace(s, u"ive", u"if", 2) || Replace(s, u"ère", u"er", 2) ||
      Replace(s, u"elle", u"el", 2) || Replace(s, u"enne", u"en", 2) ||
      Replace(s, u"onne", u"on", 2) || Replace(s, u"ette", u"et", 2) || Replace(s, u"ée", u"é", 2);
  MapChars(s, u"éèêëàâäîïôöùûüç", u"eeeeaaaiiooouuuc");
  if (s.size() > 4 && s.back() == u'e') s.pop_back();
  if (s.size() > 4 && s[s.size() - 1] == s[s.size() - 2] && !IsVowel(s.back(), u"aeiouy"))
    s.pop_back();
}

// Italian: the final gender/number vowel; "ch"/"gh" before it lose the h.
void ItalianLight(Term& s) {
  MapChars(s, u"àáèéìíòóùú", u"aaeeiioouu");
  if (s.size() <= 4) return;
  if (IsVowel(s.back(), u"aeio")) s.pop_back();
  if (s.size() > 3 && s.back() == u'h' && (s[s.size() - 2] == u'c' || s[s.size() - 2] == u'g'))
    s.pop_back();
}

// Spanish: plural endings, then the final gender vowel.
void SpanishLight(Term& s) {
  MapChars(s, u"áéíóú", u"aeiou");
  if (s.size() < 4) return;
  if (!Replace(s, u"ces", u"z", 2)) {
    if (s.size() > 5 && Ends(s, u"es") && !IsVowel(s[s.size() - 3], u"aeiou"))
      s.resize(s.size() - 2);
    else if (s.back() == u's')
      s.pop_back();
  }
  if (s.size() > 3 && IsVowel(s.back(), u"aeo")) s.pop_back();
}

struct Rule {
  std::u16string_view from, to;
  size_t minStem;
};

// The Portuguese and Galician pattern: the first plural rule that fits,
// the first diminutive rule that fits, accents folded, the final vowel.
void PluralsThenVowel(Term& s, std::initializer_list<Rule> plurals,
                      std::initializer_list<Rule> diminutives, std::u16string_view accents,
                      std::u16string_view plain) {
  if (s.size() < 4) return;
  for (const auto& r : plurals)
    if (Replace(s, r.from, r.to, r.minStem)) break;
  for (const auto& r : diminutives)
    if (Replace(s, r.from, r.to, r.minStem)) break;
  MapChars(s, accents, plain);
  if (s.size() > 3 && IsVowel(s.back(), u"aeo")) s.pop_back();
}

void PortugueseLight(Term& s) {
  PluralsThenVowel(s,
                   {{u"ões", u"ão", 2},
                    {u"ães", u"ão", 2},
                    {u"ais", u"al", 2},
                    {u"éis", u"el", 2},
                    {u"eis", u"el", 2},
                    {u"óis", u"ol", 2},
                    {u"ns", u"m", 2},
                    {u"res", u"r", 2},
                    {u"les", u"l", 2},
                    {u"s", u"", 3}},
                   {{u"inho", u"", 3}, {u"inha", u"", 3}, {u"zinho", u"", 3}}, u"áàâãéêíóôõúüç",
                   u"aaaaeeiooouuc");
}

void GalicianLight(Term& s) {
  PluralsThenVowel(s,
                   {{u"óns", u"ón", 2},
                    {u"áns", u"án", 2},
                    {u"ns", u"n", 2},
                    {u"ais", u"al", 2},
                    {u"eis", u"el", 2},
                    {u"ois", u"ol", 2},
                    {u"res", u"r", 2},
                    {u"les", u"l", 2},
                    {u"ces", u"z", 2},
                    {u"s", u"", 3}},
                   {{u"iño", u"", 3}, {u"iña", u"", 3}}, u"áéíóúüñ", u"aeiouun");
}

// Czech: case endings by length, possessive endings, then the final
// consonant alternations (č/c → k, ž/z → h, čt → ck, št → sk).
void Czech(Term& s) {
  if (s.size() > 7 && StripFirst(s, {u"atech"}, 3)) {
  } else if (s.size() > 6 && StripFirst(s, {u"ětem", u"etem", u"atům"}, 3)) {
  } else if (s.size() > 5 &&
             StripFirst(s, {u"ech", u"ich", u"ích", u"ého", u"ěmi", u"emi", u"ému", u"ěte", u"ete",
                            u"ěti", u"eti", u"ího", u"iho", u"ími", u"ímu", u"imu", u"ách", u"ata",
                            u"aty", u"ých", u"ama", u"ami", u"ové", u"ovi", u"ými"},
                        3)) {
  } else if (s.size() > 4 && StripFirst(s,
                                        {u"em", u"es", u"ém", u"ím", u"ům", u"at", u"ám", u"os",
                                         u"us", u"ým", u"mi", u"ou"},
                                        3)) {
  } else if (s.size() > 3) {
    StripFirst(s, {u"a", u"e", u"i", u"o", u"u", u"ů", u"y", u"á", u"é", u"í", u"ý", u"ě"}, 3);
  }
  if (s.size() > 5) StripFirst(s, {u"ov", u"in", u"ův"}, 3);
  if (s.size() > 2 && (Replace(s, u"čt", u"ck", 1) || Replace(s, u"št", u"sk", 1))) return;
  if (s.size() > 2) {
    char16_t& c = s.back();
    if (c == u'c' || c == u'č') c = u'k';
    if (c == u'z' || c == u'ž') c = u'h';
  }
}

// Bulgarian: the definite article, plural endings, then a final vowel.
void Bulgarian(Term& s) {
  if (s.size() < 4) return;
  if (s.size() > 5 && Ends(s, u"ища")) {
    s.resize(s.size() - 3);
    return;
  }
  if (s.size() > 6 && Ends(s, u"ият")) {
    s.resize(s.size() - 3);
  } else if (s.size() > 5) {
    StripFirst(s, {u"ът", u"то", u"те", u"та", u"ия"}, 3);
  }
  if (s.size() > 6 && (Replace(s, u"ове", u"", 3) || Replace(s, u"еве", u"й", 3))) {
  } else if (s.size() > 5 && (Replace(s, u"ци", u"к", 3) || Replace(s, u"зи", u"г", 3) ||
                              Replace(s, u"та", u"", 3))) {
  } else if (s.size() > 4 && (Ends(s, u"и") || Ends(s, u"а") || Ends(s, u"о") || Ends(s, u"е") ||
                              Ends(s, u"й") || Ends(s, u"я"))) {
    s.pop_back();
  }
}

// Hindi: the longest inflectional suffix of a fixed list.
void Hindi(Term& s) {
  if (StripFirst(s, {u"ाएंगी", u"ाएंगे", u"ाऊंगी", u"ाऊंगा", u"ाइयाँ", u"ाइयों", u"ाइयां"}, 1)) return;
  if (StripFirst(s,
                 {u"ाएगी", u"ाएगा", u"ाओगी", u"ाओगे", u"एंगी", u"ेंगी", u"एंगे", u"ेंगे", u"ूंगी", u"ूंगा",
                  u"ातीं", u"नाओं", u"नाएं", u"ताओं", u"ताएं", u"ियाँ", u"ियों", u"ियां"},
                 1))
    return;
  if (StripFirst(s,
                 {u"ाकर", u"ाइए", u"ाईं", u"ाया", u"ेगी", u"ेगा", u"ोगी", u"ोगे", u"ाने", u"ाना", u"ाते",
                  u"ाती", u"ाता", u"तीं", u"ाओं", u"ाएं", u"ुओं", u"ुएं", u"ुआं"},
                 1))
    return;
  if (StripFirst(s,
                 {u"कर", u"ाओ", u"िए", u"ाई", u"ाए", u"ने", u"नी", u"ना", u"ते", u"ीं", u"ती", u"ता",
                  u"ाँ", u"ां", u"ों", u"ें"},
                 1))
    return;
  StripFirst(s, {u"ो", u"े", u"ू", u"ु", u"ी", u"ि", u"ा"}, 1);
}

// Bengali: plural, case and classifier suffixes.
void Bengali(Term& s) {
  if (StripFirst(s, {u"গুলোর", u"গুলির", u"দেরকে", u"গুলো", u"গুলি", u"দিগকে"}, 2)) return;
  if (StripFirst(s, {u"েরা", u"দের", u"কে", u"তে", u"রা", u"টি", u"টা", u"খানা", u"ের"}, 2)) return;
  StripFirst(s, {u"র", u"ে", u"ি", u"য়"}, 2);
}

// Latvian: nominal and adjectival endings; a stem keeps at least one vowel.
void Latvian(Term& s) {
  auto hasVowel = [](std::u16string_view v) {
    return std::any_of(v.begin(), v.end(), [](char16_t c) { return IsVowel(c, u"aāeēiīouū"); });
  };
  static const Suffixes kEndings = {
      u"ajiem", u"ajai", u"ajam", u"ajām", u"ajos", u"ajās", u"iem", u"ajā", u"ais", u"ai",
      u"ei",    u"ām",   u"am",   u"ēm",   u"īm",   u"im",   u"um",  u"us",  u"as",  u"ās",
      u"es",    u"os",   u"ij",   u"īs",   u"ēs",   u"is",   u"ie",  u"u",   u"a",   u"i",
      u"e",     u"ā",    u"ē",    u"ī",    u"ū",    u"o",    u"s",   u"š"};
  for (auto suf : kEndings) {
    if (Ends(s, suf) && s.size() - suf.size() >= 3 &&
        hasVowel(std::u16string_view(s).substr(0, s.size() - suf.size()))) {
      s.resize(s.size() - suf.size());
      return;
    }
  }
}

// Indonesian: particles, possessive pronouns, then derivational prefixes
// and suffixes, each only while the word keeps more than two syllables.
void Indonesian(Term& s) {
  auto syllables = [&] {
    return std::count_if(s.begin(), s.end(), [](char16_t c) { return IsVowel(c, u"aeiou"); });
  };
  auto strip = [&](Suffixes list) {
    if (syllables() <= 2) return false;
    return StripFirst(s, list, 2);
  };
  strip({u"kah", u"lah", u"pun"});
  strip({u"nya", u"ku", u"mu"});
  auto prefix = [&](std::u16string_view p, std::u16string_view by) {
    if (syllables() <= 2 || s.size() <= p.size() + 1 || s.compare(0, p.size(), p) != 0)
      return false;
    s = Term(by) + s.substr(p.size());
    return true;
  };
  bool first = prefix(u"meng", u"") || prefix(u"meny", u"s") || prefix(u"men", u"") ||
               prefix(u"mem", u"p") || prefix(u"me", u"") || prefix(u"peng", u"") ||
               prefix(u"peny", u"s") || prefix(u"pen", u"") || prefix(u"pem", u"p") ||
               prefix(u"di", u"") || prefix(u"ter", u"") || prefix(u"ke", u"");
  if (!first) prefix(u"ber", u"") || prefix(u"per", u"") || prefix(u"pe", u"");
  strip({u"kan", u"an", u"i"});
}

// Sorani: the definite, indefinite and plural suffixes.
void Sorani(Term& s) {
  StripFirst(s,
             {u"ەکان", u"یەکان", u"ەکانی", u"ەکە", u"یەکە", u"انە", u"یەک", u"ێک", u"ان", u"ەو",
              u"ی", u"ە"},
             2);
}

// Arabic: the article and conjunction prefixes, then the light suffixes.
void Arabic(Term& s) {
  for (std::u16string_view p : {u"وال", u"بال", u"كال", u"فال", u"لل", u"ال"}) {
    if (s.size() >= p.size() + 2 && s.compare(0, p.size(), p) == 0) {
      s.erase(0, p.size());
      break;
    }
  }
  if (s.size() > 3 && s[0] == u'و') s.erase(0, 1);
  for (auto suf : {u"ها", u"ان", u"ات", u"ون", u"ين", u"يه", u"ية", u"ه", u"ة", u"ي"}) {
    std::u16string_view v(suf);
    if (s.size() >= v.size() + 2 && Ends(s, v)) s.resize(s.size() - v.size());
  }
}

// Estonian: case and plural endings of the fourteen cases.
void Estonian(Term& s) {
  StripFirst(
      s, {u"dega", u"deta", u"desse", u"dele", u"dest", u"deks", u"tega", u"teta", u"tele", u"test",
          u"teks", u"sse",  u"des",   u"tel",  u"ga",   u"ta",   u"st",   u"le",   u"ks",   u"ni",
          u"na",   u"lt",   u"ll",    u"de",   u"te",   u"id",   u"d",    u"s",    u"t"},
      3);
}

void ArabicNormalize(Term& s) {
  MapChars(s, u"أإآىة", u"اااي\u0647");
  RemoveChars(s, u'\u0640', u'\u0640');
  RemoveChars(s, u'\u064B', u'\u0652');
}

void PersianNormalize(Term& s) {
  MapChars(s, u"\u064A\u0643\u06D5\u06C0\u06C1\u06C2", u"\u06CC\u06A9\u0647\u0647\u0647\u0647");
  RemoveChars(s, u'\u0654', u'\u0654');
}

void SoraniNormalize(Term& s) {
  MapChars(s, u"\u064A\u0649\u0643\u06C0\u0629", u"\u06CC\u06CC\u06A9\u06D5\u06D5");
  RemoveChars(s, u'\u0640', u'\u0640');
  RemoveChars(s, u'\u064B', u'\u0652');
}

void HindiNormalize(Term& s) {
  // Nukta letters to their base letters, chandrabindu to anusvara.
  MapChars(s, u"\u0958\u0959\u095A\u095B\u095C\u095D\u095E\u095F\u0929\u0931\u0934\u0901",
           u"\u0915\u0916\u0917\u091C\u0921\u0922\u092B\u092F\u0928\u0930\u0933\u0902");
  RemoveChars(s, u'\u093C', u'\u093C');
}

void BengaliNormalize(Term& s) {
  MapChars(s, u"\u09DC\u09DD\u09DF\u0981", u"\u09A1\u09A2\u09AF\u0982");
  RemoveChars(s, u'\u09BC', u'\u09BC');
}

void DecimalDigit(Term& s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = CodePointAt(s, i);
    size_t n = CodePointLength(c);
    if (c > 0x7F && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      s.replace(i, n, 1, static_cast<char16_t>(u'0' + u_charDigitValue(static_cast<UChar32>(c))));
      n = 1;
    }
    i += n;
  }
}

// Greek lower case: final sigma as sigma, accents and diaereses removed.
void GreekLowerCase(Term& s) {
  for (auto& c : s) c = static_cast<char16_t>(u_tolower(c));
  MapChars(s, u"ςάέήίόύώϊϋΐΰ", u"σαεηιουωιυιυ");
}

// Irish lower case: the prefixed n and t before a capital vowel keep a
// hyphen ("nAthair" becomes "n-athair").
void IrishLowerCase(Term& s) {
  if (s.size() > 1 && (s[0] == u'n' || s[0] == u't') && IsVowel(s[1], u"AEIOUÁÉÍÓÚ"))
    s.insert(1, 1, u'-');
  for (auto& c : s) c = static_cast<char16_t>(u_tolower(c));
}

// Everything from the first apostrophe on (Turkish suffixes of names).
void Apostrophe(Term& s) {
  if (auto p = s.find_first_of(u"'\u2019"); p != Term::npos) s.resize(p);
}

// A stemmer leaves keyword tokens alone; a normalisation changes every
// token and may serve in a normalizer.
template <class Fn, bool kNormalizing, bool kStemmer = !kNormalizing>
class TermRule : public TokenFilter {
 public:
  explicit TermRule(Fn fn) : fn_(fn) {}
  bool Normalizing() const override { return kNormalizing; }
  bool MarksKeywords() const override { return kStemmer; }
  void Apply(std::vector<Token>& tokens) const override {
    for (auto& t : tokens)
      if (!kStemmer || !t.keyword) fn_(t.term);
  }

 private:
  Fn fn_;
};

template <class Fn>
std::shared_ptr<const TokenFilter> Stem(Fn fn) {
  return std::make_shared<TermRule<Fn, false>>(fn);
}
template <class Fn>
std::shared_ptr<const TokenFilter> Norm(Fn fn) {
  return std::make_shared<TermRule<Fn, true>>(fn);
}

}  // namespace

std::shared_ptr<const TokenFilter> MakeLanguageStemmer(std::string_view name) {
  using F = void (*)(Term&);
  static const std::pair<std::string_view, F> kStemmers[] = {
      {"light_french", FrenchLight},
      {"light_italian", ItalianLight},
      {"light_spanish", SpanishLight},
      {"light_portuguese", PortugueseLight},
      {"galician", GalicianLight},
      {"czech", Czech},
      {"bulgarian", Bulgarian},
      {"hindi", Hindi},
      {"bengali", Bengali},
      {"latvian", Latvian},
      {"indonesian", Indonesian},
      {"sorani", Sorani},
      {"arabic", Arabic},
      {"estonian", Estonian},
  };
  for (const auto& [n, fn] : kStemmers)
    if (n == name) return Stem(fn);
  return nullptr;
}

std::shared_ptr<const TokenFilter> MakeLanguageFilter(std::string_view type) {
  using F = void (*)(Term&);
  static const std::pair<std::string_view, F> kNormalizers[] = {
      {"arabic_normalization", ArabicNormalize}, {"persian_normalization", PersianNormalize},
      {"sorani_normalization", SoraniNormalize}, {"hindi_normalization", HindiNormalize},
      {"indic_normalization", HindiNormalize},   {"bengali_normalization", BengaliNormalize},
      {"decimal_digit", DecimalDigit},           {"lowercase/greek", GreekLowerCase},
      {"lowercase/irish", IrishLowerCase},
  };
  for (const auto& [n, fn] : kNormalizers)
    if (n == type) return Norm(fn);
  if (type == "apostrophe") return std::make_shared<TermRule<F, false, false>>(Apostrophe);
  if (type == "arabic_stem") return MakeLanguageStemmer("arabic");
  if (type == "czech_stem") return MakeLanguageStemmer("czech");
  return nullptr;
}

// Words whose stem the Dutch stemmer would get wrong, stemmed by hand and
// marked as keywords.
std::shared_ptr<const TokenFilter> MakeDutchOverride() {
  class Override : public TokenFilter {
   public:
    bool MarksKeywords() const override { return true; }
    void Apply(std::vector<Token>& tokens) const override {
      static const std::pair<std::u16string_view, std::u16string_view> kWords[] = {
          {u"fiets", u"fiets"},
          {u"bromfiets", u"bromfiets"},
          {u"ei", u"eier"},
          {u"kind", u"kinder"}};
      for (auto& t : tokens) {
        if (t.keyword) continue;
        for (const auto& [from, to] : kWords)
          if (t.term == from) {
            t.term = Term(to);
            t.keyword = true;
          }
      }
    }
  };
  return std::make_shared<Override>();
}

}  // namespace searchdb::analysis::detail
