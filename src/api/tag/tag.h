// tag: the tag tree (tag groups, each holding its tags, each tag with its
// ACL rows), its tables "taggroup" and "tag", its JSON form, the lookup of
// tags by reference from posted records of other kinds, and the
// request-wide cached tag list that other packages read instead of the
// database.
//
// Contract: lists hold shared records; conversions, loads and saves work on
// records owned by one request. The cached list (kTagListKey) is built once
// per cache generation and only read afterwards: LoadFromCache copies its
// records (the ACL rows stay shared and must not be changed). Loads and
// saves run on the caller's transaction (the Tx); saves need the
// request's write transaction, which the caller commits or rolls back, and
// register the cache-id increment after its commit. Failures are thrown as
// base::Error with the texts given below; the impossible cases (id 0 in a
// delete, rows nobody asked for) are base::Panic.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/acl/right_api.h"
#include "api/acl/right_list.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "core/global/key.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::tag {

using Time = std::chrono::system_clock::time_point;

struct Tag;
struct TagGroup;
struct TagApi;
struct TagGroupApi;

// Tags by shared reference.
class TagList : public base::List<std::shared_ptr<Tag>> {
 public:
  using List::clear;
  using List::insert;
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // The first tag with the id; nullptr for 0 or when none has it.
  std::shared_ptr<Tag> ById(int64_t id) const;
  std::vector<int64_t> Ids() const;
  // A derived context carrying a copy of this list as the request's tags.
  global::Context Context(const global::Context& ctx) const;

  // Fills the tags (given by id) with their stored columns and ACL rows;
  // group id and timestamps are not filled. Throws "Unable to load tag #<i>
  // with ID 0.", "TagList.Load: Not all tags found in DB", "TagList.Load:
  // ...".
  void Load(database::Tx& tx);
  // Copies each tag's cached record (kTagListKey) into it. Throws
  // "Tag.LoadFromCache: Tag <id> not found.".
  void LoadFromCache(const global::Context& ctx);
  // Inserts new tags (no id, or version 1: kept under its id) and updates
  // the others, each with its group id taken from its linked group, then
  // replaces each tag's stored ACL rows, writes the events and registers the
  // cache-id increment.
  void Save(database::Tx& tx);
  // Deletes the tags (their ACL rows and tag settings go with them) and
  // writes their events; an empty list does nothing.
  void Delete(database::Tx& tx);
};

class TagGroupList : public base::List<std::shared_ptr<TagGroup>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  std::shared_ptr<TagGroup> ById(int64_t id) const;
  // All tags of all groups, in group order.
  tag::TagList TagList() const;

  // Fills the groups (given by id) with their columns and their tags (with
  // ACL rows). Throws "Unable to load taggroup #<i> with ID 0.",
  // "TagGroupList.Load: Not all taggroups found in DB.", "TagGroupList.Load:
  // ...".
  void Load(database::Tx& tx);
  // Inserts groups without id, updates the others.
  void Save(database::Tx& tx);
  void Delete(database::Tx& tx);
  // Makes the stored tree equal to this list: stored tags and groups that
  // the list lacks are deleted, then the groups and their tags are saved.
  void Update(database::Tx& tx);
};

struct TagGroup {
  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  loca::LocaValue Displayname;
  std::optional<std::string> Reference;
  std::optional<std::string> Shortname;
  std::string Type;
  tag::TagList Tags;
  // The stored state of a posted group that has an id.
  std::shared_ptr<TagGroup> currentTagGroup;

  int64_t GetId() const { return Id; }

  static constexpr auto Fields() {
    using record::Field;
    using G = TagGroup;
    return record::Describe(Field("Id", &G::Id).Column("id,pk,omitempty"),
                            Field("CreatedAt", &G::CreatedAt).Column("created_at,omitempty"),
                            Field("UpdatedAt", &G::UpdatedAt).Column("updated_at"),
                            Field("Displayname", &G::Displayname).Column("displayname,json"),
                            Field("Reference", &G::Reference).Column("reference"),
                            Field("Shortname", &G::Shortname).Column("shortname"),
                            Field("Type", &G::Type).Column("type"));
  }
};

