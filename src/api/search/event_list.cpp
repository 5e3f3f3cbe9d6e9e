#include "api/search/event_list.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/search/base_search.h"
#include "api/search/request.h"
#include "api/userevent/userevent.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/times.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/timing/timing.h"
#include "csvwriter/csvwriter.h"
#include "db/event/event.h"
#include "elastic/search_hits.h"
#include "http/response_writer.h"
#include "json/json.h"

namespace vyro::search {
namespace {

namespace bj = boost::json;

constexpr int64_t kPage = 1000;
constexpr size_t kCsvBuffer = 4096;

constexpr std::array<const char*, 13> kColumns{
    "_id",        "basetype", "global_object_id", "object_id", "object_version",
    "objecttype", "schema",   "timestamp",        "type",      "user_generated_displayname",
    "user_type",  "user_id",  "remote_addr"};

// The sort keys of the query and the event fields they sort on.
const std::map<std::string, std::string, std::less<>>& sortFields() {
  static const std::map<std::string, std::string, std::less<>> fields{
      {"_id", "event._id"},
      {"type", "event.type"},
      {"timestamp", "event.timestamp"},
      {"user_generated_displayname", "event.user_generated_displayname"},
      {"schema", "event.schema"},
      {"object_id", "event.object_id"},
      {"object_version", "event.object_version"}};
  return fields;
}

// A value's text: a text as it is, a number (or another value) as its JSON
// text, null as the empty text.
std::string textOf(const bj::value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return std::string(v.get_string());
  return json::Write(v);
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t pos = text.find(at, from);
    out.emplace_back(text.substr(from, pos == std::string_view::npos ? text.npos : pos - from));
    if (pos == std::string_view::npos) return out;
    from = pos + 1;
  }
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

SearchObject element(const char* type, const char* field, const char* boolean = "must") {
  SearchObject e;
  e.Type = type;
  e.Bool = boolean;
  if (std::string_view(type) == "range") {
    e.Field = field;
  } else {
    e.Fields = {field};
  }
  return e;
}

// The id filter: items split at ",", each an id or a range "from-to" with
// either side open; an event matches when its id matches any item.
SearchObject parseID(const std::string& text) {
  const auto fail = [&] { return base::Error(base::Sprintf("Unable to parseID %q", text)); };
  const auto number = [&](std::string_view part) {
    part = trim(part);
    int64_t v = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || r.ec != std::errc{} || r.ptr != part.data() + part.size()) throw fail();
    return v;
  };
  SearchObject all;
  all.Type = "complex";
  all.Bool = "must";
  for (const std::string& item : split(text, ',')) {
    if (item.empty()) throw fail();
    const std::vector<std::string> parts = split(item, '-');
    if (parts.size() > 2) throw fail();
    if (parts.size() == 1) {
      SearchObject e = element("in", "event._id", "should");
      e.In.emplace_back(number(parts[0]));
      all.Search.push_back(std::move(e));
      continue;
    }
    std::optional<int64_t> from, to;
    if (!parts[0].empty()) from = number(parts[0]);
    if (!parts[1].empty()) to = number(parts[1]);
    if ((!from && !to) || (from && to && *from > *to)) throw fail();
    SearchObject e = element("range", "event._id", "should");
    if (from) e.From = bj::value(*from);
    if (to) e.To = bj::value(*to);
    all.Search.push_back(std::move(e));
  }
  return all;
}

// What parse works out of the query.
struct Parsed {
  std::vector<std::string> groupIds, userTypes, basetypes, types, userIds;
  std::vector<SearchRequestSort> sort;
  bool pretty = true;
  std::optional<SearchObject> id;
};

Parsed parse(const EventListQuery& q) {
  Parsed p;
  if (const std::string ids = textOf(q.UserId); !ids.empty()) p.userIds = split(ids, ',');
  if (const std::string ids = textOf(q.GroupId); !ids.empty()) p.groupIds = split(ids, ',');
  if (!q.UserType.empty()) p.userTypes = split(q.UserType, ',');
  if (!q.Basetype.empty()) p.basetypes = split(q.Basetype, ',');
  if (!q.Type.empty()) p.types = split(q.Type, ',');
  if (const std::string id = textOf(q.Id); !id.empty()) p.id = parseID(id);
  if (q.Sort.empty()) {
    SearchRequestSort s;
    s.Field = "event._id";
    s.Order = "DESC";
    p.sort.push_back(std::move(s));
  } else {
    for (const std::string& item : split(q.Sort, ',')) {
      const std::vector<std::string> parts = split(item, '.');
      if (parts.size() != 2) throw base::Error(base::Sprintf("Unable to parse sort %q", q.Sort));
      if (parts[1] != "ASC" && parts[1] != "DESC") {
        throw base::Error(base::Sprintf("Unknown sort %q", parts[1]));
      }
      const auto it = sortFields().find(parts[0]);
      if (it == sortFields().end()) throw base::Error(base::Sprintf("Unknown soret %q", parts[0]));
      SearchRequestSort s;
      s.Field = it->second;
      s.Order = parts[1];
      p.sort.push_back(std::move(s));
    }
  }
  p.pretty = q.Pretty.value_or(true);
  return p;
}

void addIn(SearchRequest& request, const char* field, const std::vector<std::string>& values) {
  if (values.empty()) return;
  SearchObject e = element("in", field);
  e.In.assign(values.begin(), values.end());
  request.Search.push_back(std::move(e));
}

// A timer of the request that sums the times of every search of the list:
// a list of many pages would else need more timers of a name than a
// request allows.
class SumTimer final : public timing::Timer {
 public:
  explicit SumTimer(std::string name) : name_(std::move(name)) {}
  void Add(std::chrono::nanoseconds d) { sum_ += d; }
  std::chrono::nanoseconds Elapsed() const override { return sum_; }
  const std::string& Name() const override { return name_; }
  void Start() override {}
  bool Started() const override { return true; }
  void Stop() override {}
  bool Stopped() const override { return true; }
  std::string String() const override { return base::DurationString(sum_); }

