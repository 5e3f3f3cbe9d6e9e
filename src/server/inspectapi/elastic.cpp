// The search-engine pages of the inspector.
#include "server/inspectapi/elastic.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/indexer/client.h"
#include "api/indexer/indexer.h"
#include "api/pool/pool.h"
#include "api/search/read_filter.h"
#include "api/user/user.h"
#include "base/error.h"
#include "base/numbers.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "elastic/term_query.h"
#include "elastic/terms_aggregation.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::inspectapi {

namespace bj = boost::json;

namespace {

// Builds the data of four search-engine pages: settings and mappings, text analysis, one indexed
// document, and the index overview with its deletion. ApiDumpElastic chooses the page from the
// path and the form. The pages reach the cluster through SearchEngine() and the index names
// through InstanceConfig(), which throw when there is nothing to return. Deleting is the one
// change made here and runs in a fixed order: read the names, check the whole list, then send the
// requests. Handlers that turn an exception into page data first let base::Panic pass.
constexpr size_t kDeleteBatch = 50;
// Upper limit of terms fetched per field. A terms aggregation returns only ten by default, which
// would cut off the words of a longer text.
constexpr int64_t kTermsSize = 100000;

bj::array Texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// What every index name of this instance begins with (the index set-up's
// "<name>-<UUID>-").
std::string InstancePrefix(const systemconfig::Config& sc) {
  // Name "app" and UUID "ab12" give "app-ab12-". The closing dash matters for the deletion check:
  // without it the indexes of an instance with UUID "ab123" would match too.
  return global::G().Config.Vyro.Name + "-" + sc.UUID + "-";
}

// A filter entry may lack its mask or pool. The page then gets an empty text or 0, and
// IndexValue() is called only when a mask is there.
bj::value BestMaskJson(const bestmask::BestMaskFilter& f) {
  bj::array out;
  for (const auto& m : f) {
    bj::object o;
    o["mask"] = m->Mask != nullptr ? m->Mask->Name : "";
    o["pool_id"] = m->Pool != nullptr ? m->Pool->Id : 0;
    o["index_value"] = m->Mask != nullptr ? m->IndexValue() : "";
    o["rank"] = m->Rank;
    o["best_mask"] = m->BestMask;
    out.push_back(std::move(o));
  }
  return out;
}

bj::value ReadFilterJson(const search::ObjectReadFilter& f) {
  bj::array ids;
  for (int64_t id : f.TagIds) ids.emplace_back(id);
  bj::array cols;
  for (int64_t id : f.CollectionIds) cols.emplace_back(id);
  return bj::object{{"who_keys", Texts(f.Who.WhoKeys)},
                    {"read_right", f.Who.ReadRight},
                    {"ot_pools", Texts(f.OtPools)},
                    {"tag_ids", std::move(ids)},
                    {"collection_ids", std::move(cols)}};
}

// The settings and mappings come first because they need no user. What follows depends on the
// session, so the page holds different keys with and without one.
Page SettingsPage(const global::Context& ctx, database::Tx& tx) {
  const indexer::IndexSettings settings = indexer::LoadIndexSettings(global::G().Config);
  const indexer::FieldMapping base = datamodel::readFieldMapping(ctx, "base_mapping");
  const indexer::FieldMapping objects = datamodel::ObjectMappings(ctx);
  Page p{"elastic", {}};
  p.Data["ElasticIndexSettings"] = json::Encode(settings.Settings);
  p.Data["ElasticBaseMappings"] = json::Encode(base);
  p.Data["ElasticObjectMappings"] = json::Encode(objects);
  const user::Session* s = user::SessionFromContext(ctx);
  // Without a user there is nothing to compute a best mask or read rights for, so the page ends
  // here with a null filter.
  if (s == nullptr || s->User == nullptr) {
    p.Data["BestMaskFilter"] = nullptr;
    p.Data["SearchAnalyzer"] = bj::array();
    return p;
  }
  const std::optional<bestmask::BestMaskFilter> best = base::WithContext(
      "Error compiling best mask filter", [&] { return bestmask::CompileBestMaskFilter(ctx); });
  // Compiling may also yield no filter at all, which is shown as null and is not an error.
  p.Data["BestMaskFilter"] = best ? BestMaskJson(*best) : bj::value(nullptr);
  const search::ObjectReadFilter filter = search::compileObjectReadFilter(tx);
  p.Data["ObjectReadFilter"] = ReadFilterJson(filter);
  // The same filter a second time, now as the query JSON that goes to the search engine, so the
  // two forms can be compared.
  p.Data["ElasticObjectReadFilter"] =
      base::WithContext("Error compiling elastic object read filter",
                        [&] { return filter.ElasticQuery()->Source(); });
  return p;
}

Page AnalyzerPage(const global::Context& ctx, const base::UrlValues& form) {
  bj::array analyzers;
  for (const AnalyzerListElem& a : listAnalyzers())
    analyzers.push_back(bj::object{{"Name", a.Name}});
  const std::string analyzer(base::FirstValue(form, "analyzer"));
  const std::string text(base::FirstValue(form, "text"));
  Page p{"analyze", {}};
  p.Data["Analyzer"] = analyzer;
  p.Data["Analyzers"] = std::move(analyzers);
  // Until both an analyzer and a text are given, only the form is shown and the cluster is not
  // asked.
  if (analyzer.empty() || text.empty()) return p;
  indexer::AnalyzeRequest r;
  r.Analyzer = analyzer;
  r.Text = {text};
  p.Data["TokenResult"] = json::Encode(base::WithContext(
      "Error analyzing text", [&] { return SearchEngine().Analyze(ctx, "", r); }));
  // Set before the check so that the key exists even when no detail was asked for. Only the exact
  // text "true" starts the second request.
  p.Data["DetailResult"] = nullptr;
  if (base::FirstValue(form, "detail") == "true") {
    p.Data["DetailResult"] =
        json::Encode(base::WithContext("Error analyzing text (with explain)", [&] {
          return SearchEngine().AnalyzeWithDetail(ctx, analyzer, text);
        }));
  }
  p.Data["Text"] = text;
  return p;
}

// The role names that IndexNames.ByName is called with. They serve as the list of permitted form
// values, as the choices on the document page and as the source of the role flags in the overview.
constexpr std::array<std::string_view, 4> kIndexRoles = {"BaseRead", "BaseWrite", "ObjectRead",
                                                         "ObjectWrite"};

bj::value FieldsJson(const std::vector<indexField>& fields) {
  bj::array out;
  for (const indexField& f : fields) out.push_back(f.Json());
  return out;
}

Page DocPage(const global::Context& ctx, const base::UrlValues& form) {
  const std::string role(base::FirstValue(form, "index"));
  const std::string docId(base::FirstValue(form, "docId"));
  std::string index;
  if (!role.empty()) {
    // The form carries a role, not an index name, and the comparison is exact: "BaseRead" is
    // looked up, "baseread" is refused. This keeps the document page to the four indexes in the
    // configuration.
    if (std::find(kIndexRoles.begin(), kIndexRoles.end(), role) == kIndexRoles.end())
      throw base::Error(role + " unsupported");
    index = InstanceConfig(ctx).IndexNames.ByName(role);
  }
  Page p{"doc", {}};
  // Defaults for a page opened without a role or document id, so the keys are there in each case.
  p.Data["IndexDump"] = nullptr;
  p.Data["IndexDumpSize"] = "0 B";
  p.Data["IndexTerms"] = bj::array();
  p.Data["IndexTermError"] = nullptr;
  if (!index.empty() && !docId.empty()) {
    bj::object dump = DumpObjectIndex(ctx, index, docId);
    const bj::value* found = dump.if_contains("found");
    // An error object has no "found" and a missing document has it as false; both skip the term
    // query. The kind is tested first because as_bool() throws on anything but a boolean.
    if (found != nullptr && found->is_bool() && found->as_bool()) {
      try {
        p.Data["IndexTerms"] = FieldsJson(getIndexTerms(ctx, index, docId));
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        // A failed term query is shown as text, so the document itself still appears on the page.
        p.Data["IndexTermError"] = e.what();
      }
    }
    // Must come before the move below, which empties the dump. The size is that of the JSON
    // written anew, not of the reply received.
    p.Data["IndexDumpSize"] = base::HumanByteSize(json::Write(dump).size());
    p.Data["IndexDump"] = std::move(dump);
  }
  p.Data["Index"] = role;
  p.Data["DocID"] = docId;
  bj::array roles;
  for (std::string_view r : kIndexRoles) roles.emplace_back(r);
  p.Data["Indexes"] = std::move(roles);
  return p;
}

// The names of "delete-indices": the first value as JSON, else as text
// (which is no list and fails).
std::vector<std::string> DeleteNames(const base::UrlValues& form) {
  const auto it = form.find("delete-indices");
  // No value means no deletion was asked for, and the empty list makes the overview skip that
  // step.
  if (it == form.end() || it->second.empty()) return {};
  const std::string& first = it->second.front();
  bj::value v;
  try {
    v = json::ParseStrict(first);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    v = bj::value(first);
  }
  // ["a","b"] gives two names and [] gives none. The bare text a is not JSON, became a string
  // above and is refused here.
  if (!v.is_array()) throw base::Error("delete-indices: want a list of index names");
  std::vector<std::string> names;
  for (const bj::value& n : v.as_array()) {
    if (!n.is_string()) throw base::Error("delete-indices: want a list of index names");
    names.emplace_back(n.as_string());
  }
  return names;
}

// Refuses the whole list unless every name is an old index of this
// instance: its prefix, none of the current four.
void CheckDeletable(const systemconfig::Config& sc, const std::vector<std::string>& names) {
  const std::string prefix = InstancePrefix(sc);
  // Read and write roles may name the same index; the set then simply holds fewer than four names.
  const std::set<std::string> current = {sc.IndexNames.BaseRead, sc.IndexNames.BaseWrite,
                                         sc.IndexNames.ObjectRead, sc.IndexNames.ObjectWrite};
  // The first bad name throws, and the caller deletes only after this function returns, so one bad
  // name keeps the whole list from being deleted.
  for (const std::string& n : names) {
    if (current.count(n) > 0)
      throw base::Error(base::Sprintf("Index %q is in use by this instance", n));
    // With the prefix "app-ab12-", the name "app-ab12-old" passes, while "app-ab12-" alone is
    // refused because it names no index.
    if (!n.starts_with(prefix) || n.size() == prefix.size())
      throw base::Error(base::Sprintf("Index %q does not belong to this instance", n));
    // The prefix test is not enough: "app-ab12-*" passes it, yet the search engine would read it
    // as a pattern. A comma would likewise join several names into one.
    if (n.find_first_of(",*?") != std::string::npos)
      throw base::Error(base::Sprintf("Index %q is no single index name", n));
  }
}

// The search engine sends these counts as text. A missing or unreadable one gives -1 from GetInt
// and is shown as 0.
int64_t CatCount(const std::string& s) {
  const int64_t n = base::GetInt(s, -1);
  return n < 0 ? 0 : n;
}

// Returns an empty text when the key is missing or its value is no string, such as a null count.
std::string CatText(const bj::object& row, std::string_view key) {
  const bj::value* v = row.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

Page OverviewPage(const global::Context& ctx, const base::UrlValues& form, bool post) {
  Page p{"overview", {}};
  const systemconfig::Config& sc = InstanceConfig(ctx);
  // Deletion runs before the list is fetched, so the list already reflects it. An error here
  // becomes a message on the page and does not stop the list from being built.
  try {
    const std::vector<std::string> names = DeleteNames(form);
    if (!names.empty()) {
      // Names in a request that is no POST are refused, so following a link with such a parameter
      // deletes nothing.
      if (!post) throw base::Error("Indexes are deleted only by the page's form");
      CheckDeletable(sc, names);
      deleteIndicesFromCluster(ctx, names);
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    p.Data["DeleteIndexError"] = e.what();
  }
  // Maps from the index name to its roles, as one index can serve several, such as reading and
  // writing.
  std::map<std::string, std::set<std::string>> roles;
  for (std::string_view r : kIndexRoles) roles[sc.IndexNames.ByName(r)].insert(std::string(r));
  std::vector<elasticIndexCat> rows;
  // Unlike a failed deletion, a failure in here leaves the function: without the rows there is no
  // page to show.
  base::WithContext("Getting indices data failed", [&] {
    // The format parameter asks for a JSON array of rows; by default this endpoint answers with a
    // plain text table.
    const elastic::Reply r = SearchEngine().Request(ctx, "GET", "/_cat/indices?format=json", "");
    if (r.status != 200) throw base::Error(base::Sprintf("status %d", r.status));
    const bj::value v = json::ParseStrict(r.body);
    for (const bj::value& row : v.as_array()) {
      const bj::object& o = row.as_object();
      // The values are matched to the struct's members by position. All are strings, so a swapped
      // pair would still compile and show up in the wrong column.
      rows.push_back({CatText(o, "docs.count"), CatText(o, "docs.deleted"), CatText(o, "health"),
                      CatText(o, "index"), CatText(o, "status"), CatText(o, "store.size")});
    }
  });
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const elasticIndexCat& a, const elasticIndexCat& b) { return a.Index < b.Index; });
  elasticBackendDump backend;
  backend.Name = global::G().Config.Vyro.Name;
  for (const elasticIndexCat& row : rows) {
    indexDump d;
    d.Name = row.Index;
    d.Storage = row.StoreSize;
    const auto it = roles.find(row.Index);
    // An index without an entry has no role in this instance and keeps the default flags of the
    // struct.
    if (it != roles.end()) {
      d.BaseRead = it->second.count("BaseRead") > 0;
      d.BaseWrite = it->second.count("BaseWrite") > 0;
      d.ObjectRead = it->second.count("ObjectRead") > 0;
      d.ObjectWrite = it->second.count("ObjectWrite") > 0;
    }
    d.Server = backend.Name;
    d.Status = row.Status;
    d.DocsCount = CatCount(row.DocsCount);
    d.DocsDeleted = CatCount(row.DocsDeleted);
    d.Health = row.Health;
    backend.Indices.push_back(std::move(d));
  }
  // The page takes a list of backends, so the single one is wrapped in an array.
  p.Data["ElasticBackends"] = bj::array{backend.Json()};
  p.Data["InstancePrefix"] = InstancePrefix(sc);
  return p;
}

}  // namespace

