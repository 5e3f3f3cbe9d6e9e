/*
 * Searches users, groups, pools, collections, messages and events in one pattern: build a query
 * and a table of searchable fields, let runFrame ask the search engine, then load the hit records
 * from the database and render them in hit order. The engine supplies ids, order, total and
 * aggregations; the rendered content comes from the database. runFrame leaves its state in the
 * request's RequestFields and the response's Result, and readAggregations needs both, so it must
 * run later. When runFrame returns false, the search ends there. Hits whose record is gone drop
 * out of the page and are queued for index deletion.
 */
#include "api/search/base_search.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/collection/collection.h"
#include "api/collection/collection_api.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/indexer/client.h"
#include "api/message/message.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_store.h"
#include "api/search/aggregation.h"
#include "api/search/body.h"
#include "api/search/dispatch.h"
#include "api/search/read_filter.h"
#include "api/search/search_field.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "api/userevent/userevent.h"
#include "base/error.h"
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
#include "elastic/exists_query.h"
#include "elastic/search_hits.h"
#include "elastic/sort.h"
#include "elastic/term_query.h"
#include "elastic/terms_query.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::search {
namespace {

namespace bj = boost::json;
using Q = QueryType;
using Typ = BaseFieldTyp;

// Handed to NewSearchSource as the upper bound of a page. An engine window smaller than this can
// still split one page into several requests.
constexpr int64_t kMaxLimit = 1000;

// Missing timers count as a programming error: base::Panic passes through the catch blocks here
// unwrapped, unlike an ordinary error.
timing::Timers* timersOf(const global::Context& ctx) {
  timing::Timers* t = ctx.Find(global::kTimersKey);
  if (t == nullptr) throw base::Panic("No Timers in context");
  return t;
}

// Runs fn between the start and the stop of the named timer (none: untimed).
template <class Fn>
auto timed(timing::Timers* timers, std::string_view name, Fn&& fn) {
  if (timers == nullptr) return fn();
  const std::shared_ptr<timing::Time> t = timers->Start(name);
  // The destructor stops the timer after fn's result has been built, and also when fn throws.
  // Because stop is declared after t, it is destroyed first, while the timer object is still held.
  struct Stop {
    timing::Time& t;
    ~Stop() { t.Stop(); }
  } stop{*t};
  return fn();
}

// Returns a borrowed pointer that the session owns, or null when the context has no session or the
// session has no user. Callers must handle null.
const user::User* sessionUser(const global::Context& ctx) {
  const user::Session* s = user::SessionFromContext(ctx);
  return s != nullptr ? s->User.get() : nullptr;
}

// A context without a user counts as not root, so the searches that filter by read rights then
// apply their filters.
bool isRoot(const global::Context& ctx) {
  const user::User* u = sessionUser(ctx);
  return u != nullptr && u->IsSystemRoot();
}

// ---- field tables -----------------------------------------------------------------

// The query kinds of each base field kind.
std::vector<Q> allowed(Typ typ) {
  // Matching text and term aggregation exclude each other here: a keyword field can be matched but
  // not aggregated, a plain field the reverse. Fulltext can't be sorted. A kind not listed gets no
  // query kinds.
  switch (typ) {
    case Typ::kPerFrontendLang:
    case Typ::kKeyword:
      return {Q::QUERY_IN, Q::QUERY_MATCH, Q::SORT};
    case Typ::kFulltext:
      return {Q::QUERY_MATCH};
    case Typ::kPlain:
      return {Q::QUERY_IN, Q::QUERY_RANGE, Q::AGG_TERM, Q::SORT};
    default:
      return {};
  }
}

// The member order matters, since the tables below fill it by position. For example,
// {"message.start_time", kPlain, "message.start_time.value"} offers the first name to requests and
// gives the last as the index name.
struct FieldDef {
  const char* name;
  Typ typ;
  const char* index = "";  // the index name when it differs
};

// Collects the fields a request may use in one search. add can be called repeatedly and appends,
// so a table can be put together from several groups of fields.
class Table {
 public:
  // Puts "_fulltext" in each table, so the searches need not list it themselves.
  Table() { add({{"_fulltext", Typ::kFulltext}}); }
  Table& add(std::initializer_list<FieldDef> defs) {
    SearchFieldList list;
    for (const FieldDef& d : defs) {
      list.push_back(NewBaseField(d.name, d.typ, allowed(d.typ), d.index));
    }
    fields_.Append(list);
    return *this;
  }
  // Moves the fields out, so call it last; the table is not meant to be used afterwards.
  SearchFields take() { return std::move(fields_); }

