/*
 * Turns an index's analysis settings into ready analyzers and normalizers and hands them out by
 * name. Build checks the settings, makes the char filters, tokenizers and filters first, then
 * wires them by name into analyzers and normalizers; the finished maps sit behind a const
 * Registry. Lookups try the index's own definitions before the built-in forms, so an index can
 * shadow a built-in name. Built-in and language analyzers come from MakeTypedAnalyzer, which
 * assembles a tokenizer and an ordered filter chain from the same factory functions. The Resolve
 * methods serve references that are either a name or an inline definition.
 */
#include "searchdb/analysis/registry.h"

#include <boost/json.hpp>
#include <map>

#include "searchdb/analysis/components.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"

namespace searchdb::analysis {

namespace json = boost::json;
using base::BadRequest;

namespace {

// A static object, so the reference stays valid for callers such as Section that return it in
// place of a missing object.
const json::object& EmptyObject() {
  static const json::object empty;
  return empty;
}

// Gate for the language part of MakeTypedAnalyzer and the list that LanguageAnalyzerNames returns.
// A name added here without a branch in that function would get the standard tokenizer and no
// filters.
constexpr std::string_view kLanguages[] = {
    "arabic",   "armenian", "basque",  "bengali",    "brazilian", "bulgarian", "catalan",
    "cjk",      "czech",    "danish",  "dutch",      "english",   "estonian",  "finnish",
    "french",   "galician", "german",  "greek",      "hindi",     "hungarian", "indonesian",
    "irish",    "italian",  "latvian", "lithuanian", "norwegian", "persian",   "portuguese",
    "romanian", "russian",  "sorani",  "spanish",    "swedish",   "thai",      "turkish"};

// Joins the sorted distinct terms into one token.
class Fingerprint : public TokenFilter {
 public:
  Fingerprint(std::u16string separator, int64_t maxOutput)
      : separator_(std::move(separator)), maxOutput_(maxOutput) {}
  // Terms are sorted by UTF-16 code unit and repeats dropped, so word order and frequency do not
  // matter: "b", "a", "b" with a space as separator gives the single token "a b". An empty stream
  // stays empty.
  void Apply(std::vector<Token>& tokens) const override {
    if (tokens.empty()) return;
    std::vector<std::u16string> terms;
    for (const auto& t : tokens) terms.push_back(t.term);
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    Token out;
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i) out.term += separator_;
      out.term += terms[i];
    }
    // The token covers the text from offset 0 to the end of the last input token, which has to be
    // read before the vector is cleared.
    out.start = 0;
    out.end = tokens.back().end;
    out.type = "fingerprint";
    tokens.clear();
    // An oversized result is dropped whole, not cut, and leaves the stream empty. With a limit of
    // 3, "a b" passes and "a b c" yields no token.
    if (static_cast<int64_t>(out.term.size()) <= maxOutput_) tokens.push_back(std::move(out));
  }

 private:
  std::u16string separator_;
  // Counted in UTF-16 code units of the joined term, separators included.
  int64_t maxOutput_;
};

// T must be given explicitly when the pointer is to a concrete class, as with Fingerprint, because
// const T cannot be deduced from it.
template <class T>
Named<T> Part(std::string name, std::shared_ptr<const T> c) {
  return Named<T>{std::move(name), std::move(c)};
}

// Builds a filter with no settings, under its type as name.
std::shared_ptr<const TokenFilter> PlainFilter(std::string_view type, const Limits& limits) {
  return detail::MakeFilter(type, EmptyObject(), limits, type);
}

}  // namespace

