#include "api/search/suggest.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/object/index/term_index.h"
#include "api/search/object_search.h"
#include "api/search/read_filter.h"
#include "api/search/search_field.h"
#include "api/user/user.h"
#include "api/vcontext/collect_fields.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/utf8.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace {

namespace bj = boost::json;

constexpr int64_t kDefaultLimit = 10;
constexpr size_t kNgramCut = 10;
constexpr size_t kEdgeNgramCut = 50;

// A term document as the token search returns it (without its contexts).
struct TermDocument {
  object::TermApiData Term;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Term", &TermDocument::Term).Json("term"));
  }
};

std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The first n code points of text.
std::string_view firstRunes(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += base::DecodeRune(text, pos).width;
  return text.substr(0, pos);
}

// The white space of the pattern "\s": blank, tab, line feed, carriage
// return and form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The parts of text between runs of white space; leading and trailing
// white space give an empty first and last part, an empty text one empty
// part.
std::vector<std::string> splitAtSpace(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (!isSpace(text[i])) {
      ++i;
      continue;
    }
    parts.emplace_back(text.substr(start, i - start));
    while (i < text.size() && isSpace(text[i])) ++i;
    start = i;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

void splitQuery(SuggestReq& req) {
  if (req.TokensDontSplitQuery) {
    req.queryParts = {req.Query};
    req.lastQueryPart = req.Query;
    return;
  }
  req.queryParts = splitAtSpace(req.Query);
  req.lastQueryPart = lower(req.queryParts.back());
}

timing::Timers& suggestTimers(const global::Context& ctx) {
  timing::Timers* t = ctx.Find(global::kTimersKey);
  if (t == nullptr) throw base::Panic("No Timers in context");
  return *t;
}

// The columns of the looked-up fields that mask m offers suggestions for:
// system columns always, others when m shows the field in the standard
// display or searches it.
std::vector<const datamodel::Column*> contextColumns(
    const datamodel::Mask& m, const std::vector<const SearchField*>& fields) {
  std::vector<const datamodel::Column*> cols;
  for (const SearchField* s : fields) {
    const datamodel::Field* d = s->Field();
    // Fields without a data model field (full text, standard fields) have
    // no column to narrow the contexts by.
    if (d == nullptr || d->Splitter || d->Column == nullptr) continue;
    bool use = d->Column->IsSystemColumn;
    if (!use) {
      const datamodel::Field* f = m.FieldByFullApiName(d->FullApiName(), false);
      use = f != nullptr && (f->StandardOrder > 0 || f->SearchFulltext || f->SearchExpert);
    }
    if (use) cols.push_back(d->Column);
  }
  return cols;
}

// Leaves deleted objects out of a search, as a search request does unless
// it asks for them.
void notDeleted(SearchRequest& sr) {
  SearchObject e;
  e.Type = "in";
  e.Bool = "must";
  e.Fields = {"_latest_version_deleted_at"};
  e.In = {nullptr};
  sr.AddSearchObject(e);
}

OfferedColumn offered(const datamodel::Column& c) {
  using datamodel::types::ValueType;
  OfferedColumn out{c.ApiId, WordLangs::kEither};
  ValueType type{};
  try {
    type = datamodel::types::ValueGetType(c.Type);
  } catch (const base::Error&) {
    // A type this process does not know may hold words of either kind.
    return out;
  }
  if (type == ValueType::kText || type == ValueType::kString) out.Langs = WordLangs::kNone;
  if (type == ValueType::kTextLoca) out.Langs = WordLangs::kEach;
  return out;
}

// The columns whose words mask m offers without named fields, as the term
// documents give it contexts: those the mask shows in the standard display
// or searches, and the comment.
std::vector<OfferedColumn> offeredColumns(const datamodel::Mask& m) {
  std::vector<OfferedColumn> out{{object::kCommentColumnApiId, WordLangs::kNone}};
  m.CrawlFields([&](const datamodel::Field& f, int64_t) {
    if (f.Splitter || f.Column == nullptr) return datamodel::Walk::kContinue;
    const int64_t id = f.Column->ApiId;
    const datamodel::Field* first = m.FieldByColumnApiIdDeep(id);
    if (first != nullptr &&
        (first->StandardOrder > 0 || first->SearchFulltext || first->SearchExpert)) {
      if (std::none_of(out.begin(), out.end(),
                       [&](const OfferedColumn& c) { return c.ApiId == id; })) {
        out.push_back(offered(*f.Column));
      }
    }
    return datamodel::Walk::kContinue;
  });
  return out;
}

// Index documents carry the words of their object as "_token" keys
// "<column>:<language>:<word>" ("0:..." for any column), from the same
// rows the term documents count.
void appendKeys(bj::array& keys, const std::string& head, const std::vector<std::string>& langs,
                WordLangs kind, const std::string& word) {
  if (kind != WordLangs::kEach) keys.emplace_back(head + ":" + word);
  if (kind == WordLangs::kNone) return;
  for (const std::string& l : langs) keys.emplace_back(head + l + ":" + word);
}

size_t keysPerWord(WordLangs kind, size_t langs) {
  return (kind != WordLangs::kEach ? 1 : 0) + (kind != WordLangs::kNone ? langs : 0);
}

// The keys of one request: few enough that the request and the buckets it
// answers (one per key and mask) stay small.
constexpr size_t kKeysPerRequest = 4096;

// The name of the aggregation of the i-th mask of maskColumns.
std::string maskAggregation(size_t i) { return "mask" + std::to_string(i); }

// The words of `words` that an object a search as the session user finds
// (not deleted) holds in a column its mask offers: one size-0 request with
// the object search's filters and the words' keys in any column, and per
// mask an aggregation of the mask's documents that counts the keys of the
// columns that mask offers.
void addHeldWords(database::Tx& tx, const SuggestReq& req, const SearchOpts& opts,
                  const std::vector<std::string>& words, std::set<std::string>& held) {
  const global::Context& ctx = tx.Ctx();
  bj::array anyColumn;
  anyColumn.reserve(words.size() * (1 + opts.SearchLangs.size()));
  for (const std::string& word : words) {
    appendKeys(anyColumn, "0:", opts.SearchLangs, WordLangs::kEither, word);
  }
  bj::object aggs;
  for (size_t i = 0; i < req.maskColumns.size(); ++i) {
    const auto& [mask, columns] = req.maskColumns[i];
    if (columns.empty()) continue;
    bj::array keys;
    size_t perWord = 0;
    for (const OfferedColumn& c : columns) perWord += keysPerWord(c.Langs, opts.SearchLangs.size());
    keys.reserve(words.size() * perWord);
    for (const OfferedColumn& c : columns) {
      const std::string head = std::to_string(c.ApiId) + ":";
      for (const std::string& word : words) {
        appendKeys(keys, head, opts.SearchLangs, c.Langs, word);
      }
    }
    if (keys.empty()) continue;
    const auto size = static_cast<int64_t>(keys.size());
    bj::object perKey{{"field", "_token"}, {"size", size}, {"include", std::move(keys)}};
    bj::object ofMask{
        {"field", "_mask"}, {"size", 1}, {"include", bj::array{bj::string(mask->Name)}}};
    aggs[maskAggregation(i)] =
        bj::object{{"terms", std::move(ofMask)},
                   {"aggs", bj::object{{"keys", bj::object{{"terms", std::move(perKey)}}}}}};
  }
  if (aggs.empty()) return;
  SearchRequest sr;
  sr.ObjectTypes = req.ObjectTypes;
  sr.Limit = 0;
  sr.IsSubSearch = true;
  notDeleted(sr);
  indexer::SearchSource src = base::WithContext("ElasticSearchSource build failed",
                                                [&] { return ElasticSearchSource(tx, sr); });
  bj::value query = src.Source().as_object()["query"];
  bj::object tokens{{"_token", std::move(anyColumn)}};
  bj::array filter{std::move(query), bj::object{{"terms", std::move(tokens)}}};
  src.AddCustom("query", bj::object{{"bool", bj::object{{"filter", std::move(filter)}}}});
  src.AddCustom("track_total_hits", false);
  src.AddCustom("aggs", std::move(aggs));

  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Error("no system configuration in the context");
  const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine client");
  const elastic::SearchResult result = es->Search(ctx, sc->IndexNames.ObjectRead, src);
  for (size_t i = 0; i < req.maskColumns.size(); ++i) {
    const auto ofMask = result.Aggregations.Terms(maskAggregation(i));
    if (ofMask == nullptr) continue;
    for (const elastic::AggregationBucketKeyItem& m : ofMask->Buckets) {
      const std::string* name = std::get_if<std::string>(&m.Key);
      const auto found = m.Aggregations.Terms("keys");
      // Only the mask's own bucket counts: its keys are of the columns it
      // offers.
      if (name == nullptr || *name != req.maskColumns[i].first->Name || found == nullptr) continue;
      for (const elastic::AggregationBucketKeyItem& k : found->Buckets) {
        const std::string* key = std::get_if<std::string>(&k.Key);
        if (key == nullptr || k.DocCount == 0) continue;
        // "<column>:<language>:<word>": the word follows the second colon.
        const size_t second = key->find(':', key->find(':') + 1);
        if (second != std::string::npos) held.insert(key->substr(second + 1));
      }
    }
  }
}

// A term document counts a word over every object of its context, those
// the user may not read and deleted ones among them: for a user without
// "system.root" a word is offered only when an object that a search as
// the user finds holds it. The requests share the request's best-mask
// filter and one read filter: readFilter when given (compiled beside the
// token search), else the first compiles it.
void keepReadableTokens(database::Tx& tx, const SuggestReq& req, std::vector<SuggestToken>& tokens,
                        std::shared_ptr<elastic::BoolQuery> readFilter) {
  const global::Context& ctx = tx.Ctx();
  const user::Session* s = user::SessionFromContext(ctx);
  const bool root = s != nullptr && s->User != nullptr && s->User->IsSystemRoot();
  if (tokens.empty() || root) return;
  const SearchOpts opts = SearchOptsForLang(ctx, req.Languages);
  size_t perWord = 0;
  for (const auto& [mask, columns] : req.maskColumns) {
    for (const OfferedColumn& c : columns) perWord += keysPerWord(c.Langs, opts.SearchLangs.size());
  }
  const size_t perRequest = std::max<size_t>(1, kKeysPerRequest / std::max<size_t>(1, perWord));

  database::Tx shared = tx.For(WithSharedSearchFilters(ctx));
  ShareSearchFilters(shared.Ctx(), req.bestMaskFilter, std::move(readFilter));
  std::set<std::string> seen, held;
  std::vector<std::string> batch;
  for (const SuggestToken& t : tokens) {
    if (!seen.insert(t.Tokens.back()).second) continue;
    batch.push_back(t.Tokens.back());
    if (batch.size() == perRequest) {
      addHeldWords(shared, req, opts, batch, held);
      batch.clear();
    }
  }
  if (!batch.empty()) addHeldWords(shared, req, opts, batch, held);
  std::erase_if(tokens, [&](const SuggestToken& t) { return !held.contains(t.Tokens.back()); });
}

}  // namespace