 private:
  SearchFields fields_;
};

// Ids, flags and dates are plain, which allows ranges and term aggregation; the names and address
// parts are keywords, which allows matching instead.
void addUserFields(Table& t) {
  t.add({{"user._id", Typ::kPlain},
         {"user.login_disabled", Typ::kPlain},
         {"user.type", Typ::kPlain},
         {"_groups.group._id", Typ::kPlain},
         {"_updated_at", Typ::kPlain},
         {"_archived_at", Typ::kPlain}});
  for (const char* name :
       {"user._generated_displayname", "user.address_supplement", "user.company", "user.country",
        "user.department", "user.displayname", "user.first_name", "user.house_number",
        "user.last_name", "user.login", "user.phone", "user.postal_code", "user.reference",
        "user.remarks", "user.street", "user.town"}) {
    t.add({{name, Typ::kKeyword}});
  }
}

void addGroupFields(Table& t) {
  t.add({{"group.type", Typ::kPlain},
         {"group._id", Typ::kPlain},
         {"group.reference", Typ::kKeyword},
         {"group.name", Typ::kKeyword},
         {"group.comment", Typ::kKeyword},
         {"group.displayname", Typ::kPerFrontendLang}});
}

// ---- the frame ------------------------------------------------------------------

// The record id of a document id "<kind>:<digits>", or 0.
int64_t recordId(std::string_view docId, std::string_view kind) {
  // The size test comes first because docId[kind.size()] is read afterwards. With kind "user",
  // "user:42" goes on to give 42, while "user:" is too short, "group:7" has another prefix and
  // "users:4" has no colon at that place, so these give 0.
  if (docId.size() <= kind.size() + 1 || docId.substr(0, kind.size()) != kind ||
      docId[kind.size()] != ':') {
    return 0;
  }
  const std::string_view digits = docId.substr(kind.size() + 1);
  // Eighteen digits always fit in int64_t, so the conversion below can't overflow. The digit test
  // also rejects a minus sign, which from_chars would accept.
  if (digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  int64_t id = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), id);
  return id;
}

std::vector<std::string> hitIds(const elastic::SearchResult& r) {
  std::vector<std::string> out;
  // A reply without a hits section counts as an empty page.
  if (!r.Hits) return out;
  for (const auto& h : r.Hits->Hits) out.push_back(h.Id);
  return out;
}

// Ids of the kind in hit order; another document id fails the search.
std::vector<int64_t> idsOf(const elastic::SearchResult& r, std::string_view kind) {
  std::vector<int64_t> out;
  for (const std::string& doc : hitIds(r)) {
    const int64_t id = recordId(doc, kind);
    // recordId gives 0 for a foreign or malformed id, and also for "pool:0", so a document
    // numbered 0 fails here too.
    if (id == 0) throw base::Error(base::Sprintf("Unknown hit from search: %s", doc));
    out.push_back(id);
  }
  return out;
}

// The engine's result window (from + size) of the index: its
// "index.max_result_window", 10000 when unset. Read once per index and
// client.
int64_t resultWindow(const global::Context& ctx, const std::shared_ptr<indexer::ESClient>& es,
                     const std::string& index) {
  // Ties a cached window to the client it was read with. The weak pointer doesn't keep a replaced
  // client alive.
  struct Known {
    std::weak_ptr<indexer::ESClient> client;
    int64_t window = 0;
  };
  static std::mutex mu;
  static std::map<std::string, Known, std::less<>> known;  // guarded by mu
  // Two pointers where neither is owner_before the other share one owner, so this recognises the
  // same client without locking the weak pointer. An entry of another or an expired client is read
  // again.
  const auto same = [&](const Known& k) {
    return !k.client.expired() && !k.client.owner_before(es) && !es.owner_before(k.client);
  };
  {
    // The lock covers the map but not the request below, so a slow engine doesn't block other
    // searches. Two threads may therefore both read the setting, and the later one overwrites the
    // entry.
    std::lock_guard lock(mu);
    if (auto it = known.find(index); it != known.end() && same(it->second)) {
      return it->second.window;
    }
  }
  const elastic::Reply r = es->Request(ctx, "GET", indexer::IndexPath(index), "");
  if (r.status != 200) throw base::Error("Unable to read the settings of the base index");
  int64_t window = 10000;
  const bj::value v = json::ParseStrict(r.body);
  if (v.is_object() && !v.as_object().empty()) {
    // The reply is keyed by the concrete index name, which differs from the requested name when
    // that is an alias. So the first entry is taken instead of looking up the name.
    std::error_code ec;
    const bj::value* w =
        v.as_object().begin()->value().find_pointer("/settings/index/max_result_window", ec);
    // The engine reports index settings as strings; a number is accepted as well. A string that
    // doesn't parse leaves the window at 10000.
    if (w != nullptr && w->is_string()) {
      const std::string_view t = w->get_string();
      std::from_chars(t.data(), t.data() + t.size(), window);
    } else if (w != nullptr && w->is_number()) {
      window = w->to_number<int64_t>();
    }
  }
  // A window of at least 1 keeps every step in searchPastWindow at one hit or more, so its loops
  // advance.
  if (window < 1) window = 1;
  std::lock_guard lock(mu);
  // Bounds the cache by emptying it whole. A dropped entry costs one more settings request at its
  // next use.
  if (known.size() > 64) known.clear();
  known[index] = Known{es, window};
  return window;
}

// The sort values of a hit, as search_after takes them.
bj::array sortValues(const elastic::SearchHit& hit) {
  bj::array out;
  for (const record::RawJson& v : hit.Sort) out.push_back(json::ParseStrict(v.data));
  return out;
}

// Spares the callers the test for a reply without a hits section, which counts as 0.
size_t hitCount(const elastic::SearchResult& r) { return r.Hits ? r.Hits->Hits.size() : 0; }