namespace detail {

// Returns null for an unknown type; Build turns that into an error and FindAnalyzer passes it on.
// The parameters in p may be empty, in which case each setting takes its default. The order in
// which filters are pushed is the order of the chain, and most branches depend on it.
std::shared_ptr<const Analyzer> MakeTypedAnalyzer(std::string_view type, std::string name,
                                                  const json::object& p, const Limits& limits) {
  auto tokenizer = [&](std::string_view t, const json::object& params) {
    return Part(std::string(t), MakeTokenizer(t, params, limits, name));
  };
  // The stop words are resolved from p, or from the named default, and passed on as an explicit
  // list. The key is set even when the list is empty, so MakeFilter gets a definite answer for
  // "_none_" too.
  auto stop = [&](std::string_view deflt) {
    json::object sp;
    sp["stopwords"] = json::array();
    auto words = StopWords(p, "stopwords", deflt);
    json::array& arr = sp["stopwords"].as_array();
    for (const auto& w : words) arr.push_back(json::string(base::Utf16ToUtf8(w)));
    return Part<TokenFilter>("stop", MakeFilter("stop", sp, limits, "stop"));
  };
  std::vector<Named<TokenFilter>> filters;
  // Moves the collected filters out, so it can be called once and must come after the last
  // push_back. The final 0 is the position gap, where custom analyzers default to 100.
  auto make = [&](Named<Tokenizer> t) {
    return std::make_shared<Analyzer>(name, false, std::vector<Named<CharFilter>>{}, std::move(t),
                                      std::move(filters), 0);
  };
  if (type == "standard") {
    // The limit is copied only when it was given, which leaves the default to the tokenizer.
    json::object tp;
    if (auto max = base::GetInt(p, "max_token_length", "max_token_length"))
      tp["max_token_length"] = *max;
    filters.push_back(Part<TokenFilter>("lowercase", PlainFilter("lowercase", limits)));
    filters.push_back(stop("_none_"));
    return make(tokenizer("standard", tp));
  }
  // These three read nothing from p, so stop words or other settings have no effect on them.
  // "simple" needs no lowercase filter because its tokenizer does that work.
  if (type == "simple") return make(tokenizer("lowercase", EmptyObject()));
  if (type == "whitespace") return make(tokenizer("whitespace", EmptyObject()));
  if (type == "keyword") return make(tokenizer("keyword", EmptyObject()));
  if (type == "stop") {
    filters.push_back(stop("_english_"));
    return make(tokenizer("lowercase", EmptyObject()));
  }
  if (type == "pattern") {
    // Pattern and flags are copied as raw JSON values, so interpreting them is left to
    // MakeTokenizer.
    json::object tp;
    if (auto it = p.find("pattern"); it != p.end()) tp["pattern"] = it->value();
    if (auto it = p.find("flags"); it != p.end()) tp["flags"] = it->value();
    if (base::GetBool(p, "lowercase", "lowercase").value_or(true))
      filters.push_back(Part<TokenFilter>("lowercase", PlainFilter("lowercase", limits)));
    filters.push_back(stop("_none_"));
    return make(tokenizer("pattern", tp));
  }
  if (type == "fingerprint") {
    // Lower casing and folding come before the join so that spelling variants count as duplicates:
    // "Café cafe" ends as "cafe". Stop words must also go before it, since afterwards there is one
    // joined term and no single words to match.
    filters.push_back(Part<TokenFilter>("lowercase", PlainFilter("lowercase", limits)));
    filters.push_back(Part<TokenFilter>("asciifolding", PlainFilter("asciifolding", limits)));
    filters.push_back(stop("_none_"));
    filters.push_back(Part<TokenFilter>(
        "fingerprint",
        std::make_shared<Fingerprint>(
            base::Utf8ToUtf16(base::GetString(p, "separator", "separator").value_or(" ")),
            base::GetInt(p, "max_output_size", "max_output_size").value_or(255))));
    return make(tokenizer("standard", EmptyObject()));
  }
  // Everything past this point may assume a language from the list; other names leave here with
  // null.
  if (std::find(std::begin(kLanguages), std::end(kLanguages), type) == std::end(kLanguages))
    return nullptr;

  // Language analyzers: the standard tokenizer, lower case, the language's
  // stop words, the words kept from stemming, then its stemmer.
  std::string lang(type);
  // Adds nothing when the list is absent or empty. It must stand before the stemmer, which skips
  // tokens marked as keywords, and it follows lower casing in every branch that uses it, so the
  // listed words are compared with lower-cased terms.
  auto stemExclusion = [&] {
    if (auto words = base::GetStringList(p, "stem_exclusion", "stem_exclusion");
        words && !words->empty()) {
      json::object kp;
      json::array arr;
      for (const auto& w : *words) arr.push_back(json::string(w));
      kp["keywords"] = std::move(arr);
      filters.push_back(Part<TokenFilter>(
          "keyword_marker", MakeFilter("keyword_marker", kp, limits, "keyword_marker")));
    }
  };
  auto lowercase = [&] {
    filters.push_back(Part<TokenFilter>("lowercase", PlainFilter("lowercase", limits)));
  };
  auto add = [&](std::string_view filterName, std::shared_ptr<const TokenFilter> f) {
    filters.push_back(Part<TokenFilter>(std::string(filterName), std::move(f)));
  };
  auto plain = [&](std::string_view filterType) {
    add(filterType, PlainFilter(filterType, limits));
  };
  // The algorithm goes straight to MakeSnowballFilter and not through MakeFilter, so branches that
  // pass lang rely on the language name also being the algorithm name.
  auto snowball = [&](const std::string& algorithm) {
    add("snowball", MakeSnowballFilter(algorithm));
  };
  auto stemmer = [&](std::string_view stemmerName) {
    json::object sp;
    sp["language"] = stemmerName;
    add("stemmer", MakeFilter("stemmer", sp, limits, "stemmer"));
  };
  // Every caller places this ahead of lower casing, so articles can still carry capitals here.
  auto elision = [&](std::initializer_list<std::string_view> articles) {
    json::object ep;
    json::array arr;
    for (auto a : articles) arr.push_back(json::string(a));
    ep["articles"] = std::move(arr);
    ep["articles_case"] = true;
    add("elision", MakeFilter("elision", ep, limits, "elision"));
  };
  auto lowercaseAs = [&](std::string_view language) {
    json::object lp;
    lp["language"] = language;
    add("lowercase", MakeFilter("lowercase", lp, limits, "lowercase"));
  };
  // Builds the list name from the language, for example "_french_". Languages that borrow another
  // list, as cjk does with English, must call stop directly.
  auto defaultStop = [&] { filters.push_back(stop("_" + lang + "_")); };
  // Stop words, the words kept from stemming, then the stemmer: the tail
  // most language analyzers share.
  auto stopKeywordsSnowball = [&](const std::string& algorithm) {
    lowercase();
    // Stop words are matched as whole lower-case words, so this has to sit after lowercase and
    // before the stemmer shortens the terms.
    defaultStop();
    stemExclusion();
    snowball(algorithm);
  };
  // Same order as the snowball tail, but the stemmer is looked up by name through MakeFilter,
  // which is why names such as "light_french" can differ from the language.
  auto stopKeywordsStemmer = [&](std::string_view stemmerName) {
    lowercase();
    defaultStop();
    stemExclusion();
    stemmer(stemmerName);
  };
  // Persian alone adds a char filter and Thai alone changes the tokenizer; the other languages
  // keep these defaults.
  std::vector<Named<CharFilter>> charFilters;
  std::string tokenizerType = "standard";
  if (lang == "english") {
    // The possessive ending goes first, so "dog's" is already "dog" when stop words and stem
    // exclusions are compared.
    stemmer("possessive_english");
    lowercase();
    filters.push_back(stop("_english_"));
    stemExclusion();
    plain("porter_stem");
  } else if (lang == "cjk") {
    // Width variants are unified before bigrams are formed, so full-width and half-width spellings
    // give the same pairs.
    plain("cjk_width");
    lowercase();
    plain("cjk_bigram");
    filters.push_back(stop("_english_"));
  } else if (lang == "german") {
    lowercase();
    defaultStop();
    stemExclusion();
    // Normalisation follows the stop words and exclusions, so both are matched against the
    // spelling before it.
    plain("german_normalization");
    add("light_german", MakeGermanLightStemmer());
  } else if (lang == "armenian" || lang == "basque" || lang == "danish" || lang == "finnish" ||
             lang == "hungarian" || lang == "lithuanian" || lang == "norwegian" ||
             lang == "romanian" || lang == "russian" || lang == "swedish") {
    stopKeywordsSnowball(lang);
  } else if (lang == "catalan") {
    elision({"d", "l", "m", "n", "s", "t"});
    stopKeywordsSnowball(lang);
  } else if (lang == "dutch") {
    lowercase();
    defaultStop();
    stemExclusion();
    // Has to run between the exclusions and snowball. Words excluded by the user are already
    // keywords and are skipped here; "kind" becomes "kinder" and is marked, so the stemmer leaves
    // it as it is.
    add("dutch_override", MakeDutchOverride());
    snowball("dutch");
  } else if (lang == "irish") {
    // The tokenizer splits "n-athair" into "n" and "athair", and this filter removes the loose
    // prefix. It runs before lower casing, hence ignore_case.
    json::object hp;
    hp["stopwords"] = json::array{"h", "n", "t"};
    hp["ignore_case"] = true;
    add("irish_hyphenation", MakeFilter("stop", hp, limits, "irish_hyphenation"));
    elision({"d", "m", "b"});
    // Irish lower casing looks for a capital vowel after a leading n or t, so no plain lowercase
    // filter may run ahead of it.
    lowercaseAs("irish");
    defaultStop();
    stemExclusion();
    snowball("irish");
  } else if (lang == "turkish") {
    // Cuts the suffix from names before anything else looks at them: "Ankara'da" becomes "Ankara".
    plain("apostrophe");
    lowercaseAs("turkish");
    defaultStop();
    stemExclusion();
    snowball("turkish");
  } else if (lang == "french") {
    // Without this step "l'avion" would keep its article and not meet "avion".
    elision({"l", "m", "t", "qu", "n", "s", "j", "d", "c", "jusqu", "quoiqu", "lorsqu", "puisqu"});
    stopKeywordsStemmer("light_french");
  } else if (lang == "italian") {
    elision({"c",    "l",    "all",  "dall", "dell", "nell", "sull", "coll", "pell", "gl", "agl",
             "dagl", "degl", "negl", "sugl", "un",   "m",    "t",    "s",    "v",    "d"});
    stopKeywordsStemmer("light_italian");
  } else if (lang == "spanish" || lang == "portuguese") {
    // Gives "light_spanish" or "light_portuguese", the names under which MakeLanguageStemmer lists
    // them.
    stopKeywordsStemmer("light_" + lang);
  } else if (lang == "brazilian" || lang == "bulgarian" || lang == "czech" || lang == "estonian" ||
             lang == "galician" || lang == "indonesian" || lang == "latvian") {
    stopKeywordsStemmer(lang);
  } else if (lang == "greek") {
    // The Greek form also removes accents and turns final sigma into plain sigma, so stop words
    // and exclusions are compared with terms in that form.
    lowercaseAs("greek");
    defaultStop();
    stemExclusion();
    stemmer("greek");
  } else if (lang == "arabic") {
    lowercase();
    plain("decimal_digit");
    defaultStop();
    stemExclusion();
    // Must precede the stemmer: a final U+0649 becomes U+064A here, an ending the Arabic stemmer
    // can strip. Stop words and exclusions see the spelling before this change.
    plain("arabic_normalization");
    stemmer("arabic");
  } else if (lang == "hindi" || lang == "bengali") {
    lowercase();
    plain("decimal_digit");
    // Exclusions are matched before normalisation and stop words after it, so the former compare
    // with the original spelling and the latter with the normalised one.
    stemExclusion();
    plain("indic_normalization");
    plain(lang + "_normalization");
    defaultStop();
    stemmer(lang);
  } else if (lang == "persian") {
    json::object mp;
    // The doubled backslash passes the escapes on as text. Turning the zero-width non-joiner into
    // a space makes the tokenizer split there, which it would not do at the joiner itself.
    mp["mappings"] = json::array{"\\u200C=>\\u0020"};
    charFilters.push_back(
        Named<CharFilter>{"zero_width_spaces", MakeCharFilter("mapping", mp, "zero_width_spaces")});
    lowercase();
    plain("decimal_digit");
    // The order of these two matters: U+0649 first becomes U+064A, which the Persian step then
    // turns into U+06CC. Reversed, the term would end with U+064A and miss words typed with the
    // Persian letter. No stemmer follows, so stem_exclusion is not read.
    plain("arabic_normalization");
    plain("persian_normalization");
    defaultStop();
  } else if (lang == "sorani") {
    // Unifies the letter variants first, because the endings in the Sorani stemmer are spelled
    // with the letters this step produces.
    plain("sorani_normalization");
    lowercase();
    plain("decimal_digit");
    defaultStop();
    stemExclusion();
    stemmer("sorani");
  } else if (lang == "thai") {
    // Thai is written without spaces between words, so word breaks need the dictionary support of
    // ICU.
    tokenizerType = "icu_tokenizer";
    lowercase();
    plain("decimal_digit");
    defaultStop();
  }
  return std::make_shared<Analyzer>(name, false, std::move(charFilters),
                                    tokenizer(tokenizerType, EmptyObject()), std::move(filters), 0);
}

}  // namespace detail

