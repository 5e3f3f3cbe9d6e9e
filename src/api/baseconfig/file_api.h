// file api: the one JSON form of a stored file (FileApi with its versions
// FileApiVersion), the options that shape it (ApiFlags), the reverse
// conversion of a posted form into File records, the order of versions by
// size, file-name templates and the short-cut to a file's IIIF URL.
//
// Contract: pure conversions of the records given, from any task; nothing
// is read from storage or the database, nothing locks (the preview image of
// a BlurHash comes from a process-wide bounded map, file/preview).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_lookup.h"
#include "api/baseconfig/version_replacer.h"
#include "api/file/types/types.h"
#include "record/record.h"

namespace vyro::baseconfig {

// The rights check of showing ("asset_show") or downloading
// ("asset_download") a class version ("image.preview") of a file.
using HasRightFunc =
    std::function<bool(const File& file, std::string_view classVersion, std::string_view right)>;

struct FileApiVersion;
using FileApiVersionMap = std::map<std::string, FileApiVersion>;

struct ApiFlags {
  // Version URLs are the files' remote URLs; no deep links.
  bool RealUrl = false;
  bool Versions = false;
  bool Metadata = false;
  // Not 0: only versions produced for this object (or for none).
  int64_t FilterObjectID = 0;
  // A file with a reference is shown in its short lookup form.
  bool LookupByReference = false;
  // Each version carries "class_version_status".
  bool ForIndex = false;
  // Absent: everything is allowed.
  baseconfig::HasRightFunc HasRightFunc;
  // Placeholder table for FilenameTemplate; absent: a fresh one per file.
  std::shared_ptr<baseconfig::VersionReplacer> VersionReplacer;
  std::string FilenameTemplate;
  file::types::FilenameInExportMap FilenameInExport;
  // With it (and without RealUrl) versions get deep links.
  std::string ObjectUUID;
  // File id to the version map to start from.
  std::map<int64_t, FileApiVersionMap> CustomVersions;
};

struct FileApiVersion {
  int64_t Id = 0;
  double AspectRatio = 0;
  std::string Blurhash;
  std::string BlurhashImg;
  std::string Class;
  std::string ClassExtension;
  std::vector<std::string> ClassVersionStatus;
  std::string DateCreated;
  bool DownloadAllowed = false;
  int64_t DPI = 0;
  std::string Extension;
  int64_t Filesize = 0;
  std::string Hash;
  int64_t Height = 0;
  std::optional<std::chrono::system_clock::time_point> LastStatusAt;
  std::string Orientation;
  double PercentDone = 0;
  std::string Status;
  std::string URL;
  boost::json::value TechnicalMetadata;
  boost::json::value UploadUser;
  std::string ZoomURL;
  std::string IIIFURL;
  std::string DeepLinkURL;
  bool Watermark = false;
  int64_t Width = 0;
  std::string Path;
  // Never written.
  std::string FileName;
  int64_t LargestDimension = 0;
  std::shared_ptr<baseconfig::File> File;

  // The id of the version's record (0 without one).
  int64_t FileID() const;
  // The class version of the version's record.
  std::string ClassVersion() const;
  // "<version name>: <summary>" of the version's record.
  std::string String() const;
  // 1, 0 or -1: classes by name, within "image" and "video" by pixel area,
  // within other classes by file size.
  int Compare(const FileApiVersion& other) const;

