// cookbooks: YAML files of named recipes, each recipe a list of exec
// definitions with typed parameters; their reading, the full names, the
// lookup by full recipe name and the typing of a version's parameter values
// into placeholders.
//
// Contract: cookbooks are read and checked once per base-configuration load
// (CompileVASconfig), then shared read-only (BaseConfig::Cookbooks).
// Recipe::Replace writes only the placeholder set it is given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/baseconfig/produce_config.h"
#include "api/fileexec/fileexec.h"
#include "base/list.h"
#include "record/record.h"

namespace vyro::baseconfig {

struct VersionReplacer;

// One parameter of a recipe.
struct RecipeTargetParam {
  std::string Type;  // "int", "select" or "string"
  std::string Description;
  int64_t DefaultInt = 0;
  std::string DefaultString;
  bool DefaultBool = false;
  bool Mandatory = false;
  bool Hidden = false;
  fileexec::MatchIntRange IntRange;
  std::vector<std::string> Options;
  std::string Regex;
  std::string FileType;
  std::string FileName;

  static constexpr auto Fields() {
    using record::Field;
    using P = RecipeTargetParam;
    return record::Describe(
        Field("Type", &P::Type).Json("Type"), Field("Description", &P::Description).Json("Description"),
        Field("DefaultInt", &P::DefaultInt).Json("DefaultInt"),
        Field("DefaultString", &P::DefaultString).Json("DefaultString"),
        Field("DefaultBool", &P::DefaultBool).Json("DefaultBool"),
        Field("Mandatory", &P::Mandatory).Json("Mandatory"),
        Field("Hidden", &P::Hidden).Json("Hidden"),
        Field("IntRange", &P::IntRange).Json("IntRange"),
        Field("Options", &P::Options).Json("Options"), Field("Regex", &P::Regex).Json("Regex"),
        Field("FileType", &P::FileType).Json("FileType"),
        Field("FileName", &P::FileName).Json("FileName"));
  }
};

// An output file of a job read back as metadata.
struct MetadataFileMapping {
  std::string File;
  bool Fulltext = false;
  std::map<std::string, boost::json::value> MapGJSON;

  static constexpr auto Fields() {
    using record::Field;
    using M = MetadataFileMapping;
    return record::Describe(Field("File", &M::File).Json("File"),
                            Field("Fulltext", &M::Fulltext).Json("Fulltext"),
                            Field("MapGJSON", &M::MapGJSON).Json("MapGJSON"));
  }
};

struct Recipe {
  // The key in its cookbook.
  std::string Name;
  std::string Description;
  // Required. "_" classes (but "_metadata") and "_" names are not offered
  // to clients.
  std::string Class;
  std::string ProduceClass;
  // Empty: all.
  std::vector<std::string> Extensions;
  bool RequireObject = false;
  bool RequireWatermark = false;
  std::map<std::string, RecipeTargetParam> Params;
  std::vector<MetadataFileMapping> Metadata;
  // The first whose conditions hold is used.
  std::vector<fileexec::Exec> Execs;
  // "cookbook:recipe", set by Cookbooks::CheckAndSetDefaults.
  std::string RecipeName;

  bool ProvidesMetadata() const { return !Metadata.empty(); }
  bool RequiresDataFromObject() const { return RequireObject || RequireWatermark; }

  // Types and checks the values against the parameters and sets
  // "%<param>%" for each: "int" (a text replaced and read in decimal, ""
  // as 0, a number cut to its whole part; the IntRange bounds through
  // IntOrReplace; no value: DefaultInt unchecked), "select" (a text
  // replaced and one of Options; no value: DefaultString replaced, or
  // nothing when it is empty), "string" (no value or "": DefaultString
  // replaced; else replaced and matched anywhere against Regex). Throws
  // RecipeParamUnsupportedValue, RecipeParamMinIntValue,
  // RecipeParamMaxIntValue, RecipeParamRegexParse, RecipeParamRegexMatch or
  // RecipeParamUnknownType; the placeholders set so far stay. Values of
  // undeclared parameters are ignored.
  void Replace(VersionReplacer& repl,
               const std::map<std::string, boost::json::value>& values) const;

  static constexpr auto Fields() {
    using record::Field;
    using R = Recipe;
    return record::Describe(
        Field("Name", &R::Name).Json("Name"), Field("Description", &R::Description).Json("Description"),
        Field("Class", &R::Class).Json("Class"),
        Field("ProduceClass", &R::ProduceClass).Json("ProduceClass"),
        Field("Extensions", &R::Extensions).Json("Extensions"),
        Field("RequireObject", &R::RequireObject).Json("RequireObject"),
        Field("RequireWatermark", &R::RequireWatermark).Json("RequireWatermark"),
        Field("Params", &R::Params).Json("Params"), Field("Metadata", &R::Metadata).Json("Metadata"),
        Field("Execs", &R::Execs).Json("Execs"),
        Field("RecipeName", &R::RecipeName).Json("RecipeName"));
  }
};

struct Cookbook {
  // A plugin's cookbook is named "plugin:cookbook".
  std::string Name;
  std::string Description;
  std::string Homepage;
  std::map<std::string, baseconfig::Recipe> Recipes;

  static constexpr auto Fields() {
    using record::Field;
    using C = Cookbook;
    return record::Describe(Field("Name", &C::Name).Json("Name"),
                            Field("Description", &C::Description).Json("Description"),
                            Field("Homepage", &C::Homepage).Json("Homepage"),
                            Field("Recipes", &C::Recipes).Json("Recipes"));
  }
};

class Cookbooks : public base::List<Cookbook> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;

  // Sets every recipe's RecipeName to "cookbook:recipe"; throws "Recipe:
  // %q must define a class" for a recipe without class.
  void CheckAndSetDefaults();
  // The first cookbook of the name, or nullptr.
  const Cookbook* ByName(std::string_view name) const;
  // The recipe of the full name (cookbook part, then recipe part), or
  // nullptr.
  const baseconfig::Recipe* Recipe(const baseconfig::RecipeName& name) const;
};

// The production part of a plugin.
struct VASconfig {
  baseconfig::Cookbooks Cookbooks;
  baseconfig::ProduceConfig ProduceConfig;
};

// A cookbook from its YAML text, each recipe's Name set to its key. Throws
// "Unable to unmarshal recipe yaml: ..." for bad YAML and "Unable to
// unmarshal recipe json: ..." for values of the wrong type.
Cookbook unmarshalRecipe(std::string_view yaml);

// The ten system cookbooks of the directory "baseconfig/vas/cookbooks" of
// the resources, appended in their fixed order. Throws "Unable to read
// cookbook %q: ..." or "Unable to unmarshal cookbook %q: ..."; the
// cookbooks read before a failure stay appended.
void ReadSystemCookbooks(Cookbooks& into);

}  // namespace vyro::baseconfig