// Filled by Build and then read through a const Registry. The maps hold what the index defines,
// not the built-ins, and std::less<> lets them be searched by string_view without making a string.
struct Registry::Impl {
  Limits limits;
  std::map<std::string, Named<Tokenizer>, std::less<>> tokenizers;
  std::map<std::string, Named<TokenFilter>, std::less<>> filters;
  std::map<std::string, Named<CharFilter>, std::less<>> charFilters;
  std::map<std::string, std::shared_ptr<const Analyzer>, std::less<>> analyzers;
  std::map<std::string, std::shared_ptr<const Analyzer>, std::less<>> normalizers;

  // A definition of the index wins over a built-in of the same name. Built-ins are created on each
  // call with empty settings.
  std::optional<Named<analysis::Tokenizer>> FindTokenizer(std::string_view name) const {
    if (auto it = tokenizers.find(name); it != tokenizers.end()) return it->second;
    if (auto t = detail::MakeTokenizer(name, EmptyObject(), limits, name))
      return Part(std::string(name), t);
    return std::nullopt;
  }
  // A built-in outside the list gives nullopt even though its type exists: "keyword_marker" works
  // as the type of a definition but not as a bare name. Every listed name must be buildable from
  // an empty object, since the result is not checked for null here.
  std::optional<Named<TokenFilter>> FindFilter(std::string_view name) const {
    if (auto it = filters.find(name); it != filters.end()) return it->second;
    // Filters whose built-in form needs no parameters.
    static constexpr std::string_view kPrebuilt[] = {"lowercase",
                                                     "uppercase",
                                                     "asciifolding",
                                                     "stop",
                                                     "icu_normalizer",
                                                     "icu_folding",
                                                     "porter_stem",
                                                     "trim",
                                                     "elision",
                                                     "stemmer",
                                                     "snowball",
                                                     "german_normalization",
                                                     "length",
                                                     "ngram",
                                                     "edge_ngram",
                                                     "cjk_width",
                                                     "cjk_bigram",
                                                     "arabic_normalization",
                                                     "persian_normalization",
                                                     "sorani_normalization",
                                                     "hindi_normalization",
                                                     "indic_normalization",
                                                     "bengali_normalization",
                                                     "decimal_digit",
                                                     "apostrophe",
                                                     "arabic_stem",
                                                     "czech_stem"};
    if (std::find(std::begin(kPrebuilt), std::end(kPrebuilt), name) != std::end(kPrebuilt))
      return Part(std::string(name), detail::MakeFilter(name, EmptyObject(), limits, name));
    return std::nullopt;
  }
  std::optional<Named<analysis::CharFilter>> FindCharFilter(std::string_view name) const {
    if (auto it = charFilters.find(name); it != charFilters.end()) return it->second;
    // Reports a known but unsupported filter as such instead of as a name that was not found. No
    // char filter is available by bare name unless the index defines it.
    if (name == "html_strip") throw base::NotSupported("char filter [html_strip]");
    return std::nullopt;
  }
};

