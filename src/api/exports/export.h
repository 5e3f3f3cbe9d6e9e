// exports: user-owned export jobs (tables "export", "export_field",
// "export_transport" and "export_file"): the stored records with their JSON
// column forms, loading a list with everything it refers to, saving with
// ids from "export.id" and events after the commit, updates, deletion, the
// filter of the export list and the small record operations of a run.
//
// Contract: every operation works in the caller's transaction; only the
// events of Save are written after the commit, in a write transaction of
// their own. Failures are thrown as base::Error with the contexts each
// function names. Loaded records belong to the caller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/acl/right_list.h"
#include "api/file/types/types.h"
#include "api/schedule/schedule.h"
#include "api/userevent/userevent.h"
#include "api/vcontext/output.h"
#include "base/boxed.h"
#include "base/list.h"
#include "core/global/context_fwd.h"
#include "record/record.h"
#include "rowsmith/value.h"

namespace vyro::database {
class Tx;
}
namespace vyro::baseconfig {
struct File;
}
namespace vyro::mapping {
struct Mapping;
}
namespace vyro::user {
struct User;
}
namespace vyro::object {
struct Value;
struct ExportFileForObject;
}  // namespace vyro::object
namespace vyro::objectexport {
class ObjectStream;
}
namespace vyro::file::contents {
struct DeliverContext;
}
namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace vyro::exports {

using Time = rowsmith::Time;

// Settings of a version made for the export ("custom" kind).
struct ExportCustomVersion {
  bool Watermark = false;
  std::string JpegQuality{};
  std::string Format{};
  std::string Colorspace{};
  std::string Size{};
  std::string CustomSize{};
  int64_t CustomSizePixel = 0;
  int64_t CustomWidthPixel = 0;
  int64_t CustomHeightPixel = 0;
  std::optional<file::types::Transform> Transform{};

  static constexpr auto Fields() {
    using record::Field;
    using C = ExportCustomVersion;
    return record::Describe(
        Field("Watermark", &C::Watermark).Json("watermark,omitempty"),
        Field("JpegQuality", &C::JpegQuality).Json("jpeg_quality,omitempty"),
        Field("Format", &C::Format).Json("format,omitempty"),
        Field("Colorspace", &C::Colorspace).Json("colorspace,omitempty"),
        Field("Size", &C::Size).Json("size,omitempty"),
        Field("CustomSize", &C::CustomSize).Json("custom_size,omitempty"),
        Field("CustomSizePixel", &C::CustomSizePixel).Json("custom_size_pixel,omitempty"),
        Field("CustomWidthPixel", &C::CustomWidthPixel).Json("custom_width_pixel,omitempty"),
        Field("CustomHeightPixel", &C::CustomHeightPixel).Json("custom_height_pixel,omitempty"),
        Field("Transform", &C::Transform).Json("transform,omitempty"));
  }
};

// One version to export of a file: its kind ("original", "version",
// "current", "custom"), the metadata rule and the version name.
struct ExportVersion {
  std::string Type{};
  std::optional<boost::json::value> Metadata{};  // as posted
  std::string Version{};
  std::optional<ExportCustomVersion> Custom{};
  int64_t MetadataMappingId = 0;                        // derived from Metadata
  std::string MetadataFormat{};                         // derived from Metadata
  std::shared_ptr<mapping::Mapping> metadataMapping{};  // not stored; filled by the load

  static constexpr auto Fields() {
    using record::Field;
    using V = ExportVersion;
    return record::Describe(
        Field("Type", &V::Type).Json("type,omitempty"),
        Field("Metadata", &V::Metadata).Json("metadata,omitempty"),
        Field("Version", &V::Version).Json("version,omitempty"),
        Field("Custom", &V::Custom).Json("custom,omitempty"),
        Field("MetadataMappingId", &V::MetadataMappingId).Json("metadata_mapping_id,omitempty"),
        Field("MetadataFormat", &V::MetadataFormat).Json("metadata_format,omitempty"));
  }
};

using ExportVersions = std::vector<ExportVersion>;

// The metadata rules and the custom settings of each version checked, in
// order; the first failure is thrown. Custom settings are held to the
// values the image production accepts.
void CheckVersions(ExportVersions& versions);
// The versions as clients see them: without the derived metadata keys.
boost::json::value VersionsToApi(const ExportVersions& versions);

// File class name to the versions to export.
using ExportClasses = std::map<std::string, ExportVersions>;

// The choice made for one stored file.
struct ExportAsset {
  std::string ExportType{};  // "export_default", "dont_export", "export_versions"
  ExportVersions Versions{};
  int64_t UxoParentId = 0;
  bool JSON = false;

  static constexpr auto Fields() {
    using record::Field;
    using A = ExportAsset;
    return record::Describe(Field("ExportType", &A::ExportType).Json("export_type,omitempty"),
                            Field("Versions", &A::Versions).Json("versions,omitempty"),
                            Field("UxoParentId", &A::UxoParentId).Json("uxo_parent_id,omitempty"),
                            Field("JSON", &A::JSON).Json("json,omitempty"));
  }
};

// Stored file id (decimal text) to its choice.
using ExportAssets = std::map<std::string, ExportAsset>;

// What an export file holds: the (object id, mask id) pairs in order, the
// CSV columns, the metadata-tool arguments and the version it was made
// from.
struct ExportInfo {
  std::vector<std::vector<int64_t>> ObjectInfo{};
  std::vector<std::string> CSVColumns{};
  std::vector<std::string> ExiftoolArgs{};
  std::optional<exports::ExportVersion> ExportVersion{};

  static constexpr auto Fields() {
    using record::Field;
    using I = ExportInfo;
    return record::Describe(Field("ObjectInfo", &I::ObjectInfo).Json("object_info"),
                            Field("CSVColumns", &I::CSVColumns).Json("csv_columns"),
                            Field("ExiftoolArgs", &I::ExiftoolArgs).Json("exiftool_args"),
                            Field("ExportVersion", &I::ExportVersion).Json("export_version"));
  }
};

using ExportProduceOptions = boost::json::object;

// The producer of an export file.
using ExportProducer = std::string;
// The content type of a producer's files: "" for the empty producer; any
// producer but "csv", "xml", "html", "iiif" and "json" is a programming
// fault (base::Panic "Unsupported type \"<p>\"for content type").
std::string ContentType(const ExportProducer& producer);

// One field of an export ("field" or "uxo_field").
struct ExportFieldData {
  std::string Type{};
  std::string Format{};
  std::string Version{};

  static constexpr auto Fields() {
    using record::Field;
    using D = ExportFieldData;
    return record::Describe(Field("Type", &D::Type).Json("type"),
                            Field("Format", &D::Format).Json("format"),
                            Field("Version", &D::Version).Json("version"));
  }
};

struct ExportField {
  int64_t ExportId = 0;
  std::string Type{};
  std::string ColumnApiName{};
  bool Files = false;
  std::optional<std::vector<ExportFieldData>> Data{};

  static constexpr auto Fields() {
    using record::Field;
    using F = ExportField;
    return record::Describe(
        Field("ExportId", &F::ExportId).Column("export_id"), Field("Type", &F::Type).Column("type"),
        Field("ColumnApiName", &F::ColumnApiName).Column("column_api_name"),
        Field("Files", &F::Files).Column("files"), Field("Data", &F::Data).Column("uxo_data,json"));
  }
};

class ExportFields : public base::List<ExportField> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  // The first field of the kind with the column API name, or none.
  const ExportField* ByColumnApiName(std::string_view columnApiName, std::string_view kind) const;
};

