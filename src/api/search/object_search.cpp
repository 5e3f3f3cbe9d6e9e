/*
 * Runs an object search end to end: a request becomes an engine query, the hits become objects,
 * and these are loaded from the database and written as JSON. PerformSearchObject leads to
 * SearchObjects, which has ElasticSearchSource build the body and fills the response. ObjectList
 * and HitOf run in parallel, the second giving the hit of each object, and must change together.
 * Hits that can't be resolved or loaded leave both lists, and their objects are queued for
 * reindexing. The filters for the user's rights are kept in the context behind a mutex, so
 * sub-searches reuse them.
 */
#include "api/search/object_search.h"

#include <boost/json.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/search/aggregation.h"
#include "api/search/body.h"
#include "api/search/dispatch.h"
#include "api/search/read_filter.h"
#include "api/search/search_field.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/collect_fields.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/query.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "db/queue/queue.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/bool_query.h"
#include "elastic/point_in_time.h"
#include "elastic/term_query.h"
#include "elastic/terms_query.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace {

namespace bj = boost::json;

// The row id of the version an object's index document was built from.
constexpr std::string_view kHitVersionField = "__object_id_maskfilter";

// Timers are a precondition of a search. Their absence is thrown as a Panic, which catch blocks
// such as the one in queueStale pass on instead of logging or rewording it.
timing::Timers& searchTimers(const global::Context& ctx) {
  timing::Timers* t = ctx.Find(global::kTimersKey);
  if (t == nullptr) throw base::Panic("No Timers in context");
  return *t;
}

// Runs fn between the start and the stop of the named timer.
template <class Fn>
auto underTimer(timing::Timers& timers, std::string_view name, Fn&& fn) {
  // The guard stops the timer when fn returns and also when it throws. The shared pointer is
  // declared before the guard, so the time object outlives the guard's reference to it.
  const std::shared_ptr<timing::Time> t = timers.Start(name);
  struct Stop {
    timing::Time& t;
    ~Stop() { t.Stop(); }
  } stop{*t};
  return fn();
}

// Null means a context without a session. ElasticSearchSource then adds neither the best-mask
// clause nor the read filter, so code that searches for a user has to have the session in its
// context.
const user::User* searchSessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

// The best-mask filter and the read filter clause of one search, which its
// sub-searches reuse: compiled by the first that needs them, for the
// session user the search began with.
struct SharedFilters {
  // The user is held as a plain pointer and used for comparison by address. Filters built for one
  // user must not reach a search of another, so each place that takes the struct from the context
  // to read or fill it compares the user first.
  explicit SharedFilters(const user::User* u) : User(u) {}
  const user::User* const User;
  // Guards Masks and ReadFilter, which sub-searches may ask for at the same time.
  std::mutex Mu;
  // Absent until compiled; a null filter for a search without a session
  // user.
  std::optional<std::shared_ptr<const bestmask::BestMaskFilter>> Masks;
  std::shared_ptr<elastic::BoolQuery> ReadFilter;
};
const global::Key<SharedFilters> kSharedFiltersKey{"search.SharedFilters"};

// Whether text matches the pattern whole, "*" standing for any run of
// characters (greedy with one backtrack point: linear in practice).
bool fieldPatternMatch(std::string_view pattern, std::string_view text) {
  // star is the place of the last "*" and mark the text position up to which it has matched. On a
  // mismatch the star takes one more character and matching resumes behind it. With "a*c" and
  // "abcbc" the first c matches too early, b then fails, the star grows to "bcb" and the last c
  // completes the match. Characters other than "*" stand for themselves.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over at the end match nothing at all, so "a*" also matches "a". Any other remainder
  // of the pattern means that the text was too short.
  return p == pattern.size();
}