Registry::Registry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Registry::~Registry() = default;

namespace {

// A missing section counts as empty, but one that is present with null or any other non-object
// value is an error.
const json::object& Section(const json::object& analysis, std::string_view key) {
  auto it = analysis.find(key);
  if (it == analysis.end()) return EmptyObject();
  if (!it->value().is_object())
    throw BadRequest("[index.analysis." + std::string(key) + "] must be an object");
  return it->value().get_object();
}

// The result refers into v, which must outlive it.
const json::object& Definition(const json::value& v, std::string_view kind, std::string_view name) {
  if (!v.is_object())
    throw BadRequest("[index.analysis." + std::string(kind) + "." + std::string(name) +
                     "] must be an object");
  return v.get_object();
}

// For kinds where the type is mandatory. Analyzers and normalizers read it themselves because they
// may leave it out.
std::string TypeOf(const json::object& def, std::string_view kind, std::string_view name) {
  auto type = base::GetString(def, "type", "type");
  if (!type)
    throw BadRequest(std::string(kind) + " [" + std::string(name) + "] must specify either an " +
                     std::string(kind) + " type, or a tokenizer");
  return *type;
}

// Accepts a list or a single value, so "filter": "lowercase" gives one element; missing or null
// gives none. Array elements are copied unchecked, which is why customParts tests each for being a
// string.
std::vector<json::value> RefList(const json::object& def, std::string_view key) {
  auto it = def.find(key);
  if (it == def.end() || it->value().is_null()) return {};
  if (it->value().is_array())
    return std::vector<json::value>(it->value().get_array().begin(), it->value().get_array().end());
  std::vector<json::value> out;
  auto list = base::GetStringList(def, key, key);
  for (const auto& s : *list) out.emplace_back(json::string(s));
  return out;
}

}  // namespace

