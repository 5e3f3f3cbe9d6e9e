// The object index pages of the inspector.
#include "server/inspectapi/objects.h"

#include <algorithm>
#include <future>
#include <map>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"
#include "api/datamodel/datamodel.h"
#include "api/indexer/client.h"
#include "api/object/codec/index_document.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/codec/terms.h"
#include "api/object/model/crawl.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/model/object_files.h"
#include "api/object/model/value.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/dependents.h"
#include "api/object/store/object_load.h"
#include "api/objectexport/objectexport.h"
#include "api/search/object_search.h"
#include "api/search/request.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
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
#include "elastic/terms_query.h"
#include "json/codec.h"
#include "json/json.h"
#include "server/inspectapi/elastic.h"
#include "server/inspectapi/files.h"

namespace vyro::inspectapi {

namespace bj = boost::json;

namespace {

// Builds inspector pages from the database and the search index: object counts per table, a
// table's objects with paging, and a single object with its renderings. DumpObject picks the page
// from the path and opens the transactions the helpers work in. The counts and table pages select
// ids by SQL and pass them to findIds, which compares them with the index through
// getIdsFromElastic. For a single object, dumpLoadObject fills a Loaded that the page builders
// read. A reindex request queues the object in a write transaction before the page loads it again.
constexpr size_t kChunkSize = 100000;
// Largest chunk size at which findIds asks for the hits themselves. With a bigger one it gets a
// total alone, which can't tell the ids of a mixed chunk apart.
constexpr size_t kHitsChunk = 100;
constexpr const char* kIIIFViewerEmbed = "https://projectmirador.org/embed/";

bj::object IndexVersionsJson(const systemconfig::IndexVersions& v) {
  return {{"BaseRead", v.BaseRead},
          {"BaseWrite", v.BaseWrite},
          {"ObjectRead", v.ObjectRead},
          {"ObjectWrite", v.ObjectWrite}};
}

bj::array DatabaseLanguageNames(const global::Context& ctx) {
  bj::array langs;
  // Find allows for a context without a base configuration, and the array is then empty.
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    for (const auto& l : bc->DatabaseLanguages) langs.emplace_back(l.Language.String());
  }
  return langs;
}

// The database languages as the output's, the session's own first, and
// before them the language a request names ("LangData").
void WithLanguages(const global::Context& ctx, vcontext::Output& out,
                   std::string_view langData = {}) {
  const baseconfig::BaseConfig& bc = ctx.Get(baseconfig::kBaseConfigKey);
  out.StandardLangs = bc.DatabaseLanguages;
  out.PrefLang = user::PrefLangOf(ctx, user::SessionFromContext(ctx));
  // A session without languages of its own falls back to the database languages. This comes before
  // the requested language is put in front, so that one never stands alone in place of the
  // fallback.
  if (out.PrefLang.Data.empty()) out.PrefLang.Data = bc.DatabaseLanguages;
  if (!langData.empty()) {
    baseconfig::LanguageConfigs first{baseconfig::LanguageConfigFromStr(&bc, langData)};
    // With "de-DE" requested and en-US, fr-FR in the list, the result is de-DE, en-US, fr-FR.
    first.insert(first.end(), out.PrefLang.Data.begin(), out.PrefLang.Data.end());
    out.PrefLang.Data = std::move(first);
  }
}

// A positive decimal number; 0 for anything else (a text filter).
int64_t NumberFilter(const std::string& filter) {
  // "42" gives 42, while "4a" and "-4" give 0. A filter of "0" gives 0 as well, so the callers
  // search for it as text.
  if (filter.empty() || filter.find_first_not_of("0123456789") != std::string::npos) return 0;
  return base::GetInt(filter, 0);
}

bool LatestOnly(const base::UrlValues& form) { return base::FirstValue(form, "latest") == "1"; }

// The conditions of the counts page and their arguments; with a text
// filter the object rows "o" are joined with their value rows "v".
struct CountQuery {
  std::string from = R"("object" o)";
  std::string where;
  // Bound by position: the arguments stand in the order of the question marks in where, and a
  // caller that appends a condition must append its argument at the end.
  rowsmith::Args args;
};

// Turns the filter into SQL. "42" with latest gives the four id comparisons joined by AND with the
// latest_version test, and 42 four times as arguments. "haus" switches to the join with the value
// rows and gives the single argument "%haus%".
CountQuery CountConditions(const std::string& filter, bool latest) {
  CountQuery q;
  std::vector<std::string> conds;
  if (const int64_t n = NumberFilter(filter); n > 0) {
    conds.emplace_back("(o.system_object_id = ? OR o.id = ? OR o.object_id = ? OR o.pool_id = ?)");
    for (int i = 0; i < 4; ++i) q.args.emplace_back(n);
  } else if (!filter.empty()) {
    q.from = R"("object" o JOIN "value" v ON v.object_id = o.id)";
    conds.emplace_back("(v.text LIKE ?)");
    q.args.emplace_back("%" + filter + "%");
  }
  if (latest) conds.emplace_back("(o.latest_version IS TRUE)");
  for (const std::string& c : conds) q.where += (q.where.empty() ? "" : " AND ") + c;
  // Keeps the SQL valid without any condition, because dumpObjectList puts this text after WHERE
  // and appends a further AND to it.
  if (q.where.empty()) q.where = "TRUE";
  return q;
}

std::vector<int64_t> SelectIds(database::Tx& tx, const std::string& sql,
                               const rowsmith::Args& args) {
  return base::WithContext("select object ids", [&] {
    std::vector<int64_t> ids;
    tx.Query(ids, sql, args);
    return ids;
  });
}

// The whole object as "full" renders it, with the page's mask.
struct Loaded {
  std::shared_ptr<object::Object> Object;
  // Borrowed from the data model and not owned, so a Loaded must not outlive that model.
  const datamodel::Mask* Mask = nullptr;
  std::string MaskName;  // the page's mask name
  std::string Format;
};

// Turns the reference in the path into a row id. "123" is taken as the id itself without a lookup,
// while "sid:42" is looked up as the latest version of system object 42. A sid without such a
// version gives 0 and no error here.
int64_t ObjectRef(database::Tx& tx, const std::string& ref) {
  if (!ref.starts_with("sid:")) return base::GetInt(ref, 0);
  const std::string digits = ref.substr(4);
  // "sid:" and "sid:4x" are refused with an error, whereas text without the prefix goes through
  // GetInt with 0 as its default.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    throw base::Error(base::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", digits));
  const int64_t sid = base::GetInt(digits, 0);
  std::vector<int64_t> ids;
  tx.Query(ids, R"(SELECT id FROM "object" WHERE latest_version IS TRUE AND system_object_id = ?)",
           {sid});
  return ids.empty() ? 0 : ids.front();
}

}  // namespace