// The objects whose hits are left out, queued for reindexing by their
// latest version in a transaction of their own, after the search read
// their rows; a failure is logged, the search goes on.
void queueStale(const global::Context& ctx, const std::vector<int64_t>& sids) {
  if (sids.empty()) return;
  try {
    std::vector<int64_t> ids;
    // Takes the search's transaction out of the context, so that ExecWriteTX doesn't join it. What
    // is queued here is then independent of how the search's transaction ends.
    const global::Context own = database::WithTX(ctx, nullptr);
    database::ExecWriteTX(own, [&](database::Tx& tx) {
      // Translates system object ids into ids of version rows, which is what the queue entry for
      // "object" takes. An object without a latest version yields no row and is merely counted in
      // the warning.
      tx.Query(ids, "SELECT id FROM object WHERE system_object_id IN ? AND latest_version = ?",
               {sids, true});
      queue::IndexQueuer q = queue::NewIndexQueuer();
      q.AddIDs("object", ids, "index");
      q.Save(tx);
    });
    if (ids.size() < sids.size()) {
      global::Log(ctx).Warn().Msgf("Search: %d of %d stale objects have no version to reindex",
                                   static_cast<int64_t>(sids.size() - ids.size()),
                                   static_cast<int64_t>(sids.size()));
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msg("Search: unable to queue stale objects for reindexing");
  }
}

// The hits as new objects, in hit order, each with the position of its
// hit; hits whose mask no longer exists are left out and their system
// object ids added to stale.
void objectListFromSearchResult(const global::Context& ctx, const elastic::SearchResult& result,
                                SearchObjectResponse& out, std::vector<int64_t>& stale) {
  // The list is created even when there are no hits, so later steps can use it without a null
  // check.
  out.ObjectList = std::make_shared<object::ObjectList>();
  if (!result.Hits) return;
  const auto dm = ctx.FindShared(datamodel::kCurrentKey);
  if (dm == nullptr) throw base::Panic("objectListFromSearchResult: no data model in context");
  const auto& hits = result.Hits->Hits;
  for (size_t i = 0; i < hits.size(); ++i) {
    const elastic::SearchHit& hit = hits[i];
    const ObjectDocID id = parseObjectElasticDocID(hit.Id);
    // Zero means that the hit didn't report a version. The engine returns such fields as arrays:
    // [120] gives 120, while an empty array or [null] leaves it at zero.
    int64_t maskfilter = 0;
    if (auto f = hit.Fields.find(kHitVersionField); f != hit.Fields.end()) {
      base::WithContext("Unable to read the hit's version", [&] {
        const bj::value v = json::ParseStrict(f->second.data);
        if (const bj::array* a = v.if_array(); a && !a->empty() && !a->front().is_null())
          maskfilter = a->front().to_number<int64_t>();
      });
    }
    std::shared_ptr<object::Object> o;
    try {
      // Throws when the model no longer has the table or mask named in the document id. One
      // outdated document must not fail the whole search, so the hit is logged and skipped.
      o = object::NewObject(dm, id.SystemObjectId, id.Table, id.Mask);
    } catch (const std::exception& e) {
      global::Log(ctx)
          .Warn()
          .Err(e)
          .Str("DocID", hit.Id)
          .Msg("Search hit without mask, left out and queued for reindexing");
      // A document id that can't be parsed gives no positive id and therefore nothing to queue.
      if (id.SystemObjectId > 0) stale.push_back(id.SystemObjectId);
      continue;
    }
    if (maskfilter > 0) {
      // The very version the document was built from.
      o->Id = maskfilter;
      // With the version row known, the system object id is cleared, leaving the row id as the one
      // key to load by. Without it the object keeps the system object id from the document id.
      o->SystemObjectId = 0;
    }
    o->context_.allowDefer = true;
    out.ObjectList->push_back(std::move(o));
    // Pushed together with the object. If the second of three hits has no mask, HitOf is {0, 2},
    // and the object at position 1 still finds its own sort values.
    out.HitOf.push_back(i);
  }
}

// Leaves out the objects the load did not find, logging their document
// ids; their system object ids go to stale.
void dropUnloaded(const global::Context& ctx, SearchObjectResponse& res,
                  std::vector<int64_t>& stale) {
  // Has to come before the hits are read: a result without hits also has an empty list, and then
  // there is nothing to dereference.
  if (res.ObjectList->empty()) return;
  object::ObjectList kept;
  std::vector<size_t> hitOf;
  const auto& hits = res.Result->Hits->Hits;
  for (size_t i = 0; i < res.ObjectList->size(); ++i) {
    const auto& o = (*res.ObjectList)[i];
    // Loading was allowed to defer objects, so being marked as loaded isn't enough; a deferred one
    // has no content to show and is dropped as well.
    if (o->context_.loaded && !o->context_.deferred) {
      kept.push_back(o);
      hitOf.push_back(res.HitOf[i]);
      continue;
    }
    const std::string& docId = hits[res.HitOf[i]].Id;
    global::Log(ctx)
        .Warn()
        .Str("DocID", docId)
        .Msg("Search hit without object, left out and queued for reindexing");
    // Taken from the document id, because the object's own system object id was cleared when it
    // was to be loaded by its version row.
    const int64_t sid = parseObjectElasticDocID(docId).SystemObjectId;
    if (sid > 0) stale.push_back(sid);
  }
  *res.ObjectList = std::move(kept);
  res.HitOf = std::move(hitOf);
}

void openPointInTime(const global::Context& ctx, const indexer::ESClient& es,
                     const std::string& index, elastic::PointInTime& pit) {
  // The keep-alive goes into the query string escaped, since it may come from the request. One
  // hour applies if none was given.
  if (pit.KeepAlive.empty()) pit.KeepAlive = "1h";
  std::string target = indexer::IndexPath(index) + "/_pit?keep_alive=";
  base::AppendQueryEscaped(target, pit.KeepAlive);
  const elastic::Reply r = es.Request(ctx, "POST", target, "");
  base::WithContext("Unable to read point in time",
                    [&] { json::Decode(json::ParseStrict(r.body), pit); });
  // The reply is decoded over the caller's struct, whose id is still "new" at this point. An id
  // that is empty or still "new" therefore means that the engine didn't supply one, whatever the
  // status.
  if (r.status != 200 || pit.Id.empty() || pit.Id == "new") {
    throw base::Error(base::Sprintf("Unable to open point in time: %s", r.body));
  }
}

// The most linked objects whose readability a sort by their texts checks.
constexpr int64_t kMaxSortedOthers = 10000;

// The distinct numbers that field `ids` holds in the documents the query
// matches, or none when there are more than kMaxSortedOthers.
std::optional<std::vector<int64_t>> idsOfMatches(const global::Context& ctx,
                                                 const indexer::ESClient& es,
                                                 const std::string& index, bj::value query,
                                                 const std::string& ids) {
  indexer::SearchSource src;
  // Asks for no hits and no total, just the distinct values from the aggregation. One bucket above
  // the limit is requested: 10001 buckets prove that there are too many, while exactly 10000 are
  // still a complete answer.
  src.AddCustom("size", 0);
  src.AddCustom("track_total_hits", false);
  src.AddCustom("query", std::move(query));
  src.AddCustom(
      "aggs",
      bj::object{{"ids", bj::object{{"terms", bj::object{{"field", ids},
                                                         {"size", kMaxSortedOthers + 1}}}}}});
  const elastic::SearchResult r = es.Search(ctx, index, src);
  std::vector<int64_t> out;
  const auto terms = r.Aggregations.Terms("ids");
  if (terms == nullptr) return out;
  // A truncated list would be worse than none, as unreadable objects might be among those cut off.
  // The caller treats the missing value like an unreadable one.
  if (static_cast<int64_t>(terms->Buckets.size()) > kMaxSortedOthers) return std::nullopt;
  out.reserve(terms->Buckets.size());
  // A double is exact for whole numbers only up to 2^53, so an id such as 9007199254740993 would
  // turn into its neighbour.
  for (const elastic::AggregationBucketKeyItem& b : terms->Buckets) {
    // The ids are whole numbers: their exact text, not the double.
    if (!b.KeyNumber.empty()) out.push_back(std::stoll(b.KeyNumber));
  }
  return out;
}

// Whether the session user may read every object of the ids: a search as
// the user (its best-mask and read filters) finds each of them.
bool allReadable(database::Tx& tx, const indexer::ESClient& es, const std::string& index,
                 const std::vector<int64_t>& ids) {
  // Matched documents that hold no such objects can't reveal anything through the order, so the
  // answer is yes without asking the engine.
  if (ids.empty()) return true;
  const global::Context& ctx = tx.Ctx();
  SearchRequest sr;
  sr.Limit = 0;
  // Runs as a sub-search without a sort. ElasticSearchSource checks sorts only when there are
  // some, so this call doesn't lead back into sortByWhatTheUserReads.
  sr.IsSubSearch = true;
  SearchObject e;
  e.Type = "in";
  e.Fields = {"_system_object_id"};
  e.In.reserve(ids.size());
  for (int64_t id : ids) e.In.emplace_back(id);
  sr.Search.push_back(std::move(e));
  indexer::SearchSource src = ElasticSearchSource(tx, sr);
  src.AddCustom("track_total_hits", false);
  src.AddCustom(
      "aggs",
      bj::object{
          {"ids", bj::object{{"terms", bj::object{{"field", "_system_object_id"},
                                                  {"size", static_cast<int64_t>(ids.size())}}}}}});
  const elastic::SearchResult r = es.Search(ctx, index, src);
  const auto terms = r.Aggregations.Terms("ids");
  // Compares distinct ids, not documents, so an object with several documents counts once. If
  // three ids are asked for and two come back, one is unreadable and the answer is no. The ids
  // passed in must be distinct too, as the buckets of idsOfMatches are.
  return terms != nullptr && terms->Buckets.size() == ids.size();
}

// A sort by the texts of linked objects or parents must not order by the
// texts of objects the user may not read: when a document the search
// matches links to (or stands below) such an object, that sort orders by
// the objects' ids instead, as their id stubs show them. The check asks
// for the ids of the objects the matched documents hold, then whether the
// user reads them all; ids inside a nested table's rows, or more than
// kMaxSortedOthers of them, always sort by id.
void sortByWhatTheUserReads(database::Tx& tx, SearchRequest& request, indexer::SearchSource& src) {
  const global::Context& ctx = tx.Ctx();
  const SearchOpts opts = SearchOptsForLang(ctx, request.Languages);
  // Needs the request's fields to be compiled already, which ElasticSearchSource does before it
  // calls this function.
  const SearchFields& fields = request.RequestFields->Fields;
  std::vector<SearchRequestSort*> byOthers;
  for (SearchRequestSort& entry : request.Sort) {
    const SearchField* f = fields.Find(entry.Field);
    // Each entry may name its own language, and the language decides which index field the sort
    // uses, so the question is put per entry.
    if (f != nullptr && f->SortsByOthers(setLanguage(ctx, opts, entry.Language))) {
      byOthers.push_back(&entry);
    }
  }
  // The usual case ends here without an additional request to the engine.
  if (byOthers.empty()) return;
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Error("no system configuration in the context");
  const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine client");
  const std::string& index = sc->IndexNames.ObjectRead;
  bj::value body = src.Source();
  // The query of the search itself, with its filters. Only documents that the user's search
  // matches count, so unreadable links elsewhere in the index don't change the order.
  const bj::value query = body.as_object()["query"];
  bool changed = false;
  for (SearchRequestSort* entry : byOthers) {
    const SearchField::OthersIds ids =
        *fields.Find(entry->Field)->SortsByOthers(setLanguage(ctx, opts, entry->Language));
    // Starts as false, so sorting by id is the default. Text order needs a positive answer: ids at
    // the top level of the document, not too many of them, and each one found by the user's own
    // search.
    bool readable = false;
    if (ids.TopLevel) {
      const std::optional<std::vector<int64_t>> held =
          idsOfMatches(ctx, *es, index, query, ids.Index);
      readable = held && allReadable(tx, *es, index, *held);
    }
    if (!readable) entry->ByLinkedId = changed = true;
  }
  if (!changed) return;
  bj::array sorts;
  // The whole list is built again from the request, including entries that didn't change, because
  // the order of the sorts ranks them. It takes the place of the "sort" that was put into the body
  // before this check.
  for (const auto& s : request.Sorter(ctx, opts, fields)) sorts.push_back(s->Source());
  src.AddCustom("sort", std::move(sorts));
}

}  // namespace

