// xmlmapping: the configured metadata mapping profiles (named schemas of
// fields for XML export, Dublin Core export, or reading and writing
// embedded file metadata), as the base configuration holds them and the
// stored mappings name them.
//
// Contract: plain records in their JSON form (the base configuration's
// "xmlmapping" value decodes into XMLMapping). Profiles of a base
// configuration are shared read-only by the requests of a cache
// generation; who changes one works on a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::xmlmapping {

struct ProfileType {
  bool ExiftoolExport = false;
  bool ExiftoolImport = false;
  bool XMLExport = false;
  bool DCExport = false;

  static constexpr auto Fields() {
    using record::Field;
    using P = ProfileType;
    return record::Describe(Field("ExiftoolExport", &P::ExiftoolExport).Json("exiftool_export"),
                            Field("ExiftoolImport", &P::ExiftoolImport).Json("exiftool_import"),
                            Field("XMLExport", &P::XMLExport).Json("xml_export"),
                            Field("DCExport", &P::DCExport).Json("dc_export"));
  }
};

// One export rule of a field.
struct XMLExport {
  std::string Path;
  std::optional<boost::json::value> List;
  std::optional<boost::json::value> L10n;
  std::optional<boost::json::value> Attributes;

  static constexpr auto Fields() {
    using record::Field;
    using X = XMLExport;
    return record::Describe(Field("Path", &X::Path).Json("path,omitempty"),
                            Field("List", &X::List).Json("list,omitempty"),
                            Field("L10n", &X::L10n).Json("l10n,omitempty"),
                            Field("Attributes", &X::Attributes).Json("attributes,omitempty"));
  }
};

// One import rule of a field.
struct XMLImport {
  std::string Search;
  std::string LocaPrefix;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Search", &XMLImport::Search).Json("search,omitempty"),
        Field("LocaPrefix", &XMLImport::LocaPrefix).Json("l10n_prefix,omitempty"));
  }
};

// An entry of a field's value list.
struct Ambrel {
  std::string Text;
  std::string Type;
  std::string Column;
  int64_t FixedTextId = 0;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Text", &Ambrel::Text).Json("text,omitempty"),
        Field("Type", &Ambrel::Type).Json("type,omitempty"),
        Field("Column", &Ambrel::Column).Json("field,omitempty"),
        Field("FixedTextId", &Ambrel::FixedTextId).Json("fixed_text_id,omitempty"));
  }
};

// A profile field; Type is among others "Output", "Splitter" and "Hidden".
// X and Y are its place on the front end's grid.
struct Field {
  std::string Id;
  std::optional<boost::json::value> Attributes;
  std::string StrategyImport;
  std::string Type;
  std::optional<boost::json::value> XML;
  std::vector<xmlmapping::Ambrel> Ambrel;
  std::vector<xmlmapping::XMLExport> XMLExport;
  std::vector<xmlmapping::XMLImport> XMLImport;
  loca::LocaValue Text;
  bool Custom = false;
  std::optional<int64_t> X;
  std::optional<int64_t> Y;

  static constexpr auto Fields() {
    using record::Field;
    using F = xmlmapping::Field;
    return record::Describe(
        Field("Id", &F::Id).Json("_id"),
        Field("Attributes", &F::Attributes).Json("attributes,omitempty"),
        Field("StrategyImport", &F::StrategyImport).Json("strategy_import"),
        Field("Type", &F::Type).Json("type"), Field("XML", &F::XML).Json("xml,omitempty"),
        Field("Ambrel", &F::Ambrel).Json("ambrel"),
        Field("XMLExport", &F::XMLExport).Json("xml_export"),
        Field("XMLImport", &F::XMLImport).Json("xml_import"), Field("Text", &F::Text).Json("text"),
        Field("Custom", &F::Custom).Json("custom"), Field("X", &F::X).Json("x,omitempty"),
        Field("Y", &F::Y).Json("y,omitempty"));
  }
};

struct Tabs {
  std::vector<xmlmapping::Field> TabFields;
  std::string Tab;
  loca::LocaValue Text;
  bool Custom = false;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Fields", &Tabs::TabFields).Json("fields"), Field("Tab", &Tabs::Tab).Json("tab"),
        Field("Text", &Tabs::Text).Json("text"), Field("Custom", &Tabs::Custom).Json("custom"));
  }
};

struct Profile {
  std::string Name;
  loca::LocaValue Displayname;
  xmlmapping::ProfileType ProfileType;
  std::vector<xmlmapping::Tabs> Tabs;
  std::string XMLBase;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("Name", &Profile::Name).Json("profile"),
                            Field("Displayname", &Profile::Displayname).Json("displayname"),
                            Field("ProfileType", &Profile::ProfileType).Json("profile_type"),
                            Field("Tabs", &Profile::Tabs).Json("tabs"),
                            Field("XMLBase", &Profile::XMLBase).Json("xml_base"));
  }
};

// The base configuration's profiles, in configured order.
struct XMLMapping {
  std::vector<Profile> Profiles;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Profiles", &XMLMapping::Profiles).Json("profiles"));
  }
};

}  // namespace vyro::xmlmapping