// List sizes of 3, 1 and 2 give "found 3 partially 1 not 2 sum 6". The sum is the stored Count,
// which findIds sets after its lists are complete.
std::string indexInfo::Text() const {
  return base::Sprintf("found %d partially %d not %d sum %d", Found.size(), PartiallyFound.size(),
                       NotFound.size(), Count);
}

bj::object indexInfo::Json() const {
  auto list = [](const std::vector<int32_t>& v) {
    bj::array a;
    for (int32_t id : v) a.emplace_back(id);
    return a;
  };
  return {{"Count", Count},
          {"Found", list(Found)},
          {"NotFound", list(NotFound)},
          {"PartiallyFound", list(PartiallyFound)},
          {"Text", Text()}};
}

// Searches for documents whose mask is one of masks and whose system object id is one of ids.
// Returns the total and, with fetchHits, how many hits each system object id had; an id without
// hits has no entry in the map. Without fetchHits the map is empty.
std::pair<int64_t, std::map<int64_t, int64_t>> getIdsFromElastic(
    database::Tx& tx, const std::string& index, std::span<const int64_t> ids, bool fetchHits,
    const std::vector<std::string>& masks) {
  search::SearchRequest r;
  r.Type = "object";
  std::vector<bj::value> maskValues(masks.begin(), masks.end());
  std::vector<bj::value> idValues(ids.begin(), ids.end());
  search::SearchObject byMask;
  byMask.Type = "in";
  byMask.Prepared = elastic::NewTermsQuery("_mask", std::move(maskValues));
  r.AddSearchObject(byMask);
  search::SearchObject byId;
  byId.Type = "in";
  byId.Prepared = elastic::NewTermsQuery("_system_object_id", std::move(idValues));
  r.AddSearchObject(byId);
  // Leaves room for a document per id and mask: 50 ids with 3 masks need 150 hits, and a smaller
  // limit would count some ids short. A limit of 0 asks for the total without hits.
  r.Limit = fetchHits ? static_cast<int64_t>(ids.size() * masks.size()) : 0;
  indexer::SearchSource s = base::WithContext("ElasticSearchSource build failed",
                                              [&] { return search::ElasticSearchSource(tx, r); });
  // Nothing but the document id is read from a hit, so the reply can do without the document
  // source.
  s.Body.FetchSource(false);
  s.Body.Size(*r.Limit);
  elastic::SearchResult res;
  try {
    res = SearchEngine().Search(tx.Ctx(), index, s);
  } catch (const base::Panic&) {
    // Passed on unchanged, so that the handler below doesn't turn a Panic into an ordinary error.
    // The same pair of handlers recurs in the functions below.
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Error searching: %s", e.what()));
  }
  std::map<int64_t, int64_t> hits;
  if (fetchHits && res.Hits) {
    // The system object id is parsed out of the document id, so one object's hits under different
    // masks add up to one number.
    for (const auto& h : res.Hits->Hits)
      ++hits[search::parseObjectElasticDocID(h.Id).SystemObjectId];
  }
  return {res.TotalHits(), std::move(hits)};
}