 private:
  std::string name_;
  std::chrono::nanoseconds sum_{0};
};

// The list's timers "elastic" and "load-hits" in the request's timers (a
// name the request already holds is summed here without being shown).
class ListTimers {
 public:
  explicit ListTimers(const global::Context& ctx) {
    timing::Timers* t = ctx.Find(global::kTimersKey);
    if (t == nullptr) throw base::Panic("No Timers in context");
    for (auto* s : {&elastic_, &load_}) {
      if (t->Get((*s)->Name()) == nullptr) t->Add(*s);
    }
  }
  // Runs one event search with timers of its own and adds their times.
  std::unique_ptr<SearchEventResponse> Run(database::Tx& tx, SearchRequest& request, bool write,
                                           userevent::KnownUsers& known) {
    const database::Tx timed = tx.For(global::WithTimers(tx.Ctx()));
    timing::Timers* own = timed.Ctx().Find(global::kTimersKey);
    struct Sum {
      ListTimers& l;
      timing::Timers* own;
      ~Sum() {
        for (auto* s : {&l.elastic_, &l.load_}) {
          const std::shared_ptr<timing::Timer> t = own->Get((*s)->Name());
          if (t != nullptr && t->Started()) (*s)->Add(t->Elapsed());
        }
      }
    } sum{*this, own};
    database::Tx work = timed;
    EventSearchOptions options;
    options.Objects = false;
    options.QueueGoneInTx = write;
    options.KnownUsers = &known;
    return SearchEvent(work, request, options);
  }

 private:
  std::shared_ptr<SumTimer> elastic_ = std::make_shared<SumTimer>("elastic");
  std::shared_ptr<SumTimer> load_ = std::make_shared<SumTimer>("load-hits");
};

// The CSV record of an event as a row, its cells by column name.
class EventRecord final : public csvwriter::Record {
 public:
  explicit EventRecord(const userevent::EventApi& e) : e_(e) {}
  void Cells(csvwriter::CellSink& sink) const override { e_.Cells(sink); }

