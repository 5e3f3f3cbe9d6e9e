// object tags and system tags: the tags of one object version (table
// "object_tag") and the markers the system puts on an object when a save
// was let past a failed check (table "object_system_tag").
//
// Tag entries belong to their object; the tag records they point to are
// the request's (or the cache's) and shared read-only. System tags are per
// object, not per version: loading attaches them to latest versions only.
//
// Failures: an unknown tag id throws base::Error "Tag <id> not found";
// statement failures are thrown wrapped as the functions say; a system tag
// of an unknown kind is a base::Panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/object/model/object.h"
#include "loca/loca_value.h"
#include "record/record.h"
#include "rowsmith/column.h"

namespace vyro::tag {
struct Tag;
struct TagLookup;
class TagLookups;
}  // namespace vyro::tag
namespace vyro::database {
class Tx;
}
namespace base {
struct XmlStartElement;
}

namespace vyro::object {

struct ObjectTag {
  int64_t ObjectId = 0;
  int64_t TagId = 0;
  std::shared_ptr<const tag::Tag> tag;
  std::shared_ptr<tag::TagLookup> lookupId;  // posted by reference

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ObjectId", &ObjectTag::ObjectId).Column("object_id"),
                            Field("TagId", &ObjectTag::TagId).Column("tag_id"));
  }

  // Whether the entry stays under the settings (records with Id and Set):
  // the first setting of its tag id decides; without one it stays.
  template <class Settings>
  bool Keep(const Settings& settings) const {
    for (const auto& s : settings) {
      if (s.Id == TagId) return s.Set;
    }
    return true;
  }
};

// The tag ids in list order (empty, never absent, for an empty list).
std::vector<int64_t> TagIds(const ObjectTagList& tags);
ObjectTagList Filter(const ObjectTagList& tags, const std::function<bool(const ObjectTag&)>& keep);
void SetObjectId(ObjectTagList& tags, int64_t objectId);
// One entry per id with the tag of the request's cached tag list; the first
// id without a tag (0 included) throws "Tag <id> not found".
ObjectTagList NewObjectTagListFromTagIDs(const global::Context& ctx,
                                         const std::vector<int64_t>& ids);

// The API form of one tag entry.
struct ObjectTagApi {
  int64_t Id = 0;
  std::shared_ptr<tag::TagLookup> LookupId;
  loca::LocaValue Displayname;
  std::optional<std::string> Reference;
  std::optional<std::string> Shortname;  // never filled
  std::shared_ptr<const tag::Tag> tag;

  // {"_id" (left out when 0), "lookup:_id" (left out when absent),
  // "displayname", "reference" and "shortname" (null when absent)}.
  std::string MarshalJSON() const;
};
using ObjectTagApiList = std::vector<std::shared_ptr<ObjectTagApi>>;

// Per entry the id, its lookup and, with the tag record known, the tag's
// reference and display name.
ObjectTagApiList ObjectToApi(const ObjectTagList& tags);
// Per API entry an entry of its id and lookup; with lookups given, each
// lookup joins them and sets the entry's tag id once the tag is found.
ObjectTagList ApiToObject(const ObjectTagApiList& api, tag::TagLookups* lookups);

enum class SystemTagType : int64_t {
  kUniqueKeyViolation = 1,
  kNestedUniqueKeyViolation = 2,
  kCheckViolation = 3,
};
// "UNIQUE_KEY_VIOLATION", "NESTED_UNIQUE_KEY_VIOLATION", "CHECK_VIOLATION";
// base::Panic "Unknown SystemTag in String" for any other value.
std::string String(SystemTagType t);

// The details of a system tag kind.
class SystemTagInfo {
 public:
  virtual ~SystemTagInfo() = default;
  // The members of the tag's JSON form under "info", as JSON texts.
  virtual std::map<std::string, std::string> marshalInfo() const = 0;
  // The stored form (column "info").
  virtual std::string StoredJson() const = 0;
};

// A unique key value that other objects hold as well; the key value itself
// is stored but not shown.
struct SystemTagUniqueKeyViolation : SystemTagInfo {
  std::string Value;
  std::vector<int64_t> OtherSystemObjectIds;

  std::map<std::string, std::string> marshalInfo() const override;
  // {"Value": ..., "OtherSystemObjectIds": [...]}
  std::string StoredJson() const override;
};

struct SystemTag {
  int64_t SystemObjectID = 0;
  Time CreatedAt{};
  SystemTagType Kind = SystemTagType::kUniqueKeyViolation;
  std::string InfoDB = "null";
  std::shared_ptr<const SystemTagInfo> Info;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("SystemObjectID", &SystemTag::SystemObjectID).Column("system_object_id"),
        Field("CreatedAt", &SystemTag::CreatedAt).Column("created_at"),
        Field("SystemTag", &SystemTag::Kind).Column("system_tag"),
        Field("InfoDB", &SystemTag::InfoDB).Column("info"));
  }

  // For kind 1 the other objects holding the key; else none.
  std::vector<int64_t> OtherUniqueKeyViolatingSystemIds() const;
  // {"created_at": RFC 3339 with seconds, "info": {...} (only with Info),
  // "system_tag": the kind's name}.
  std::string MarshalJSON() const;
};

// The other violating objects of all entries in list order, repeats kept.
std::vector<int64_t> OtherUniqueKeyViolatingSystemIds(const SystemTags& tags);
// Stamps every entry with the same current time and its info's stored form
// and inserts all in one bulk insert; nothing for an empty list.
void Save(database::Tx& tx, const SystemTags& tags);
// The system tags of the objects (a non-empty list of system object ids),
// kind 1 with its info read back. Throws "ObjectList.Load: System Tags: ..."
// for a failed statement and the decoding error for unreadable info.
SystemTags LoadSystemTags(database::Tx& tx, const std::vector<int64_t>& systemObjectIds);

}  // namespace vyro::object