// Throws when there is no client, so callers need no null check. The local shared pointer ends
// with the call, so the reference is valid only while the client has another owner; fetch it anew
// for each use instead of storing it.
const indexer::ESClient& SearchEngine() {
  std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine connected");
  return *es;
}

// Turns a missing configuration into an error, which lets the callers use the index names without
// a check.
const systemconfig::Config& InstanceConfig(const global::Context& ctx) {
  const systemconfig::Config* sc = ctx.Find(systemconfig::kSystemConfigKey);
  if (sc == nullptr) throw base::Error("no system configuration");
  return *sc;
}

bj::object indexDump::Json() const {
  bj::object o;
  o["name"] = Name;
  o["storage"] = Storage;
  o["base_read"] = BaseRead;
  o["base_write"] = BaseWrite;
  o["object_read"] = ObjectRead;
  o["object_write"] = ObjectWrite;
  o["server"] = Server;
  o["status"] = Status;
  o["docs.count"] = DocsCount;
  o["docs.deleted"] = DocsDeleted;
  o["health"] = Health;
  return o;
}

bj::object elasticBackendDump::Json() const {
  bj::array list;
  for (const indexDump& d : Indices) list.push_back(d.Json());
  return bj::object{{"name", Name}, {"indices", std::move(list)}};
}

