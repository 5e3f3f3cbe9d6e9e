// The _analyze handler: text through a named, inline or field analyzer,
// with the token list or the explained form ("detail").
#include <boost/json.hpp>
#include <cstdio>

#include "searchdb/analysis/registry.h"
#include "searchdb/base/error.h"
#include "searchdb/base/json_util.h"
#include "searchdb/base/utf.h"
#include "searchdb/engine_impl.h"

namespace searchdb {

namespace json = boost::json;
using analysis::Analyzer;
using analysis::Token;

namespace {

// A single failure is reported at a time, so its number is fixed: "text is missing" becomes
// "Validation Failed: 1: text is missing;".
base::Error Validation(const std::string& what) {
  return base::Error(400, "action_request_validation_exception",
                     "Validation Failed: 1: " + what + ";");
}

// Which attributes the explained form shows. While all is true, names is not consulted;
// HandleAnalyze clears all only for a non-empty "attributes" list, so an empty list still shows
// everything.
struct Attributes {
  bool all = true;
  std::vector<std::string> names;
  bool Has(std::string_view n) const {
    return all || std::find(names.begin(), names.end(), n) != names.end();
  }
};

// keyword: whether the token passed through a filter that marks keywords,
// which gives it the attribute.
json::object TokenJson(const Token& t, bool explain, const Attributes& attrs, bool keyword) {
  json::object o;
  std::string term = base::Utf16ToUtf8(t.term);
  o["token"] = term;
  o["start_offset"] = t.start;
  o["end_offset"] = t.end;
  o["type"] = t.type;
  o["position"] = t.position;
  // The plain form reports positionLength only for a token spanning more than one position, and
  // returns before attrs is looked at, so "attributes" affects the explained form alone.
  if (!explain) {
    if (t.positionLength > 1) o["positionLength"] = t.positionLength;
    return o;
  }
  // Hex of the UTF-8 term: "é" gives "[c3 a9]" and an empty term "[]". Where char is signed, the
  // cast stops bytes from 0x80 up being sign-extended to more digits than hex has room for.
  if (attrs.Has("bytes")) {
    std::string bytes = "[";
    char hex[4];
    for (size_t i = 0; i < term.size(); ++i) {
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[i]));
      if (i) bytes += ' ';
      bytes += hex;
    }
    o["bytes"] = bytes + "]";
  }
  // Asking for "keyword" is not enough: a chain without a marking filter leaves it out.
  if (keyword && attrs.Has("keyword")) o["keyword"] = t.keyword;
  if (attrs.Has("positionLength")) o["positionLength"] = t.positionLength;
  if (attrs.Has("termFrequency")) o["termFrequency"] = 1;
  return o;
}

json::array TokensJson(const std::vector<Token>& tokens, bool explain, const Attributes& attrs,
                       bool keyword = false) {
  json::array a;
  for (const auto& t : tokens) a.push_back(TokenJson(t, explain, attrs, keyword));
  return a;
}

// Brings the accepted shapes to one list: absent or null gives none, an array its elements, and a
// lone value a list of one, so "filter": "lowercase" and "filter": ["lowercase"] are resolved
// alike.
std::vector<json::value> Refs(const json::object& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || it->value().is_null()) return {};
  if (it->value().is_array())
    return std::vector<json::value>(it->value().get_array().begin(), it->value().get_array().end());
  return {it->value()};
}

}  // namespace