struct Export;

// One file of an export's last run.
struct ExportFile {
  int64_t ExportId = 0;
  Time DateCreated{};
  std::string Path{};
  std::string ContentType{};
  int64_t FirstIdx = 0;
  int64_t LastIdx = 0;
  std::optional<int64_t> FileID{};
  int64_t FileSize = 0;
  bool Hidden = false;
  ExportProducer Producer{};
  std::optional<std::string> PluginAction{};
  base::Boxed<ExportInfo> Info{};  // null when not loaded (most rows of a list)

  exports::Export* Export = nullptr;               // not stored: the owner
  std::shared_ptr<vyro::baseconfig::File> File{};  // not stored: filled by the load
  // Not stored: the owner of a file made by ExportFileFromFile.
  std::shared_ptr<exports::Export> standalone{};

  // The last element of Path split at "/" (Path itself without "/").
  std::string Basename() const;
  // Fills the record from the row of (ExportId, Path); a missing row or a
  // failure throws "ExportFile: Cannot load export file.: ...".
  void Load(database::Tx& tx);
  // The output options this file is rendered with. The transaction's
  // context must carry the session and the base configuration; Export must
  // be set. For the data producers the options carry the per-file-value
  // function, which runs its statements on tx (in turns with the file's
  // object stream, rowsmith/rowsmith.h): the options must not outlive tx.
  vcontext::Output OutputContext(database::Tx& tx) const;
  // The file's objects (Info.ObjectInfo), loaded by a task on tx in chunks
  // of 1000 into a queue of 2000. The stream ends early with a failure
  // (an unknown mask, a failed load, a fault) that its reader's Pop
  // throws. When the reader's last reference goes, the queue is closed and
  // the task is waited for, so the caller may end tx right after; tx must
  // stay open until then.
  std::shared_ptr<objectexport::ObjectStream> loadObjectStream(database::Tx& tx) const;