// Null settings give a registry that holds just the limits and serves built-ins. Any error throws
// before a Registry exists, so callers do not see a partly built one.
std::shared_ptr<const Registry> Registry::Build(const json::value* analysis, const Limits& limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  if (!analysis || analysis->is_null())
    return std::shared_ptr<const Registry>(new Registry(std::move(impl)));
  if (!analysis->is_object()) throw BadRequest("[index.analysis] must be an object");
  const json::object& a = analysis->get_object();
  // Rejects misspelled sections up front; otherwise they would be silently ignored.
  for (const auto& kv : a) {
    std::string_view k = kv.key();
    if (k != "analyzer" && k != "tokenizer" && k != "filter" && k != "char_filter" &&
        k != "normalizer")
      throw BadRequest("unknown setting [index.analysis." + std::string(k) +
                       "] please check that any required plugins are installed, or check the "
                       "breaking changes documentation for removed settings");
  }
  // Named definitions of one kind, each built from its "type".
  auto defineAll = [&](std::string_view kind, auto& into, auto make) {
    for (const auto& kv : Section(a, kind)) {
      std::string name(kv.key());
      const json::object& def = Definition(kv.value(), kind, name);
      std::string type = TypeOf(def, kind, name);
      auto made = make(type, def, name);
      if (!made)
        throw BadRequest("Unknown " + std::string(kind) + " type [" + type + "] for [" + name +
                         "]");
      // Stored under the index's own name, so a filter defined as "lowercase" replaces the
      // built-in one for every later FindFilter call.
      into[name] = Part(name, made);
    }
  };
  // These three kinds do not look each other up, so their order affects just which error appears
  // first. All must be done before analyzers and normalizers, which find their parts in these
  // maps.
  defineAll("char_filter", impl->charFilters,
            [&](const std::string& type, const json::object& def, const std::string& name) {
              return detail::MakeCharFilter(type, def, name);
            });
  defineAll("tokenizer", impl->tokenizers,
            [&](const std::string& type, const json::object& def, const std::string& name) {
              return detail::MakeTokenizer(type, def, limits, name);
            });
  defineAll("filter", impl->filters,
            [&](const std::string& type, const json::object& def, const std::string& name) {
              return detail::MakeFilter(type, def, limits, name);
            });
  // Shared by analyzers and normalizers, with what as the start of the error text. Parts are
  // appended in the order listed, and inline definitions are refused here.
  auto customParts = [&](const json::object& def, const std::string& name, const char* what,
                         std::vector<Named<CharFilter>>& chars,
                         std::vector<Named<TokenFilter>>& filters) {
    for (const auto& ref : RefList(def, "char_filter")) {
      if (!ref.is_string())
        throw BadRequest(std::string(what) + " [" + name + "] char_filter must be names");
      auto cf = impl->FindCharFilter(ref.get_string());
      if (!cf)
        throw BadRequest(std::string(what) + " [" + name +
                         "] failed to find char_filter under name [" +
                         std::string(ref.get_string()) + "]");
      chars.push_back(*cf);
    }
    for (const auto& ref : RefList(def, "filter")) {
      if (!ref.is_string())
        throw BadRequest(std::string(what) + " [" + name + "] filter must be names");
      auto f = impl->FindFilter(ref.get_string());
      if (!f)
        throw BadRequest(std::string(what) + " [" + name + "] failed to find filter under name [" +
                         std::string(ref.get_string()) + "]");
      filters.push_back(*f);
    }
  };
  for (const auto& kv : Section(a, "analyzer")) {
    std::string name(kv.key());
    const json::object& def = Definition(kv.value(), "analyzer", name);
    auto type = base::GetString(def, "type", "type");
    if (!type && !def.contains("tokenizer"))
      throw BadRequest("analyzer [" + name +
                       "] must specify either an analyzer type, or a tokenizer");
    // A definition with a tokenizer and no type counts as custom. An explicit "custom" without a
    // tokenizer passes the check above and is caught below.
    if (!type || *type == "custom") {
      auto tname = base::GetString(def, "tokenizer", "tokenizer");
      if (!tname)
        throw BadRequest("custom analyzer [" + name + "] must be configured with a tokenizer");
      auto tokenizer = impl->FindTokenizer(*tname);
      if (!tokenizer)
        throw BadRequest("Custom Analyzer [" + name + "] failed to find tokenizer under name [" +
                         *tname + "]");
      std::vector<Named<CharFilter>> chars;
      std::vector<Named<TokenFilter>> filters;
      customParts(def, name, "Custom Analyzer", chars, filters);
      auto gap =
          base::GetInt(def, "position_increment_gap", "position_increment_gap").value_or(100);
      if (gap < 0) throw BadRequest("position_increment_gap must be a positive number");
      impl->analyzers[name] = std::make_shared<Analyzer>(
          name, true, std::move(chars), *tokenizer, std::move(filters), static_cast<int32_t>(gap));
      continue;
    }
    // The whole definition serves as the parameters, so settings such as stopwords and
    // stem_exclusion are read from it.
    auto analyzer = detail::MakeTypedAnalyzer(*type, name, def, limits);
    if (!analyzer) throw BadRequest("Unknown analyzer type [" + *type + "] for [" + name + "]");
    impl->analyzers[name] = analyzer;
  }
  for (const auto& kv : Section(a, "normalizer")) {
    std::string name(kv.key());
    const json::object& def = Definition(kv.value(), "normalizer", name);
    auto type = base::GetString(def, "type", "type").value_or("custom");
    if (type != "custom")
      throw BadRequest("Unknown normalizer type [" + type + "] for [" + name + "]");
    std::vector<Named<CharFilter>> chars;
    std::vector<Named<TokenFilter>> filters;
    customParts(def, name, "Custom normalizer", chars, filters);
    // A normalizer works on the value as one token, so each filter must declare itself fit for
    // that: decimal_digit does, while a stemmer such as czech_stem is refused.
    for (const auto& f : filters)
      if (!f.component->Normalizing())
        throw BadRequest("Custom normalizer [" + name + "] may not use filter [" + f.name + "]");
    impl->normalizers[name] = std::make_shared<Analyzer>(
        name, true, std::move(chars), *impl->FindTokenizer("keyword"), std::move(filters), 0);
  }
  return std::shared_ptr<const Registry>(new Registry(std::move(impl)));
}