 private:
  const userevent::EventApi& e_;
};

// A buffer of kCsvBuffer bytes in front of the response.
class BufferedResponse {
 public:
  explicit BufferedResponse(http::ResponseWriter& w) : w_(w) { buf_.reserve(kCsvBuffer); }
  void Write(std::string_view chunk) {
    if (buf_.size() + chunk.size() > kCsvBuffer) {
      Flush();
      if (chunk.size() >= kCsvBuffer) {
        w_.Write(chunk);
        return;
      }
    }
    buf_.append(chunk);
  }
  void Flush() {
    if (buf_.empty()) return;
    w_.Write(buf_);
    buf_.clear();
  }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
};

}  // namespace

void EventListQuery::Search(database::Tx& tx, http::ResponseWriter& w) const {
  EventListQuery q = *this;
  if (q.Format.empty()) q.Format = "json";
  if (q.Format != "json" && q.Format != "csv") {
    throw base::Error(base::Sprintf("Unknown format %q", q.Format));
  }
  q.searchOrDelete(tx, &w);
}

void EventListQuery::Delete(database::Tx& tx) const {
  EventListQuery q = *this;
  if (!q.Format.empty()) throw base::Error(base::Sprintf("Unknown format %q", q.Format));
  q.Format = "delete";
  q.searchOrDelete(tx, nullptr);
}

SearchRequest EventListQuery::Request() const {
  const Parsed p = parse(*this);
  SearchRequest request;
  request.Type = "event";
  addIn(request, "event.type", p.types);
  addIn(request, "event.basetype", p.basetypes);
  addIn(request, "event.user_id", p.userIds);
  if (p.id) request.Search.push_back(*p.id);
  addIn(request, "event.group_id", p.groupIds);
  if (!DateFrom.empty() || !DateTo.empty()) {
    SearchObject e = element("range", "event.timestamp");
    if (!DateFrom.empty()) e.From = bj::value(DateFrom);
    if (!DateTo.empty()) e.To = bj::value(DateTo);
    request.Search.push_back(std::move(e));
  }
  addIn(request, "event.user_type", p.userTypes);
  if (Pollable) {
    SearchObject e = element("in", "event.pollable");
    e.In.emplace_back(*Pollable);
    request.Search.push_back(std::move(e));
  }
  if (Format == "csv" && CsvExplode) {
    SearchReqAgg agg;
    agg.Type = "term";
    agg.Field = "event.info_key";
    agg.Limit = 10000;
    agg.Sort = "term";
    request.Aggregations["info_keys"] = std::move(agg);
  }
  request.Sort = p.sort;
  // The hits' events are read from the database by the hits' ids: their
  // sources are not needed. With a doc value field and no source fields
  // the engine leaves the sources out of the answer (and need not read
  // them).
  request.DocvalueFields = {"event._id"};
  return request;
}