  // Writes the file to the client: the headers, then by producer the
  // asset (exportDeliverFile) or the data rendered from the objects with
  // the rights of the export's owner, in one read transaction, with one
  // OBJECT_DOWNLOAD event per object written (HEAD: the headers only).
  // Export must be set and loaded with its owner. On failure the headers
  // and part of the body may have gone out; the caller answers the error.
  // Throws "ExportFile: Unsupported export producer %q" and "ExportFile:
  // Error exporting objects: ...".
  void Serve(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
             file::contents::DeliverContext dc);
  // The stored file with the owner's right on its original (with Download
  // the download right): as stored, produced on the fly from the query's
  // "size", "width", "height" and "format", or as the custom version of
  // Info.ExportVersion. Through the logging response writer the file
  // download event is stored. Throws "ExportFile: Cannot load file: ...",
  // "unable to parse query string for produce params: ..." and the
  // delivery's failures.
  void exportDeliverFile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                         file::contents::DeliverContext& dc);
  // The custom version of file made by the on-demand produce recipe.
  void deliverCustomVersion(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                            const baseconfig::File& file, const file::contents::DeliverContext& dc);

  static constexpr auto Fields() {
    using record::Field;
    using F = ExportFile;
    return record::Describe(Field("ExportId", &F::ExportId).Column("export_id"),
                            Field("DateCreated", &F::DateCreated).Column("date_created"),
                            Field("Path", &F::Path).Column("path"),
                            Field("ContentType", &F::ContentType).Column("content_type"),
                            Field("FirstIdx", &F::FirstIdx).Column("first_idx"),
                            Field("LastIdx", &F::LastIdx).Column("last_idx"),
                            Field("FileID", &F::FileID).Column("file_id"),
                            Field("FileSize", &F::FileSize).Column("file_size"),
                            Field("Hidden", &F::Hidden).Column("hidden"),
                            Field("Producer", &F::Producer).Column("producer"),
                            Field("PluginAction", &F::PluginAction).Column("plugin_action"),
                            Field("Info", &F::Info).Column("export_info,json"));
  }
};

using ExportFiles = std::vector<ExportFile>;

// The e-mail part of a transport as stored: each key left out when empty.
struct ExportTransportEmail {
  std::string Message{};
  std::vector<boost::json::value> Recipient{};  // principal records

  acl::WhoList whoList{};  // not stored: the recipients as principals
  // Not stored: recipients posted as new e-mail users, each with the
  // principal in whoList that gets the user's id once the user is known.
  struct InlineRecipient {
    std::shared_ptr<vyro::user::User> User{};
    std::shared_ptr<acl::Who> Who{};
  };
  std::vector<InlineRecipient> inlineRecipients{};