// A page that reaches past the engine's result window. The sort ends with
// the record ids, so search_after continues exactly where a page ended:
// the offset's hits are passed over in steps of at most the window (only
// their sort values come back), then the page is read in parts of at most
// the window, the first part with the aggregations and the total.
elastic::SearchResult searchPastWindow(const global::Context& ctx, const indexer::ESClient& es,
                                       const std::string& index, const indexer::SearchSource& src,
                                       int64_t offset, int64_t limit, int64_t window,
                                       std::optional<bj::array> after = {}) {
  // Works on the finished body, so query and sort stay the same in each request below; the pages
  // would not join up otherwise. The offset is dropped because search_after takes its place.
  bj::object body = src.Source().as_object();
  body.erase("from");
  bj::object skip = body;
  // Aggregations and the other parts removed here would be computed for hits that are merely
  // passed over. Query and sort stay, as they fix the order.
  for (const char* key : {"aggs", "aggregations", "highlight", "fields"}) skip.erase(key);
  skip["_source"] = false;
  skip["track_total_hits"] = false;
  // Copies the body key by key into a fresh source, so the caller's source stays untouched and
  // each request can differ in size and starting point.
  const auto send = [&](const bj::object& o) {
    indexer::SearchSource s;
    for (const auto& kv : o) s.AddCustom(std::string(kv.key()), kv.value());
    return es.Search(ctx, index, s);
  };
  // Passing over more than 10000 hits at a time holds their sort values.
  const int64_t step = std::min<int64_t>(window, 10000);
  int64_t skipped = 0;
  bool end = false;
  if (offset > 0) {
    // The first hits cost nothing to pass over: the last one's place is
    // within the window.
    const int64_t first = std::min(offset, window);
    // Example with offset 25000 and window 10000: first is 10000, so from 9999 with size 1 fetches
    // the 10000th hit. From plus size is exactly the window, the furthest place a plain request
    // reaches.
    bj::object o = skip;
    o["from"] = first - 1;
    o["size"] = 1;
    const elastic::SearchResult r = send(o);
    // No hit at this place means the result has fewer hits than the offset, so the page is known
    // to be empty.
    if (hitCount(r) == 0) {
      end = true;
    } else {
      after = sortValues(r.Hits->Hits.back());
      skipped = first;
    }
  }
  while (!end && skipped < offset) {
    // Continuing the example, 10000 hits are passed over, then the remaining 5000, which makes
    // 25000. The last step is cut short so that the page starts exactly at the offset.
    const int64_t n = std::min(offset - skipped, step);
    bj::object o = skip;
    o["size"] = n;
    // Holds a value here: the loop runs only for a positive offset whose first request found a
    // hit, and that request set it.
    o["search_after"] = *after;
    const elastic::SearchResult r = send(o);
    if (hitCount(r) > 0) after = sortValues(r.Hits->Hits.back());
    // Fewer hits than requested means the result ended within the offset. Adding the full n below
    // is then harmless, as the loop stops on end.
    if (static_cast<int64_t>(hitCount(r)) < n) end = true;
    skipped += n;
  }
  // Past the end the page is empty: only the total and the aggregations.
  int64_t want = end ? 0 : limit;
  bj::object o = body;
  // With window 400 and limit 1000, this first request takes 400 hits and the loop below takes 400
  // and then 200.
  o["size"] = std::min(want, window);
  if (after) o["search_after"] = *after;
  elastic::SearchResult page = send(o);
  int64_t got = static_cast<int64_t>(hitCount(page));
  // A full answer below the wanted number means there may be more. Past the end, size and want are
  // both 0, so the second test keeps the loop from starting.
  bool more = got == static_cast<int64_t>(o["size"].as_int64()) && got < want;
  while (more) {
    // Built from the reduced body, since the first part already brought the aggregations and the
    // total.
    bj::object next = skip;
    next["size"] = std::min(want - got, window);
    // page already includes the parts appended so far, so its last hit marks where the next part
    // starts. It has at least one hit here, because more requires a full answer of nonzero size.
    next["search_after"] = sortValues(page.Hits->Hits.back());
    elastic::SearchResult part = send(next);
    const int64_t n = static_cast<int64_t>(hitCount(part));
    // Must be worked out before got is raised. A short part means the result is exhausted;
    // otherwise the loop goes on until want is reached.
    more = n == next["size"].as_int64() && got + n < want;
    for (auto& h : part.Hits->Hits) page.Hits->Hits.push_back(std::move(h));
    got += n;
  }
  return page;
}