// Built once on first use and kept for the life of the process, so the returned reference stays
// valid.
const Registry& Registry::Builtin() {
  static const std::shared_ptr<const Registry> builtin = Build(nullptr, Limits{});
  return *builtin;
}

// Built-in analyzers are assembled anew on each call, so a caller that needs one repeatedly should
// keep the pointer. Null means the name is unknown.
std::shared_ptr<const Analyzer> Registry::FindAnalyzer(std::string_view name) const {
  if (auto it = impl_->analyzers.find(name); it != impl_->analyzers.end()) return it->second;
  return detail::MakeTypedAnalyzer(name, std::string(name), EmptyObject(), impl_->limits);
}

std::shared_ptr<const Analyzer> Registry::FindNormalizer(std::string_view name) const {
  if (auto it = impl_->normalizers.find(name); it != impl_->normalizers.end()) return it->second;
  // The single built-in normalizer: the whole value as one token, lower-cased.
  if (name == "lowercase") {
    std::vector<Named<TokenFilter>> filters{
        Part<TokenFilter>("lowercase", PlainFilter("lowercase", impl_->limits))};
    return std::make_shared<Analyzer>("lowercase", true, std::vector<Named<CharFilter>>{},
                                      *impl_->FindTokenizer("keyword"), std::move(filters), 0);
  }
  return nullptr;
}

