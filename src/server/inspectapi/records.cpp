// The pages of tags, mapping profiles, object types, pools and collections.
#include "server/inspectapi/records.h"

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/collection/collection.h"
#include "api/collection/collection_api.h"
#include "api/collection/collection_store.h"
#include "api/collection/contents/contents.h"
#include "api/datamodel/datamodel.h"
#include "api/mapping/mapping.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_store.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/error.h"
#include "base/numbers.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"

namespace vyro::inspectapi {

namespace {

// Builds the inspector's pages for tags, mapping profiles, object types, pools and collections,
// each as a template name with its JSON data. The page functions share one shape: an empty path0
// lists all records, any other value names one record, loaded through the caller's transaction.
// Where a load is wrapped in a try block, an ordinary exception becomes an error naming path0,
// while a Panic passes unchanged. The small helpers above them check ids, shorten masks to
// references and cut right lists down to the session's user.
bool IsDecimalId(std::string_view s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits and fails here; "-12" passes, while "+5" and "1.5" fail in the loop.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The masks as the pages show them: id and name.
boost::json::array MaskRefs(const std::vector<const datamodel::Mask*>& masks) {
  boost::json::array out;
  for (const datamodel::Mask* m : masks) {
    // Null entries are left out, so the array can be shorter than the input.
    if (m == nullptr) continue;
    out.push_back({{"ApiId", m->ApiId}, {"Name", m->Name}});
  }
  return out;
}

// The active rows of the list whose principal covers the session's user;
// none without one.
boost::json::value UserRows(const global::Context& ctx, const acl::RightList& rows) {
  const user::Session* s = user::SessionFromContext(ctx);
  // Gives JSON null, which a page can tell from the list of a user to whom no rows apply.
  if (s == nullptr || s->User == nullptr) return nullptr;
  return json::Encode(acl::ObjectToApi(rows.ReduceForWho(s->User->Who())));
}

}  // namespace

Page ApiDumpTag(const global::Context&, database::Tx* tx, const base::UrlValues&,
                const std::string& path0, const std::string&, const std::string&) {
  if (path0.empty()) {
    return {"tags", {{"Tags", json::Encode(tag::ObjectToApi(tag::LoadTagGroups(*tx)))}}};
  }
  tag::TagList list;
  // An empty tag carrying just its id; the list's Load fills it in place.
  auto t = std::make_shared<tag::Tag>();
  t->Id = base::GetInt(path0, 0);
  list.push_back(t);
  try {
    list.Load(*tx);
  } catch (const base::Panic&) {
    // Handlers are tried in order, so this one has to stand before the general one for a Panic to
    // leave unchanged instead of turning into a load error. The other page functions rely on the
    // same order.
    throw;
  } catch (const std::exception&) {
    throw base::Error("Tags: Tag could not be loaded: " + path0);
  }
  return {"tag", {{"Tag", json::Encode(tag::ObjectToApi(*list[0]))}}};
}

Page ApiDumpMapping(const global::Context&, database::Tx* tx, const base::UrlValues&,
                    const std::string& path0, const std::string&, const std::string&) {
  if (path0.empty()) {
    mapping::MappingList all;
    // The lambda fills a variable declared outside it, because the list is needed after the
    // wrapped call.
    base::WithContext("mapping.ApiDump", [&] { all = mapping::LoadAll(*tx); });
    boost::json::array list;
    for (const auto& m : all) list.push_back(json::Encode(mapping::ObjectToApi(*m)));
    return {"mappings", {{"Mappings", std::move(list)}}};
  }
  // Set inside the lambda below and dereferenced right after it, so this relies on the load
  // throwing when there is no such mapping.
  std::shared_ptr<mapping::Mapping> m;
  base::WithContext("Mappings: Mapping could not be loaded: " + path0,
                    [&] { m = mapping::LoadById(*tx, base::GetInt(path0, 0)); });
  return {"mapping", {{"Mapping", json::Encode(mapping::ObjectToApi(*m))}}};
}

Page ApiDumpObjecttype(const global::Context& ctx, database::Tx* tx, const base::UrlValues&,
                       const std::string& path0, const std::string&, const std::string&) {
  // Object types are addressed by table name, not by id, so no number is read from path0 here.
  if (path0.empty()) {
    boost::json::array list;
    for (const auto& ot : objecttype::LoadAll(*tx)) list.push_back(ot->ObjectToApiDump());
    return {"objecttypes", {{"Ots", std::move(list)}}};
  }
  std::shared_ptr<objecttype::Objecttype> ot;
  try {
    ot = objecttype::LoadObjecttypeByName(*tx, path0);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error("ots: ot could not be loaded: " + path0);
  }
  // as_object throws if the dump is not a JSON object. The record becomes one member beside the
  // masks and rights, so their keys cannot collide with its own.
  boost::json::object dump = ot->ObjectToApiDump().as_object();
  boost::json::object page;
  page["Objecttype"] = std::move(dump);
  page["PreferredMasks"] = MaskRefs(ot->PreferredMasks());
  page["UserRightList"] = UserRows(ctx, ot->CompiledRightList);
  return {"objecttype", {{"Ot", std::move(page)}}};
}

Page ApiDumpPool(const global::Context& ctx, database::Tx* tx, const base::UrlValues&,
                 const std::string& path0, const std::string&, const std::string&) {
  if (path0.empty()) {
    return {"pools", {{"Pools", json::Encode(pool::ObjectToApi(pool::LoadAll(*tx)))}}};
  }
  // Rejects a bad id before the database is asked, with a message of its own; the tag, mapping and
  // collection pages have no such check.
  if (!IsDecimalId(path0)) throw base::Error("Pools: Pool ID needs to be integer: " + path0);
  pool::PoolList list;
  auto p = std::make_shared<pool::Pool>();
  p->Id = base::ParseInt(path0);
  list.push_back(p);
  try {
    pool::Load(*tx, list);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error("Pools: Pool could not be loaded: " + path0);
  }
  // A reference to the pool in the list, not a copy, so the PoolApi set below is visible through
  // it when the masks are read.
  const pool::Pool& loaded = *list[0];
  auto api = std::make_shared<const pool::PoolApi>(pool::ObjectToApi(loaded));
  list[0]->PoolApi = api;
  boost::json::object masks;
  // Without an object type list in the context, masks stays an empty object and the page still
  // renders.
  if (const auto* ots = ctx.Find(objecttype::kObjecttypeListKey)) {
    for (const auto& ot : *ots) {
      // Keyed by name for display but looked up by ApiId; two types of the same name would leave
      // the later one's masks.
      masks[ot->Name()] = MaskRefs(loaded.PreferredMasks(ctx, ot->ApiId));
    }
  }
  // Encoded anew so that the extra members land in "Pool" alone; "PoolApi" is encoded from the
  // same data without them.
  boost::json::object dump = json::Encode(*api).as_object();
  dump["OtPreferredMasks"] = std::move(masks);
  dump["UserRightList"] = UserRows(ctx, loaded.CompiledRightList);
  // The compiled tag settings are not worked out for this page.
  dump["CompiledTags"] = boost::json::array();
  return {"pool", {{"Pool", std::move(dump)}, {"PoolApi", json::Encode(*api)}}};
}

Page ApiDumpCollection(const global::Context& ctx, database::Tx* tx, const base::UrlValues&,
                       const std::string& path0, const std::string&, const std::string&) {
  if (path0.empty()) {
    std::vector<int64_t> ids;
    // The fixed order keeps the page stable between calls. Just the ids are read here; the records
    // follow through Load.
    tx->Query(ids, R"(SELECT id FROM "collection" ORDER BY id)");
    collection::CollectionList cols;
    for (int64_t id : ids) {
      auto c = std::make_shared<collection::Collection>();
      c->Id = id;
      cols.push_back(c);
    }
    // Load has to come before BuildTree, since until then the collections hold nothing but their
    // ids.
    cols.Load(*tx);
    cols.BuildTree(ctx);
    return {"collections", {{"Cols", json::Encode(collection::ObjectToApi(cols))}}};
  }
  // Stays null when the load throws, so that a failed load and an empty result end in the same
  // error below.
  std::shared_ptr<collection::Collection> col;
  try {
    col = collection::LoadById(*tx, base::GetInt(path0, 0));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
  }
  if (col == nullptr) throw base::Error("Collections: Collection could not be loaded: " + path0);
  collection::contents::CollectionObjects rows;
  try {
    // Reads from offset 0 and at most 100 rows, so a large collection shows just its beginning.
    rows = collection::contents::LoadCollectionObjects(*tx, col, 0, 100);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error("Collections: CollectionObjects could not be loaded: " + path0);
  }
  object::ObjectList objects;
  for (const auto& r : rows.Objects) {
    // A row without an object id has nothing to load. The page can therefore show fewer objects
    // than there were rows.
    if (!r->SystemObjectId) continue;
    auto o = std::make_shared<object::Object>();
    o->SystemObjectId = *r->SystemObjectId;
    // A row without a version asks for version 0.
    o->Version = r->Version.value_or(0);
    objects.push_back(o);
  }
  // Starts as an empty array, so a collection without objects gives [] and not null.
  boost::json::value loaded = boost::json::array();
  try {
    if (!objects.empty()) {
      object::Load(*tx, objects, {.MaxDepth = 1});
      // MarshalJSON yields text; parsing it back embeds the objects as data rather than as one
      // long string. A parse failure is still inside the try and is reported as a load error.
      loaded = boost::json::parse(object::MarshalJSON(tx->Ctx(), objects, vcontext::Output{}));
    }
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception&) {
    throw base::Error("Collections: Objects could not be loaded: " + path0);
  }
  boost::json::array langs;
  // Without a base configuration in the context the language list is empty.
  if (const auto* bc = ctx.Find(baseconfig::kBaseConfigKey)) {
    for (const auto& l : bc->DatabaseLanguages)
      langs.push_back(boost::json::value(l.Language.String()));
  }
  return {"collection",
          {{"Col", collection::ObjectToApiJson(*col)},
           {"StandardLangs", std::move(langs)},
           {"Objects", std::move(loaded)}}};
}

}  // namespace vyro::inspectapi