// Terms has three readings: null means that the field was not aggregated, an empty array that it
// was but gave no terms, and otherwise it lists the buckets.
bj::object indexField::Json() const {
  bj::object o{{"Name", Name}, {"Caps", Caps}, {"IsSet", IsSet()}, {"IsEmpty", IsEmpty()}};
  o["Terms"] = Terms ? bj::value(*Terms) : bj::value(nullptr);
  return o;
}

std::vector<AnalyzerListElem> listAnalyzers() {
  std::vector<AnalyzerListElem> out;
  for (const char* n :
       {"standard", "simple", "whitespace", "stop", "keyword", "pattern", "fingerprint"})
    out.push_back({.Name = n});
  // The list is written in no particular order; sorting makes it run from fingerprint and keyword
  // to whitespace.
  std::sort(out.begin(), out.end(),
            [](const AnalyzerListElem& a, const AnalyzerListElem& b) { return a.Name < b.Name; });
  return out;
}

// The path is checked before the form, so "analyze" and "doc" win even if an overview parameter is
// present. For the overview the parameter only has to exist, even without a value. Only that page
// gets the post flag, as only it deletes.
Page ApiDumpElastic(const global::Context& ctx, database::Tx& tx, const base::UrlValues& form,
                    const std::string& path0, const std::string&, bool post) {
  if (path0 == "analyze") return AnalyzerPage(ctx, form);
  if (path0 == "doc") return DocPage(ctx, form);
  if (form.count("overview") > 0) return OverviewPage(ctx, form, post);
  return SettingsPage(ctx, tx);
}