// Steps up to the engine's answer: the field table, the body with at most
// kMaxLimit hits (prepare, when given, stops once it is built), a sort
// given by the request ending with the record ids (idFields) so that pages
// follow one another exactly, the search on the base read index
// ("elastic"; a failure wrapped with engineFailure when given; a page past
// the result window read with search_after, sorted by score and ids when
// the request has no sort), the common part. Returns false for a sub-search or no
// hits: nothing more to load.
bool runFrame(const global::Context& ctx, SearchRequest& request,
              std::shared_ptr<elastic::BoolQuery> query, SearchFields fields,
              std::initializer_list<const char*> idFields, timing::Timers* timers,
              BaseSearchResponse& res, const char* engineFailure = nullptr,
              timing::Time* prepare = nullptr) {
  // The request shares ownership of the field table, because readAggregations looks the fields up
  // there after this function has returned. It is set before the body is built from the same
  // request.
  auto rf = std::make_shared<RequestSearchFields>();
  rf->Fields = std::move(fields);
  request.RequestFields = rf;
  indexer::SearchSource src = NewSearchSource(ctx, request, std::move(query), kMaxLimit);
  if (prepare != nullptr) prepare->Stop();
  const std::optional<systemconfig::Config> sc = systemconfig::FromContext(ctx);
  if (!sc) throw base::Error("no system configuration in the context");
  const std::shared_ptr<indexer::ESClient> es = global::G().Find(indexer::kElasticKey);
  if (es == nullptr) throw base::Error("no search engine client");
  const std::string& index = sc->IndexNames.BaseRead;
  // A negative offset counts as 0 when checking the window, while the response below reports the
  // offset as it was requested.
  const int64_t offset = std::max<int64_t>(request.Offset, 0);
  const int64_t limit = request.CompiledLimit;
  try {
    res.Result.emplace(timed(timers, "elastic", [&] {
      if (limit == 0 && offset > 0) {
        // Only the total and the aggregations: the offset changes neither.
        src.Body.From(0);
        return es->Search(ctx, index, src);
      }
      // A request that continues after a hit's sort values has no offset.
      const bool after = !request.SearchAfter.empty();
      // A negative limit skips reading the window setting; past is then false and the request goes
      // out as a single search.
      const int64_t window = limit < 0 ? 0 : resultWindow(ctx, es, index);
      // With window 10000, offset 9000 and limit 1000 end exactly at the window and stay a plain
      // request, while offset 9500 goes past it. After given sort values the offset plays no part,
      // so the limit alone is compared.
      const bool past = window > 0 && (after ? limit > window : offset + limit > window);
      // Without a sort the engine orders by score; a page past the window
      // needs the order written out.
      if ((past || after) && request.Sort.empty()) src.Body.Sort("_score", false);
      // A plain first-window request without a sort gets no id keys and keeps the engine's own
      // order.
      if (past || after || !request.Sort.empty()) {
        for (const char* f : idFields) {
          const bool sorted = std::any_of(request.Sort.begin(), request.Sort.end(),
                                          [&](const SearchRequestSort& s) { return s.Field == f; });
          // A request that already sorts by the id keeps its own place and direction for it; a
          // second key for the same field would add nothing.
          if (sorted) continue;
          // A kind without documents yet has no mapping of its ids.
          elastic::SortInfo id;
          id.Field = f;
          id.Ascending = true;
          id.UnmappedType = "long";
          src.Body.SortWithInfo(id);
        }
      }
      if (after) {
        // The engine matches these values to the sort keys by position, so there must be one for
        // each key, including the id keys added above.
        const bj::array from(request.SearchAfter.begin(), request.SearchAfter.end());
        if (past) return searchPastWindow(ctx, *es, index, src, 0, limit, window, from);
        // The engine refuses search_after together with a nonzero from.
        src.Body.From(0);
        for (const bj::value& v : from) src.Body.SearchAfter(v);
        return es->Search(ctx, index, src);
      }
      if (past) return searchPastWindow(ctx, *es, index, src, offset, limit, window);
      return es->Search(ctx, index, src);
    }));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    // Without a text of its own, a search passes the engine's error on unchanged. The text given
    // must hold one %s for the message.
    if (engineFailure == nullptr) throw;
    throw base::Error(base::Sprintf(engineFailure, e.what()));
  }
  // A sub-search gets Result alone; the common part stays as it was and no records are loaded.
  if (request.IsSubSearch) return false;
  // This is the total of all matches, not the size of the page. So true can be returned for a page
  // without hits, such as limit 0 or an offset past the end, and callers must cope with an empty
  // id list.
  res.Common.Count = res.Result->TotalHits();
  res.Common.Limit = request.CompiledLimit;
  res.Common.Offset = request.Offset;
  return res.Common.Count > 0;
}

// Needs a runFrame that returned true, as it dereferences res.Result and request.RequestFields.
// Without requested aggregations the response keeps its aggregations untouched.
void readAggregations(database::Tx& tx, const SearchRequest& request, BaseSearchResponse& res) {
  if (request.Aggregations.empty()) return;
  const global::Context& ctx = tx.Ctx();
  const SearchOpts opts = SearchOptsForLang(ctx, request.Languages);
  const ResAggs aggs = ReadAggregation(tx, res.Result->Aggregations, request.RequestFields->Fields,
                                       opts, request.Aggregations);
  res.Common.Aggregations = json::Encode(aggs).as_object();
}

// Documents of records no longer in the database, queued for deletion in
// a transaction of their own; a failure is logged, the search goes on.
void queueGone(const global::Context& ctx, const std::string& type,
               const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  try {
    // Passing a null transaction detaches the context from the caller's, so the queue entries
    // don't depend on how that one ends.
    database::ExecWriteTX(database::WithTX(ctx, nullptr), [&](database::Tx& tx) {
      queue::IndexQueuer q = queue::NewIndexQueuer();
      q.AddIDs(type, ids, "delete");
      q.Save(tx);
    });
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log(ctx).Error().Err(e).Msgf("Search: unable to queue removed %s records", type);
  }
}

// The ids of wanted that found lacks, each once.
std::vector<int64_t> missing(const std::vector<int64_t>& wanted, const std::set<int64_t>& found) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : wanted) {
    if (!found.contains(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Puts the kind in the filter part, which limits the hits without changing their score. Callers
// add their read filters to the same query.
std::shared_ptr<elastic::BoolQuery> kindQuery(const char* kind) {
  auto q = elastic::NewBoolQuery();
  q->Filter(elastic::NewTermQuery("_basetype", bj::value(kind)));
  return q;
}

// Returns what f returns. An ordinary exception becomes a base::Error whose text takes the message
// at its %s; a panic passes unchanged.
template <class F>
auto wrapped(const char* text, F&& f) {
  try {
    return f();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf(text, e.what()));
  }
}

// ---- users and groups -------------------------------------------------------------

// The user types that the system groups stand for, by reference.
const std::map<std::string, std::string, std::less<>>& systemGroupTypes() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"system::sso", "sso"},
      {"system::ldap", "ldap"},
      {"system::email", "email"},
      {"system::ambrel", "ambrel"},
      {"system::anonymous", "anonymous"},
      {"system::collection", "collection"},
      {"system::ambrel_self_register", "ambrel_self_register"}};
  return m;
}

}  // namespace