// Sorts the ids by how completely the index covers them. The total of a chunk often settles it at
// once: with 10 ids and 3 masks, 30 means that all are found and 0 that none is. Any other total,
// such as 17, calls for a closer look, either id by id through the hits or by searching the chunk
// again in smaller pieces.
indexInfo findIds(database::Tx& tx, const std::string& index, const std::vector<int64_t>& ids,
                  size_t chunkSize, const std::vector<std::string>& masks) {
  indexInfo info;
  // A step of 0 would never move the loop below forward.
  if (chunkSize == 0) chunkSize = 1;
  const int64_t nMasks = static_cast<int64_t>(masks.size());
  for (size_t at = 0; at < ids.size(); at += chunkSize) {
    const size_t end = std::min(ids.size(), at + chunkSize);
    const std::span<const int64_t> chunk(ids.data() + at, end - at);
    // Depends on the chunk size and not on the number of ids in the chunk: 5 ids under a size of
    // 100000 are still searched without hits first.
    const bool withHits = chunkSize <= kHitsChunk;
    auto [total, hits] = getIdsFromElastic(tx, index, chunk, withHits, masks);
    auto add = [&](std::vector<int32_t>& to) {
      for (int64_t id : chunk) to.push_back(static_cast<int32_t>(id));
    };
    if (total == static_cast<int64_t>(chunk.size()) * nMasks) {
      add(info.Found);
    } else if (total == 0) {
      add(info.NotFound);
    } else if (withHits) {
      // With 3 masks, an id with 3 hits is found, one with 1 or 2 is partially found, and one
      // missing from the map is not found.
      for (int64_t id : chunk) {
        const auto it = hits.find(id);
        const int64_t n = it == hits.end() ? 0 : it->second;
        if (n >= nMasks) {
          info.Found.push_back(static_cast<int32_t>(id));
        } else if (n > 0) {
          info.PartiallyFound.push_back(static_cast<int32_t>(id));
        } else {
          info.NotFound.push_back(static_cast<int32_t>(id));
        }
      }
    } else {
      // Just this mixed chunk is searched again with half the size. From 100000 the size falls to
      // 50000, 25000 and so on and reaches 97 after ten halvings; hits are then fetched and the
      // recursion ends.
      const indexInfo half = findIds(tx, index, std::vector<int64_t>(chunk.begin(), chunk.end()),
                                     chunkSize / 2, masks);
      info.Found.insert(info.Found.end(), half.Found.begin(), half.Found.end());
      info.PartiallyFound.insert(info.PartiallyFound.end(), half.PartiallyFound.begin(),
                                 half.PartiallyFound.end());
      info.NotFound.insert(info.NotFound.end(), half.NotFound.begin(), half.NotFound.end());
    }
  }
  // Each id ends up in exactly one of the three lists, whichever branch handled its chunk, so the
  // count equals the number of ids passed in.
  info.Count =
      static_cast<int64_t>(info.Found.size() + info.PartiallyFound.size() + info.NotFound.size());
  return info;
}

// Counts the objects per table with one grouped query. The comparison with the index runs only
// when the form names an index option, since it selects the ids of each counted table and searches
// for them.
Page dumpObjectList(const global::Context& ctx, database::Tx& tx, const base::UrlValues& form) {
  const std::string filter(base::FirstValue(form, "filter"));
  const bool latest = LatestOnly(form);
  const std::string indexOpt(base::FirstValue(form, "index"));
  const CountQuery q = CountConditions(filter, latest);
  std::vector<objectCount> counts;
  try {
    tx.Query(counts,
             "SELECT o.table_api_id AS table_api_id, COUNT(*) AS count FROM " + q.from + " WHERE " +
                 q.where + " GROUP BY o.table_api_id ORDER BY o.table_api_id",
             q.args);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Object: Unable to count objects: %s", e.what()));
  }
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  const systemconfig::Config& sc = InstanceConfig(ctx);
  bj::object byApiId, read, write;
  // Keyed by the table id as text, because JSON object keys are strings.
  for (const objectCount& c : counts) byApiId[std::to_string(c.TableApiId)] = c.Count;
  if (!indexOpt.empty()) {
    for (const objectCount& c : counts) {
      const datamodel::Table* t = dm.TableByApiId(c.TableApiId);
      // A counted table may be absent from the current data model. It keeps its count but gets no
      // index result, as the name and the masks needed for that come from the model.
      if (t == nullptr) continue;
      // A copy per table, because the table id is added as the last argument. Appending to q.args
      // itself would pile up the ids of the tables before.
      rowsmith::Args args = q.args;
      args.emplace_back(c.TableApiId);
      const std::vector<int64_t> ids =
          SelectIds(tx,
                    "SELECT o.system_object_id FROM " + q.from + " WHERE " + q.where +
                        " AND o.table_api_id = ? ORDER BY o.system_object_id",
                    args);
      const std::vector<std::string> masks = t->MaskNames();
      // The write index is checked at the same time, in a task with a read
      // transaction of its own; the page waits for both.
      base::WithContext("index count error", [&] {
        // Stands outside the if so that it lives through the read check. Should that check throw,
        // the destructor of a future from std::async waits for the task, which still refers to ids
        // and masks of this loop pass.
        std::future<bj::object> writeCheck;
        // With equal versions no second check runs, and the table gets no entry in write.
        if (sc.IndexVersions.ObjectRead != sc.IndexVersions.ObjectWrite) {
          writeCheck = std::async(std::launch::async, [&] {
            return database::ExecReadTX(ctx, [&](database::Tx& wtx) {
              return findIds(wtx, sc.IndexNames.ObjectWrite, ids, kChunkSize, masks).Json();
            });
          });
        }
        read[t->Name] = findIds(tx, sc.IndexNames.ObjectRead, ids, kChunkSize, masks).Json();
        // The future is valid only if a task was started. Here get waits for it and rethrows
        // whatever it threw, so a failed write check fails the page too.
        if (writeCheck.valid()) write[t->Name] = writeCheck.get();
      });
    }
  }
  bj::array tables;
  for (const datamodel::Table* t : dm.TablesByName())
    tables.push_back(bj::object{{"Name", t->Name}, {"ApiId", t->ApiId}});
  Page p{"list", {}};
  p.Data["Datamodel"] = bj::object{{"Id", dm.Id}, {"Tables", std::move(tables)}};
  p.Data["CountByTableApiID"] = std::move(byApiId);
  p.Data["IndexedByTableNameRead"] = std::move(read);
  p.Data["IndexedByTableNameWrite"] = std::move(write);
  p.Data["Filter"] = filter;
  p.Data["Latest"] = latest;
  p.Data["Index"] = indexOpt;
  p.Data["IndexVersions"] = IndexVersionsJson(sc.IndexVersions);
  return p;
}

