/*
 * Builds, filters and converts the tag entries of objects, and writes, reads and serializes the
 * system tags kept in "object_system_tag". Tag entries come from ids checked against the request's
 * cached tag list, or from their API form, where an entry posted by lookup gets its id later
 * through a callback. A system tag carries its details twice, as the typed Info and as the JSON
 * text InfoDB: Save derives the text from Info, and LoadSystemTags rebuilds Info from the text for
 * unique key violations.
 */
#include "api/object/model/object_tags.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/tag/tag.h"
#include "base/error.h"
#include "base/times.h"
#include "base/xml_attr.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "json/codec.h"

namespace vyro::object {

std::vector<int64_t> TagIds(const ObjectTagList& tags) {
  std::vector<int64_t> ids;
  ids.reserve(tags.size());
  for (const auto& t : tags) ids.push_back(t->TagId);
  return ids;
}

ObjectTagList Filter(const ObjectTagList& tags, const std::function<bool(const ObjectTag&)>& keep) {
  ObjectTagList out;
  for (const auto& t : tags) {
    // The entry is shared, not copied, so SetObjectId on the filtered list also changes the source
    // list's entries.
    if (keep(*t)) out.push_back(t);
  }
  return out;
}

void SetObjectId(ObjectTagList& tags, int64_t objectId) {
  for (auto& t : tags) t->ObjectId = objectId;
}

ObjectTagList NewObjectTagListFromTagIDs(const global::Context& ctx,
                                         const std::vector<int64_t>& ids) {
  const tag::TagList* cached = ctx.Find(tag::kTagListKey);
  ObjectTagList out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    // Without a cached list every id counts as unknown. Ids {3, 9} with only 3 cached throw "Tag 9
    // not found", and the entry already built for 3 is dropped.
    std::shared_ptr<tag::Tag> t = cached != nullptr ? cached->ById(id) : nullptr;
    if (t == nullptr) throw base::Error("Tag " + std::to_string(id) + " not found");
    auto e = std::make_shared<ObjectTag>();
    e->TagId = id;
    e->tag = std::move(t);
    out.push_back(std::move(e));
  }
  return out;
}

std::string ObjectTagApi::MarshalJSON() const {
  boost::json::object o;
  if (Id != 0) o["_id"] = Id;
  if (LookupId != nullptr) o["lookup:_id"] = json::Encode(*LookupId);
  o["displayname"] = json::Encode(Displayname);
  o["reference"] = Reference ? boost::json::value(*Reference) : boost::json::value(nullptr);
  o["shortname"] = Shortname ? boost::json::value(*Shortname) : boost::json::value(nullptr);
  return boost::json::serialize(o);
}

ObjectTagApiList ObjectToApi(const ObjectTagList& tags) {
  ObjectTagApiList out;
  out.reserve(tags.size());
  for (const auto& t : tags) {
    auto a = std::make_shared<ObjectTagApi>();
    a->Id = t->TagId;
    a->LookupId = t->lookupId;
    // An entry without its tag record still goes out with id and lookup; its reference is then
    // null in the JSON.
    if (t->tag != nullptr) {
      a->tag = t->tag;
      a->Reference = t->tag->Reference;
      a->Displayname = t->tag->Displayname;
    }
    out.push_back(std::move(a));
  }
  return out;
}