bj::object DumpObjectIndex(const global::Context& ctx, const std::string& index,
                           const std::string& docId) {
  // Stays empty when the request fails without a reply body. Parsing then fails as well, and the
  // caller gets an error object instead of an exception.
  std::string body;
  try {
    body = SearchEngine().Get(ctx, index, docId);
  } catch (const indexer::DocError& e) {
    // A DocError carries the reply of the search engine, which is parsed like a normal answer, so
    // the page can show what the engine said.
    body = e.Body();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
  }
  try {
    bj::value v = json::ParseStrict(body);
    // Thrown only to reach the handler below, which gives valid JSON of another kind the same
    // error form as broken JSON.
    if (!v.is_object()) throw base::Error("not a JSON object");
    return std::move(v.as_object());
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    return bj::object{{"error", e.what()}};
  }
}

std::vector<indexField> getIndexTerms(const global::Context& ctx, const std::string& index,
                                      const std::string& docId) {
  // Only fields of these types are put into a terms aggregation; others are still listed, but
  // without terms.
  static const std::set<std::string, std::less<>> kTermTypes = {
      "byte",   "short",        "integer", "long",      "float", "half_float",
      "double", "scaled_float", "keyword", "flattened", "text"};
  const indexer::FieldCapsContainer caps =
      base::WithContext("GetCapFields failed", [&] { return SearchEngine().GetCapFields(index); });
  indexer::SearchSource s;
  // No hits are wanted, only the aggregations.
  s.Body.Size(0);
  // Limits the search to the one document, so the buckets hold the terms of that document and not
  // those of the whole index.
  s.Body.Query(elastic::NewTermQuery("_id", bj::value(docId)));
  std::vector<indexField> fields;
  std::set<std::string> aggregated;
  for (const auto& [name, byType] : caps.FieldsByName) {
    if (name == "_tier") continue;
    // A name can be reported with several types and gets one row for each.
    for (const auto& [type, c] : byType) {
      indexField f;
      f.Name = name;
      f.Caps = json::Encode(c).as_object();
      if (c.Aggregatable && kTermTypes.count(c.Type) > 0) {
        // A name is aggregated once. If "x" is both keyword and long, the first insert adds the
        // aggregation and the second does not, yet both rows are marked for terms.
        if (aggregated.insert(name).second) {
          auto agg = elastic::NewTermsAggregation(name);
          agg->Size(kTermsSize);
          s.Body.Aggregation(name, agg);
        }
        f.Terms = bj::array();
      }
      fields.push_back(std::move(f));
    }
  }
  const elastic::SearchResult r = SearchEngine().Search(ctx, index, s);
  std::map<std::string, bj::array, std::less<>> buckets;
  for (std::string_view name : r.Aggregations.Names()) {
    // A missing result is parsed as null, which is no object, so it ends in an error that quotes
    // the raw text.
    const std::string raw(r.Aggregations.Raw(name).value_or("null"));
    base::WithContext(base::Sprintf("Error unmarshal term bucket: %q", raw), [&] {
      const bj::value v = json::ParseStrict(raw);
      bj::array list;
      if (const bj::value* b = v.as_object().if_contains("buckets")) list = b->as_array();
      buckets[std::string(name)] = std::move(list);
    });
  }
  // Rows are joined to buckets by name. The buckets are copied, not moved, because two rows of the
  // same name need the same list.
  for (indexField& f : fields) {
    if (!f.Terms) continue;
    const auto it = buckets.find(f.Name);
    if (it != buckets.end()) f.Terms = it->second;
  }
  // A stable sort keeps the types of one name in the order in which they were read.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const indexField& a, const indexField& b) { return a.Name < b.Name; });
  return fields;
}

