// mapping: the administrators' metadata mappings, each tying a configured
// mapping profile (xmlmapping) to the fields of an object type, stored in
// "mapping" with their field rows and the fields' value lists; their JSON
// form, the list of configured profiles with the mappings that use them,
// and the grid layout of a profile's fields for the front end.
//
// Contract: lists belong to the request that loads or converts them. A
// loaded mapping links the profile of its name in the request's base
// configuration, which it keeps alive; the linked profile is shared and
// never changed (List lays out copies). Loads and saves run on the
// context's transaction; saves and deletes need the request's write
// transaction and register the cache-id increment after its commit.
// Failures are thrown as base::Error with the texts given below; a row
// that a load did not ask for is a base::Panic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/xmlmapping/xmlmapping.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::database {
class Tx;
}
namespace vyro::mapping {

// One entry of a field's value list (table "mapping_field_ambrel").
struct MappingFieldAmbrel {
  int64_t MappingId = 0;
  int64_t FieldPos = 0;
  int64_t AmbrelPos = 0;
  std::string Type;
  std::string Text;
  std::optional<int64_t> ObjecttypeId;
  std::string Column;

  static constexpr auto Fields() {
    using record::Field;
    using A = MappingFieldAmbrel;
    return record::Describe(Field("MappingId", &A::MappingId).Column("mapping_id"),
                            Field("FieldPos", &A::FieldPos).Column("field_pos"),
                            Field("AmbrelPos", &A::AmbrelPos).Column("ambrel_pos"),
                            Field("Type", &A::Type).Column("type"),
                            Field("Text", &A::Text).Column("text"),
                            Field("ObjecttypeId", &A::ObjecttypeId).Column("objecttype_id"),
                            Field("Column", &A::Column).Column("column"));
  }
};

// One field of a mapping (table "mapping_field").
struct MappingField {
  int64_t MappingId = 0;
  int64_t FieldPos = 0;
  std::string FieldId;
  std::string StrategyImport;
  std::string Type;
  std::vector<xmlmapping::XMLExport> XMLExport;
  std::vector<xmlmapping::XMLImport> XMLImport;
  std::vector<MappingFieldAmbrel> Ambrel;
  bool Custom = false;
  loca::LocaValue Text;

  static constexpr auto Fields() {
    using record::Field;
    using F = MappingField;
    return record::Describe(Field("MappingId", &F::MappingId).Column("mapping_id"),
                            Field("FieldPos", &F::FieldPos).Column("field_pos"),
                            Field("FieldId", &F::FieldId).Column("field_id"),
                            Field("StrategyImport", &F::StrategyImport).Column("strategy_import"),
                            Field("Type", &F::Type).Column("type"),
                            Field("XMLExport", &F::XMLExport).Column("xml_export,json"),
                            Field("XMLImport", &F::XMLImport).Column("xml_import,json"),
                            Field("Custom", &F::Custom).Column("custom"),
                            Field("Text", &F::Text).Column("text,json"));
  }
};

// {id, display name} of a mapping that uses a profile.
struct ProfileMapping {
  int64_t Id = 0;
  loca::LocaValue Displayname;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Id", &ProfileMapping::Id).Json("id"),
                            Field("Displayname", &ProfileMapping::Displayname).Json("displayname"));
  }
};

struct MappingApi;

struct Mapping {
  int64_t Id = 0;  // 0: new
  std::optional<int64_t> ObjecttypeId;
  std::string XMLBase;
  loca::LocaValue Displayname;
  std::string ProfileName;
  bool XMLExport = false;
  bool ExiftoolImport = false;
  bool ExiftoolExport = false;
  bool DCExport = false;
  std::vector<MappingField> MappingFields;
  // The configured profile of ProfileName; none when there is none.
  std::shared_ptr<const xmlmapping::Profile> Profile;

  int64_t GetId() const { return Id; }
  mapping::ProfileMapping ProfileMapping() const { return {Id, Displayname}; }
  // Deletes the mapping with its field rows. Throws "Unable to delete
  // Mapping with no ID." and "Mapping.Delete: ...".
  void Delete(database::Tx& tx) const;