ObjectTagList ApiToObject(const ObjectTagApiList& api, tag::TagLookups* lookups) {
  ObjectTagList out;
  out.reserve(api.size());
  for (const auto& a : api) {
    auto e = std::make_shared<ObjectTag>();
    e->TagId = a->Id;
    e->lookupId = a->LookupId;
    if (lookups != nullptr && a->LookupId != nullptr) {
      ObjectTag* entry = e.get();
      // The entry holds the lookup, so a shared pointer in the callback would close an ownership
      // cycle. The bare pointer instead requires the returned entries to be alive when the lookup
      // is resolved; until then TagId is the posted id.
      a->LookupId->AfterLoad = [entry](const tag::Tag& t) { entry->TagId = t.Id; };
      lookups->push_back(a->LookupId);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string String(SystemTagType t) {
  switch (t) {
    case SystemTagType::kUniqueKeyViolation:
      return "UNIQUE_KEY_VIOLATION";
    case SystemTagType::kNestedUniqueKeyViolation:
      return "NESTED_UNIQUE_KEY_VIOLATION";
    case SystemTagType::kCheckViolation:
      return "CHECK_VIOLATION";
  }
  // Kind is filled from an integer column, so a stored value outside the enum, such as 4, ends up
  // here.
  throw base::Panic("Unknown SystemTag in String");
}

namespace {

boost::json::array IdArray(const std::vector<int64_t>& ids) {
  boost::json::array a;
  for (int64_t id : ids) a.push_back(id);
  return a;
}

}  // namespace

std::map<std::string, std::string> SystemTagUniqueKeyViolation::marshalInfo() const {
  // The value is finished JSON text: ids 12 and 15 give "[12,15]", which SystemTag::MarshalJSON
  // inserts without quoting.
  return {{"other_system_object_ids", boost::json::serialize(IdArray(OtherSystemObjectIds))}};
}

std::string SystemTagUniqueKeyViolation::StoredJson() const {
  boost::json::object o;
  o["Value"] = Value;
  o["OtherSystemObjectIds"] = IdArray(OtherSystemObjectIds);
  return boost::json::serialize(o);
}

std::vector<int64_t> SystemTag::OtherUniqueKeyViolatingSystemIds() const {
  if (Kind != SystemTagType::kUniqueKeyViolation) return {};
  // The cast gives null both for absent Info and for Info of another type, so either case yields
  // an empty list.
  const auto* u = dynamic_cast<const SystemTagUniqueKeyViolation*>(Info.get());
  return u != nullptr ? u->OtherSystemObjectIds : std::vector<int64_t>{};
}

std::string SystemTag::MarshalJSON() const {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(CreatedAt);
  std::string out = "{\"created_at\":\"" + base::FormatRfc3339(base::TimeNs(seconds)) + "\"";
  if (Info != nullptr) {
    out += ",\"info\":{";
    bool first = true;
    // The map iterates in key order, which keeps the output stable. Keys are escaped here, values
    // are not.
    for (const auto& [key, json] : Info->marshalInfo()) {
      if (!first) out += ",";
      first = false;
      out += boost::json::serialize(boost::json::string(key)) + ":" + json;
    }
    out += "}";
  }
  out += ",\"system_tag\":\"" + String(Kind) + "\"}";
  return out;
}

std::vector<int64_t> OtherUniqueKeyViolatingSystemIds(const SystemTags& tags) {
  std::vector<int64_t> out;
  for (const auto& t : tags) {
    const auto ids = t->OtherUniqueKeyViolatingSystemIds();
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

void Save(database::Tx& tx, const SystemTags& tags) {
  if (tags.empty()) return;
  // PostgreSQL timestamps hold microseconds, so cutting the time first keeps CreatedAt in memory
  // equal to what is read back.
  const Time now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::vector<SystemTag*> rows;
  rows.reserve(tags.size());
  for (const auto& t : tags) {
    t->InfoDB = t->Info != nullptr ? t->Info->StoredJson() : "null";
  }
  for (const auto& t : tags) {
    t->CreatedAt = now;
    // The bulk insert takes bare pointers; the list keeps the tags alive until it returns.
    rows.push_back(t.get());
  }
  tx.InsertBulk("object_system_tag", rows);
}

SystemTags LoadSystemTags(database::Tx& tx, const std::vector<int64_t>& systemObjectIds) {
  std::vector<SystemTag> rows;
  try {
    tx.Query(rows, "SELECT * FROM \"object_system_tag\" WHERE \"system_object_id\" IN ?",
             {systemObjectIds});
  } catch (const std::exception& e) {
    throw base::Wrap(e, "ObjectList.Load: System Tags");
  }
  SystemTags out;
  out.reserve(rows.size());
  for (SystemTag& r : rows) {
    auto t = std::make_shared<SystemTag>(std::move(r));
    // Other kinds keep Info null and have just the raw text in InfoDB, so their JSON form has no
    // "info" member.
    if (t->Kind == SystemTagType::kUniqueKeyViolation) {
      const boost::json::value j = boost::json::parse(t->InfoDB);
      auto info = std::make_shared<SystemTagUniqueKeyViolation>();
      // The text must be a JSON object. A tag of this kind therefore needs its Info before Save,
      // which otherwise stores "null", and as_object throws on that.
      const boost::json::object& o = j.as_object();
      if (const auto* v = o.if_contains("Value")) info->Value = v->as_string().c_str();
      if (const auto* ids = o.if_contains("OtherSystemObjectIds"); ids && ids->is_array()) {
        for (const auto& id : ids->as_array())
          info->OtherSystemObjectIds.push_back(id.to_number<int64_t>());
      }
      t->Info = std::move(info);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace vyro::object