bj::value SearchObjectResponse::ToJson() const {
  // Parses what WriteJson wrote, so the two forms of the response can't drift apart.
  std::string text;
  WriteJson(text);
  return json::ParseStrict(text);
}

void SearchObjectResponse::WriteJson(std::string& out) const {
  // An estimate for one allocation: each object's text plus a comma, and some room for the frame
  // around them.
  size_t bytes = 32;
  for (const auto& o : Objects) bytes += o.size() + 1;
  const size_t start = out.size();
  json::WriteTo(out, json::Encode(Common), {.EscapeHtml = false});
  out.reserve(out.size() + bytes);
  // "objects" comes last, after the common members.
  out.pop_back();
  // The closing brace of the common members has just been removed. If they were empty, "{" is all
  // that was written since start and no comma may follow. With {"count":2} and the objects A and B
  // the result is {"count":2,"objects":[A,B]}. start is needed because out may already hold other
  // text.
  if (out.size() > start + 1) out += ',';
  out += "\"objects\":[";
  for (size_t i = 0; i < Objects.size(); ++i) {
    if (i > 0) out += ',';
    out += Objects[i];
  }
  out += "]}";
}

ObjectDocID parseObjectElasticDocID(std::string_view id) {
  // "^object:(.+?):(.+?):([0-9]+)$": the names shortest first, so the
  // table ends at its first colon past one character, and the id (digits,
  // no colon) follows the last colon; the mask is what lies between.
  constexpr std::string_view kPrefix = "object:";
  if (id.substr(0, kPrefix.size()) != kPrefix) return {};
  const std::string_view rest = id.substr(kPrefix.size());
  const size_t c1 = rest.find(':', 1);
  const size_t last = rest.rfind(':');
  // Refuses an id with just one colon after the prefix and one with an empty mask name. The id
  // object:obj:a:b:42 is accepted: the table ends at position 3, the last colon is at 7, and the
  // mask between them is "a:b".
  if (c1 == std::string_view::npos || last <= c1 + 1) return {};
  const std::string_view digits = rest.substr(last + 1);
  // Eighteen digits always fit into 64 bits, so the conversion further down can't overflow. Longer
  // numbers are treated as no valid id, like any other mismatch.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  ObjectDocID out;
  out.Table = std::string(rest.substr(0, c1));
  out.Mask = std::string(rest.substr(c1 + 1, last - c1 - 1));
  out.SystemObjectId = std::stoll(std::string(digits));
  return out;
}