// An analyzer named "default" in the index comes first. The fallback goes through FindAnalyzer, so
// an index that redefines "standard" gets its own version.
std::shared_ptr<const Analyzer> Registry::DefaultAnalyzer() const {
  if (auto it = impl_->analyzers.find("default"); it != impl_->analyzers.end()) return it->second;
  return FindAnalyzer("standard");
}

namespace {

// A component named by text (the index's or a built-in one) or defined
// inline by an object with "type".
template <class T, class Find, class Make>
Named<T> Resolve(const json::value& ref, std::string_view kind, Find find, Make make) {
  if (ref.is_string()) {
    auto found = find(ref.get_string());
    if (!found)
      throw BadRequest("failed to find global " + std::string(kind) + " under [" +
                       std::string(ref.get_string()) + "]");
    return *found;
  }
  const json::object& def = Definition(ref, kind, "_anonymous_");
  std::string type = TypeOf(def, kind, "_anonymous_");
  // An inline filter of type "stop" is named "__anonymous__stop", so two inline filters of one
  // type share a name; tokenizers get a fixed one.
  std::string name = kind == "tokenizer" ? "_anonymous_tokenizer" : "__anonymous__" + type;
  std::shared_ptr<const T> made = make(type, def, name);
  if (!made)
    throw BadRequest("failed to find global " + std::string(kind) + " under [" + type + "]");
  return Part(std::move(name), made);
}

}  // namespace