  static constexpr auto Fields() {
    using record::Field;
    using E = ExportTransportEmail;
    return record::Describe(Field("Message", &E::Message).Json("Message,omitempty"),
                            Field("Recipient", &E::Recipient).Json("Recipient,omitempty"));
  }
};

// Where the result goes: a plugin callback, e-mail, and a link key.
struct ExportTransport {
  int64_t ID = 0;
  int64_t ExportId = 0;
  std::string Plugin{};
  std::optional<boost::json::object> Options{};
  ExportTransportEmail Email{};
  std::string UUID{};

  std::string externalURL{};  // not stored: the link of UUID, made by the load
  std::string pluginName{};
  std::string pluginCallbackName{};

  // Resolves Plugin among the "export_transport" callbacks of the loaded
  // plugins; on failure both names stay empty and the error is thrown
  // wrapped in "export transport plugin".
  void setPlugin(const global::Context& ctx);

  static constexpr auto Fields() {
    using record::Field;
    using T = ExportTransport;
    return record::Describe(Field("ID", &T::ID).Column("id,pk,omitempty"),
                            Field("ExportId", &T::ExportId).Column("export_id"),
                            Field("Plugin", &T::Plugin).Column("plugin"),
                            Field("Options", &T::Options).Column("options,json"),
                            Field("Email", &T::Email).Column("email,json"),
                            Field("UUID", &T::UUID).Column("uuid"));
  }
};

using ExportTransportList = std::vector<ExportTransport>;

struct Export {
  int64_t Id = 0;
  int64_t DatamodelId = 0;
  int64_t Version = 0;
  int64_t UserId = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> LastRunAt{};
  int64_t LastRelevantObjectCount = 0;
  std::optional<Time> LastRelevantRunAt{};
  std::optional<Time> NextRunAt{};
  std::string Status{};
  std::string Type{};
  std::optional<std::string> Name{};
  boost::json::value Search{};  // the search request as posted
  ExportFields FieldList{};     // not stored here: rows of "export_field"
  ExportClasses Classes{};
  ExportAssets Assets{};
  std::optional<vcontext::CSVExportOpts> CSV{};
  std::string MergeLinkedObjects{};
  int64_t MergeMaxDepth = 0;
  bool XML = false;
  bool XMLOneFilePerObject = false;
  std::string XMLFormat{};
  std::optional<int64_t> XMLMappingId{};
  std::optional<int64_t> XSLTFileId{};
  bool NoInheritance = false;
  bool JSON = false;
  bool JSONOneFilePerObject = false;
  std::optional<int64_t> BatchSize{};
  bool Flat = false;
  bool FilenameOriginal = false;
  std::string FilenameTemplate{};
  std::optional<ExportProduceOptions> ProduceOptions{};
  bool AllLanguages = false;
  std::optional<std::vector<schedule::Schedule>> Schedules{};  // checked

  // not stored
  ExportFiles Files{};
  userevent::EventList Events{};
  ExportTransportList Transports{};
  std::shared_ptr<Export> currentExport{};
  std::shared_ptr<mapping::Mapping> xmlMapping{};
  std::shared_ptr<baseconfig::File> xsltFile{};
  std::shared_ptr<vyro::user::User> user{};
  bool allFileVersions = false;
  std::string pluginName{};
  std::string pluginCallbackName{};
  std::map<int64_t, std::map<int64_t, std::string>> filenameInExport{};
  std::vector<std::string> pluginLog{};

  int64_t GetId() const { return Id; }

