// ConfigParam: the definition of one parameter of the base configuration,
// as read from the definitions file and from plugin manifests and sent to
// clients in the definitions list.
//
// Definitions are plain values owned by whoever loaded them (they are read
// afresh for every load, save or listing). Values (value.h) refer to their
// definition by address, so the definitions must outlive the values cleaned
// or decoded against them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "record/record.h"

namespace vyro::baseconfig {

struct ConfigParam;
// The columns of a "table" parameter, in order.
using ConfigParams = std::vector<ConfigParam>;
// Parameters by name: a group's parameters, the members of a "form".
using ConfigParamMap = std::map<std::string, ConfigParam, std::less<>>;

struct ConfigParam {
  // Always the key under which the parameter stands in its group or form
  // (SetParamNames), or its own "name" as a table column.
  std::string Name;
  std::string Type;
  bool StoreAsJSON = false;
  std::string PluginType;
  // A hint for clients; the server does not test it.
  std::string Regex;
  int64_t Position = 0;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  // In the JSON input form of the kind; null: no default.
  boost::json::value Default;
  bool Placeholder = false;
  // The default files; never sent to clients (DefsToClientJson).
  boost::json::value LoadDefault;
  std::vector<std::string> Options;
  std::string OptionsLocaPrefix;
  bool OptionsLocaOff = false;
  std::vector<std::string> Choices;
  std::string LabelChoice;
  std::vector<std::string> Extensions;
  // The columns of kind "table" (key "fields"; the record's own Fields()
  // descriptor takes the plain name).
  ConfigParams TableFields;
  // The members of kind "form".
  ConfigParamMap Parameters;
  int64_t Minimum = 0;

  static constexpr auto Fields() {
    using record::Field;
    using P = ConfigParam;
    return record::Describe(
        Field("Name", &P::Name).Json("name,omitempty"), Field("Type", &P::Type).Json("type"),
        Field("StoreAsJSON", &P::StoreAsJSON).Json("store_as_json"),
        Field("PluginType", &P::PluginType).Json("plugin_type,omitempty"),
        Field("Regex", &P::Regex).Json("regex,omitempty"),
        Field("Position", &P::Position).Json("position"),
        Field("Min", &P::Min).Json("min,omitempty"), Field("Max", &P::Max).Json("max,omitempty"),
        Field("Default", &P::Default).Json("default,omitempty"),
        Field("Placeholder", &P::Placeholder).Json("placeholder,omitempty"),
        Field("LoadDefault", &P::LoadDefault).Json("load_default,omitempty"),
        Field("Options", &P::Options).Json("options,omitempty"),
        Field("OptionsLocaPrefix", &P::OptionsLocaPrefix).Json("options_loca_key_prefix,omitempty"),
        Field("OptionsLocaOff", &P::OptionsLocaOff).Json("options_loca_off"),
        Field("Choices", &P::Choices).Json("choices,omitempty"),
        Field("LabelChoice", &P::LabelChoice).Json("label_choice,omitempty"),
        Field("Extensions", &P::Extensions).Json("extensions,omitempty"),
        Field("Fields", &P::TableFields).Json("fields,omitempty"),
        Field("Parameters", &P::Parameters).Json("parameters,omitempty"),
        Field("Minimum", &P::Minimum).Json("minimum,omitempty"));
  }
};

// The columns by name (the first of equal names wins).
std::map<std::string, const ConfigParam*, std::less<>> Map(const ConfigParams& params);
// The first column of the name, or nullptr.
const ConfigParam* ByName(const ConfigParams& params, std::string_view name);

// Sets every parameter's Name to its key, down through forms and tables.
void SetParamNames(ConfigParamMap& params);

}  // namespace vyro::baseconfig