// Works in two steps: SQL picks the row ids of one page, then the objects with these ids are
// loaded and rendered. Limit and offset therefore act on plain ids, and no more than limit objects
// are loaded. A limit that isn't positive becomes 100 and a negative offset 0.
Page dumpObjects(const global::Context& ctx, database::Tx& tx, const base::UrlValues& form,
                 const datamodel::Table& table) {
  int64_t limit = base::GetInt(base::FirstValue(form, "limit"), 100);
  if (limit <= 0) limit = 100;
  int64_t offset = base::GetInt(base::FirstValue(form, "offset"), 0);
  if (offset < 0) offset = 0;
  const std::string filter(base::FirstValue(form, "filter"));
  const bool latest = LatestOnly(form);
  const std::string indexOpt(base::FirstValue(form, "index"));
  const systemconfig::Config& sc = InstanceConfig(ctx);
  const bool reindexing = sc.IndexVersions.ObjectRead != sc.IndexVersions.ObjectWrite;

  const datamodel::Mask* mask = nullptr;
  try {
    mask = table.PreferredMask();
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    mask = nullptr;  // no preferred mask: the first
  }
  // The first mask stands in when there is no preferred one; a table without masks leaves the
  // pointer null.
  if (mask == nullptr && !table.Masks.empty()) mask = table.Masks.front().get();

  // The text and args grow in step. A condition added here has to append its arguments in the same
  // order, because the id selection and the page query both bind them by position.
  std::string where = "table_api_id = ?";
  rowsmith::Args args{table.ApiId};
  if (const int64_t n = NumberFilter(filter); n > 0) {
    where += " AND (system_object_id = ? OR id = ? OR object_id = ? OR pool_id = ?)";
    for (int i = 0; i < 4; ++i) args.emplace_back(n);
  } else if (!filter.empty()) {
    where += R"( AND (uuid = ? OR id IN (SELECT object_id FROM "value" WHERE text LIKE ?)))";
    // The uuid has to equal the whole filter, while a value's text need only contain it: "haus"
    // also finds "Rathaus".
    args.emplace_back(filter);
    args.emplace_back("%" + filter + "%");
  }
  if (latest) where += " AND latest_version IS TRUE";

  struct Option {
    const char* name;
    bool write;
    int kept;  // 0 found, 1 partially, 2 not
  };
  // The form's index text is compared with these names literally, so they must stay the same as
  // the entries of opts below. A text that matches none of them leaves the objects unfiltered by
  // coverage.
  static constexpr Option kOptions[] = {
      {"found READ", false, 0}, {"partially found READ", false, 1}, {"not found READ", false, 2},
      {"found WRITE", true, 0}, {"partially found WRITE", true, 1}, {"not found WRITE", true, 2},
  };
  bool none = false;  // the chosen coverage list is empty
  for (const Option& o : kOptions) {
    if (indexOpt != o.name) continue;
    // Runs before the coverage condition is added and without a limit, so the index is compared
    // with all objects the other filters let through and not just with the current page.
    const std::vector<int64_t> all =
        SelectIds(tx, R"(SELECT system_object_id FROM "object" WHERE )" + where, args);
    const indexInfo info =
        findIds(tx, o.write ? sc.IndexNames.ObjectWrite : sc.IndexNames.ObjectRead, all, kChunkSize,
                table.MaskNames());
    const std::vector<int32_t>& kept =
        o.kept == 0 ? info.Found : (o.kept == 1 ? info.PartiallyFound : info.NotFound);
    std::vector<int64_t> list(kept.begin(), kept.end());
    // No row can match an empty list. The flag skips the page query, so an empty IN list isn't
    // sent to the database, and the page shows no data and no next page.
    none = list.empty();
    where += " AND (system_object_id IN ?)";
    args.emplace_back(std::move(list));
  }

  bj::value data = bj::array();
  int64_t next = -1;
  if (!none) {
    rowsmith::Args page = args;
    // One row more than the page holds shows whether another page follows. With limit 100 and
    // offset 200, 101 ids are cut to 100 and next becomes 300; with 100 ids or fewer it stays at
    // -1.
    page.emplace_back(limit + 1);
    page.emplace_back(offset);
    std::vector<int64_t> ids;
    tx.Query(ids, R"(SELECT id FROM "object" WHERE )" + where + " ORDER BY id ASC LIMIT ? OFFSET ?",
             page);
    if (static_cast<int64_t>(ids.size()) > limit) {
      ids.resize(static_cast<size_t>(limit));
      next = offset + limit;
    }
    if (!ids.empty()) {
      try {
        object::ObjectList list;
        object::LoadContext lc{.Parent = true,
                               .Values = true,
                               .Reverse = true,
                               .Children = true,
                               .StandardOnly = true,
                               .MaxDepth = 1,
                               .Inheritance = true};
        lc.Mask = mask;
        // Repeats the order of the id query, since IN by itself promises no order for the loaded
        // rows.
        lc.Where = "id IN ? ORDER BY id ASC";
        lc.WhereArgs = {ids};
        object::Load(tx, list, lc);
        vcontext::Output out = vcontext::OutputByFormat(ctx, "standard");
        WithLanguages(ctx, out);
        // Parsed back from text so that the objects nest in the page data as JSON.
        data = json::ParseStrict(object::MarshalJSON(ctx, list, out));
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        throw base::Error(base::Sprintf("Object: Error loading objects for Objecttype %q: %s.",
                                        table.Name, e.what()));
      }
    }
  }
  bj::array opts{"", "found READ", "partially found READ", "not found READ"};
  // The write choices are offered only while the read and write versions differ.
  if (reindexing) {
    for (const char* o : {"found WRITE", "partially found WRITE", "not found WRITE"})
      opts.emplace_back(o);
  }
  Page p{"objects", {}};
  p.Data["Data"] = std::move(data);
  p.Data["Objecttype"] = table.Name;
  p.Data["StandardLangs"] = DatabaseLanguageNames(ctx);
  p.Data["Filter"] = filter;
  p.Data["Offset"] = offset;
  p.Data["Limit"] = limit;
  p.Data["Index"] = indexOpt;
  p.Data["Latest"] = latest;
  // -1 says that there is no page before this one: with limit 100, an offset of 100 gives 0 and an
  // offset of 50 gives -1.
  p.Data["Prev"] = offset - limit >= 0 ? offset - limit : -1;
  p.Data["Next"] = next;
  p.Data["IndexVersions"] = IndexVersionsJson(sc.IndexVersions);
  p.Data["IndexOpts"] = std::move(opts);
  return p;
}

