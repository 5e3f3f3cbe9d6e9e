/*
 * Answers the verbs GetRecord, ListRecords and ListIdentifiers by streaming objects as XML. A list
 * verb sets r.format, builds its search with searchFor and has searchObjects fetch and load one
 * page; that step also sets r.offset for a keyed token, and outputList then derives the page's own
 * token from the request and the items. GetRecord needs lookupRecord to have filled r.object. The
 * set specs of headerFromObject use the syntax that SetFilter reads, and its datestamps use the
 * live and deleted cases that searchFor filters on, so each pair has to change together.
 */
#include "api/oaipmh/verbs.h"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "api/baseconfig/base_config.h"
#include "api/bestmask/bestmask.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/delivery.h"
#include "api/exports/stream_out.h"
#include "api/collection/collection.h"
#include "api/mapping/mapping.h"
#include "api/oaipmh/output_list.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_tags.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/objectexport/mapped_xml.h"
#include "api/objectexport/object_stream.h"
#include "api/objectexport/objectexport.h"
#include "api/pool/pool.h"
#include "api/search/object_search.h"
#include "api/search/search_field.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "db/systemconfig/systemconfig.h"
#include "iso8601/iso8601.h"

namespace vyro::oaipmh {

namespace {

constexpr const char* kDCNamespace = "http://purl.org/dc/elements/1.1/";
constexpr const char* kDCRecordNamespace = "http://www.openarchives.org/OAI/2.0/oai_dc/";

int32_t loadDepth(const Request& r) { return static_cast<int32_t>(r.oaiPMHConfig.MergeMaxDepth) + 1; }

// Ids 1, 4 and 9 give "1:4:9", the path form of the pool set specs.
std::string join(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += (out.empty() ? "" : ":") + std::to_string(id);
  return out;
}

// The object's pool with its parents linked: the loaded one, else the
// request's pool of that id.
const pool::Pool* poolOf(const global::Context& ctx, const object::Object& o) {
  // A pool that names a parent id but has no parent linked would give a path cut short, so it is
  // looked up in the request's list instead.
  if (o.Pool != nullptr && (o.Pool->Parent != nullptr || !o.Pool->IdParent)) return o.Pool.get();
  if (!o.PoolId || *o.PoolId <= 0) return o.Pool.get();
  if (const pool::PoolList* pools = ctx.Find(pool::kPoolListKey)) {
    if (auto p = pools->ById(*o.PoolId)) return p.get();
  }
  // Without a list, or without the pool in it, the result is the loaded pool as it is, which may
  // be null; headerFromObject then leaves out the pool sets.
  return o.Pool.get();
}

void writeHeader(Encoder& enc, const Header& h) {
  base::XmlStartElement e = Elem("header");
  Attr(e, "status", h.Status);
  enc.Start(e);
  // The protocol's schema fixes this order: identifier, datestamp, then the set specs.
  enc.Element("identifier", h.Identifier);
  enc.Element("datestamp", h.Datestamp);
  for (const std::string& s : h.SetSpec) enc.Element("setSpec", s);
  enc.End("header");
}

// The placeholder Dublin Core record of an object without a mapping.
void writePlaceholderDC(Encoder& enc, const object::Object& o) {
  base::XmlStartElement dc{base::XmlName{"oai_dc", "dc"},
                           {{{"xmlns", "dc"}, kDCNamespace}, {{"xmlns", "oai_dc"}, kDCRecordNamespace}}};
  enc.Start(dc);
  // Only title and identifier get a text; the other thirteen elements are written empty.
  for (const char* name : {"title", "creator", "subject", "description", "publisher",
                           "contributor", "date", "type", "format", "identifier", "source",
                           "language", "relation", "coverage", "rights"}) {
    std::string text;
    if (std::string_view(name) == "title") text = "NO OAI-DC PROFILE CONFIGURED";
    if (std::string_view(name) == "identifier") text = o.Uuid;
    enc.Element(base::XmlStartElement{base::XmlName{"dc", name}, {}}, text);
  }
  enc.X().End(base::XmlName{"oai_dc", "dc"});
  enc.Spill();
}

// The metadata of one object in the selected format, written through the
// encoder's writer (the XSLT filter's input for an "xslt:" format).
void writeMetadata(const global::Context& ctx, Encoder& enc, const Request& r,
                   const std::shared_ptr<object::Object>& o) {
  // dc is null for another format as well as for an "oai_dc" object without a mapping, so the
  // prefix is tested again below to tell the two apart.
  const std::shared_ptr<const mapping::Mapping> dc =
      r.metadataFormat->Prefix == "oai_dc" ? o->CompileMappingDcExport() : nullptr;
  base::XmlStartElement metadata = Elem("metadata");
  if (dc != nullptr) {
    // The mapped record names its elements with the prefixes "oai_dc" and
    // "dc" but declares neither: the metadata element does.
    metadata.Attr.push_back({{"xmlns", "oai_dc"}, kDCRecordNamespace});
    metadata.Attr.push_back({{"xmlns", "dc"}, kDCNamespace});
  }
  enc.Start(metadata);
  // The exports below write straight to enc.Out(), past the encoder. The start tag has to leave
  // the encoder first, or it could land behind the exported XML.
  enc.Flush();
  // A copy, so that setting ForOAIpmh does not change the output context kept by the format.
  vcontext::Output out = r.metadataFormat->outputContext != nullptr
                             ? *r.metadataFormat->outputContext
                             : vcontext::OutputExport(ctx);
  out.XML.ForOAIpmh = true;
  // The exporters read objects from a stream. It is filled and closed before they start, so they
  // find exactly one object and then the end.
  objectexport::ObjectStream one(2);
  one.Push(o);
  one.Close();
  if (r.metadataFormat->Prefix == "oai_dc") {
    if (dc == nullptr) {
      writePlaceholderDC(enc, *o);
    } else {
      exports::WriterStream dst(enc.Out());
      base::WithContext("ExportXMLWithMapping failed", [&] {
        objectexport::ExportXMLWithMapping(ctx, one, dst.Out(), *dc, nullptr, out);
      });
      // What the stream still holds must reach the writer before the encoder adds the end tag of
      // the metadata.
      dst.Flush();
    }
  } else {
    exports::WriterStream dst(enc.Out());
    objectexport::ExportXML(ctx, one, dst.Out(), nullptr, out);
    dst.Flush();
  }
  enc.End("metadata");
}

void writeRecord(const global::Context& ctx, Encoder& enc, const Request& r,
                 const std::shared_ptr<object::Object>& o) {
  enc.Start(Elem("record"));
  writeHeader(enc, headerFromObject(ctx, *o, r));
  // A deleted object is a header with the status "deleted" and nothing else; the protocol allows
  // no metadata there.
  if (!o->DeletedAt) writeMetadata(ctx, enc, r, o);
  enc.End("record");
}

// The objects as records, each delivered one stored as a download event.
void outputObjectList(const global::Context& ctx, Encoder& enc, const Request& r,
                      const char* name, const object::ObjectList& objects, int64_t total) {
  // searchObjects sorts by this id, so the id of a page's last item is the point after which the
  // next page starts.
  const auto key = [&objects](size_t i) { return objects[i]->SystemObjectId; };
  auto info = std::make_shared<const event::Info>(r.evInfo);
  // The events are stored in transactions of their own while the answer's
  // read transaction is open: their context carries only the system
  // configuration and the logger.
  global::Context events;
  if (auto sc = ctx.FindShared(systemconfig::kSystemConfigKey)) {
    events = events.With(systemconfig::kSystemConfigKey, std::move(sc));
  }
  if (auto log = ctx.FindShared(global::kLoggerKey)) {
    events = events.With(global::kLoggerKey, std::move(log));
  }
  auto [queue, wait] = exports::LogEvent(events, info);
  // Runs on a normal return and on an exception alike. The queue is closed first, so that its
  // reader sees the end, and only then is the reader waited for. Being declared after queue and
  // wait, the guard is destroyed before them.
  struct Finish {
    objectexport::ObjectStream& q;
    exports::WaitHandle& w;
    ~Finish() {
      q.Close();
      w.Wait();
    }
  } finish{*queue, *wait};
  // An object goes to the event queue only after its record was written. The extra item beyond the
  // page, and one whose writing throws, leave no event.
  outputList(
      enc.X(), name, objects.size(), [&](size_t i) { writeRecord(ctx, enc, r, objects[i]); }, r,
      total, [&](size_t i) { queue->Push(objects[i]); }, key);
  enc.Spill();
}

int64_t hitCount(const search::SearchObjectResponse& page) { return page.Common.Count; }

}  // namespace

// For pools 1 and 4 on the path the result is "pool:1:4" and, with languages given, the level
// names joined as "A / B". With null for langs the name stays empty.
std::pair<std::string, std::string> poolSet(const pool::Pool& p,
                                            const std::vector<loca::LanguageTag>* langs) {
  std::vector<int64_t> ids;
  std::string name;
  for (const pool::Pool* level : p.Path()) {
    ids.push_back(level->Id);
    if (langs != nullptr) {
      name += (name.empty() ? "" : " / ") + level->APIname(*langs);
    }
  }
  return {"pool:" + join(ids), name};
}

// Expects the object to be loaded with its pool and collections: one that is missing raises no
// error, the header just has fewer set specs.
Header headerFromObject(const global::Context& ctx, const object::Object& o, const Request& r) {
  Header h;
  h.Identifier = r.oaiPMHConfig.NamespacePrefix() + o.Uuid;
  if (o.DeletedAt) {
    h.Status = "deleted";
    // The choice between deletion and creation time must agree with the date filter in searchFor.
    // Otherwise a harvest by date would return records whose datestamp lies outside the range
    // asked for.
    h.Datestamp = Datestamp(*o.DeletedAt);
  } else {
    h.Datestamp = Datestamp(o.CreatedAt);
  }
  const std::string table = o.ObjecttypeName();
  h.SetSpec.push_back("objecttype:" + table);
  if (const pool::Pool* p = poolOf(ctx, o)) {
    const std::vector<const pool::Pool*> path = p->Path();
    std::vector<int64_t> ids;
    for (size_t i = 0; i < path.size(); ++i) {
      ids.push_back(path[i]->Id);
      // The first pool of the path gets no spec of its own but stays in the ids of those below.
      // Path 1, 4, 9 and table "book" give "pool:1:4", "objecttype:book:pool:1:4", "pool:1:4:9"
      // and "objecttype:book:pool:1:4:9".
      if (i == 0) continue;
      const std::string spec = "pool:" + join(ids);
      h.SetSpec.push_back(spec);
      h.SetSpec.push_back("objecttype:" + table + ":" + spec);
    }
  }
  if (o.Collections != nullptr) {
    for (const auto& c : *o.Collections) {
      if (c != nullptr) h.SetSpec.push_back("collection:" + std::to_string(c->Id));
    }
  }
  const std::vector<int64_t> tags = object::TagIds(o.Tags);
  // Here a tag filter is matched against the object's tags in memory, while SetFilter turns the
  // same filter into a search query.
  for (const baseconfig::OAIpmhTagfilterSet& s : r.oaiPMHConfig.TagfilterSets) {
    if (s.Tagfilter.Matches(tags)) h.SetSpec.push_back("tagset:" + s.Name);
  }
  return h;
}

// Finds the latest version of the object named by r.Identifier and leaves it in r.object with its
// mask set. An unknown uuid, an object without a mask and one without read right all end in the
// same error, so the answer does not tell them apart.
void lookupRecord(database::Tx& tx, Request& r) {
  const global::Context& ctx = tx.Ctx();
  // Length of the text before the uuid. With a namespace identifier of 11 characters it is 4 + 11
  // + 1 = 16, so the uuid starts at position 16, and an identifier of 16 characters or fewer has
  // none.
  size_t prefix = 4;
  if (!r.oaiPMHConfig.NamespaceIdentifier.empty()) {
    prefix += r.oaiPMHConfig.NamespaceIdentifier.size() + 1;
  }
  if (r.Identifier.size() <= prefix) throw ErrIdDoesNotExist(r.Identifier);
  const std::string uuid = r.Identifier.substr(prefix);
  object::ObjectList list;
  object::LoadContext lc;
  lc.Parent = lc.Values = lc.HasChildren = lc.Reverse = lc.FirstVersion = true;
  lc.GenerateRights = true;
  // The header's collection sets, as the list verbs show them.
  lc.Collection = true;
  lc.MaxDepth = loadDepth(r);
  lc.Where = "latest_version = true AND uuid = ?";
  lc.WhereArgs = {uuid};
  try {
    object::Load(tx, list, lc);
  } catch (const base::Panic&) {
    // This handler stands before the general one so that a Panic goes up unchanged instead of
    // becoming a protocol error.
    throw;
  } catch (const std::exception& e) {
    throw ErrInternalServerError(e.what());
  }
  if (list.size() != 1 || list[0] == nullptr) throw ErrIdDoesNotExist(r.Identifier);
  std::optional<bestmask::BestMaskFilter> filters;
  try {
    filters = bestmask::CompileBestMaskFilter(ctx);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw ErrIdDoesNotExist(r.Identifier);
  }
  if (!filters) throw ErrIdDoesNotExist(r.Identifier);
  const datamodel::Mask* mask = object::BestMask(*list[0], *filters);
  if (mask == nullptr) throw ErrIdDoesNotExist(r.Identifier);
  if (object::FilterReadRight(ctx, list, mask).size() != 1) throw ErrIdDoesNotExist(r.Identifier);
  list[0]->SetMask(mask);
  r.object = list[0];
}

namespace {

// An empty argument leaves its bound unset, so the range is open at that end. A date that cannot
// be read becomes the protocol's badArgument error.
search::DateBounds requestDates(const Request& r) {
  try {
    std::optional<boost::json::value> from, until;
    if (!r.From.empty()) from = boost::json::string(r.From);
    if (!r.Until.empty()) until = boost::json::string(r.Until);
    return search::ParseDates(from, until);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw ErrBadArgument(e.what());
  }
}

}  // namespace

// Parses the dates and drops the result: a bad from or until is raised without a search being
// made.
void CheckRequestDates(const Request& r) { requestDates(r); }

search::SearchRequest searchFor(const Request& r, search::SearchRequest sr) {
  sr.BestMaskFilter = true;
  // Deleted objects belong in the lists, since their headers tell a harvester what to drop.
  sr.IncludeDeleted = true;
  if (!r.Set.empty()) {
    for (search::SearchObject& e : SetFilter(r.Set, r.oaiPMHConfig)) sr.Search.push_back(std::move(e));
  }
  if (!r.From.empty() || !r.Until.empty()) {
    const search::DateBounds d = requestDates(r);
    // A header's datestamp is the creation time of the stored version, or
    // for a deleted object its deletion time: the range is asked of the
    // field that each kind of object shows.
    const auto range = [&](const char* field, const char* boolean) {
      search::SearchObject e;
      e.Type = "range";
      e.Bool = boolean;
      e.Field = field;
      if (d.From) {
        e.From = boost::json::string(iso8601::FormatInstant(
            iso8601::Instant{d.From->From.Unix, 0}, iso8601::Width::SecondOffset));
        e.FromEquals = true;
      }
      if (d.To) {
        // The index keeps fractions of a second: the last instant of the
        // until second is everything before the next one.
        e.To = boost::json::string(iso8601::FormatInstant(
            iso8601::Instant{d.To->To.Unix + 1, 0}, iso8601::Width::SecondOffset));
        // Example: an until of 10:00:00 becomes "before 10:00:01", so a version stored at
        // 10:00:00.7 still matches.
        e.ToEquals = false;
      }
      return e;
    };
    // The condition reads: modified in the range and not deleted, or deleted in the range. Without
    // the notDeleted part a deleted object would also match by its modification time, though its
    // header shows the deletion time.
    search::SearchObject live;
    live.Type = "complex";
    live.Bool = "should";
    search::SearchObject notDeleted;
    notDeleted.Type = "in";
    notDeleted.Fields = {"_latest_version_deleted_at"};
    notDeleted.In = {nullptr};
    live.Search = {range("_last_modified", "must"), std::move(notDeleted)};
    // Both alternatives are wrapped in one element, so that the choice between them stays apart
    // from the set's elements in the same search.
    search::SearchObject dated;
    dated.Type = "complex";
    dated.Search = {std::move(live), range("_latest_version_deleted_at", "should")};
    sr.Search.push_back(std::move(dated));
  }
  return sr;
}

// Fetches one page in ascending id order and loads its objects. The fixed order carries both kinds
// of token: a key means "go on after this id", an offset means "skip this many", and either would
// repeat or lose items if the order changed between pages.
std::unique_ptr<search::SearchObjectResponse> searchObjects(database::Tx& tx, Request& r,
                                                            search::SearchRequest sr, bool byKey) {
  sr.Sort = {search::SearchRequestSort{.Field = "_system_object_id", .Order = "ASC"}};
  database::Tx stx = tx.For(global::WithTimers(tx.Ctx()));
  // Example with ids 3, 7 and 9 and limit 2: the first page ends with key 7. The next request
  // counts 2 items up to 7, so its cursor is 2, and its search starts after 7 with id 9. Items
  // that come or go at or below the key change the cursor but not where the page starts.
  if (byKey && r.token > 0) {
    // The cursor: the items up to the key, counted with the same filters.
    search::SearchRequest count = sr;
    count.Aggregations.clear();
    count.Limit = 0;
    search::SearchObject upTo;
    upTo.Prepared = search::rangeQuery("_system_object_id", std::nullopt, std::nullopt,
                                       boost::json::value(r.token), true);
    count.Search.push_back(std::move(upTo));
    r.offset = base::WithContext("searchObjects failed",
                                 [&] { return search::SearchObjects(stx, count)->Common.Count; });
    sr.SearchAfter = {boost::json::value(r.token)};
    sr.Offset = 0;
  } else {
    sr.Offset = r.offset;
  }
  // One more than the page: outputList needs that item to know that a further page follows. For a
  // limit of 50 the search asks for 51 and at most 50 are written.
  sr.Limit = r.limit + 1;
  std::unique_ptr<search::SearchObjectResponse> page =
      base::WithContext("searchObjects failed", [&] { return search::SearchObjects(stx, sr); });
  if (page->ObjectList != nullptr && !page->ObjectList->empty()) {
    base::WithContext("Object loading failed", [&] {
      // The format decides how much of each object is loaded, so a verb has to set r.format before
      // it calls searchObjects.
      object::LoadContext lc = object::LoadContextByFormat(r.format);
      lc.MaxDepth = loadDepth(r);
      // The header's collection sets in every format.
      lc.Collection = true;
      object::Load(tx, *page->ObjectList, lc);
    });
  }
  return page;
}

void VerbGetRecord(database::Tx& tx, Encoder& enc, Request& r) {
  if (r.methodHead) return;
  object::ObjectList one;
  one.push_back(r.object);
  // With offset 0, limit 1 and one item, outputList writes no token: i never reaches the limit,
  // and the empty token needs an offset above 0.
  r.offset = 0;
  r.limit = 1;
  outputObjectList(tx.Ctx(), enc, r, "GetRecord", one, 1);
}

void VerbListRecords(database::Tx& tx, Encoder& enc, Request& r) {
  r.format = "full";
  search::SearchRequest sr = searchFor(r, {});
  const auto page = base::WithContext("Loading objects failed",
                                      [&] { return searchObjects(tx, r, std::move(sr), true); });
  // A HEAD request ends here, after the search. A bad set or date still raises its error, but an
  // empty result does not.
  if (r.methodHead) return;
  // Stands in when the search gave no object list; outputList then throws noRecordsMatch for the
  // count of 0.
  const object::ObjectList empty;
  outputObjectList(tx.Ctx(), enc, r, "ListRecords",
                   page->ObjectList != nullptr ? *page->ObjectList : empty, hitCount(*page));
}

void VerbListIdentifiers(database::Tx& tx, Encoder& enc, Request& r) {
  // Unlike in ListRecords, a HEAD request ends before a search is made.
  if (r.methodHead) return;
  r.format = "short";
  search::SearchRequest sr = searchFor(r, {});
  const auto page = base::WithContext("Loading objects failed",
                                      [&] { return searchObjects(tx, r, std::move(sr), true); });
  const object::ObjectList empty;
  const object::ObjectList& objects = page->ObjectList != nullptr ? *page->ObjectList : empty;
  const global::Context& ctx = tx.Ctx();
  // No delivered callback is passed, so listing headers stores no download events. The key
  // function is the same id as in ListRecords, since both verbs page through searchObjects by key.
  outputList(
      enc.X(), "ListIdentifiers", objects.size(),
      [&](size_t i) { writeHeader(enc, headerFromObject(ctx, *objects[i], r)); }, r,
      hitCount(*page), {}, [&objects](size_t i) { return objects[i]->SystemObjectId; });
  enc.Spill();
}

}  // namespace vyro::oaipmh