base::StringMatcher compileStringMatcherForFields(const global::Context& ctx,
                                                  const std::vector<std::string>& patterns,
                                                  const SearchFields& fields,
                                                  std::string_view mode) {
  base::StringMatcher out;
  if (patterns.empty()) return out;
  std::vector<std::string> below;
  below.reserve(patterns.size());
  // A pattern also covers everything below the name it matches: "obj.place" takes in
  // "obj.place.name" through the second form "obj.place.*".
  for (const auto& p : patterns) below.push_back(p + ".*");
  std::vector<bool> used(patterns.size(), false);
  for (const std::string& name : fields.Names()) {
    const SearchField* f = fields.Find(name);
    if (f == nullptr || f->ExportWrapper()) continue;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (!fieldPatternMatch(patterns[i], name) && !fieldPatternMatch(below[i], name)) continue;
      used[i] = true;
      // To include a field, the fields on the way to it must be included too, or the output would
      // stop above it. An exclusion names just the field itself; adding its path would remove the
      // parents with all their other content.
      if (mode == "include" && f->Field() != nullptr) {
        for (const datamodel::Field* step : f->Field()->Path()) out.Append(step->FullApiName());
      } else {
        out.Append(name);
      }
      break;
    }
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!used[i]) {
      // A pattern that matches no field isn't an error; it is noted in the debug log and has no
      // effect.
      global::Log(ctx).Debug().Msgf("%s_fields: %q unmatched, ignoring.", mode, patterns[i]);
    }
  }
  return out;
}