void deleteIndicesFromCluster(const global::Context& ctx, const std::vector<std::string>& names) {
  const indexer::ESClient* es =
      base::WithContext("Unable to connect", [] { return &SearchEngine(); });
  // 120 names become three requests with the indexes 0-49, 50-99 and 100-119, which keeps each
  // request path to a limited length.
  for (size_t at = 0; at < names.size(); at += kDeleteBatch) {
    const size_t end = std::min(names.size(), at + kDeleteBatch);
    std::string target = "/";
    for (size_t i = at; i < end; ++i) {
      // Each name is checked again before it enters the path, so this function does not rely on
      // its caller for the form of a name.
      indexer::CheckIndexName(names[i]);
      if (i > at) target += ',';
      // The leading slash of each path is cut off because the target already begins with one: a
      // and b give /a,b.
      target += indexer::IndexPath(names[i]).substr(1);
    }
    const elastic::Reply r = base::WithContext(
        "Error trying to delete indices", [&] { return es->Request(ctx, "DELETE", target, ""); });
    // Stops at the first refused batch. Batches sent before it stay deleted, so a failure does not
    // mean that nothing changed.
    if (r.status != 200)
      throw base::Error(base::Sprintf("Unable to delete indices, status %d", r.status));
    // Logged only after the batch succeeded, one entry per index, so the log names exactly what
    // was removed.
    for (size_t i = at; i < end; ++i) global::Log(ctx).Warn().Msgf("Index deleted: %s", names[i]);
  }
}

}  // namespace vyro::inspectapi