struct Tag {
  int64_t Id = 0;
  // As posted: 1 together with an id inserts the tag under that id.
  int64_t Version = 0;
  int64_t TagGroupId = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  loca::LocaValue Displayname;
  loca::LocaValue Description;
  bool Enabled = false;
  bool IsDefault = false;
  std::optional<std::string> Reference;
  std::optional<std::string> Shortname;
  bool Sticky = false;
  std::string Type;
  std::map<std::string, boost::json::value> FrontendPrefs;
  std::string Displaytype;
  acl::RightList RightList;
  // The stored state of a posted tag that is an update.
  std::shared_ptr<Tag> currentTag;
  // Not owning: a group owns its tags, so the link back must not keep the
  // group alive (cached tags outlive their groups; TagGroupId stays).
  std::weak_ptr<TagGroup> tagGroup;
  std::shared_ptr<const TagApi> tagApi;

  int64_t GetId() const { return Id; }
  // New: no id, or version 1 (restored under its id).
  bool IsNew() const { return Id == 0 || Version == 1; }
  // "tag: <id> name: <best name> enabled: <t> default: <t> sticky: <t> ".
  std::string String() const;

  static constexpr auto Fields() {
    using record::Field;
    using T = Tag;
    return record::Describe(Field("Id", &T::Id).Column("id,pk,omitempty"),
                            Field("TagGroupId", &T::TagGroupId).Column("taggroup_id"),
                            Field("CreatedAt", &T::CreatedAt).Column("created_at,omitempty"),
                            Field("UpdatedAt", &T::UpdatedAt).Column("updated_at"),
                            Field("Displayname", &T::Displayname).Column("displayname,json"),
                            Field("Description", &T::Description).Column("description,json"),
                            Field("Enabled", &T::Enabled).Column("enabled"),
                            Field("IsDefault", &T::IsDefault).Column("is_default"),
                            Field("Reference", &T::Reference).Column("reference"),
                            Field("Shortname", &T::Shortname).Column("shortname"),
                            Field("Sticky", &T::Sticky).Column("sticky"),
                            Field("Type", &T::Type).Column("type"),
                            Field("FrontendPrefs", &T::FrontendPrefs).Column("frontend_prefs,json"),
                            Field("Displaytype", &T::Displaytype).Column("displaytype"));
  }
};

// The request's tag list: every tag of the cache generation.
inline const global::Key<TagList> kTagListKey{"TagList"};

// Every group with its tags and their ACL rows, in database order.
TagGroupList LoadTagGroups(database::Tx& tx);
// The tags of LoadTagGroups, group by group.
TagList LoadTags(database::Tx& tx);

// JSON form.
struct TagDataApi {
  int64_t Id = 0;
  int64_t Version = 0;
  std::string Type;
  loca::LocaValue Displayname;
  loca::LocaValue Description;
  std::optional<std::map<std::string, boost::json::value>> FrontendPrefs;
  bool Enabled = false;
  bool IsDefault = false;
  bool Sticky = false;
  std::string Reference;
  std::string Shortname;
  std::string Displaytype;

  static constexpr auto Fields() {
    using record::Field;
    using D = TagDataApi;
    return record::Describe(Field("Id", &D::Id).Json("_id,omitempty"),
                            Field("Version", &D::Version).Json("_version,omitempty"),
                            Field("Type", &D::Type).Json("type"),
                            Field("Displayname", &D::Displayname).Json("displayname"),
                            Field("Description", &D::Description).Json("description"),
                            Field("FrontendPrefs", &D::FrontendPrefs).Json("frontend_prefs"),
                            Field("Enabled", &D::Enabled).Json("enabled"),
                            Field("IsDefault", &D::IsDefault).Json("is_default"),
                            Field("Sticky", &D::Sticky).Json("sticky"),
                            Field("Reference", &D::Reference).Json("reference,omitempty"),
                            Field("Shortname", &D::Shortname).Json("shortname,omitempty"),
                            Field("Displaytype", &D::Displaytype).Json("displaytype"));
  }
};