  // The position rule of data files: "<first+1>.<ext>" for a file of one
  // object, else "<first+1>-<last+1>.<ext>".
  std::string buildPath(std::string_view extension, const ExportFile& f) const;
  // The asset entries of one file value, with the warnings of files left
  // out (the warnings' texts). A value that is no single-file value gives
  // none. Throws ErrFileNotDone for an unfinished file and the failures of
  // the version entries ("Getting versions: ...", "Getting data version:
  // ..."). Statements run on tx, whose context carries the session.
  std::pair<std::vector<std::string>, std::vector<std::shared_ptr<object::ExportFileForObject>>>
  CompileExportFiles(database::Tx& tx, const object::Value& v, const vcontext::Output& out);
  // The data files of one batch from the template (FirstIdx, LastIdx and
  // the object pairs): the XML files, then the JSON files, then the CSV
  // file. Throws "Unable to load columns for csv export: ...".
  ExportFiles ExpandDataFiles(database::Tx& tx, const ExportFile& tmpl);

  // The name, else "vyro-" + type + "-" + id.
  std::string CompileName() const;

  // Serves the file whose Path equals path (ErrFileNotFound without one):
  // its record loaded whole in a read transaction on ctx, with Download
  // set and "disposition" "attachment" of the query making an attachment.
  // The export must have been loaded with its files.
  void ServeFile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                 const std::string& path, const file::contents::DeliverContext& dc);
  // The files whose Path begins with prefix, each produced as when served
  // alone (ForceCopy and Download set), as one ZIP answer of stored
  // entries below the folder CompileName(), streamed. These write their
  // own answers, errors included: 404 with "ExportFile: \"%s\" not
  // found." when nothing matches, the JSON error with 500 when a member
  // fails before anything was sent; a later failure cuts the answer off.
  void ExportZIPfile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     const std::string& prefix, const file::contents::DeliverContext& dc);
  // The same as a gzip-compressed tar archive; members without a known size
  // (data files, assets written with metadata-tool arguments) pass through
  // a temporary file of the configured temporary directory.
  void ExportTARfile(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
                     const std::string& prefix, const file::contents::DeliverContext& dc);
  // Resolves ProduceOptions["plugin"] among the "export" callbacks: a value
  // that is no text throws "export.produce_options.plugin wrong type %T";
  // a text with ":" must name a callback ("export.produce_options.plugin:
  // ..."); none, or a text without ":", leaves the export without plugin.
  void setPlugin(const global::Context& ctx);

  // Save of this export, then its file rows replaced by Files; the
  // version stays. Without id a programming fault.
  void SaveWithFiles(database::Tx& tx);
  // Version + 1, the row written and an OBJECT_UPDATE event saved in the
  // same transaction.
  void Update(database::Tx& tx);
  // The row goes (fields, transports and files cascade) and an
  // OBJECT_DELETE event records its state.
  void Delete(database::Tx& tx);

  static constexpr auto Fields() {
    using record::Field;
    using E = Export;
    return record::Describe(
        Field("Id", &E::Id).Column("id,pk,omitempty"),
        Field("DatamodelId", &E::DatamodelId).Column("datamodel_id"),
        Field("Version", &E::Version).Column("version"),
        Field("UserId", &E::UserId).Column("user_id"),
        Field("CreatedAt", &E::CreatedAt).Column("created_at"),
        Field("UpdatedAt", &E::UpdatedAt).Column("updated_at"),
        Field("LastRunAt", &E::LastRunAt).Column("last_run_at,omitempty"),
        Field("LastRelevantObjectCount", &E::LastRelevantObjectCount)
            .Column("last_relevant_object_count"),
        Field("LastRelevantRunAt", &E::LastRelevantRunAt).Column("last_relevant_run_at,omitempty"),
        Field("NextRunAt", &E::NextRunAt).Column("next_run_at,omitempty"),
        Field("Status", &E::Status).Column("status"), Field("Type", &E::Type).Column("type"),
        Field("Name", &E::Name).Column("name"), Field("Search", &E::Search).Column("search,json"),
        Field("Classes", &E::Classes).Column("classes,json"),
        Field("Assets", &E::Assets).Column("assets,json"), Field("CSV", &E::CSV).Column("csv,json"),
        Field("MergeLinkedObjects", &E::MergeLinkedObjects).Column("merge_linked_objects"),
        Field("MergeMaxDepth", &E::MergeMaxDepth).Column("merge_max_depth"),
        Field("XML", &E::XML).Column("xml"),
        Field("XMLOneFilePerObject", &E::XMLOneFilePerObject).Column("xml_one_file_per_object"),
        Field("XMLFormat", &E::XMLFormat).Column("xml_format"),
        Field("XMLMappingId", &E::XMLMappingId).Column("xml_mapping_id"),
        Field("XSLTFileId", &E::XSLTFileId).Column("xslt_file_id"),
        Field("NoInheritance", &E::NoInheritance).Column("no_inheritance"),
        Field("JSON", &E::JSON).Column("json"),
        Field("JSONOneFilePerObject", &E::JSONOneFilePerObject).Column("json_one_file_per_object"),
        Field("BatchSize", &E::BatchSize).Column("batch_size"),
        Field("Flat", &E::Flat).Column("flat"),
        Field("FilenameOriginal", &E::FilenameOriginal).Column("filename_original"),
        Field("FilenameTemplate", &E::FilenameTemplate).Column("filename_template"),
        Field("ProduceOptions", &E::ProduceOptions).Column("produce_options,json"),
        Field("AllLanguages", &E::AllLanguages).Column("all_languages"),
        Field("Schedules", &E::Schedules).Column("schedules,json"));
  }
};