void compileContextFilter(const global::Context& ctx, SuggestReq& req) {
  auto bmf = std::make_shared<bestmask::BestMaskFilter>();
  base::WithContext("Compiling best mask filter failed", [&] {
    if (std::optional<bestmask::BestMaskFilter> f = bestmask::CompileBestMaskFilter(ctx)) {
      *bmf = std::move(*f);
    }
  });
  req.bestMaskFilter = bmf;

  SearchRequest sr;
  sr.ObjectTypes = req.ObjectTypes;
  base::WithContext("Getting search fields failed", [&] { CompileSearchFields(ctx, sr); });
  const std::set<std::string> allowed = bmf->SuggestContextMap();

  std::vector<const SearchField*> fields;
  fields.reserve(req.Fields.size());
  for (const std::string& name : req.Fields) {
    fields.push_back(&base::WithContext("Getting search field failed", [&]() -> const SearchField& {
      return sr.RequestFields->Fields.Get(name, QueryType::QUERY_MATCH);
    }));
  }
  req.ObjectTypes = sr.ObjectTypes;

  const std::shared_ptr<const datamodel::Datamodel> dm = ctx.FindShared(datamodel::kCurrentKey);
  if (dm == nullptr) throw base::Panic("compileContextFilter: no data model in context");
  std::vector<std::string> contexts;
  req.maskColumns.clear();
  for (const std::string& name : req.ObjectTypes) {
    const datamodel::Table* t = dm->TableByName(name);
    if (t == nullptr) throw base::Error(base::Sprintf("Objecttype %q not found", name));
    for (const auto& m : t->Masks) {
      const std::vector<const datamodel::Column*> cols = contextColumns(*m, fields);
      std::vector<OfferedColumn>& columns =
          req.maskColumns.emplace_back(m.get(), offeredColumns(*m)).second;
      if (!fields.empty()) {
        columns.clear();
        for (const datamodel::Column* c : cols) columns.push_back(offered(*c));
      }
      const std::string prefix = std::to_string(m->ApiId) + ":";
      const auto add = [&](int64_t pool) {
        const std::string key = prefix + std::to_string(pool);
        if (!allowed.contains(key)) return;
        if (fields.empty()) {
          contexts.push_back(key);
          return;
        }
        for (const datamodel::Column* c : cols) {
          contexts.push_back(key + ":" + std::to_string(c->ApiId));
        }
      };
      if (!t->Pool) {
        add(0);
      } else if (!req.PoolIds.empty()) {
        for (int64_t p : req.PoolIds) add(p);
      } else {
        for (const std::string& key : allowed) {
          if (key.starts_with(prefix)) contexts.push_back(key);
        }
      }
    }
  }

  const SearchOpts opts = SearchOptsForLang(ctx, req.Languages);
  req.contextFilter.clear();
  req.contextFilter.reserve(contexts.size() * (1 + opts.SearchLangs.size()));
  for (const std::string& c : contexts) {
    req.contextFilter.push_back(c);
    for (const std::string& l : opts.SearchLangs) req.contextFilter.push_back(c + ":" + l);
  }
}

