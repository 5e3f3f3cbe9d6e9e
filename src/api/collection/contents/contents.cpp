/*
 * Converts a collection's members between database rows, the JSON records of requests and answers,
 * and the objects behind them. On the way out, a page of rows is read and turned into API records.
 * On the way in, posted entries become rows, and the entries that name a local object add a lookup
 * to a shared list; one search resolves that list, and callbacks put the objects found into their
 * rows. No function here writes to the database: converted rows leave without id, position or
 * version.
 */
#include "api/collection/contents/contents.h"

#include <map>
#include <string_view>

#include <boost/json.hpp>

#include "api/datamodel/datamodel.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/lookup_find.h"
#include "api/object/store/object_load.h"
#include "base/error.h"
#include "base/with_context.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/verrors/verrors.h"
#include "db/systemconfig/systemconfig.h"

namespace vyro::collection::contents {

namespace {

const systemconfig::Config& systemConfig(const global::Context& ctx) {
  return ctx.Get(systemconfig::kSystemConfigKey);
}

// The system object id of a posted id that names this instance, else none.
std::optional<int64_t> localId(const global::Context& ctx, const std::string& globalObjectId) {
  // An id that can't be parsed is an ordinary result here: "just text" yields none, and
  // ApiToObject then keeps it as a foreign id. The separate handler for base::Panic comes first so
  // that the general one can't turn a panic into a foreign id.
  try {
    return systemConfig(ctx).ParseSystemObjectId(globalObjectId);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::string_view kApiToObject = "CollectionObjectApi.ApiToObject: ";

}  // namespace

std::string CollectionObject::String() const {
  if (Object != nullptr) return Object->String();
  if (ForeignGlobalObjectId) return *ForeignGlobalObjectId;
  return "<collection object empty>";
}

std::string GlobalObjectIdOf(const global::Context& ctx, int64_t systemObjectId) {
  return std::to_string(systemObjectId) + "@" + systemConfig(ctx).UUID;
}

CollectionObjects LoadCollectionObjects(database::Tx& tx, std::shared_ptr<collection::Collection> c,
                                        int64_t offset, int64_t limit) {
  // SQLite reads a negative limit as none at all.
  if (offset < 0 || limit < 0) {
    throw base::Error("LoadCollectionObjects: offset and limit must not be negative");
  }
  CollectionObjects page;
  page.Offset = offset;
  page.Limit = limit;
  std::vector<CollectionObject> rows;
  // The offset counts rows, not position values, which may have gaps: with positions 1, 4 and 5,
  // offset 1 starts at the row with position 4.
  tx.Query(rows,
           R"(SELECT * FROM "collection_object" WHERE "collection_id" = ? ORDER BY "position" )"
           R"(LIMIT ? OFFSET ?)",
           {c->Id, limit, offset});
  page.Objects.reserve(rows.size());
  for (CollectionObject& r : rows) {
    auto row = std::make_shared<CollectionObject>(std::move(r));
    // A foreign row skips this block and keeps a null Object, by which LoadObjects later passes it
    // over.
    if (row->SystemObjectId) {
      row->GlobalObjectId = GlobalObjectIdOf(tx.Ctx(), *row->SystemObjectId);
      row->Object = std::make_shared<object::Object>();
      row->Object->SystemObjectId = *row->SystemObjectId;
    }
    page.Objects.push_back(std::move(row));
  }
  // Moved last, since the query above still reads c->Id.
  page.Collection = std::move(c);
  return page;
}

CollectionObjectApi ObjectToApi(const CollectionObject& row) {
  CollectionObjectApi a;
  a.GlobalObjectId = row.ForeignGlobalObjectId ? *row.ForeignGlobalObjectId : row.GlobalObjectId;
  return a;
}

CollectionObjectApiList ObjectToApi(const CollectionObjectList& rows) {
  CollectionObjectApiList out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ObjectToApi(*r));
  return out;
}

CollectionObjectsApi ObjectToApiShort(const collection::Collection& c) {
  CollectionObjectsApi a;
  a.Version = c.Version;
  a.Count = c.ObjectCount;
  return a;
}

CollectionObjectsApi ObjectToApi(const CollectionObjects& page) {
  CollectionObjectsApi a = ObjectToApiShort(*page.Collection);
  a.Offset = page.Offset;
  a.Limit = page.Limit;
  a.Objects = ObjectToApi(page.Objects);
  return a;
}

std::shared_ptr<CollectionObject> ApiToObject(const global::Context& ctx,
                                              const CollectionObjectApi& entry,
                                              object::Lookups& lookups) {
  const bool byId = !entry.GlobalObjectId.empty();
  if (byId && entry.Lookup) {
    throw base::Error(std::string(kApiToObject) + "Unable to accept global object id and lookup.");
  }
  if (!byId && !entry.Lookup) {
    throw base::Error(std::string(kApiToObject) + "Unable to accept empty global object id.");
  }
  auto row = std::make_shared<CollectionObject>();
  std::shared_ptr<object::Lookup> lookup;
  if (byId) {
    const std::optional<int64_t> sid = localId(ctx, entry.GlobalObjectId);
    // A parsed number of zero or less names no local object either, so the posted text is kept
    // unchanged as a foreign id and no lookup is added.
    if (!sid || *sid <= 0) {
      row->ForeignGlobalObjectId = entry.GlobalObjectId;
      return row;
    }
    // Built anew from the number, so "17@local" and "17@<UUID>" give the same text.
    row->GlobalObjectId = GlobalObjectIdOf(ctx, *sid);
    lookup = std::make_shared<object::Lookup>();
    lookup->Object = std::make_shared<object::Object>();
    lookup->Object->SystemObjectId = *sid;
  } else {
    std::map<std::string, std::string, std::less<>> raw;
    for (const auto& [key, value] : *entry.Lookup) {
      // The lookup takes its values as JSON text: the number 17 becomes 17, while a string keeps
      // its quotes.
      raw[std::string(key)] = boost::json::serialize(value);
    }
    try {
      const auto* dm = ctx.Find(datamodel::kCurrentKey);
      if (dm == nullptr) throw base::Error("no committed data model");
      lookup = object::NewLookup(*dm, nullptr, raw);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, std::string(kApiToObject) +
                              "Unable to accept lookup: " + boost::json::serialize(*entry.Lookup));
    }
  }
  CollectionObject* target = row.get();
  // The callback holds a plain pointer to the row, so the row has to live until the lookups have
  // been resolved; the list overload keeps its rows in a vector for that time. The UUID is copied,
  // which frees the callback from the context.
  lookup->AfterLoad =
      [target, uuid = systemConfig(ctx).UUID](const std::shared_ptr<object::Object>& found) {
        target->Object = found;
        // An entry posted by id has its global id already; one posted as a lookup learns it only
        // now.
        if (target->GlobalObjectId.empty() && found->SystemObjectId > 0) {
          target->GlobalObjectId = std::to_string(found->SystemObjectId) + "@" + uuid;
        }
      };
  lookups.push_back(lookup);
  return row;
}

CollectionObjectList ApiToObject(database::Tx& tx, const CollectionObjectApiList& list) {
  const global::Context& ctx = tx.Ctx();
  CollectionObjectList rows;
  rows.reserve(list.size());
  object::Lookups lookups;
  for (const CollectionObjectApi& entry : list) rows.push_back(ApiToObject(ctx, entry, lookups));
  // A list of foreign entries alone needs no search.
  if (lookups.empty()) return rows;
  object::LoadContext lc;
  lc.MaxDepth = 1;
  lc.Collection = true;
  lc.GenerateRights = true;
  lc.Debug = "collection_lookup";
  object::ObjectList found;
  try {
    found = object::FindLookups(tx, lookups, lc);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw verrors::ObjectNotFound().Object("<lookup>").Wrap(e);
  }
  // An object the user may not read is not found, as one that is missing.
  if (object::FilterReadRight(ctx, found, nullptr).size() != found.size()) {
    throw verrors::ObjectNotFound().Object("<lookup>");
  }
  return rows;
}

CollectionObjects ApiToObject(database::Tx& tx, const CollectionObjectsApi& api,
                              std::shared_ptr<collection::Collection> c) {
  CollectionObjects out;
  // Without "objects" the rows stay empty, so a request that just takes members out can leave the
  // list away.
  if (api.Objects) out.Objects = ApiToObject(tx, *api.Objects);
  for (const auto& r : out.Objects) r->CollectionId = c->Id;
  out.Collection = std::move(c);
  return out;
}

void LoadObjects(database::Tx& tx, const CollectionObjectList& rows,
                 const object::LoadContext& lc) {
  object::ObjectList list;
  // The list shares the rows' own object pointers, so the load fills the rows in place and nothing
  // has to be copied back.
  for (const auto& r : rows) {
    if (r->Object != nullptr) list.push_back(r->Object);
  }
  if (list.empty()) return;
  object::Load(tx, list, lc);
}

}  // namespace vyro::collection::contents
