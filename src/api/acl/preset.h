// acl presets: named bundles of right items for one right context, which
// ACL rows grant by reference (a row with a preset grants what the preset
// holds at the moment of the check); their table "right_preset" with the
// preset rows of "right_tagfilter", their JSON form with its version
// checks, deletion with its confirmation step, and which collections a
// preset change touches.
//
// Contract: a PresetList belongs to the request that loaded or decoded it;
// presets that rows reference are filled in place by Load and then only
// read (the right catalogue of a cache generation shares them). Load, Save
// and Delete run on the caller's transaction (the Tx); Save and
// Delete need a write transaction and raise the instance's cache id after
// its commit, so that every process reloads its request cache. An absent
// tag filter list (none) and a present empty one are different states.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/item.h"
#include "api/right/right.h"
#include "api/tagfilter/tagfilter.h"
#include "base/intarr.h"
#include "base/list.h"
#include "base/query.h"
#include "loca/language.h"
#include "loca/loca_value.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::global {
class Context;
}

namespace vyro::acl {

struct PresetApi;

struct Preset {
  using Time = std::chrono::system_clock::time_point;

  int64_t Id = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  int64_t Version = 0;  // 1: to be inserted; updates carry stored + 1
  int64_t Position = 0;
  std::string Context;  // a right context by its name
  loca::LocaValue Displayname;
  loca::LocaValue Description;
  AclItemRights Rights;
  std::optional<tagfilter::TagfilterList> TagfilterList;
  // The record the preset was decoded from, or none.
  std::shared_ptr<const acl::PresetApi> presetApi;
  // On an update, the stored state of the same preset (set by
  // PresetApiList::ApiToObject).
  std::shared_ptr<const Preset> currentPreset;

  int64_t GetId() const { return Id; }
  static std::string_view GetName() { return "preset"; }
  // The same right names with equal items, and tag filters of the same
  // readable form (none reads like an empty list).
  bool Equal(const Preset& other) const;
  // The right context its Context names; kUnknown for any other text.
  right::RightContext RightContext() const;
  // The JSON record.
  acl::PresetApi ObjectToApi() const;

  static constexpr auto Fields() {
    using record::Field;
    using P = Preset;
    return record::Describe(Field("Id", &P::Id).Column("id,pk"),
                            Field("CreatedAt", &P::CreatedAt).Column("created_at"),
                            Field("UpdatedAt", &P::UpdatedAt).Column("updated_at"),
                            Field("Version", &P::Version).Column("version"),
                            Field("Position", &P::Position).Column("position"),
                            Field("Context", &P::Context).Column("context"),
                            Field("Displayname", &P::Displayname).Column("displayname,json"),
                            Field("Description", &P::Description).Column("description,json"),
                            Field("Rights", &P::Rights).Column("rights,json"));
  }
};

class PresetApiList;
using PresetByContext = std::map<right::RightContext, class PresetList>;

class PresetList : public base::List<std::shared_ptr<Preset>> {
 public:
  using List::front;
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  base::IntArr Ids() const;
  PresetList Filter(const std::function<bool(const Preset&)>& predicate) const;
  // Each preset under the context its Context names (kUnknown for other
  // texts), in list order.
  PresetByContext ByContextMap() const;
  PresetApiList ObjectToApi() const;

  // Fills the listed presets from their rows: version, context, names and
  // rights, and the tag filter rows (present and empty for "object"
  // presets without rows); position and times are not copied. An id listed
  // twice fills both entries. Throws "Unable to load Preset #<k> with ID
  // 0.", "PresetList.Load: ...", "PresetList.Load tagfilter: ...",
  // "PresetList.Load: Not all Presets found in DB.".
  void Load(database::Tx& tx);

  // Inserts the presets of version 1 (new ids from "preset.id", which is
  // first raised to the highest id given) and updates the others by id;
  // every preset's tag filter rows are replaced by its present list (none:
  // no rows). The cache id is raised after the commit. Throws
  // "PresetList.Save[SEQ]: ...", "PresetList.Update: ...",
  // "PresetList.InsertBulk: ...", "PresetList.Save: DELETE right_tagfilters
  // failed.: ...", "PresetList.Save: Insert tagfilters failed.: ...".
  void Save(database::Tx& tx);