void suggestTokens(database::Tx& tx, SuggestRes& res, SuggestReq& req) {
  const global::Context& ctx = tx.Ctx();
  std::vector<SuggestToken>& tokens = res.Suggestions.Tokens.emplace();

  std::string field;
  std::string text;
  if (req.TokensMode.empty() || req.TokensMode == "ngram") {
    field = "term.term.ngram";
    text = firstRunes(req.lastQueryPart, kNgramCut);
  } else if (req.TokensMode == "edgengram") {
    field = "term.term.edgengram";
    text = firstRunes(req.lastQueryPart, kEdgeNgramCut);
  } else if (req.TokensMode == "exact") {
    field = "term.term";
    text = req.lastQueryPart;
  } else {
    throw base::Error(base::Sprintf("Unknown tokens_mode %q", req.TokensMode));
  }

  bj::array contexts;
  contexts.reserve(req.contextFilter.size());
  for (const std::string& c : req.contextFilter) contexts.emplace_back(c);
  bj::object must;
  if (req.AnalyzeWildcards) {
    must["wildcard"] = bj::object{{field, bj::object{{"value", text}}}};
  } else {
    must["match"] = bj::object{
        {field, bj::object{{"query", text}, {"operator", "AND"}, {"analyzer", "keyword"}}}};
  }
  indexer::SearchSource src;
  src.AddCustom("size", req.Limit);
  src.AddCustom(
      "query",
      bj::object{
          {"bool", bj::object{{"filter",
                               bj::array{bj::object{{"term", {{"_basetype", "term"}}}},
                                         bj::object{{"terms", bj::object{{"term.context",
                                                                          std::move(contexts)}}}}}},
                              {"must", bj::array{std::move(must)}}}}});
  src.AddCustom("highlight", bj::object{{"type", "plain"},
                                        {"pre_tags", bj::array{"<b>"}},
                                        {"post_tags", bj::array{"</b>"}},
                                        {"fields", bj::object{{field, bj::object{}}}}});
  src.AddCustom("_source", bj::object{{"excludes", bj::array{"term.context"}}});

  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Error("no system configuration in the context");
  const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine client");

  // The readability check of the tokens needs the session user's object
  // read filter: it is compiled here, and the engine reads its readable
  // collections back on a thread of their own while it answers the token
  // search, which does not depend on them.
  const user::Session* session = user::SessionFromContext(ctx);
  const user::User* reader = session != nullptr ? session->User.get() : nullptr;
  std::optional<ObjectReadFilterBeforeCollections> ahead;
  std::exception_ptr readBackFault;
  timing::Timers& timers = suggestTimers(ctx);
  elastic::SearchResult result;
  {
    std::jthread readBack;
    if (reader != nullptr && !reader->IsSystemRoot()) {
      ahead = base::WithContext("Unable to build object read filter",
                                [&] { return compileObjectReadFilterBeforeCollections(tx); });
      readBack = std::jthread([&, index = sc->IndexNames.BaseRead] {
        try {
          ahead->Filter.CollectionIds = readableCollectionIds(ctx, *es, index, ahead->Collections);
        } catch (...) {
          readBackFault = std::current_exception();
        }
      });
    }
    const std::shared_ptr<timing::Time> timer = timers.Start("elastic");
    try {
      result = es->Search(ctx, sc->IndexNames.BaseRead, src);
    } catch (...) {
      timer->Stop();
      throw;
    }
    timer->Stop();
    res.EsTime += std::chrono::duration_cast<std::chrono::milliseconds>(timer->Elapsed()).count();
  }
  std::shared_ptr<elastic::BoolQuery> readFilter;
  if (ahead) {
    base::WithContext("Unable to build object read filter", [&] {
      if (readBackFault) std::rethrow_exception(readBackFault);
    });
    readFilter = ahead->Filter.ElasticQuery();
  }

  if (!result.Hits) return;
  tokens.reserve(result.Hits->Hits.size());
  for (const elastic::SearchHit& hit : result.Hits->Hits) {
    const auto hl = hit.Highlight.find(field);
    // A hit without a fragment of the token field has nothing to show.
    if (hl == hit.Highlight.end() || hl->second.empty()) continue;
    TermDocument doc;
    base::WithContext("Error reading term from source",
                      [&] { json::Decode(json::ParseStrict(hit.Source.data), doc); });
    SuggestToken t;
    t.Suggest = hl->second.front();
    t.Tokens = req.queryParts;
    t.Tokens.back() = doc.Term.Term;
    t.Count = doc.Term.Count;
    tokens.push_back(std::move(t));
  }
  keepReadableTokens(tx, req, tokens, std::move(readFilter));
}

