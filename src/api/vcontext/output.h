// vcontext output options: the one record that steers a rendering of
// objects (API JSON, search answers, index documents, CSV, XML and JSON
// exports, plugin callbacks, backups): which system keys an object
// carries, whether values are written, how linked objects nest and with
// which options, which fields, columns and languages take part, and the
// CSV and XML variants.
//
// Contract: a caller takes a ready record for a format name
// (OutputByFormat) or from a constructor, adjusts single fields, and
// renders. The record is passed by value: each level that renders
// something deeper (a linked object, a nested row, the parents) changes
// its own copy. What a copy shares with its original is read-only during
// the rendering (the linked-option records, the sets, CSVExportOpts,
// CollectFields) or belongs to the one request that renders
// (CollectFieldsData). The linked-option records of the constructors are
// process-wide constants; a deep record may refer to itself, so renderers
// follow the links one level at a time. Absent references are null.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/language.h"
#include "api/user/pref_lang.h"
#include "api/vcontext/text_set.h"
#include "core/global/context_fwd.h"
#include "record/record.h"

namespace vyro::datamodel {
class Mask;
class Field;
class Table;
}  // namespace vyro::datamodel
namespace vyro::user {
struct User;
}
namespace vyro::object {
struct Value;
struct ExportFileForObject;
}  // namespace vyro::object

namespace vyro::vcontext {

class CollectFields;
class CollectFieldsData;
// The names of exported files by object row id; made by the exports.
struct FilenameInExportMap {
  std::map<int64_t, std::map<int64_t, std::string>> Paths;  // object row id, file id: path
};

// The CSV options of an export request.
struct CSVExportOpts {
  std::string Delimiter;
  std::string Quote;
  std::string Escape;
  bool UseBOM = false;
  bool LocalizedColumnNames = false;
  std::optional<std::string> Hierarchy;

  static constexpr auto Fields() {
    using O = CSVExportOpts;
    using record::Field;
    return record::Describe(
        Field("Delimiter", &O::Delimiter).Json("delimiter"),
        Field("Quote", &O::Quote).Json("quote"), Field("Escape", &O::Escape).Json("escape"),
        Field("UseBOM", &O::UseBOM).Json("use_bom"),
        Field("LocalizedColumnNames", &O::LocalizedColumnNames).Json("localized_column_names"),
        Field("Hierarchy", &O::Hierarchy).Json("hierarchy"));
  }
};

// The variants of the XML exports.
struct OutputXML {
  bool ExportList = false;
  // The mapped-XML codecs write one element per data language.
  bool ExportLocaForExiftool = false;
  bool ForOAIpmh = false;
};

// The files to write for one FILE value in an export; a failure throws.
using ExportFilesForObjectsFunc =
    std::function<std::vector<std::shared_ptr<object::ExportFileForObject>>(const object::Value&)>;

struct Output {
  std::string Format;  // "_format" at the top level
  bool FilesRealUrl = false;
  std::string FilenameTemplate;
  bool FilesShort = false;
  bool Values = false;
  bool MarshalValues = false;
  bool ZeroValues = false;  // empty fields rendered, zero values kept
  // Top level and object level keys.
  bool GeneratedRights = false;
  bool SystemIds = false;
  bool ObjectIds = false;
  bool Acl = false;
  bool Collections = false;
  bool Published = false;
  bool Tags = false;
  bool Standard = false;
  bool StandardExtended = false;
  bool Path = false;
  bool PoolStandard = false;
  bool PoolShort = false;  // also keeps "_tags", "_created", "_last_modified" out of CSV and XML
  bool BackupLevel = false;
  bool Changelog = false;
  bool Owner = false;
  bool IDWithLookupReference = false;
  bool IDWithLookupDefer = false;
  bool IDParentWithLookupDefer = false;
  bool SkipReverseNested = false;
  bool AllFields = false;
  bool ForPaths = false;
  bool ForIndexTopLevel = false;
  bool ForIndexFormat = false;
  bool ForPlugin = false;
  bool ForExport = false;
  bool StandardNoDuplicates = false;
  bool IndexFacets = false;
  bool WhoLookupByReference = false;
  bool GroupLookupByReference = false;
  bool PoolLookupByReference = false;
  bool FileLookupByReference = false;
  bool MarshalFieldInSearch = false;
  // Asks for stored password hashes in user records (backups). Writers ask
  // PasswordHashesAllowed(), never this flag alone.
  bool IncludePassword = false;
  bool Inheritance = false;  // inherited values rendered, marked "<column>:inherited"

  // Linked objects.
  int LinkedObjectDepth = 0;  // 0 for the main object
  std::string LinkedObjectEmbedMode;
  int MaxLinkedObjectDepth = 0;
  std::optional<int> LinkedObjectChildIdx;  // "_child_idx" of a linked object
  std::shared_ptr<const Output> LinkedObjectOutput;
  std::shared_ptr<const Output> LinkedObjectOutputDeep;