  static constexpr auto Fields() {
    using record::Field;
    using M = Mapping;
    return record::Describe(Field("Id", &M::Id).Column("id,pk"),
                            Field("ObjecttypeId", &M::ObjecttypeId).Column("objecttype_id"),
                            Field("XMLBase", &M::XMLBase).Column("xml_base"),
                            Field("Displayname", &M::Displayname).Column("displayname,json"),
                            Field("ProfileName", &M::ProfileName).Column("profile"),
                            Field("XMLExport", &M::XMLExport).Column("xml_export"),
                            Field("ExiftoolImport", &M::ExiftoolImport).Column("exiftool_import"),
                            Field("ExiftoolExport", &M::ExiftoolExport).Column("exiftool_export"),
                            Field("DCExport", &M::DCExport).Column("dc_export"));
  }
};

class MappingList : public base::List<std::shared_ptr<Mapping>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;

  // Fills the mappings (given by id) with their columns, fields and value
  // lists, and links their profiles. Throws "Unable to load Mapping #%d
  // with ID 0.", "MappingList.Load.: ...", "MappingList.Load: Not all
  // Mappings found in DB.", "MappingList.Load mapping_field.: ...",
  // "MappingList.Load mapping_field_ambrel.: ...".
  void Load(database::Tx& tx);
  // Inserts new mappings (ids from "mapping.id"), updates the others, and
  // replaces the field rows of all of them, numbered in list order.
  // Throws "MappingList.Save[SEQ]: ...", "MappingList.Update.: ...",
  // "MappingList.InsertBulk.: ...", "MappingList.save: Delete failed.:
  // ...", "MappingList.save: Insert mapping_field failed.: ...",
  // "MappingList.save: Insert mapping_field_ambrel failed.: ...".
  void Save(database::Tx& tx);
  // The {id, display name} of the mappings with that profile name, in
  // list order.
  std::vector<mapping::ProfileMapping> ProfileMappings(std::string_view profileName) const;
};

// Throws "mapping.LoadById: Error loading: <cause>".
std::shared_ptr<Mapping> LoadById(database::Tx& tx, int64_t id);
// Every mapping in id order. Throws "mapping.LoadAll: ...".
MappingList LoadAll(database::Tx& tx);

// A configured profile as listed, with the stored mappings that use it.
struct ListedProfile {
  xmlmapping::Profile Profile;
  std::optional<std::vector<mapping::ProfileMapping>> Mappings;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(record::Embed(&ListedProfile::Profile),
                            Field("Mappings", &ListedProfile::Mappings).Json("mappings,omitempty"));
  }
};

// Gives the fields of each tab their grid places: a "Hidden" field none;
// an "Output" or "Splitter" field starts a new row at column 0; any other
// field goes one column on. Rows start at -1, columns at 0, per tab.
void SetXY(xmlmapping::Profile& profile);

// The profiles of the request's base configuration in configured order,
// each a laid-out copy with the mappings of its name in id order. Throws
// "mapping.loadAll failed: ...".
std::vector<ListedProfile> List(database::Tx& tx);

struct MappingApi {
  int64_t Id = 0;
  std::optional<int64_t> IdTable;
  loca::LocaValue Displayname;
  std::string Profile;
  xmlmapping::ProfileType ProfileType;
  std::string XMLBase;
  std::vector<xmlmapping::Field> FieldList;
  // Neither read nor filled by the conversions.
  bool Custom = false;
  std::optional<loca::LocaValue> Text;

  // The mapping of the record; "attributes", "xml", "x", "y" and
  // "fixed_text_id" are not taken over.
  std::shared_ptr<Mapping> ApiToObject() const;

  static constexpr auto Fields() {
    using record::Field;
    using A = MappingApi;
    return record::Describe(Field("Id", &A::Id).Json("id"),
                            Field("IdTable", &A::IdTable).Json("idTable"),
                            Field("Displayname", &A::Displayname).Json("displayname"),
                            Field("Profile", &A::Profile).Json("profile"),
                            Field("ProfileType", &A::ProfileType).Json("profile_type"),
                            Field("XMLBase", &A::XMLBase).Json("xml_base"),
                            Field("Fields", &A::FieldList).Json("fields"),
                            Field("Custom", &A::Custom).Json("custom,omitempty"),
                            Field("Text", &A::Text).Json("text,omitempty"));
  }
};

MappingApi ObjectToApi(const Mapping& m);

}  // namespace vyro::mapping