void suggestFields(database::Tx& tx, SuggestRes& res, SuggestReq& req) {
  std::vector<SuggestField>& out = res.Suggestions.Fields.emplace();
  if (req.Fields.empty()) return;

  std::string text;
  if (req.TokensMode.empty() || req.TokensMode == "ngram") {
    text = "*" + req.Query + "*";
  } else if (req.TokensMode == "edgengram") {
    text = req.Query + "*";
  } else {
    text = req.Query;
  }
  SearchRequest sr;
  sr.ObjectTypes = req.ObjectTypes;
  sr.Format = "standard";
  sr.Limit = req.Limit;
  for (const std::string& name : req.Fields) {
    vcontext::SearchRequestField f;
    f.Field = name;
    sr.Fields.push_back(std::move(f));
  }
  SearchObject element;
  element.Type = "text";
  element.Query = "text";
  element.Fields = req.Fields;
  element.String = text;
  sr.Search.push_back(std::move(element));
  notDeleted(sr);
  sr.Highlight = SearchHighlight{"<b>", "</b>", false};
  const SearchOpts opts = SearchOptsForLang(tx.Ctx(), req.Languages);

  const SearchResponsePtr found = PerformSearchObject(tx, sr);
  const auto* objects = dynamic_cast<const SearchObjectResponse*>(found.get());
  if (objects == nullptr || !objects->Result || !objects->Result->Hits) return;
  const auto& hits = objects->Result->Hits->Hits;
  std::set<std::string> seen;
  for (size_t i = 0; i < objects->Objects.size() && i < objects->HitOf.size(); ++i) {
    const elastic::SearchHit& hit = hits[objects->HitOf[i]];
    const bj::object* collected = nullptr;
    const bj::value object = json::ParseStrict(objects->Objects[i]);
    if (const auto* o = object.if_object()) {
      if (const bj::value* f = o->if_contains("_fields")) collected = f->if_object();
    }
    if (collected == nullptr) continue;
    for (const auto& [key, values] : *collected) {
      const auto entry = sr.CollectFields.find(std::string_view(key));
      if (entry == sr.CollectFields.end() || entry->second.empty()) continue;
      const auto* field = static_cast<const SearchField*>(entry->second.front().SearchField.get());
      SuggestField sf;
      const bj::array* list = values.if_array();
      if (list != nullptr && !list->empty()) {
        const bj::value& first = list->front();
        if (first.is_string()) {
          sf.Field = first.as_string();
        } else if (const bj::array* texts = first.if_array()) {
          // An empty list of texts has no value to offer.
          if (texts->empty()) continue;
          const bj::value& last = texts->back();
          sf.Field = last.is_string() ? std::string(last.as_string()) : json::Write(last);
        } else {
          sf.Field = json::Write(first);
        }
        if (field != nullptr) {
          const std::string prefix = field->IndexName(opts);
          for (const auto& [name, fragments] : hit.Highlight) {
            if (name.starts_with(prefix) && !fragments.empty()) sf.Suggest = fragments.front();
          }
        }
      }
      if (seen.insert(sf.Field).second) out.push_back(std::move(sf));
    }
  }
}