  // Deletes the presets, and with them the ACL rows and tag filter rows
  // that use them. While live rows use one (rows of no object, or of a
  // latest, undeleted object version) and the query value "confirm" is not
  // "delete", nothing is deleted and a verrors::Response202 is thrown whose
  // texts are in the given languages. The cache id is raised after the
  // commit.
  void Delete(database::Tx& tx, const base::UrlValues* query,
              std::span<const loca::LanguageTag> languages) const;

  // The collections whose ACL rows use a preset that differs from its
  // stored state, with true; none and false when no preset changed. The
  // query values are not read.
  std::pair<base::IntArr, bool> ChangedCollectionIDs(database::Tx& tx,
                                                     const base::UrlValues* query) const;
};

// All presets (an empty condition) or those of a condition ("id = ?"),
// loaded, in ascending id order.
PresetList loadPresets(database::Tx& tx, std::string_view condition, const rowsmith::Args& args);
std::shared_ptr<Preset> LoadPresetById(database::Tx& tx, int64_t id);

// The presets of a context as JSON records; an empty list when none.
PresetApiList Get(const PresetByContext& byContext, right::RightContext context);

// "preset" of a preset record.
struct PresetDataPreset {
  std::optional<AclItemRights> Rights;
  std::optional<tagfilter::TagfilterApi> Tagfilter;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Rights", &PresetDataPreset::Rights).Json("rights"),
        Field("Tagfilter", &PresetDataPreset::Tagfilter).Json("tagfilter,omitempty"));
  }
};

struct PresetDataApi {
  int64_t Id = 0;
  int64_t Version = 0;
  int64_t Position = 0;
  std::optional<loca::LocaValue> Displayname;
  std::optional<loca::LocaValue> Description;
  PresetDataPreset Preset;

  static constexpr auto Fields() {
    using record::Field;
    using D = PresetDataApi;
    return record::Describe(Field("Id", &D::Id).Json("_id"),
                            Field("Version", &D::Version).Json("_version"),
                            Field("Position", &D::Position).Json("_position"),
                            Field("Displayname", &D::Displayname).Json("displayname"),
                            Field("Description", &D::Description).Json("description"),
                            Field("Preset", &D::Preset).Json("preset"));
  }
};

// The JSON record of one preset. Context is not part of the JSON: the
// endpoints set it from the request path (PresetApiList::SetContext).
struct PresetApi {
  std::string Basetype = "right_preset";
  PresetDataApi RightPreset;
  std::string Context;

  // A new preset of this record: context, id, version, position, names
  // (none when left out), rights and tag filter (none when left out).
  // Throws the tag filter's "Tagfilter cannot contain a tag id twice: <id>".
  acl::Preset ApiToObject() const;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Basetype", &PresetApi::Basetype).Json("_basetype"),
                            Field("RightPreset", &PresetApi::RightPreset).Json("right_preset"));
  }
};

class PresetApiList : public base::List<std::shared_ptr<PresetApi>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // Sets every record's context to the named one; only "object" and
  // "collection" are taken, any other text throws base::Error
  // "RightPresetPOST: Context needs to be "object" or "collection"" and
  // changes nothing.
  right::RightContext SetContext(std::string_view context);

  // The presets of the records, positioned by their place in the list,
  // without reading the database.
  PresetList ApiToObject() const;
  // The presets as above with their versions checked: 1 is new; a
  // stored preset must carry its stored version + 1 (else
  // verrors::VersionMismatch), and takes the stored names, rights and tag
  // filter that the record left out. A new preset may bring its own id only
  // when callerIsRoot (else SystemRightRequired "system.root"), and the save
  // takes only an id that the id sequence has handed out already.
  PresetList ApiToObject(database::Tx& tx, bool callerIsRoot) const;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const PresetApiList& list);
PresetApiList tag_invoke(const boost::json::value_to_tag<PresetApiList>&,
                         const boost::json::value& v);

}  // namespace vyro::acl