Named<Tokenizer> Registry::ResolveTokenizer(const json::value& ref) const {
  return Resolve<Tokenizer>(
      ref, "tokenizer", [&](std::string_view n) { return impl_->FindTokenizer(n); },
      [&](const std::string& type, const json::object& def, const std::string& name) {
        return detail::MakeTokenizer(type, def, impl_->limits, name);
      });
}

// An inline definition can use any type MakeFilter knows, while a bare name is limited to the
// index's filters and the prebuilt list.
Named<TokenFilter> Registry::ResolveFilter(const json::value& ref) const {
  return Resolve<TokenFilter>(
      ref, "filter", [&](std::string_view n) { return impl_->FindFilter(n); },
      [&](const std::string& type, const json::object& def, const std::string& name) {
        return detail::MakeFilter(type, def, impl_->limits, name);
      });
}

Named<CharFilter> Registry::ResolveCharFilter(const json::value& ref) const {
  return Resolve<CharFilter>(
      ref, "char_filter", [&](std::string_view n) { return impl_->FindCharFilter(n); },
      [&](const std::string& type, const json::object& def, const std::string& name) {
        return detail::MakeCharFilter(type, def, name);
      });
}

const Limits& Registry::GetLimits() const { return impl_->limits; }

// Lists the analyzers the index defines, in sorted order because they come from a map; built-in
// ones are not included.
std::vector<std::string> Registry::AnalyzerNames() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : impl_->analyzers) out.push_back(name);
  return out;
}

std::span<const std::string_view> LanguageAnalyzerNames() { return kLanguages; }

}  // namespace searchdb::analysis