// The options of a load.
struct LoadContext {
  std::string Where{};  // selects the rows instead of the list's ids
  rowsmith::Args WhereArgs{};
  bool FullFiles = false;  // the info of every file, not only of stored files
  std::string Format{};    // "short", "long", "standard" or empty
  // Only what the API form shows of the file rows (path, size, time,
  // hidden): no info and no stored-file records, whose memory would grow
  // with the export for every answer of its record.
  bool ApiFilesOnly = false;
};

class ExportList : public base::List<std::shared_ptr<Export>> {
 public:
  using List::List;
  using List::operator[];
  using List::push_back;
  using List::reserve;

  // With Where (only on an empty list) appends the rows it selects; else
  // fills every listed record by id (an id may repeat). Then the fields,
  // transports, files and (unless "short") events, and the referred
  // mapping profiles, stored files and owners.
  void Load(database::Tx& tx, const LoadContext& options);
  // Inserts version 1 records (ids from "export.id") and updates the
  // others, replacing their field and transport rows; the events are
  // saved after the commit.
  void Save(database::Tx& tx);
  // One OBJECT_INSERT (version 1) or OBJECT_UPDATE event per record.
  event::EventList getEvents() const;
};

// Load of a one-element list; failure context "LoadById".
std::shared_ptr<Export> LoadById(database::Tx& tx, int64_t id, const LoadContext& options);

// The filter text of the export list: one condition text per group that
// has one, and the values of their placeholders in order. Throws "Unknown
// column %q".
struct FilterWhere {
  std::vector<std::string> Groups{};
  rowsmith::Args Args{};
};
FilterWhere ExportFilterWhere(std::string_view filter);

// The entry for one version of the file value, none when the version is
// not produced for the value's object. Throws ErrFileNotDone,
// ErrWarningExportFile (the caller may not download the file) and the
// unknown kinds and missing version names.
std::shared_ptr<object::ExportFileForObject> exportFileForObjectFromExportVersion(
    database::Tx& tx, const object::Value& v, const vcontext::Output& out,
    const ExportVersion& version);
// The entry's file name from the template of the options (see
// object::FlagsForFile), with the custom version's overrides.
std::string compileFilename(const object::ExportFileForObject& entry, const vcontext::Output& out);
// The path of an asset file inside the export made safe: each "/"
// separated segment loses its control characters and backslashes; empty,
// "." and ".." segments (a leading "/" too) are dropped; nothing left
// gives the file id.
std::string SafeAssetName(std::string_view name, int64_t fileId);
// A stored file as a stand-alone export file of a new export owned by the
// context's session user.
ExportFile ExportFileFromFile(const global::Context& ctx, std::shared_ptr<baseconfig::File> file);

}  // namespace vyro::exports