// Adds the rendered records to the encoded common part. The raw engine result is not put out.
bj::value BaseSearchResponse::ToJson() const {
  bj::value v = json::Encode(Common);
  v.as_object()["objects"] = Objects;
  return v;
}

// Builds one clause for visible users and one for visible groups, then uses those that fit the
// request's type. Each clause joins several independent grounds for access, of which one is
// enough. A type other than "user" or "group" searches both kinds.
std::unique_ptr<SearchAclResponse> SearchAcl(database::Tx& tx, SearchRequest& request) {
  const global::Context& ctx = tx.Ctx();
  timing::Timers* timers = timersOf(ctx);
  // Runs until runFrame has built the request body, so it also covers the read filters and the
  // rights loaded from the database below.
  const std::shared_ptr<timing::Time> prepare = timers->Start("prepare-source");
  const std::string type = request.Type;
  const user::User* requester = sessionUser(ctx);

  const WhoReadFilter groupRead = wrapped("Unable to build group read filter: %s", [&] {
    return CompileWhoReadFilter(tx, right::RightContext::kGroup, "bag_read");
  });
  const WhoReadFilter userRead = wrapped("Unable to build user read filter: %s", [&] {
    return CompileWhoReadFilter(tx, right::RightContext::kUser, "read");
  });
  std::vector<bj::value> own;
  std::vector<bj::value> ownAndReadable;
  if (requester != nullptr && requester->CompiledGroupList) {
    for (const auto& g : *requester->CompiledGroupList) {
      // System groups are left out of the requester's own groups; they count below only when the
      // requester can read them.
      if (g != nullptr && g->Type != "system") own.emplace_back(g->Id);
    }
  }
  ownAndReadable = own;
  // The groups on which the requester holds "read" through their rights.
  std::vector<bj::value> ownIds = own;
  // Keeps the IN list of the query below from being empty when the requester has no groups of
  // their own.
  ownIds.emplace_back(-1);
  group::GroupList readable;
  if (requester != nullptr) {
    group::LoadContext lc;
    lc.RightList = true;
    lc.Where =
        "\"id\" IN (SELECT \"group_id\" FROM \"right\" WHERE \"group_id\" IS NOT NULL AND "
        "\"who_user_id\" = ? OR \"who_group_id\" IN ?)";
    std::vector<int64_t> ids;
    for (const auto& v : ownIds) ids.push_back(v.as_int64());
    lc.WhereArgs = {requester->Id, ids};
    group::GroupList loaded;
    loaded.Load(tx, lc);
    group::Requester r;
    r.Who = requester->Who();
    r.Root = requester->IsSystemRoot();
    r.GlobalCustomBagRead =
        requester->CompileUserSystemRights().has("system.group[global_custom_bag_read]");
    // Rights are compiled on the loaded groups before FilterRight checks them. The query merely
    // narrows the candidates; the "read" check decides which groups count.
    group::CompileRights(loaded, &r);
    right::Check read;
    read.RightName = "read";
    readable = group::FilterRight(loaded, &r, read);
  }
  // A group that is both own and readable appears twice, which doesn't change what a terms query
  // matches.
  for (const auto& g : readable) ownAndReadable.emplace_back(g->Id);

  auto groupClause = elastic::NewBoolQuery();
  groupClause->Must(elastic::NewTermQuery("_basetype", bj::value("group")));
  // A group is visible through its read filter or because the requester belongs to it.
  groupClause->Should(groupRead.ElasticQuery(), elastic::NewTermsQuery("group._id", own));
  if (requester != nullptr &&
      requester->CompileUserSystemRights().has("system.group[global_custom_bag_read]")) {
    auto custom = elastic::NewBoolQuery();
    // The system right for custom groups covers the group types other than the two excluded here.
    custom->MustNot(elastic::NewTermsQuery("group.type", bj::value("ambrel"), bj::value("system")));
    groupClause->Should(std::move(custom));
  }
  // Beside a Must clause, Should clauses are optional by default. Without this line, any group
  // would match.
  groupClause->MinimumShouldMatch("1");

  auto userClause = elastic::NewBoolQuery();
  userClause->Must(elastic::NewTermQuery("_basetype", bj::value("user")));
  // A user is visible through the read filter, through a group the requester belongs to or can
  // read, or as the requester themselves. Without a requester the id is 0, which recordId uses for
  // no record.
  userClause->Should(userRead.ElasticQuery(),
                     elastic::NewTermsQuery("_groups.group._id", ownAndReadable),
                     elastic::NewTermQuery("user._id", bj::value(requester ? requester->Id : 0)));
  // Being able to read a system group opens the users it stands for. A readable "system::email",
  // for example, adds the users of type "email". Groups with no reference or an unlisted one add
  // nothing.
  for (const auto& g : readable) {
    if (g->Type != "system" || !g->Reference) continue;
    const std::string& ref = *g->Reference;
    if (ref == "system::all") {
      // Matches each user document, since these have an id.
      userClause->Should(elastic::NewExistsQuery("user._id"));
    } else if (ref == "system::non_system") {
      auto q = elastic::NewBoolQuery();
      q->MustNot(elastic::NewTermQuery("user.type", bj::value("system")));
      userClause->Should(std::move(q));
    } else if (auto it = systemGroupTypes().find(ref); it != systemGroupTypes().end()) {
      userClause->Should(elastic::NewTermQuery("user.type", bj::value(it->second)));
    }
  }
  // Needed for the same reason as in the group clause: the Must on the kind alone would let any
  // user through.
  userClause->MinimumShouldMatch("1");

  auto query = elastic::NewBoolQuery();
  // Root skips the access clauses, but the filter on the kind below still applies to them.
  if (!isRoot(ctx)) {
    if (type == "user") {
      query->Filter(userClause);
    } else if (type == "group") {
      query->Filter(groupClause);
    } else {
      auto either = elastic::NewBoolQuery();
      either->Should(userClause, groupClause);
      either->MinimumShouldMatch("1");
      query->Filter(std::move(either));
    }
  }
  if (type == "user" || type == "group") {
    query->Filter(elastic::NewTermQuery("_basetype", bj::value(type)));
  } else {
    query->Filter(elastic::NewTermsQuery("_basetype", bj::value("user"), bj::value("group")));
  }
  Table t;
  t.add({{"_basetype", Typ::kPlain}});
  // Offers just the fields of the kinds being searched, so a search for groups has no user fields
  // and the reverse.
  if (type != "group") addUserFields(t);
  if (type != "user") addGroupFields(t);

  auto res = std::make_unique<SearchAclResponse>();
  // Created before the early return below, so callers get an empty list instead of a null pointer.
  res->Users = std::make_shared<user::UserList>();
  const bool users = type != "group", groups = type != "user";
  if (!runFrame(ctx, request, std::move(query), t.take(),
                users && groups ? std::initializer_list<const char*>{"user._id", "group._id"}
                : users         ? std::initializer_list<const char*>{"user._id"}
                                : std::initializer_list<const char*>{"group._id"},
                timers, *res, nullptr, prepare.get())) {
    return res;
  }

  // The hits in order, each a user or a group.
  struct Hit {
    bool user;
    int64_t id;
  };
  std::vector<Hit> hits;
  std::vector<int64_t> userIds, groupIds;
  for (const std::string& doc : hitIds(*res->Result)) {
    // The document id alone tells the kind. An id that fits neither fails the search instead of
    // being dropped.
    if (const int64_t id = recordId(doc, "user"); id != 0) {
      hits.push_back({true, id});
      userIds.push_back(id);
    } else if (const int64_t gid = recordId(doc, "group"); gid != 0) {
      hits.push_back({false, gid});
      groupIds.push_back(gid);
    } else {
      throw base::Error(base::Sprintf("Unknown hit from search: %s", doc));
    }
  }
  readAggregations(tx, request, *res);
  timed(timers, "load-hits", [&] {
    std::map<int64_t, std::shared_ptr<user::User>> users;
    std::map<int64_t, std::shared_ptr<group::Group>> groups;
    base::WithContext("User loading failed", [&] {
      // A page may hold groups alone; an empty IN list must not reach the database.
      if (userIds.empty()) return;
      user::UserList loaded;
      // As GET renders a user: with its memberships and the ACL rows on it.
      user::LoadContext lc;
      lc.RightList = true;
      lc.Groups = true;
      lc.Where = "id IN ?";
      lc.WhereArgs = {userIds};
      loaded.Load(tx, lc);
      for (const auto& u : loaded) users[u->Id] = u;
    });
    base::WithContext("Group loading failed", [&] {
      if (groupIds.empty()) return;
      group::GroupList loaded;
      group::LoadContext lc;
      lc.Where = "id IN ?";
      lc.WhereArgs = {groupIds};
      loaded.Load(tx, lc);
      for (const auto& g : loaded) groups[g->Id] = g;
    });
    std::set<int64_t> foundUsers, foundGroups;
    for (const auto& [id, u] : users) foundUsers.insert(id);
    for (const auto& [id, g] : groups) foundGroups.insert(id);
    // The database returns records in its own order, so the page is put together by walking the
    // hits. Users go to both Users and Objects, groups to Objects alone. A hit without a record is
    // skipped, so the page can be shorter than the limit.
    for (const Hit& h : hits) {
      if (h.user) {
        auto it = users.find(h.id);
        if (it == users.end()) continue;
        res->Users->push_back(it->second);
        res->Objects.push_back(user::ObjectToApiJson(*it->second));
      } else {
        auto it = groups.find(h.id);
        if (it == groups.end()) continue;
        res->Objects.push_back(json::Encode(group::ObjectToApi(*it->second)));
      }
    }
    queueGone(ctx, "user", missing(userIds, foundUsers));
    queueGone(ctx, "group", missing(groupIds, foundGroups));
    return 0;
  });
  return res;
}