void suggestLinkedObjects(database::Tx& tx, SuggestRes& res, SuggestReq& req) {
  std::vector<bj::value>& out = res.Suggestions.LinkedObjects.emplace();
  if (req.LinkedObjectTypes->empty()) return;
  SearchRequest sr;
  sr.ObjectTypes = *req.LinkedObjectTypes;
  sr.Format = "standard";
  sr.Limit = req.Limit;
  SearchObject element;
  element.Type = "match";
  element.String = req.Query;
  sr.Search.push_back(std::move(element));
  notDeleted(sr);
  const SearchResponsePtr found = PerformSearchObject(tx, sr);
  if (const auto* objects = dynamic_cast<const SearchObjectResponse*>(found.get())) {
    out.reserve(objects->Objects.size());
    for (const std::string& o : objects->Objects) out.push_back(json::ParseStrict(o));
  }
}

void Suggest(database::Tx& tx, SuggestReq& req, SuggestRes& res) {
  const global::Context& ctx = tx.Ctx();
  if (req.Limit == 0) req.Limit = kDefaultLimit;
  splitQuery(req);
  base::WithContext("Context filter couldn't be built", [&] { compileContextFilter(ctx, req); });
  if (!req.Tokens || *req.Tokens) suggestTokens(tx, res, req);
  if (req.FieldsSuggest) suggestFields(tx, res, req);
  if (req.LinkedObjectTypes) suggestLinkedObjects(tx, res, req);
}

}  // namespace vyro::search