struct TagApi {
  std::string Basetype = "tag";
  TagDataApi Tag;
  // Absent or null on input: the stored rows stay.
  std::optional<acl::RightApiList> Acl;

  // The tag of the record. Throws "Unknown displaytype for tag: <text>",
  // "Unknown type for tag: <quoted>" and the ACL conversion's failures.
  std::shared_ptr<tag::Tag> ApiToObject() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Basetype", &TagApi::Basetype).Json("_basetype"),
                            Field("Tag", &TagApi::Tag).Json("tag"),
                            Field("Acl", &TagApi::Acl).Json("_acl"));
  }
};

using TagApiList = std::vector<TagApi>;

struct TagGroupDataApi {
  int64_t Id = 0;
  std::optional<std::string> Type;
  loca::LocaValue Displayname;
  std::string Reference;
  std::string Shortname;

  static constexpr auto Fields() {
    using record::Field;
    using D = TagGroupDataApi;
    return record::Describe(Field("Id", &D::Id).Json("_id,omitempty"),
                            Field("Type", &D::Type).Json("type"),
                            Field("Displayname", &D::Displayname).Json("displayname"),
                            Field("Reference", &D::Reference).Json("reference,omitempty"),
                            Field("Shortname", &D::Shortname).Json("shortname,omitempty"));
  }
};

struct TagGroupApi {
  std::string Basetype = "taggroup";
  TagGroupDataApi Taggroup;
  std::optional<TagApiList> Tags;

  // The group of the record with its converted tags. Throws "Unknown type
  // for taggroup: <quoted>", "Taggroup type needs to be set." and the
  // failures of the tag conversion.
  std::shared_ptr<TagGroup> ApiToObject() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Basetype", &TagGroupApi::Basetype).Json("_basetype"),
                            Field("Taggroup", &TagGroupApi::Taggroup).Json("taggroup"),
                            Field("Tags", &TagGroupApi::Tags).Json("_tags"));
  }
};

using TagGroupApiList = std::vector<TagGroupApi>;

// Converts posted tags without reading the database. Failures:
// "TagApiList.ApiToObject: ...".
TagList ApiToObject(const TagApiList& list);
// Converts posted tags and loads the stored state of every updated tag
// ("TagApiList.ApiToObject: Error loading: ..."); a tag posted without
// "_acl" keeps its stored rows.
TagList ApiToObject(database::Tx& tx, const TagApiList& list);
// Converts posted groups without reading the database. Failures:
// "TagGroupApiList.ApiToObject: ...".
TagGroupList ApiToObject(const TagGroupApiList& list);
// Converts posted groups and loads the stored state of their tags as above;
// every posted group id must be stored ("TagGroupApiList.ApiToObject: Error
// loading: ...").
TagGroupList ApiToObject(database::Tx& tx, const TagGroupApiList& list);

TagApi ObjectToApi(const Tag& tag);
TagApiList ObjectToApi(const TagList& list);
TagGroupApi ObjectToApi(const TagGroup& group);
TagGroupApiList ObjectToApi(const TagGroupList& list);

// A reference to a tag inside a posted record of another kind.
struct TagLookup {
  std::string Reference;
  // Runs with the found tag; a throw fails the Find.
  std::function<void(const Tag&)> AfterLoad;
  bool found = false;

  // The JSON object {"reference": ...}.
  std::string String() const;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Reference", &TagLookup::Reference).Json("reference"));
  }
};

class TagLookups : public base::List<std::shared_ptr<TagLookup>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  // Resolves every lookup with one query. Throws "TagLookups.Find: ...",
  // "TagLookups: AfterLoad error: #<i> ...", "TagLookups: Did not find
  // lookup: <json>".
  void Find(database::Tx& tx);
};

}  // namespace vyro::tag