// Follows the common pattern with the pool read filter, and is the search that gives engine
// failures a text of their own.
std::unique_ptr<BaseSearchResponse> SearchPool(database::Tx& tx, SearchRequest& request) {
  const global::Context& ctx = tx.Ctx();
  timing::Timers* timers = timersOf(ctx);
  auto query = kindQuery("pool");
  if (!isRoot(ctx)) {
    query->Filter(wrapped("Unable to build object read filter: %s", [&] {
      return CompileWhoReadFilter(tx, right::RightContext::kPool, "bag_read").ElasticQuery();
    }));
  }
  Table t;
  // Names and descriptions are kept per frontend language, so they can be matched and sorted but
  // not aggregated.
  t.add({{"pool._id_parent", Typ::kPlain},
         {"pool._id", Typ::kPlain},
         {"_level", Typ::kPlain},
         {"pool.shortname", Typ::kKeyword},
         {"pool.reference", Typ::kKeyword},
         {"pool.name", Typ::kPerFrontendLang},
         {"pool.description", Typ::kPerFrontendLang}});
  auto res = std::make_unique<BaseSearchResponse>();
  if (!runFrame(ctx, request, std::move(query), t.take(), {"pool._id"}, timers, *res,
                "Search Error in Do: %s")) {
    return res;
  }
  const std::vector<int64_t> ids = idsOf(*res->Result, "pool");
  readAggregations(tx, request, *res);
  timed(timers, "load-hits", [&] {
    pool::PoolList loaded;
    base::WithContext("Loading pools failed", [&] {
      // A page of no hits (limit 0) loads nothing: an empty IN list is no
      // query.
      if (ids.empty()) return;
      pool::LoadContext lc;
      lc.Where = pool::Condition("a.id IN ?");
      lc.WhereArgs = {ids};
      pool::Load(tx, loaded, lc);
    });
    // Lets the pools be put out in hit order below, whatever order the load returned them in.
    std::map<int64_t, std::shared_ptr<pool::Pool>> byId;
    std::set<int64_t> found;
    for (const auto& p : loaded) {
      byId[p->Id] = p;
      found.insert(p->Id);
    }
    for (int64_t id : ids) {
      if (auto it = byId.find(id); it != byId.end()) {
        res->Objects.push_back(json::Encode(pool::ObjectToApi(*it->second)));
      }
    }
    // ids may hold pools the load didn't return; these are missing from the page already and are
    // now queued for removal from the index.
    queueGone(ctx, "pool", missing(ids, found));
    return 0;
  });
  return res;
}