// Checks the request, picks one analyzer, runs it and shapes the answer. The choice has a fixed
// order: analyzer, normalizer, parts given inline, field, then the registry's default, so a field
// sent along with a tokenizer is not consulted. An empty indexName selects the built-in registry,
// and then a normalizer, or a field whose turn comes, is refused.
Answer HandleAnalyze(Engine::Impl& e, const Request& r, std::string_view indexName) {
  r.CheckParams({"index"});
  // An empty body is read as an empty object, so it ends in the "text is missing" validation
  // error.
  json::value bodyValue = base::ParseBody(r.body.empty() ? std::string_view("{}") : r.body);
  if (!bodyValue.is_object()) throw base::ParseError("request body must be an object");
  const json::object& body = bodyValue.get_object();
  static constexpr std::string_view kKeys[] = {"text",    "analyzer",    "tokenizer",
                                               "filter",  "char_filter", "field",
                                               "explain", "attributes",  "normalizer"};
  for (const auto& kv : body)
    if (std::find(std::begin(kKeys), std::end(kKeys), kv.key()) == std::end(kKeys))
      throw base::Error(400, "x_content_parse_exception",
                        "[analyze_request] unknown field [" + std::string(kv.key()) + "]");

  std::shared_ptr<const catalog::Index> index;
  if (!indexName.empty()) {
    // The lock covers only the lookup. The copied shared_ptr keeps the index alive afterwards, so
    // the analysis runs without blocking those who need e.mu exclusively.
    std::shared_lock lock(e.mu);
    auto it = e.indices.find(indexName);
    if (it == e.indices.end()) throw base::IndexNotFound(std::string(indexName));
    index = it->second;
  }
  const analysis::Registry& registry = index ? index->Analysis() : analysis::Registry::Builtin();

  std::vector<std::u16string> texts;
  if (auto it = body.find("text"); it != body.end()) {
    if (it->value().is_array()) {
      for (const auto& t : it->value().get_array()) {
        if (!t.is_string()) throw base::ParseError("[text] must be a text or a list of texts");
        texts.push_back(base::Utf8ToUtf16(t.get_string()));
      }
    } else if (it->value().is_string()) {
      texts.push_back(base::Utf8ToUtf16(it->value().get_string()));
    } else {
      throw base::ParseError("[text] must be a text or a list of texts");
    }
  }
  // Catches an absent key and an empty array alike; an empty string still counts as one text and
  // goes on.
  if (texts.empty()) throw Validation("text is missing");
  auto analyzerName = base::GetString(body, "analyzer", "analyzer");
  auto normalizerName = base::GetString(body, "normalizer", "normalizer");
  auto field = base::GetString(body, "field", "field");
  bool explain = base::GetBool(body, "explain", "explain").value_or(false);
  Attributes attrs;
  if (auto a = base::GetStringList(body, "attributes", "attributes"); a && !a->empty()) {
    attrs.all = false;
    attrs.names = *a;
  }
  auto tokenizerRef = body.find("tokenizer");
  auto filterRefs = Refs(body, "filter");
  auto charRefs = Refs(body, "char_filter");
  // The tokenizer counts by the presence of its key, while filter and char_filter count only if
  // Refs found an element, so "filter": [] alone still leads on to the field or default analyzer.
  bool custom = tokenizerRef != body.end() || !filterRefs.empty() || !charRefs.empty();
  if (analyzerName && (custom || normalizerName))
    throw Validation("tokenizer/analyze should be null if analyzer is specified");
  if (normalizerName && tokenizerRef != body.end())
    throw Validation("tokenizer/analyze should be null if normalizer is specified");
  if (normalizerName && !index) throw Validation("index is required if normalizer is specified");

  std::shared_ptr<const Analyzer> analyzer;
  if (analyzerName) {
    analyzer = registry.FindAnalyzer(*analyzerName);
    if (!analyzer)
      throw base::BadRequest(index ? "failed to find analyzer [" + *analyzerName + "]"
                                   : "failed to find global analyzer [" + *analyzerName + "]");
  } else if (normalizerName) {
    analyzer = registry.FindNormalizer(*normalizerName);
    if (!analyzer)
      throw base::BadRequest("failed to find normalizer under [" + *normalizerName + "]");
  } else if (custom) {
    std::vector<analysis::Named<analysis::CharFilter>> chars;
    for (const auto& ref : charRefs) chars.push_back(registry.ResolveCharFilter(ref));
    std::vector<analysis::Named<analysis::TokenFilter>> filters;
    for (const auto& ref : filterRefs) filters.push_back(registry.ResolveFilter(ref));
    analysis::Named<analysis::Tokenizer> tokenizer;
    if (tokenizerRef != body.end()) {
      tokenizer = registry.ResolveTokenizer(tokenizerRef->value());
    } else {
      // Filters without a tokenizer: a normalizer built on the spot.
      for (const auto& f : filters)
        if (!f.component->Normalizing())
          throw base::BadRequest("Custom normalizer may not use filter [" + f.name + "]");
      // The keyword tokenizer keeps each text as a single token, which is what a normalizer works
      // on. Char filters alone also end up here, as the loop above then has no filter to refuse.
      tokenizer = registry.ResolveTokenizer(json::value("keyword"));
    }
    analyzer = std::make_shared<Analyzer>("__custom__", true, std::move(chars),
                                          std::move(tokenizer), std::move(filters), 100);
  } else if (field) {
    if (!index) throw Validation("index is required if field is specified");
    const catalog::Field* f = index->GetMapping().Find(*field);
    // A field the mapping does not know is no error and gets the default analyzer, whereas a known
    // field that is neither text nor keyword is refused.
    if (!f) {
      analyzer = registry.DefaultAnalyzer();
    } else if (f->type == catalog::FieldType::kText) {
      analyzer = f->indexAnalyzer;
    } else if (f->type == catalog::FieldType::kKeyword) {
      analyzer = f->normalizer ? f->normalizer : registry.FindAnalyzer("keyword");
    } else {
      throw base::BadRequest("Can't process field [" + *field +
                             "], Analysis requests are only supported on tokenized fields");
    }
  } else {
    analyzer = registry.DefaultAnalyzer();
  }

  // Filled only for explain; the stage lists are read from it further down, past the early return
  // of the plain form.
  analysis::Trace trace;
  std::vector<Token> tokens = analyzer->Analyze(texts, explain ? &trace : nullptr);
  int64_t max = registry.GetLimits().maxTokenCount;
  // Checked after the analysis has run, on the final tokens of all texts together: with a limit of
  // 5, five tokens pass and six fail.
  if (static_cast<int64_t>(tokens.size()) > max)
    throw base::BadRequest(
        "The number of tokens produced by calling _analyze has exceeded the "
        "allowed maximum of [" +
        std::to_string(max) +
        "]. This limit can be set by changing the "
        "[index.analyze.max_token_count] index level setting.");
  Answer a;
  a.json = std::make_shared<json::value>();
  if (!explain) {
    *a.json = json::object{{"tokens", TokensJson(tokens, false, attrs)}};
    return a;
  }
  json::object detail;
  detail["custom_analyzer"] = analyzer->Custom();
  // Each step is explained as the chain up to it: the attribute shows from
  // the first filter that marks keywords on.
  size_t firstMarking = analyzer->Filters().size();
  // The filter count doubles as "none found", and the loop stops once the value differs from it.
  // With three filters of which the second marks keywords, firstMarking becomes 1, so the
  // attribute is missing from the output of filter 0 and shown for filters 1 and 2.
  for (size_t f = 0; f < analyzer->Filters().size() && firstMarking == analyzer->Filters().size();
       ++f)
    if (analyzer->Filters()[f].component->MarksKeywords()) firstMarking = f;
  // An analyzer that is not custom is explained as one step with its final tokens, so a marking
  // filter anywhere in its chain is enough to show the attribute. A custom one is explained stage
  // by stage from the trace, whose lists run parallel to CharFilters() and Filters().
  if (!analyzer->Custom()) {
    bool keyword = firstMarking < analyzer->Filters().size();
    detail["analyzer"] = json::object{{"name", analyzer->Name()},
                                      {"tokens", TokensJson(tokens, true, attrs, keyword)}};
  } else {
    json::array chars;
    for (size_t c = 0; c < analyzer->CharFilters().size(); ++c) {
      json::array filtered;
      for (const auto& t : trace.charFilterTexts[c])
        filtered.push_back(json::string(base::Utf16ToUtf8(t)));
      chars.push_back(json::object{{"name", analyzer->CharFilters()[c].name},
                                   {"filtered_text", std::move(filtered)}});
    }
    detail["charfilters"] = std::move(chars);
    // No filter has run at this stage, so the keyword attribute is left off.
    detail["tokenizer"] = json::object{{"name", analyzer->TokenizerPart().name},
                                       {"tokens", TokensJson(trace.tokenizerTokens, true, attrs)}};
    json::array filters;
    for (size_t f = 0; f < analyzer->Filters().size(); ++f)
      filters.push_back(json::object{
          {"name", analyzer->Filters()[f].name},
          {"tokens", TokensJson(trace.filterTokens[f], true, attrs, f >= firstMarking)}});
    detail["tokenfilters"] = std::move(filters);
  }
  *a.json = json::object{{"detail", std::move(detail)}};
  return a;
}

}  // namespace searchdb
