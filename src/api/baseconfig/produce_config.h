// produce configuration: the file classes (which extensions may be uploaded,
// up to which size, which versions are produced from them by which recipe),
// the recipes of the system's own file jobs, the merge of several
// configurations, their check, the lookups of the file machinery, and the
// per-class view that clients get.
//
// Contract: a configuration is read and compiled once per base-configuration
// load (CompileVASconfig), then shared read-only by every request and worker
// (BaseConfig::ProduceConfigCompiled); nothing here locks. Check and
// CompileExtensions write the configuration and run before it is shared.
// Reading form: YAML as a generic tree, decoded by the lenient JSON rules
// (keys in any letter case, unknown keys ignored); the JSON form writes the
// field names as declared here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/list.h"
#include "core/global/context_fwd.h"
#include "datasize/datasize.h"
#include "loca/loca_value.h"
#include "record/record.h"

namespace vyro::baseconfig {

struct File;
struct Recipe;
class Cookbooks;

// The full name of a recipe: "plugin:cookbook:recipe" for a plugin's
// cookbook, "cookbook:recipe" for a system one. Written as its text.
class RecipeName {
 public:
  RecipeName() = default;
  RecipeName(std::string name) : name_(std::move(name)) {}  // NOLINT
  RecipeName(const char* name) : name_(name) {}             // NOLINT

  const std::string& Text() const { return name_; }
  operator std::string_view() const { return name_; }  // NOLINT
  bool empty() const { return name_.empty(); }
  bool operator==(const RecipeName&) const = default;

  // The parts split at every ":": with three or more parts the first, the
  // first two joined by ":" and the third; with two parts "", the first and
  // the second; a name without ":" is all cookbook and has no recipe part,
  // so that it finds no recipe.
  std::string Plugin() const;
  std::string Cookbook() const;
  std::string Recipe() const;

 private:
  std::string name_;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const RecipeName& n);
RecipeName tag_invoke(const boost::json::value_to_tag<RecipeName>&, const boost::json::value& v);

// What a version entry and a metadata step share.
struct ProduceVersionConfigBase {
  // Source extensions for which the entry applies; for a metadata step an
  // empty list means every extension.
  std::vector<std::string> Extensions;
  // Empty: the version is not produced.
  baseconfig::RecipeName RecipeName;
  // Values of the recipe's parameters, typed by Recipe::Replace.
  std::map<std::string, boost::json::value> Params;

  // The job address of the plugin that provides the recipe: empty without
  // a plugin part. Throws "Plugin for metadata recipe %q not found" when
  // the context's plugin list has no such plugin; else its JobURL.
  std::string CompilePluginURL(const global::Context& ctx) const;

  static constexpr auto Fields() {
    using record::Field;
    using B = ProduceVersionConfigBase;
    return record::Describe(Field("Extensions", &B::Extensions).Json("Extensions"),
                            Field("RecipeName", &B::RecipeName).Json("RecipeName"),
                            Field("Params", &B::Params).Json("Params"));
  }
};

struct ProduceVersionConfig;

// One metadata step.
struct ProduceVersionConfigMetadata {
  ProduceVersionConfigBase Base;
  // The step also runs on versions, not only on originals.
  bool IncludeVersions = false;

  // A version entry with only the step's RecipeName and Params, to run the
  // step as a job.
  baseconfig::ProduceVersionConfig ProduceVersionConfig() const;

  static constexpr auto Fields() {
    using record::Field;
    using M = ProduceVersionConfigMetadata;
    return record::Describe(record::Embed(&M::Base),
                            Field("IncludeVersions", &M::IncludeVersions).Json("IncludeVersions"));
  }
};

// One version of a class, for the source extensions it lists.
struct ProduceVersionConfig {
  ProduceVersionConfigBase Base;
  std::string Name;
  // Empty: the original.
  std::string SourceVersion;
  bool Standard = false;
  bool Rightsmanagement = false;
  bool Watermark = false;
  std::vector<ProduceVersionConfigMetadata> CustomMetadata;
  loca::LocaValue Displayname;
  std::string Group;

  static constexpr auto Fields() {
    using record::Field;
    using V = ProduceVersionConfig;
    return record::Describe(
        record::Embed(&V::Base), Field("Name", &V::Name).Json("Name"),
        Field("SourceVersion", &V::SourceVersion).Json("SourceVersion"),
        Field("Standard", &V::Standard).Json("Standard"),
        Field("Rightsmanagement", &V::Rightsmanagement).Json("Rightsmanagement"),
        Field("Watermark", &V::Watermark).Json("Watermark"),
        Field("CustomMetadata", &V::CustomMetadata).Json("CustomMetadata"),
        Field("Displayname", &V::Displayname).Json("Displayname"),
        Field("Group", &V::Group).Json("Group"));
  }
};

class ProduceVersionConfigs : public base::List<ProduceVersionConfig> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;