// Besides the rendered objects, returns the loaded collections themselves, in the same order and
// with the same gaps.
std::unique_ptr<SearchCollectionResponse> SearchCollection(database::Tx& tx,
                                                           SearchRequest& request) {
  const global::Context& ctx = tx.Ctx();
  timing::Timers* timers = timersOf(ctx);
  auto query = kindQuery("collection");
  if (!isRoot(ctx)) {
    query->Filter(wrapped("Unable to build object read filter: %s", [&] {
      return CompileWhoReadFilter(tx, right::RightContext::kCollection, "bag_read").ElasticQuery();
    }));
  }
  Table t;
  t.add({{"collection._id_parent", Typ::kPlain},
         {"collection._id", Typ::kPlain},
         {"collection.type", Typ::kPlain},
         {"_owner.user._id", Typ::kPlain},
         {"_owner.group._id", Typ::kPlain},
         {"_has_acl", Typ::kPlain},
         {"_level", Typ::kPlain},
         {"collection.reference", Typ::kKeyword},
         {"collection.shortname", Typ::kKeyword},
         {"collection.displayname", Typ::kPerFrontendLang},
         {"collection.description", Typ::kPerFrontendLang}});
  auto res = std::make_unique<SearchCollectionResponse>();
  // Set before runFrame, so a sub-search or a search without hits also returns a list, though an
  // empty one.
  res->Collections = std::make_shared<collection::CollectionList>();
  if (!runFrame(ctx, request, std::move(query), t.take(), {"collection._id"}, timers, *res)) {
    return res;
  }
  const std::vector<int64_t> ids = idsOf(*res->Result, "collection");
  readAggregations(tx, request, *res);
  timed(timers, "load-hits", [&] {
    collection::CollectionList loaded;
    base::WithContext("Loading collections failed", [&] {
      if (ids.empty()) return;
      collection::LoadContext lc;
      lc.Where = "a.id IN ?";
      lc.WhereArgs = {ids};
      loaded.Load(tx, lc);
    });
    std::map<int64_t, std::shared_ptr<collection::Collection>> byId;
    std::set<int64_t> found;
    for (const auto& c : loaded) {
      byId[c->Id] = c;
      found.insert(c->Id);
    }
    for (int64_t id : ids) {
      if (auto it = byId.find(id); it != byId.end()) {
        // The response shares the loaded record with the local map, so both lists describe the
        // same instance.
        res->Collections->push_back(it->second);
        res->Objects.push_back(json::Encode(collection::ObjectToApi(*it->second)));
      }
    }
    queueGone(ctx, "collection", missing(ids, found));
    return 0;
  });
  return res;
}

std::unique_ptr<BaseSearchResponse> SearchMessage(database::Tx& tx, SearchRequest& request) {
  const global::Context& ctx = tx.Ctx();
  static const std::array<std::string, 2> rights{"system.root", "system.message"};
  user::HasSystemRight(ctx, rights);
  Table t;
  // The two times are requested by their short names but stored one level deeper, under "value".
  t.add({{"message.start_time", Typ::kPlain, "message.start_time.value"},
         {"message.end_time", Typ::kPlain, "message.end_time.value"},
         {"message.webfrontend_type", Typ::kPlain},
         {"_groups.group._id", Typ::kPlain},
         {"message.reference", Typ::kKeyword},
         {"message.title", Typ::kPerFrontendLang},
         {"message.message", Typ::kPerFrontendLang},
         {"message.confirmation", Typ::kPerFrontendLang}});
  auto res = std::make_unique<BaseSearchResponse>();
  // Passes no timers, so the engine request runs untimed and the context needs none, unlike in the
  // other searches.
  if (!runFrame(ctx, request, kindQuery("message"), t.take(), {"message._id"}, nullptr, *res)) {
    return res;
  }
  const std::vector<int64_t> ids = idsOf(*res->Result, "message");
  readAggregations(tx, request, *res);
  message::MessageList loaded;
  // Limit 0 can give a total without ids, and an empty IN list is not to be queried.
  if (!ids.empty()) {
    message::LoadContext lc;
    lc.Where = "id IN ?";
    lc.WhereArgs = {ids};
    loaded.Load(tx, lc);
  }
  std::map<int64_t, std::shared_ptr<message::Message>> byId;
  std::set<int64_t> found;
  for (const auto& m : loaded) {
    byId[m->Id] = m;
    found.insert(m->Id);
  }
  for (int64_t id : ids) {
    if (auto it = byId.find(id); it != byId.end()) {
      res->Objects.push_back(message::ObjectToApi(*it->second, {}));
    }
  }
  queueGone(ctx, "message", missing(ids, found));
  return res;
}