void EventListQuery::searchOrDelete(database::Tx& tx, http::ResponseWriter* w) const {
  SearchRequest request = Request();
  const bool pretty = Pretty.value_or(true);
  const bool csv = Format == "csv", asJson = Format == "json", deleting = w == nullptr;
  // Pages step from the offset; one below 0 would make them overlap.
  const int64_t offset = std::max<int64_t>(Offset, 0);
  // The count asks for no order; the pages do.
  const std::vector<SearchRequestSort> sort = std::move(request.Sort);
  request.Sort.clear();

  ListTimers timers(tx.Ctx());
  // The pages' acting users, read once for the whole list: a user acts in
  // many events, and nothing changes them while the list runs.
  userevent::KnownUsers known;
  request.Limit = 0;
  request.Offset = offset;
  std::unique_ptr<SearchEventResponse> counted = timers.Run(tx, request, deleting, known);
  const int64_t count = counted->Common.Count;
  std::vector<std::string> columns(kColumns.begin(), kColumns.end());
  if (csv && CsvExplode) {
    const bj::value* agg = counted->Common.Aggregations.if_contains("info_keys");
    const bj::value* terms =
        agg != nullptr && agg->is_object() ? agg->as_object().if_contains("terms") : nullptr;
    if (terms != nullptr && terms->is_array()) {
      for (const bj::value& t : terms->as_array()) {
        const bj::value* term = t.is_object() ? t.as_object().if_contains("term") : nullptr;
        if (term == nullptr || !term->is_string()) {
          throw base::Error(base::Sprintf("info_keys term did not return string but %T",
                                          term != nullptr ? *term : bj::value()));
        }
        columns.push_back("info." + std::string(term->get_string()));
      }
    }
  }
  counted.reset();
  request.Aggregations.clear();
  request.Sort = sort;

  std::optional<BufferedResponse> buffered;
  std::optional<csvwriter::Writer> out;
  const global::Context& ctx = tx.Ctx();
  if (csv) {
    buffered.emplace(*w);
    out.emplace([&](std::string_view chunk) { buffered->Write(chunk); });
    out->Delimiter = CsvDelimiter.empty() ? "," : CsvDelimiter;
    out->Quote = CsvQuote.empty() ? "\"" : CsvQuote;
    out->Escape = CsvEscape.empty() ? "\"" : CsvEscape;
    out->LogError = [&ctx](const std::string& message) { global::Log(ctx).Error().Msg(message); };
    w->Header().Set("Content-Type", "text/csv");
    w->WriteHeader(200);
    if (CvsUseBom) w->Write("\xEF\xBB\xBF");
    try {
      out->WriteHeader(std::move(columns));
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      // What the header row's write met shows again at the page's flush.
    }
  } else if (asJson) {
    w->Header().Set("Content-Type", "application/json");
    w->WriteHeader(200);
    w->Write(base::Sprintf("{ \"count\": %d, \"limit\": %d, \"offset\": %d, \"objects\": [ ", count,
                           Limit, offset));
  }
  json::WriteOptions encoder;
  encoder.EscapeHtml = true;
  if (pretty) encoder.Indent = "   ";

  int64_t n = 0;
  bool first = true;
  std::string text;
  while (true) {
    // The first page starts at the offset, each later one right after the
    // last hit of the page before: no page passes over the hits before it
    // again, also past the engine's result window.
    request.Offset = request.SearchAfter.empty() ? offset + n : 0;
    request.Limit = Limit < 1 ? kPage : std::min(kPage, Limit - n);
    std::unique_ptr<SearchEventResponse> page = timers.Run(tx, request, deleting, known);
    const int64_t hits = page->Result && page->Result->Hits
                             ? static_cast<int64_t>(page->Result->Hits->Hits.size())
                             : 0;
    std::vector<int64_t> ids;
    for (userevent::EventApi& e : *page->Events) {
      if (asJson) {
        if (!first) w->Write(",\n");
        text.clear();
        try {
          json::WriteTo(text, e.ToJson(), encoder);
          text.push_back('\n');
          w->Write(text);
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception&) {
          // A record that cannot be written is passed over; a peer that
          // is gone fails the next write.
        }
      } else if (csv) {
        e.Explode = CsvExplode;
        e.ExplodeArrayConcat = CsvExplodeArrayConcat;
        try {
          out->WriteMap(EventRecord(e));
        } catch (const base::Panic&) {
          throw;
        } catch (const std::exception&) {
          // A key without a column: the writer logged it, the row is left
          // out.
        }
      } else {
        ids.push_back(e.Event.Id);
      }
      first = false;
    }
    // Every hit counts, also one whose event is gone from the database
    // (left out above): the next page starts after it.
    n += hits;
    if (csv) {
      out->Flush();
      buffered->Flush();
    }
    if (!ids.empty()) event::DeleteById(tx, ids);
    if (hits == 0) break;
    const elastic::SearchHit& last = page->Result->Hits->Hits.back();
    if (last.Sort.empty()) throw base::Error("event list: a hit without its sort values");
    request.SearchAfter.clear();
    for (const record::RawJson& v : last.Sort)
      request.SearchAfter.push_back(json::ParseStrict(v.data));
    if (!((Limit < 1 || n < Limit) && offset + n < page->Common.Count)) break;
  }
  if (csv) {
    out->Flush();
    buffered->Flush();
  } else if (asJson) {
    w->Write("] }");
  }
}

}  // namespace vyro::search