  // The first entry of the name, or nullptr.
  const ProduceVersionConfig* ByName(std::string_view name) const;
  // The names of all entries, sorted ascending, repeats kept.
  std::vector<std::string> Names() const;
};
// The JSON form: the list of entries.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ProduceVersionConfigs& v);
ProduceVersionConfigs tag_invoke(const boost::json::value_to_tag<ProduceVersionConfigs>&,
                                 const boost::json::value& v);

// One file class.
struct ClassProduceConfig {
  // The class name (the key of the class in its configuration).
  std::string Name;
  // Lower-case extensions without dot; one extension belongs to at most
  // one class.
  std::vector<std::string> UploadEnabledExtensions;
  // 0: the configuration's UploadMaxFilesize.
  datasize::ByteSize UploadMaxFilesize;
  ProduceVersionConfigs Versions;

  // The entries to produce for a source of the extension: those listing
  // it with a recipe, the first of each name (a later one is skipped with
  // a warning). A null class gives none (debug log).
  static ProduceVersionConfigs ProduceVersions(const global::Context& ctx,
                                               const ClassProduceConfig* cls,
                                               std::string_view extension);

  static constexpr auto Fields() {
    using record::Field;
    using C = ClassProduceConfig;
    return record::Describe(
        Field("Name", &C::Name).Json("Name"),
        Field("UploadEnabledExtensions", &C::UploadEnabledExtensions)
            .Json("UploadEnabledExtensions"),
        Field("UploadMaxFilesize", &C::UploadMaxFilesize).Json("UploadMaxFilesize"),
        Field("Versions", &C::Versions).Json("Versions"));
  }
};

// The class of a file name.
struct FileClass {
  std::string Class;               // "unknown" when no class lists the extension
  std::string Extension;           // lower case, without the dot
  datasize::ByteSize MaxFilesize;  // the class's limit, 0 when it sets none
};

// The four metadata jobs.
struct ProduceMetadataConfig {
  ProduceVersionConfigMetadata Read;
  ProduceVersionConfigMetadata ExifRead;
  ProduceVersionConfigMetadata ExifWrite;
  ProduceVersionConfigMetadata ExifList;

  static constexpr auto Fields() {
    using record::Field;
    using M = ProduceMetadataConfig;
    return record::Describe(
        Field("Read", &M::Read).Json("read"), Field("ExifRead", &M::ExifRead).Json("exif_read"),
        Field("ExifWrite", &M::ExifWrite).Json("exif_write"),
        Field("ExifList", &M::ExifList).Json("exif_list"));
  }
};

struct ProduceConfig {
  // Files whose class is unknown may be uploaded.
  bool UploadAllowUnknown = false;
  // The upload size limit of classes that set none.
  datasize::ByteSize UploadMaxFilesize;
  // The recipes of the system's own jobs; they come from the system file
  // only (Merge leaves them).
  std::optional<ProduceVersionConfig> IIIF;
  std::optional<ProduceVersionConfig> Copy;
  ProduceMetadataConfig Metadata;
  std::optional<ProduceVersionConfig> Produce;
  std::optional<ProduceVersionConfig> XSLT;
  std::vector<ProduceVersionConfigMetadata> CustomMetadata;
  std::map<std::string, ClassProduceConfig> Classes;

  static constexpr auto Fields() {
    using record::Field;
    using P = ProduceConfig;
    return record::Describe(
        Field("UploadAllowUnknown", &P::UploadAllowUnknown).Json("UploadAllowUnknown,omitempty"),
        Field("UploadMaxFilesize", &P::UploadMaxFilesize).Json("UploadMaxFilesize,omitempty"),
        Field("IIIF", &P::IIIF).Json("IIIF,omitempty"),
        Field("Copy", &P::Copy).Json("Copy,omitempty"),
        Field("Metadata", &P::Metadata).Json("Metadata"),
        Field("Produce", &P::Produce).Json("Produce,omitempty"),
        Field("XSLT", &P::XSLT).Json("XSLT,omitempty"),
        Field("CustomMetadata", &P::CustomMetadata).Json("CustomMetadata,omitempty"),
        Field("Classes", &P::Classes).Json("Classes,omitempty"));
  }