namespace {

// Works out mask and format from the form, loads the row by its id and sets the mask on what was
// loaded. It throws when the mask is unknown or nothing was loaded, so the Object of a returned
// Loaded can be used without a check.
Loaded dumpLoadObject(const global::Context& ctx, database::Tx& tx, int64_t id,
                      const datamodel::Table& table, const base::UrlValues& form,
                      const std::string& path2) {
  Loaded l;
  std::string maskName(base::FirstValue(form, "mask"));
  // With "_all_fields:main" the object is loaded through the table's all-fields mask, while "main"
  // stays the mask set on it for output. The prefix has to go before MaskByName looks up the name.
  const bool allFields = maskName.starts_with("_all_fields:");
  if (allFields) maskName = maskName.substr(std::string_view("_all_fields:").size());
  // Recorded before the default replaces the empty name. Without a mask in the form, MaskName can
  // then take the real name of the preferred mask in place of "_preferred", and the links and the
  // index document id are built from that name.
  const bool asked = !maskName.empty();
  if (maskName.empty()) maskName = "_preferred";
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  try {
    l.Mask = dm.MaskByName(table.Name, maskName);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error(base::Sprintf("Objecttype/Mask not found: %s/%s.", table.Name, maskName));
  }
  l.Format = std::string(base::FirstValue(form, "format"));
  if (l.Format.empty()) l.Format = "standard";
  // Overrides a format from the form, and has to come before the load context is derived from the
  // format.
  if (path2 == "render") l.Format = "standard_extended";
  object::LoadContext lc = object::LoadContextByFormat(l.Format);
  lc.Collection = true;
  lc.Mask = allFields ? &table.AllFieldsMask() : l.Mask;
  lc.Where = "id = ?";
  lc.WhereArgs = {id};
  object::ObjectList list;
  try {
    object::Load(tx, list, lc);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    // A failed load continues with an empty list and so ends in the same error as a missing row.
    list = {};
  }
  if (list.empty()) throw base::Error(base::Sprintf("Object: Not found %q: %d", table.Name, id));
  for (const auto& o : list) o->SetMask(l.Mask);
  l.Object = list[0];
  l.MaskName = asked ? maskName : (l.Mask != nullptr ? l.Mask->Name : maskName);
  return l;
}

// File starts as null; ObjectLinks sets it on the entries that belong to a file.
bj::object LinkEntry(const std::string& label, const std::string& href, const std::string& show) {
  return {
      {"Label", label}, {"File", nullptr}, {"Href", href}, {"HrefShow", show}, {"Extension", ""}};
}

bj::array ObjectLinks(object::Object& o, const std::string& mask, const vcontext::Output& opts) {
  // Trailing slashes are dropped, because the path appended next begins with one.
  std::string address = global::G().Config.Vyro.ExternalURL;
  while (address.ends_with('/')) address.pop_back();
  address += "/api/v1" + base::Sprintf("/objects/id/%d/mask/%s", o.SystemObjectId, mask);
  const std::string manifest = address + "/format/iiif/v3/manifest.json";
  std::string embed = std::string(kIIIFViewerEmbed) + "?iiif-content=";
  // The manifest address becomes the value of a query parameter, so its reserved characters must
  // be escaped. The entry shows the plain address and links to the escaped one.
  base::AppendQueryEscaped(embed, manifest);
  bj::array out;
  for (const auto& [label, suffix] : std::vector<std::pair<const char*, const char*>>{
           {"/api/objects (JSON)", "/format/json"},
           {"/api/objects (XML)", "/format/xml_ambrel"},
           {"/api/objects (CSV)", "/format/csv"},
           {"/api/objects (HTML)", "/format/html"}})
    out.push_back(LinkEntry(label, address + suffix, address + suffix));
  out.push_back(LinkEntry("/api/objects (IIIF)", manifest, manifest));
  out.push_back(LinkEntry("/api/objects (IIIF Mirador)", embed, manifest));
  // Numbers the files listed and not their positions: if the second of three entries has no File,
  // the other two are #0 and #1. Both links of a file carry the same number.
  int n = 0;
  for (const object::ObjectFile& f : object::FilesWithLinked(o, opts)) {
    if (f.File == nullptr) continue;
    const bj::value file = json::Encode(baseconfig::ObjectToApi(*f.File, {}));
    const std::string href = address + base::Sprintf("/file/id/%d", f.File->Id);
    bj::object e = LinkEntry(base::Sprintf("/api/objects (file #%d)", n), href, href);
    e["File"] = file;
    out.push_back(std::move(e));
    const std::string iiif = baseconfig::GetIIIFUrl(*f.File);
    bj::object i = LinkEntry(base::Sprintf("/api/uxo/iiif (file #%d)", n), iiif, iiif);
    i["File"] = file;
    out.push_back(std::move(i));
    ++n;
  }
  return out;
}

// Lists each mask twice, once with the prefix that dumpLoadObject strips and once plain, so "main"
// appears as "_all_fields:main" and as "main".
bj::array MaskSelect(const datamodel::Table& t, const std::string& current) {
  bj::array out;
  auto add = [&](const std::string& value, const std::string& option) {
    out.push_back(bj::object{{"Value", value}, {"Option", option}, {"Selected", value == current}});
  };
  add("_all_fields", "_all_fields");
  for (const std::string& m : t.MaskNames()) add("_all_fields:" + m, m + " [_all_fields]");
  for (const std::string& m : t.MaskNames()) add(m, m);
  return out;
}

// Builds the index document anew from the loaded object, which lets the page show it beside the
// document that the index holds.
bj::object ObjectToApiIndex(const global::Context& ctx, object::Object& o,
                            const datamodel::Mask& mask) {
  vcontext::Output out = vcontext::OutputIndex(ctx);
  out.StandardLangs = ctx.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  out.Mask = &mask;
  out.ObjectIdMaskfilter = o.Id;
  return object::IndexDocument(ctx, o, out);
}

Page SearchIndexPage(const global::Context& ctx, const Loaded& l) {
  const systemconfig::Config& sc = InstanceConfig(ctx);
  // Joins object type, mask name and system object id, for example "object:pools:main:42". This
  // needs the mask's real name, which dumpLoadObject has put into MaskName.
  const std::string docId = base::Sprintf("object:%s:%s:%d", l.Object->ObjecttypeName(), l.MaskName,
                                          l.Object->SystemObjectId);
  bj::object dump = DumpObjectIndex(ctx, sc.IndexNames.ObjectRead, docId);
  Page p{"searchindex", {}};
  p.Data["IndexTerms"] = bj::array();
  p.Data["IndexTermError"] = nullptr;
  // The terms are fetched only if the dump reports the document as found; otherwise the empty
  // array set above remains.
  const bj::value* found = dump.if_contains("found");
  if (found != nullptr && found->is_bool() && found->as_bool()) {
    try {
      bj::array terms;
      for (const indexField& f : getIndexTerms(ctx, sc.IndexNames.ObjectRead, docId))
        terms.push_back(f.Json());
      p.Data["IndexTerms"] = std::move(terms);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      // The error becomes part of the page, so the dump and the newly built document still appear
      // when the terms can't be read.
      p.Data["IndexTermError"] = e.what();
    }
  }
  // Taken while dump is still whole; the last assignment moves it into the page.
  p.Data["IndexDumpSize"] = base::HumanByteSize(json::Write(dump).size());
  p.Data["Object"] = bj::object{{"_id", l.Object->Id},
                                {"_system_object_id", l.Object->SystemObjectId},
                                {"_objecttype", l.Object->ObjecttypeName()},
                                {"_mask", l.MaskName}};
  p.Data["ElasticsearchID"] = docId;
  p.Data["ObjectToApiIndex"] = ObjectToApiIndex(ctx, *l.Object, *l.Mask);
  p.Data["IndexDump"] = std::move(dump);
  return p;
}

// The terms the object stores (of its comments and value rows), each with
// its column when the data model knows it.
bj::array ObjectTermsOf(const global::Context& ctx, object::Object& o) {
  object::ObjectTerms terms;
  terms.AddObject(o, o.GetValues(ctx));
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  bj::array out;
  for (const std::string& t : terms.IndexTerms()) {
    // "<column>:<lang>:<word>"; the "0:" twins repeat the words.
    const size_t a = t.find(':');
    const size_t b = a == std::string::npos ? a : t.find(':', a + 1);
    if (b == std::string::npos) continue;
    const int64_t column = base::GetInt(t.substr(0, a), 0);
    if (column == 0) continue;
    bj::value col = nullptr;
    try {
      if (const datamodel::Column* c = dm.ColumnByApiId(column)) col = bj::value(c->Name);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception&) {
      col = nullptr;  // a column of no table of the model
    }
    out.push_back(bj::object{{"Term", t.substr(b + 1)},
                             {"Lang", t.substr(a + 1, b - a - 1)},
                             {"ColumnApiId", column},
                             {"Column", std::move(col)}});
  }
  return out;
}

// The object's output in the page's format for the CSV and XML writers.
vcontext::Output DumpOutput(const global::Context& ctx, const Loaded& l) {
  vcontext::Output out = vcontext::OutputByFormat(ctx, l.Format);
  WithLanguages(ctx, out);
  out.Mask = l.Mask;
  return out;
}

// The one object as a stream the writers read to its end.
std::unique_ptr<objectexport::ObjectStream> OneObject(const Loaded& l) {
  // Closed right after its one object, so a reader comes to an end and doesn't wait for more.
  // CSVRendering makes a new stream for each of its two passes.
  auto stream = std::make_unique<objectexport::ObjectStream>(2);
  stream->Push(l.Object);
  stream->Close();
  return stream;
}

// Exports the object as CSV text and parses that text again, so the cells on the page come from
// the real export output.
bj::object CSVRendering(const global::Context& ctx, const Loaded& l) {
  vcontext::Output out = DumpOutput(ctx, l);
  auto opts = std::make_shared<vcontext::CSVExportOpts>();
  opts->Delimiter = ",";
  opts->Quote = "\"";
  opts->Escape = "\"";
  out.CSVExportOpts = opts;
  // The column names are collected in a pass of their own and must be in out before ExportCSV
  // receives it.
  out.CSVColumnNames = base::WithContext("Unable to load columns for csv export", [&] {
    return objectexport::CSVColumnNames(ctx, *OneObject(l), out);
  });
  std::ostringstream text;
  // The temporary stream lives until the end of the full expression, which covers the whole call.
  objectexport::ExportCSV(ctx, *OneObject(l), text, nullptr, out);
  const CSVTable t =
      base::WithContext("error reading csv", [&] { return CSVtoHeaderAndRows(text.str()); });
  bj::array header;
  for (const std::string& h : t.Header) header.emplace_back(h);
  bj::array rows;
  for (const auto& row : t.Rows) {
    bj::array cells;
    for (const std::string& c : row) cells.emplace_back(c);
    rows.push_back(std::move(cells));
  }
  return {{"Header", std::move(header)}, {"Rows", std::move(rows)}};
}

std::string XMLRendering(const global::Context& ctx, const Loaded& l) {
  const vcontext::Output out = DumpOutput(ctx, l);
  std::ostringstream text;
  base::WithContext("error exporting XML",
                    [&] { objectexport::ExportXML(ctx, *OneObject(l), text, nullptr, out); });
  return text.str();
}

// Renders the object as API JSON and gathers what the page shows around it: terms, rights, links,
// values and reverse objects. The CSV and XML renderings are made only when the form's
// exportFormat asks for them.
Page ObjectPage(const global::Context& ctx, database::Tx& tx, const Loaded& l,
                const datamodel::Table& table, const base::UrlValues& form) {
  vcontext::Output out = vcontext::OutputByFormat(ctx, l.Format);
  WithLanguages(ctx, out, base::FirstValue(form, "LangData"));
  object::ObjectList one;
  one.push_back(l.Object);
  const std::string api = object::MarshalJSON(ctx, one, out);
  bj::value apiJson = json::ParseStrict(api);
  // The list was rendered with one object in it, so the page shows that element and not the array
  // around it. An empty array is left as it is.
  if (apiJson.is_array() && !apiJson.as_array().empty()) apiJson = apiJson.as_array().front();
  const std::string debug = json::Write(apiJson, {.Indent = "  "});
  // These ids are only listed on the page; nothing is queued here.
  const std::vector<int64_t> reindex = object::FindSystemObjectIdsToIndex(tx, one, true);
  bj::array reindexIds;
  for (int64_t id : reindex) reindexIds.emplace_back(id);
  Page p{"object", {}};
  p.Data["Object"] = bj::object{{"_id", l.Object->Id},
                                {"_system_object_id", l.Object->SystemObjectId},
                                {"_objecttype", l.Object->ObjecttypeName()},
                                {"_version", l.Object->Version},
                                {"_latest_version", l.Object->LatestVersion},
                                {"_uuid", l.Object->Uuid}};
  p.Data["ObjectTerms"] = ObjectTermsOf(ctx, *l.Object);
  p.Data["ReindexIds"] = std::move(reindexIds);
  p.Data["ObjectApi"] = apiJson;
  // Both lists stay empty without a logged-in user, but their keys are set in either case.
  bj::value rights = bj::array();
  bj::array masks;
  const user::Session* session = user::SessionFromContext(ctx);
  if (session != nullptr && session->User != nullptr) {
    if (const auto generated = object::CompileGeneratedRights(ctx, *l.Object))
      rights = json::Encode(*generated);
    for (const auto& m : table.Masks) {
      // Tests the same single object against one mask at a time; a mask is listed if the object is
      // still there after filtering.
      if (!object::FilterReadRight(ctx, one, m.get()).empty()) masks.emplace_back(m->Name);
    }
  }
  p.Data["UserRightList"] = std::move(rights);
  p.Data["UserMaskList"] = std::move(masks);
  p.Data["ObjectFormatCurrent"] = l.Format;
  p.Data["Mask"] = l.MaskName;
  p.Data["DebugApi"] = debug;
  p.Data["DebugApiSize"] = base::HumanByteSize(debug.size());
  p.Data["ObjectExportFormats"] = bj::array{"", "csv", "xml"};
  p.Data["ObjectExportFormatCurrent"] = std::string(base::FirstValue(form, "exportFormat"));
  p.Data["ObjectFormats"] = bj::array{"short",
                                      "standard",
                                      "standard_extended",
                                      "long",
                                      "long_inheritance",
                                      "full",
                                      "full_inheritance",
                                      "index",
                                      "index_standard",
                                      "export"};
  p.Data["Resources"] = ObjectLinks(*l.Object, l.MaskName, out);
  p.Data["MaskSelect"] = MaskSelect(table, l.MaskName);
  const std::string exportFormat(base::FirstValue(form, "exportFormat"));
  // Empty values of the same kinds the renderings return, so both keys exist whatever format was
  // chosen.
  p.Data["CSV"] = bj::object();
  p.Data["XML"] = "";
  if (exportFormat == "csv") {
    p.Data["CSV"] = CSVRendering(ctx, l);
  } else if (exportFormat == "xml") {
    p.Data["XML"] = XMLRendering(ctx, l);
  }
  bj::array values;
  base::WithContext("obj.Crawl error", [&] {
    object::CrawlWithLinked(
        *l.Object,
        [&](object::Value& v) {
          values.push_back(bj::object{{"Field", v.FullApiName()}, {"Value", v.String()}});
          // Tells the crawl to go on after each value, so that it doesn't end at the first one.
          return object::Step::kContinue;
        },
        out);
  });
  p.Data["Values"] = std::move(values);
  bj::array reverse;
  for (const auto& r : l.Object->ReverseObjects()) {
    reverse.push_back(bj::object{{"_objecttype", r->ObjecttypeName()},
                                 {"_id", r->Id},
                                 {"_system_object_id", r->SystemObjectId}});
  }
  p.Data["ReverseObjects"] = std::move(reverse);
  p.Data["StandardLangs"] = DatabaseLanguageNames(ctx);
  p.Data["DatabaseLanguages"] = DatabaseLanguageNames(ctx);
  return p;
}

}  // namespace