  static constexpr auto Fields() {
    using record::Field;
    using V = FileApiVersion;
    return record::Describe(
        Field("Id", &V::Id).Json("_id,omitempty"),
        Field("AspectRatio", &V::AspectRatio).Json("aspect_ratio,omitempty"),
        Field("Blurhash", &V::Blurhash).Json("blurhash,omitempty"),
        Field("BlurhashImg", &V::BlurhashImg).Json("blurhash_img,omitempty"),
        Field("Class", &V::Class).Json("class,omitempty"),
        Field("ClassExtension", &V::ClassExtension).Json("class_extension,omitempty"),
        Field("ClassVersionStatus", &V::ClassVersionStatus).Json("class_version_status,omitempty"),
        Field("DateCreated", &V::DateCreated).Json("date_created,omitempty"),
        Field("DownloadAllowed", &V::DownloadAllowed).Json("_download_allowed"),
        Field("DPI", &V::DPI).Json("dpi,omitempty"),
        Field("Extension", &V::Extension).Json("extension,omitempty"),
        Field("Filesize", &V::Filesize).Json("filesize,omitempty"),
        Field("Hash", &V::Hash).Json("hash,omitempty"),
        Field("Height", &V::Height).Json("height,omitempty"),
        Field("LastStatusAt", &V::LastStatusAt).Json("last_status_at,omitempty"),
        Field("Orientation", &V::Orientation).Json("orientation,omitempty"),
        Field("PercentDone", &V::PercentDone).Json("percent_done,omitempty"),
        Field("Status", &V::Status).Json("status,omitempty"),
        Field("URL", &V::URL).Json("url,omitempty"),
        Field("TechnicalMetadata", &V::TechnicalMetadata).Json("technical_metadata"),
        Field("UploadUser", &V::UploadUser).Json("upload_user,omitempty"),
        Field("ZoomURL", &V::ZoomURL).Json("zoom_url,omitempty"),
        Field("IIIFURL", &V::IIIFURL).Json("iiif_url,omitempty"),
        Field("DeepLinkURL", &V::DeepLinkURL).Json("deep_link_url,omitempty"),
        Field("Watermark", &V::Watermark).Json("watermark"),
        Field("Width", &V::Width).Json("width,omitempty"),
        Field("Path", &V::Path).Json("path,omitempty"),
        Field("FileName", &V::FileName).Json("-"),
        Field("LargestDimension", &V::LargestDimension).Json("-"));
  }
};

// The version names: "original" first, then larger versions (Compare)
// before smaller ones.
std::vector<std::string> NamesBySizeDescending(const FileApiVersionMap& versions);

struct FileApiMetadataValue {
  boost::json::value Value;
  std::string Print;
  std::string Group;
  std::string Name;

  static constexpr auto Fields() {
    using record::Field;
    using M = FileApiMetadataValue;
    return record::Describe(
        Field("Value", &M::Value).Json("value"), Field("Print", &M::Print).Json("print"),
        Field("Group", &M::Group).Json("group"), Field("Name", &M::Name).Json("name"));
  }
};

struct FileApiMetadata {
  std::vector<std::string> Groupnames;
  std::map<std::string, std::vector<FileApiMetadataValue>> Groups;

  static constexpr auto Fields() {
    using record::Field;
    using M = FileApiMetadata;
    return record::Describe(Field("Groupnames", &M::Groupnames).Json("groupnames"),
                            Field("Groups", &M::Groups).Json("groups"));
  }
};

struct FileApi {
  int64_t Id = 0;
  int64_t UxoParentID = 0;
  bool Preferred = false;
  std::string Reference;
  boost::json::value UploadUser;
  std::string DateUploaded;
  record::RawJson DateUploadedIndex;
  int64_t Filesize = 0;
  std::string Status;
  std::optional<std::chrono::system_clock::time_point> LastStatusAt;
  std::string Extension;
  bool IsOriginal = false;
  std::string Hash;
  std::string ClassExtension;
  std::vector<std::string> ClassVersionStatus;
  boost::json::value TechnicalMetadata;
  FileApiVersionMap Versions;
  std::string Class;
  std::string Compiled;
  boost::json::value MappedMetadata;
  std::optional<FileApiMetadata> Metadata;
  std::string Name;
  std::vector<std::string> Children;
  bool PagesAllowed = false;
  // The pages of a pages ZIP; never written.
  std::vector<FileApi> Pages;
  std::string OriginalFilename;
  std::string OriginalFilepath;
  std::string OriginalFilenameBasename;
  std::vector<Duplicate> Duplicates;
  boost::json::object FrontendPrefs;
  std::optional<FileLookup> LookupID;
  bool Watermark = false;