  // Merges other into this configuration: with overwrite its upload
  // settings replace these (also when false or 0); its custom metadata
  // steps are appended; each of its classes adds the upload extensions not
  // yet present and appends its versions to the class of the name (made
  // when missing), whose limit it replaces only with overwrite. The special
  // entries are not merged. Never fails.
  void Merge(const global::Context& ctx, bool overwrite, const ProduceConfig& other);

  // Sets each class's Name to its key and checks the versions and the
  // upload extensions; throws the first of ProduceConfigVersionNameInvalid,
  // ProduceConfigVersionSettingsContradict, ProduceConfigDuplicateExtension,
  // ProduceConfigMissingUploadEnabledExtension and
  // ProduceConfigExtensionNotUnique (classes in key order). Builds the
  // extension list of ClassExtension.
  void Check();

  // Sets each class's Name to its key and builds the extension list of
  // ClassExtension (longest dotted extension first). Run once after the
  // classes changed, before the configuration is shared.
  void CompileExtensions();

  // The class whose dotted upload extension ends the lower-cased name,
  // the longest such extension winning ("tar.gz" before "gz"); else
  // "unknown" with the text after the last "." behind the last "/" (empty
  // when there is none) and the limit 0. A configuration that was never
  // compiled has no extensions: every name is "unknown".
  FileClass ClassExtension(std::string_view filename) const;

  // A copy of the class when it lists the extension among its upload
  // extensions, else none.
  std::optional<ClassProduceConfig> ProduceClass(const global::Context& ctx, std::string_view cls,
                                                 std::string_view extension) const;
  // "class.version" of every version entry (a later entry of a name
  // replaces an earlier one).
  std::map<std::string, ProduceVersionConfig> ClsVersions() const;
  // "class.version" of every version entry without rights management.
  std::vector<std::string> ClsVersionWithNoRights() const;

 private:
  // Built by CompileExtensions, longest dotted extension first.
  std::vector<FileClass> extensions_;  // Extension holds ".jpg"
};

// The client view of one version of a class.
struct ConfigUxoVersion {
  std::string Class;  // not written
  bool Export = false;
  std::string Group;
  bool Rightsmanagement = false;
  loca::LocaValue Displayname;
  bool Standard = false;
  std::string Version;
  bool Watermark = false;

  // "class.version".
  std::string DotName() const { return Class + "." + Version; }

  static constexpr auto Fields() {
    using record::Field;
    using U = ConfigUxoVersion;
    return record::Describe(
        Field("Class", &U::Class).Json("-"), Field("Export", &U::Export).Json("export"),
        Field("Group", &U::Group).Json("group"),
        Field("Rightsmanagement", &U::Rightsmanagement).Json("rightsmanagement"),
        Field("Displayname", &U::Displayname).Json("displayname"),
        Field("Standard", &U::Standard).Json("standard"),
        Field("Version", &U::Version).Json("version"),
        Field("Watermark", &U::Watermark).Json("watermark"));
  }
};

// The versions and the recipes offered for one class.
struct ConfigUxo {
  std::vector<ConfigUxoVersion> Versions;
  std::vector<std::shared_ptr<const baseconfig::Recipe>> Recipes;
};

// The client view per class name.
struct ConfigUxoMap {
  std::map<std::string, std::shared_ptr<ConfigUxo>> Classes;

  // The version a dotted name ("class.version") names: none unless the
  // text has exactly one "." and the class is known; "original" of a known
  // class always exists (rights management on); another version is a copy
  // of the class's first entry of that name with Class set.
  std::optional<ConfigUxoVersion> ByDotName(std::string_view dotName) const;
  // {"class": {"versions": [...], "recipes": [...]}, ...}
  boost::json::value JSON() const;
};

// The metadata steps that apply to a stored file: the configuration's Read
// step unless the file's technical metadata says that the producing job
// delivered it, then the steps of the file's stored version configuration
// and the configuration's own (for a version only those with
// IncludeVersions), each kept when its extensions and its recipe's
// extensions allow the file's extension; a step whose recipe is missing is
// logged and dropped. The context carries the base configuration.
std::vector<ProduceVersionConfigMetadata> CompileCustomMetadata(const global::Context& ctx,
                                                                const File& file);

// The system's produce configuration: "vas/produce_config_system.yml" of
// the directory "baseconfig" of the resources, decoded. Throws "Unable to
// read system produce config yml: Error in file: ..." or "...: Parsing
// error in file: ...", and "Unable to read system produce config: ..."
// for values of the wrong type.
ProduceConfig ReadSystemProduceConfig(const global::Context& ctx);

}  // namespace vyro::baseconfig