indexer::SearchSource ElasticSearchSource(database::Tx& tx, SearchRequest& request) {
  const global::Context& ctx = tx.Ctx();
  auto query = elastic::NewBoolQuery();
  query->Filter(elastic::NewTermQuery("_basetype", bj::value("object")));
  const user::User* u = searchSessionUser(ctx);
  SharedFilters* shared = ctx.Find(kSharedFiltersKey);
  // Filters that belong to a different user are ignored. This search then builds its own and
  // doesn't store them.
  if (shared != nullptr && shared->User != u) shared = nullptr;
  std::unique_lock<std::mutex> sharing;
  // Held while the filters are built, so parallel sub-searches wait for the first one and reuse
  // its result rather than compile the same filters again.
  if (shared != nullptr) sharing = std::unique_lock(shared->Mu);
  std::shared_ptr<const bestmask::BestMaskFilter> masks;
  try {
    // The outer optional says whether compiling has been done. A null pointer inside it is a valid
    // result, meaning no filter, and is not compiled a second time.
    if (shared != nullptr && shared->Masks) {
      masks = *shared->Masks;
    } else {
      if (std::optional<bestmask::BestMaskFilter> f = bestmask::CompileBestMaskFilter(ctx)) {
        masks = std::make_shared<const bestmask::BestMaskFilter>(std::move(*f));
      }
      if (shared != nullptr) shared->Masks = masks;
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Unable to build best mask filter: %s", e.what()));
  }
  if (u != nullptr && masks != nullptr) {
    // The request can turn best-mask selection off; if it says nothing, it is on.
    query->Filter(masks->ElasticQuery(request.BestMaskFilter.value_or(true)));
  }
  // The system root user gets no read filter. For other users a failure to build it ends the
  // search with an error, so the query isn't sent without this clause.
  if (u != nullptr && !u->IsSystemRoot()) {
    try {
      std::shared_ptr<elastic::BoolQuery> readFilter =
          shared != nullptr ? shared->ReadFilter : nullptr;
      if (readFilter == nullptr) {
        readFilter = ObjectReadFilterQuery(tx);
        if (shared != nullptr) shared->ReadFilter = readFilter;
      }
      query->Filter(std::move(readFilter));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Error(base::Sprintf("Unable to build object read filter: %s", e.what()));
    }
  }
  // Must be released before the sorts are checked. That check can call this function again for the
  // same user and context, and locking the same mutex twice in one thread would hang. If something
  // throws earlier, the lock object releases it.
  if (sharing) sharing.unlock();
  if (!request.ObjectTypes.empty()) {
    query->Filter(elastic::NewTermsQueryFromStrings("_objecttype", request.ObjectTypes));
  }
  // Sets request.RequestFields, which the field lookup below and the sort check read. It has to
  // stay ahead of both.
  base::WithContext("search fields compile files", [&] { CompileSearchFields(ctx, request); });
  if (!request.Fields.empty()) {
    // Emptied first, so that building the source twice from one request doesn't collect each field
    // twice.
    request.CollectFields.clear();
    const std::shared_ptr<const RequestSearchFields> rf = request.RequestFields;
    for (vcontext::SearchRequestField& entry : request.Fields) {
      const SearchField& f = base::WithContext(
          base::Sprintf("Field %q not allowed in _fields", entry.Field),
          [&]() -> const SearchField& { return rf->Fields.Get(entry.Field, QueryType::FIELDS); });
      // Shares ownership of the whole set of compiled fields while pointing at one of them. The
      // entry can therefore be kept and copied without the field going away beneath it.
      entry.SearchField = std::shared_ptr<const void>(rf, &f);
      if (entry.Key.empty()) entry.Key = entry.Field;
      // The entry is copied here, so its field pointer and key have to be filled in beforehand.
      // Several entries for the same field are kept in order under one name.
      request.CollectFields[f.APIname()].push_back(entry);
    }
  }
  indexer::SearchSource src = NewSearchSource(ctx, request, std::move(query), -1);
  if (u != nullptr && !u->IsSystemRoot() && !request.Sort.empty()) {
    sortByWhatTheUserReads(tx, request, src);
  }
  return src;
}

std::unique_ptr<SearchObjectResponse> SearchObjects(database::Tx& tx, SearchRequest& request) {
  const global::Context& ctx = tx.Ctx();
  timing::Timers& timers = searchTimers(ctx);
  // The version each hit's document was built from, without its source.
  request.SourceFields.clear();
  // Asks for the version row id that objectListFromSearchResult reads from each hit. Without it
  // objects would be loaded by system object id, which needn't give the version that was indexed.
  request.DocvalueFields = {std::string(kHitVersionField)};
  indexer::SearchSource src = base::WithContext("ElasticSearchSource build failed",
                                                [&] { return ElasticSearchSource(tx, request); });
  std::string index = request.Index;
  // An index named in the request takes precedence over the configured one.
  if (index.empty()) {
    const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
    if (!sc) throw base::Error("no system configuration in the context");
    index = sc->IndexNames.ObjectRead;
  }
  const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine client");
  if (request.PointInTime) {
    // A reference into the request, so an id opened for "new" is also found there by the caller.
    elastic::PointInTime& pit = *request.PointInTime;
    if (pit.Id.empty()) throw base::Error("point_in_time.id must be set");
    if (pit.Id == "new") openPointInTime(ctx, *es, index, pit);
    src.Body.PointInTime(std::make_shared<const elastic::PointInTime>(pit));
    // A point in time is bound to the index it was opened on, and the engine refuses a search that
    // names an index as well.
    index.clear();
  }
  for (const auto& v : request.SearchAfter) src.Body.SearchAfter(v);

  auto res = std::make_unique<SearchObjectResponse>();
  try {
    res->Result.emplace(
        underTimer(timers, "search-elastic", [&] { return es->Search(ctx, index, src); }));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Error searching: %s", e.what()));
  }
  // A sub-search gets the raw engine result alone: no object list, no common members, nothing
  // queued.
  if (request.IsSubSearch) return res;

  std::vector<int64_t> stale;
  base::WithContext("Unable to read search result",
                    [&] { objectListFromSearchResult(ctx, *res->Result, *res, stale); });
  queueStale(ctx, stale);
  SearchResponseCommon& c = res->Common;
  // The total of matching documents, not the size of this page. Hits that are left out later don't
  // lower it.
  c.Count = res->Result->TotalHits();
  c.Limit = request.CompiledLimit;
  c.Offset = request.Offset;
  c.ObjectTypes = request.ObjectTypes;
  // The engine may answer with a different id than the one sent, so the id from the reply is
  // passed on for the next page.
  if (!res->Result->PitId.empty()) c.PointInTime = elastic::PointInTime{res->Result->PitId, ""};
  underTimer(timers, "load-elastic-aggs", [&] {
    if (request.Aggregations.empty()) return;
    const SearchOpts opts = SearchOptsForLang(ctx, request.Languages);
    const ResAggs aggs = ReadAggregation(tx, res->Result->Aggregations,
                                         request.RequestFields->Fields, opts, request.Aggregations);
    c.Aggregations = json::Encode(aggs).as_object();
  });
  return res;
}

global::Context WithSharedSearchFilters(const global::Context& ctx) {
  // A search inside a search keeps the filters of the outermost one, which is what makes them
  // shared.
  if (ctx.Find(kSharedFiltersKey) != nullptr) return ctx;
  return ctx.With(kSharedFiltersKey, std::make_shared<SharedFilters>(searchSessionUser(ctx)));
}

void ShareSearchFilters(const global::Context& ctx,
                        std::shared_ptr<const bestmask::BestMaskFilter> masks,
                        std::shared_ptr<elastic::BoolQuery> readFilter) {
  SharedFilters* shared = ctx.Find(kSharedFiltersKey);
  // Without shared filters in the context, or with ones for another user, the call does nothing. A
  // null argument leaves the stored filter as it is.
  if (shared == nullptr || shared->User != searchSessionUser(ctx)) return;
  const std::lock_guard lock(shared->Mu);
  if (masks != nullptr) shared->Masks = std::move(masks);
  if (readFilter != nullptr) shared->ReadFilter = std::move(readFilter);
}

namespace {

std::unique_ptr<SearchObjectResponse> performSearchObject(database::Tx& outer,
                                                          SearchRequest& request) {
  // The sub-searches of this search run in its transaction for its user:
  // they hold the same rights and take its filters over.
  const global::Context ctx = WithSharedSearchFilters(outer.Ctx());
  // The same transaction seen through the new context, so that everything called with tx finds the
  // shared filters.
  database::Tx tx = outer.For(ctx);
  timing::Timers& timers = searchTimers(ctx);
  std::unique_ptr<SearchObjectResponse> res =
      underTimer(timers, "load-elastic", [&] { return SearchObjects(tx, request); });
  // Without matches nothing is loaded or rendered, and the options handled below, among them the
  // field modes, are not checked either.
  if (res->Common.Count == 0 || request.IsSubSearch) return res;

  const std::string format = request.Format.empty() ? "long" : request.Format;
  vcontext::Output out = vcontext::OutputByFormat(ctx, format);
  res->Common.Format = format;
  const SearchFields& fields = request.RequestFields->Fields;
  const base::StringMatcher exclude = base::WithContext("ExcludeFields failed", [&] {
    return compileStringMatcherForFields(ctx, request.ExcludeFields, fields, "exclude");
  });
  const base::StringMatcher include = base::WithContext("IncludeFields failed", [&] {
    return compileStringMatcherForFields(ctx, request.IncludeFields, fields, "include");
  });
  const std::vector<std::string> excludeNames = exclude.SortedKeys();
  const std::vector<std::string> includeNames = include.SortedKeys();
  for (const auto& n : excludeNames) out.ExcludeFields.Add(n);
  for (const auto& n : includeNames) out.IncludeFields.Add(n);
  const bool collect = !request.CollectFields.empty();
  if (collect || !excludeNames.empty() || !includeNames.empty()) {
    // Once fields are picked individually, linked objects need output settings of their own. The
    // standard form is used unless the format already brought some.
    if (out.LinkedObjectOutput == nullptr) {
      vcontext::Output standard = vcontext::OutputByFormat(ctx, "standard");
      standard.StandardVersions = vcontext::StandardVersions(ctx);
      out.LinkedObjectOutput = std::make_shared<const vcontext::Output>(std::move(standard));
    }
    if (request.NeedsChangelog()) out.Changelog = true;
    if (request.NeedsOwner()) out.Owner = true;
  }
  // Inclusion goes first: when fields to include were matched, the flags are set for them, and an
  // exclusion on its own merely switches the fields on.
  if (!includeNames.empty()) {
    out.Values = out.Tags = out.Acl = true;
  } else if (!excludeNames.empty()) {
    out.Fields = true;
  }
  if (collect) {
    for (const auto& [key, entries] : request.CollectFields) {
      for (const auto& e : entries) {
        // The accepted modes are none, avg, max, min and sum. Any other value is an error for the
        // whole request and is raised before the objects are loaded.
        if (e.Mode.empty() || e.Mode == "avg" || e.Mode == "max" || e.Mode == "min" ||
            e.Mode == "sum") {
          continue;
        }
        throw base::Error(base::Sprintf("Unknown search field mode %q", e.Mode));
      }
    }
    out.CollectFields = std::make_shared<const vcontext::CollectFields>(request.CollectFields);
    (void)request.CollectFields.ModeByKey();
    out.Fields = true;
  }

  std::string loadFormat = format;
  // Loading may need more than the output shows. With the format "short" and collected fields the
  // objects are loaded as "long", or as "full" if the changelog is needed, and still rendered as
  // "short".
  if (collect || !request.IncludeFields.empty()) {
    loadFormat = request.NeedsChangelog() ? "full" : "long";
  }
  object::LoadContext lc = object::LoadContextByFormat(loadFormat);
  lc.IncludeFields = include;
  lc.ExcludeFields = exclude;
  if (collect && format == "short") lc.NoStandard = true;
  // These two formats show few fields, so the collected ones are added for loading. On the output
  // side they go into a separate set, so that fields loaded just for collecting can be told from
  // those asked for directly.
  if (collect && (format == "short" || format == "standard")) {
    std::vector<std::string> names;
    for (const auto& [key, entries] : request.CollectFields) {
      for (const auto& e : entries) names.push_back(e.Field);
    }
    const base::StringMatcher forCollect = base::WithContext("IncludeFields failed", [&] {
      return compileStringMatcherForFields(ctx, names, fields, "include");
    });
    for (const auto& n : forCollect.SortedKeys()) {
      out.IncludeForCollectFields.Add(n);
      lc.IncludeFields.Append(n);
    }
  }
  lc.GenerateRights = request.GenerateRights;
  lc.Debug = "search";

  underTimer(timers, "load-hits-db", [&] { object::Load(tx, *res->ObjectList, lc); });
  std::vector<int64_t> stale;
  // The second round of leaving out hits: SearchObjects dropped those without a mask, this one
  // those whose object the database no longer gives. It runs after the load, which sets the marks
  // it reads.
  dropUnloaded(ctx, *res, stale);
  queueStale(ctx, stale);

  underTimer(timers, "load-hits-api", [&] {
    out.GeneratedRights = request.GenerateRights;
    const user::Session* s = user::SessionFromContext(ctx);
    if (s != nullptr) out.User = s->User;
    if (const baseconfig::BaseConfig* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
      out.StandardLangs = bc->DatabaseLanguages;
    }
    out.PrefLang = user::PrefLangOf(ctx, s);
    // Set only when the request turns best-mask selection off explicitly; a request that doesn't
    // mention it leaves it false.
    out.SortNested = request.BestMaskFilter.has_value() && !*request.BestMaskFilter;
    const auto& hits = res->Result->Hits->Hits;
    // One cache for all objects of the page, so work done in rendering one can serve the next.
    auto cache = object::NewRenderCache();
    res->Objects.reserve(res->ObjectList->size());
    for (size_t i = 0; i < res->ObjectList->size(); ++i) {
      // Wrapped in the catch, so that the text is built only on failure.
      std::shared_ptr<object::ObjectApiOut> a;
      try {
        a = object::ObjectToApi(ctx, *(*res->ObjectList)[i], out, cache);
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Wrap(
            e, base::Sprintf("ObjectToApi: Error with object #%d", static_cast<int64_t>(i)));
      }
      // Written straight from the rendered parts, with the hit's sort
      // values and score after the object's own members.
      std::string& text = res->Objects.emplace_back();
      a->WriteJSONTo(text);
      // Found through HitOf, since i counts the objects that are left and not the hits.
      const elastic::SearchHit& hit = hits[res->HitOf[i]];
      text.pop_back();
      // The object's closing brace was just removed, and a comma is needed only if it had members.
      // For {"a":1} with the sort values "x" and null and no score the text becomes
      // {"a":1,"_sort":["x",null],"_score":null}.
      if (text.size() > 1) text += ',';
      text += "\"_sort\":[";
      for (size_t k = 0; k < hit.Sort.size(); ++k) {
        if (k > 0) text += ',';
        // The decoder leaves a null sort value (a hit without the field)
        // empty; the others are written as the API writes values.
        const auto& v = hit.Sort[k];
        if (v.data.empty()) {
          text += "null";
        } else {
          json::WriteTo(text, json::ParseStrict(v.data), {.EscapeHtml = false});
        }
      }
      text += "],\"_score\":";
      // A hit can come without a score, for instance when the engine sorts by a field; it is
      // written as null so that the member is there in any case.
      json::WriteTo(text, hit.Score ? bj::value(*hit.Score) : bj::value(nullptr),
                    {.EscapeHtml = false});
      text += '}';
    }
  });
  return res;
}

}  // namespace

SearchResponsePtr PerformSearchObject(database::Tx& tx, SearchRequest& request) {
  timing::Timers& timers = searchTimers(tx.Ctx());
  // This timer spans the whole search, including the engine request, the load from the database
  // and the rendering, which have timers of their own inside it.
  return underTimer(timers, "load-hits", [&] { return performSearchObject(tx, request); });
}

}  // namespace vyro::search