// Chooses the page by how much of the path is filled: nothing gives the counts, path0 alone the
// objects of that table, and path0 with path1 a single object. For that object, a path2 of
// "searchindex" shows its index document and other values show the object page.
Page DumpObject(const global::Context& ctx, const base::UrlValues& form, const std::string& path0,
                const std::string& path1, const std::string& path2, bool post) {
  if (path0.empty())
    return database::ExecReadTX(ctx,
                                [&](database::Tx& tx) { return dumpObjectList(ctx, tx, form); });
  const datamodel::Datamodel& dm = ctx.Get(datamodel::kCurrentKey);
  const datamodel::Table* table = nullptr;
  try {
    table = dm.TableByName(path0);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw base::Error(
        base::Sprintf("Object: Objecttype %s not found in current datamodel: %s", path0, e.what()));
  }
  if (path1.empty()) {
    return database::ExecReadTX(
        ctx, [&](database::Tx& tx) { return dumpObjects(ctx, tx, form, *table); });
  }
  const bool reindex = form.count("reindex") > 0;
  // Queuing writes to the database, so the parameter is refused without a post, before the
  // reference is even looked up.
  if (reindex && !post)
    throw base::Error("Objects are queued for indexing again only by the page's form");
  // Carried across the transactions: resolved in the first, written to the queue in the second if
  // a reindex was asked for, and loaded in the last.
  int64_t id = 0;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    id = ObjectRef(tx, path1);
    if (reindex) {
      // Loaded before anything is queued, so an unknown object or mask fails here and leaves no
      // entry in the queue.
      const Loaded l = base::WithContext("Object: could not load object", [&] {
        return dumpLoadObject(ctx, tx, id, *table, form, path2);
      });
      id = l.Object->Id;
    }
  });
  if (reindex) {
    base::WithContext("Could not reindex object", [&] {
      try {
        // Opened after the read transaction has ended, and finished before the page is read.
        database::ExecWriteTX(ctx, [&](database::Tx& tx) {
          tx.Exec(
              R"(INSERT INTO "index_queue" ("type", "object_id", "action") VALUES ('object', ?, 'index'))",
              {id});
        });
      } catch (const base::Panic&) {
        throw;
      } catch (const std::exception& e) {
        global::Log(ctx).Error().Msgf("Error %s", e.what());
        // Rethrown after logging, so the request fails and doesn't go on to show the object as
        // reindexed.
        throw;
      }
    });
  }
  // Loads the object in a new transaction for the page. The Loaded of the reindex check was local
  // to the first one and is gone by now.
  return database::ExecReadTX(ctx, [&](database::Tx& tx) {
    const Loaded l = base::WithContext("Object: could not load object", [&] {
      return dumpLoadObject(ctx, tx, id, *table, form, path2);
    });
    Page p =
        path2 == "searchindex" ? SearchIndexPage(ctx, l) : ObjectPage(ctx, tx, l, *table, form);
    p.Data["Reindexed"] = reindex;
    return p;
  });
}

}  // namespace vyro::inspectapi