  // What is being rendered.
  const datamodel::Mask* Mask = nullptr;
  const datamodel::Field* Field = nullptr;  // through which a nested or linked object is reached
  int64_t ObjectID = 0;
  std::string ObjectUUID;

  // Fields and columns.
  bool Fields = false;  // collect CollectFields while rendering
  std::shared_ptr<const vcontext::CollectFields> CollectFields;
  std::shared_ptr<vcontext::CollectFieldsData> CollectFieldsData;
  TextSet ExcludeFields;  // full API names
  TextSet IncludeFields;
  TextSet IncludeForCollectFields;  // walked only to collect
  ColumnFlags IncludeColumns;       // CSV and XML exports
  std::shared_ptr<const vcontext::CSVExportOpts> CSVExportOpts;
  std::vector<std::string> CSVColumnNames;
  OutputXML XML;

  // Languages.
  baseconfig::LanguageConfigs StandardLangs;
  user::PrefLang PrefLang;

  bool SortNested = false;
  bool JSONSingleObject = false;
  vcontext::ExportFilesForObjectsFunc ExportFilesForObjectsFunc;
  std::shared_ptr<const vcontext::FilenameInExportMap> FilenameInExportMap;
  const object::Value* ParentValue = nullptr;  // the value that owns this rendering
  int64_t ObjectIdMaskfilter = 0;  // "__object_id_maskfilter" in index documents when > 0
  // The best-mask filter of HTML and IIIF exports and of searches; opaque
  // here.
  std::shared_ptr<const void> BestMaskFilter;
  std::shared_ptr<const user::User> User;  // rights and display
  TextSet StandardVersions;                // "<class>.<version>" of standard file versions

  // Accepts the merge modes "all", "none", "not_in_main_search",
  // "not_in_main_search_unless_reverse" and "": sets MaxLinkedObjectDepth
  // (a negative depth as 0) and LinkedObjectEmbedMode. Another mode throws
  // "ExportFile.outputContext: Unknown merge_linked_objects: %q" and
  // changes nothing.
  void SetMergeDepth(std::string_view mode, int depth);
  // The options for the parents of the object being rendered: the parents
  // record with the parent mask of Mask, keeping the XML variants, user,
  // languages, standard versions, index format, plugin flag and export
  // files function; PathsContext also sets ForPaths.
  Output PathContext() const;
  Output PathsContext() const;
  // "_generated_rights" always; with IncludeFields the listed names, and
  // an unlisted one when ExcludeFields is set and does not list it;
  // otherwise every name that ExcludeFields does not list.
  bool IncludeField(std::string_view fullApiName) const;
  bool HasIncludeField() const;
  // Without IncludeColumns every column; else the ones listed with true
  // and, with prefixMatch, those with a listed sub-column (name + ".").
  bool IncludeColumn(std::string_view name, bool prefixMatch) const;
  // The column's header text in a CSV export: the name itself unless
  // CSVExportOpts asks for localized column names; then for a system name
  // ("_...") the text of "server.system_column.<name>", else the best
  // localized name of the table's column of that name, in the frontend
  // languages. A name that is no column of the table (or no table) gives
  // the name itself.
  std::string CSVName(std::string_view name, const datamodel::Table* table) const;
  // Whether a top-level key of an object goes into CSV and XML exports.
  bool ExportToXMLorCSV(std::string_view key) const;
  // Whether user records carry their stored password hash: asked for, and
  // the output's user holds "system.root". Files written with them are
  // created with mode 0600.
  bool PasswordHashesAllowed() const;
  const std::string& String() const { return Format; }
};

// Format for an absent record.
std::string String(const Output* o);

// The ready options for "full", "long", "standard_extended", "short",
// "standard", "full_inheritance" and "long_inheritance", with
// StandardVersions of the context. Any other name, the empty one too,
// throws "Unknown format: \"%s\"".
Output OutputByFormat(const global::Context& ctx, std::string_view format);

// The constructors of the formats, each with StandardVersions of the
// context and its linked-object options.
Output OutputLong(const global::Context& ctx);
Output OutputFull(const global::Context& ctx);
Output OutputStandardExtended(const global::Context& ctx);
Output OutputExport(const global::Context& ctx);
// Also PrefLang of the base configuration's languages: Frontend its
// frontend languages, Data and Search its database languages. The context
// must carry the base configuration.
Output OutputIndex(const global::Context& ctx);
// Without StandardVersions; ForIndexFormat as given.
Output OutputReverse(const global::Context& ctx, bool forIndex);

// The names "<class>.<version>" of the file versions that the base
// configuration's produce configuration marks standard.
TextSet StandardVersions(const global::Context& ctx);

}  // namespace vyro::vcontext