// The options choose whether rendered objects are filled in, which users are already known, and in
// which transaction index deletions are queued. The Events list is filled in either case.
std::unique_ptr<SearchEventResponse> SearchEvent(database::Tx& tx, SearchRequest& request,
                                                 const EventSearchOptions& options) {
  const global::Context& ctx = tx.Ctx();
  timing::Timers* timers = timersOf(ctx);
  Table t;
  t.add({{"event._id", Typ::kPlain},
         {"event.pollable", Typ::kPlain},
         {"event.type", Typ::kPlain},
         {"event.objecttype", Typ::kPlain},
         {"event.user_id", Typ::kPlain},
         {"event.group_id", Typ::kPlain},
         {"event.timestamp", Typ::kPlain},
         {"event.user_type", Typ::kPlain},
         {"event.info", Typ::kPlain},
         {"event.info_key", Typ::kPlain},
         {"event.basetype", Typ::kPlain},
         {"event.schema", Typ::kPlain},
         {"event.object_id", Typ::kPlain},
         {"event.object_version", Typ::kPlain},
         {"event.user_generated_displayname", Typ::kKeyword}});
  auto res = std::make_unique<SearchEventResponse>();
  res->Events = std::make_shared<std::vector<userevent::EventApi>>();
  if (!runFrame(ctx, request, kindQuery("event"), t.take(), {"event._id"}, timers, *res)) {
    return res;
  }
  const std::vector<int64_t> ids = idsOf(*res->Result, "event");
  timed(timers, "load-hits", [&] {
    userevent::EventList list;
    // Starts from stubs that carry just the id, in hit order, and lets the load complete them in
    // place. So no lookup by id is needed afterwards.
    for (int64_t id : ids) {
      userevent::Event e;
      e.Row = std::make_shared<event::Event>();
      e.Row->Id = id;
      list.push_back(std::move(e));
    }
    base::WithContext("Loading events failed", [&] {
      userevent::LoadOptions lo;
      lo.Users = true;
      // Rows that don't exist stay as stubs, to be recognised below by their empty type.
      lo.IgnoreMissing = true;
      lo.Known = options.KnownUsers;
      userevent::Load(tx, list, lo);
    });
    res->Events->reserve(list.size());
    std::set<int64_t> found;
    for (const auto& e : list) {
      // A row the load did not find keeps only its id (a stored event has
      // a type).
      if (e.Row->TypeDB.empty()) continue;
      found.insert(e.Row->Id);
      res->Events->push_back(userevent::ObjectToApi(e));
      if (options.Objects) res->Objects.push_back(res->Events->back().ToJson());
    }
    // In the caller's transaction the deletions are committed or rolled back with it, and a
    // failure to queue them fails the search. queueGone instead logs the failure and goes on.
    if (options.QueueGoneInTx) {
      if (const std::vector<int64_t> gone = missing(ids, found); !gone.empty()) {
        queue::IndexQueuer q = queue::NewIndexQueuer();
        q.AddIDs("event", gone, "delete");
        q.Save(tx);
      }
    } else {
      queueGone(ctx, "event", missing(ids, found));
    }
    return 0;
  });
  // Depends on the engine result and the request alone, so it can follow the loading. It also
  // fills the aggregations when the page itself is empty, which SearchableEventTerms relies on
  // with its limit of 0.
  readAggregations(tx, request, *res);
  return res;
}

}  // namespace vyro::search

namespace vyro::search {

// Returns the event types and then the user types found in the indexed events, by running an event
// search for its aggregations alone. Without matching events SearchEvent ends early and both
// arrays are empty.
std::pair<bj::array, bj::array> SearchableEventTerms(database::Tx& tx) {
  // SearchEvent panics when the context has no timers, so the transaction is given a context that
  // has them.
  database::Tx timed = tx.For(global::WithTimers(tx.Ctx()));
  SearchRequest request;
  request.Type = "event";
  // No hits are wanted, so no events are loaded; the total and the aggregations still come back.
  request.Limit = 0;
  for (const auto& [name, field] :
       {std::pair{"types", "event.type"}, std::pair{"user_types", "event.user_type"}}) {
    SearchReqAgg agg;
    agg.Type = "term";
    agg.Field = field;
    // Bounds each list: terms beyond this number are not requested.
    agg.Limit = 10000;
    agg.Sort = "term";
    request.Aggregations[name] = std::move(agg);
  }
  const std::unique_ptr<BaseSearchResponse> res = SearchEvent(timed, request);
  const auto terms = [&](const char* name) {
    bj::array out;
    // The aggregation is absent after an early end of the search, so each level is tested before
    // use and a missing one gives an empty array.
    const bj::value* agg = res->Common.Aggregations.if_contains(name);
    const bj::value* list =
        agg != nullptr && agg->is_object() ? agg->as_object().if_contains("terms") : nullptr;
    if (list == nullptr || !list->is_array()) return out;
    for (const bj::value& t : list->as_array()) {
      // Entries whose term is not a string are skipped.
      if (const bj::value* term = t.as_object().if_contains("term"); term && term->is_string()) {
        out.push_back(*term);
      }
    }
    return out;
  };
  return {terms("types"), terms("user_types")};
}

}  // namespace vyro::search
