// files codec: a files value's API form (the object JSON and the index
// form), the options its file records are shown with (FlagsForFile: the
// reader's version rights, custom export versions, placeholders and the
// file-name template), collected file facts, CSV cells and the XML stream
// of an export's files and versions.
//
// Contract: renders the file records a load gave the entries (an entry
// without a stored record is left out); nothing is read from storage. The
// export-files function of the output options decides which files and
// versions an export writes (AllVersionsFunc: all of them).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/baseconfig/file_api.h"
#include "api/object/codec/codec.h"
#include "base/list.h"

namespace vyro::user {
struct PrefLang;
}

namespace vyro::object {

// One file to write for an object in an export.
struct ExportFileForObject {
  std::shared_ptr<Value> Original;  // the FILE value of the entry
  std::shared_ptr<baseconfig::File> FileVersion;
  std::string VersionName;
  std::string Path;        // inside the export; may be empty
  std::string DataFormat;  // "", "long" or another format name
  std::vector<std::string> ExiftoolArgs;
  std::any CustomVersionInfo;
};
using ExportFilesForObject = std::vector<std::shared_ptr<ExportFileForObject>>;

// One "version" of a "file" element.
struct fileVersionXML {
  std::string Name;
  std::string URL;
  std::shared_ptr<const baseconfig::File> TechnicalMetadataOf;  // none: left out
  std::string Path;
};
class fileVersionXMLs : public base::List<std::shared_ptr<fileVersionXML>> {
 public:
  using List::back;
  using List::List;
  using List::push_back;
  fileVersionXML* ByName(std::string_view name) const;
};

// One "file" element.
struct fileXML {
  int64_t Id = 0;
  std::string Compiled;
  std::string Class;
  std::string Extension;
  std::string ClassExtension;
  bool Preferred = false;
  std::shared_ptr<const baseconfig::File> File;  // its technical metadata
  fileVersionXMLs Versions;
};

// The placeholders for producing versions of a file the object holds: the
// texts of its values by column name, "%_object_id%", "%_system_object_id%",
// "%_global_object_id%", "%_version%" and its pool's watermark
// ("%_pool.watermark.gravity|size|dissolve|tile|url%"); without a
// watermark every "%_pool.watermark...%" is blanked. None: empty.
baseconfig::VersionReplacer FileVersionReplacer(Object* o);
// The identity placeholders of the object under the field it is shown in
// ("%[<field>.]_system_object_id%", "%[<field>.|<table>.]_id%", ...), and
// ObjectId; the texts of a record's own text and string values.
void FileReplacements(const Object& o, baseconfig::VersionReplacer& repl,
                      const user::PrefLang& lang);
void FileReplacements(const Record& r, baseconfig::VersionReplacer& repl);

// The options for showing the files of the FILES value v. Throws
// "ExportFilesForObjectsFunc failed: ..." from the export-files function.
baseconfig::ApiFlags FlagsForFile(const Value& v, const vcontext::Output& out);

// The API records of the entries in order and the position of the last
// preferred one (-1: none).
std::pair<baseconfig::FileApiList, int> filesToFileApis(const Value& v,
                                                        const vcontext::Output& out);
// [] without entries; the list of records; for the index the preferred
// record without "versions" ({} without one).
std::string FilesMarshalAPI(const Value& v, const vcontext::Output& out);
// Appends a fact of each preferred file under the field's key. Throws
// "FilesCollectField: Unsupported subfield %q" when v has entries.
void FilesCollectField(const Value& v, const vcontext::Output& out,
                       const vcontext::SearchRequestField& field);
// "<name>[n].uxo-id", ".url", ".path", ".version" per exported file.
void FilesMarshalCSV(const Value& v, csvwriter::KeyValues& row, std::string_view name,
                     const vcontext::Output& out);
std::vector<fileXML> CompileFileXML(const ExportFilesForObject& entries,
                                    const vcontext::Output& out);
// <start><files><file>...</file></files></start>.
void FileMarshalXML(const Value& v, XmlEncoder& enc, const base::XmlStartElement& start,
                    const vcontext::Output& out);
// The file of the FILE value as "original" and each of its versions, all
// in the "long" data format.
ExportFilesForObject AllVersionsFunc(const Value& v);

}  // namespace vyro::object