  static constexpr auto Fields() {
    using record::Field;
    using F = FileApi;
    return record::Describe(
        Field("Id", &F::Id).Json("_id,omitempty"),
        Field("UxoParentID", &F::UxoParentID).Json("uxo_parent_id,omitempty"),
        Field("Preferred", &F::Preferred).Json("preferred,omitempty"),
        Field("Reference", &F::Reference).Json("reference,omitempty"),
        Field("UploadUser", &F::UploadUser).Json("upload_user,omitempty"),
        Field("DateUploaded", &F::DateUploaded).Json("date_uploaded,omitempty"),
        Field("DateUploadedIndex", &F::DateUploadedIndex).Json("date_uploaded:index,omitempty"),
        Field("Filesize", &F::Filesize).Json("filesize,omitempty"),
        Field("Status", &F::Status).Json("status,omitempty"),
        Field("LastStatusAt", &F::LastStatusAt).Json("last_status_at,omitempty"),
        Field("Extension", &F::Extension).Json("extension,omitempty"),
        Field("IsOriginal", &F::IsOriginal).Json("is_original,omitempty"),
        Field("Hash", &F::Hash).Json("hash,omitempty"),
        Field("ClassExtension", &F::ClassExtension).Json("class_extension,omitempty"),
        Field("ClassVersionStatus", &F::ClassVersionStatus).Json("class_version_status,omitempty"),
        Field("TechnicalMetadata", &F::TechnicalMetadata).Json("technical_metadata"),
        Field("Versions", &F::Versions).Json("versions,omitempty"),
        Field("Class", &F::Class).Json("class,omitempty"),
        Field("Compiled", &F::Compiled).Json("compiled"),
        Field("MappedMetadata", &F::MappedMetadata).Json("_mapped_metadata,omitempty"),
        Field("Metadata", &F::Metadata).Json("metadata,omitempty"),
        Field("Name", &F::Name).Json("name,omitempty"),
        Field("Children", &F::Children).Json("children,omitempty"),
        Field("PagesAllowed", &F::PagesAllowed).Json("pages_allowed,omitempty"),
        Field("OriginalFilename", &F::OriginalFilename).Json("original_filename,omitempty"),
        Field("OriginalFilepath", &F::OriginalFilepath).Json("original_filepath,omitempty"),
        Field("OriginalFilenameBasename", &F::OriginalFilenameBasename)
            .Json("original_filename_basename,omitempty"),
        Field("Duplicates", &F::Duplicates).Json("_duplicates,omitempty"),
        Field("FrontendPrefs", &F::FrontendPrefs).Json("frontend_prefs,omitempty"),
        Field("LookupID", &F::LookupID).Json("lookup:_id,omitempty"),
        Field("Watermark", &F::Watermark).Json("watermark"));
  }
};

using FileApiList = std::vector<FileApi>;

// The API form of the file. Never fails: a preview or pages archive that
// does not read is left out (the latter logged as "File.ObjectToApi").
FileApi ObjectToApi(const File& file, const ApiFlags& flags);
FileApiList ObjectToApi(const FileList& files, const ApiFlags& flags);
// The form of one version (the original included).
FileApiVersion ToFileApiVersion(const File& file, const ApiFlags& flags);
// ObjectToApi with Versions and Metadata, as JSON: the file's dump form.
boost::json::value ObjectToApiDump(const File& file);
// The indented JSON text of ObjectToApiDump.
std::string DebugApi(const File& file);

// The record of a posted form, with its versions as children. With
// lookups, a form with "lookup:_id" appends its lookup, which fills the
// record's id and file name once found. Throws "ApiToObject failed to
// parse time: ...", "Could not parse version url: ..." and "Could not
// parse technical metadata from version: ...".
std::shared_ptr<File> ApiToObject(const FileApi& api, FileLookups* lookups = nullptr);

// FilenameTemplate with the file's placeholders replaced.
std::string CompileFilename(const File& file, const ApiFlags& flags);
// The "iiif_url" of the file's version form without options.
std::string GetIIIFUrl(const File& file);

// "2023-04-05T06:07:08+0200": the time in the server's zone.
std::string FileApiTime(std::chrono::system_clock::time_point t);

}  // namespace vyro::baseconfig
