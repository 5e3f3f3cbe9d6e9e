// exports deep links: the path below "/api/v1/objects" read into a
// selection of one object (by system object id, UUID or a column value,
// in a version and a mask, in an output format) or of one of its files,
// and the selection resolved into one in-memory export file for the file
// delivery.
//
// Contract: both operations run in the caller's read transaction and
// session and store nothing. Plain failures come as ErrApiObjectPath
// wrapping the cause, with the selection's path; typed errors pass as they
// are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/exports/export.h"
#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}
namespace vyro::datamodel {
class Field;
class Table;
}  // namespace vyro::datamodel

namespace vyro::exports {

// The object selected by the value of one column of one object type.
struct PathSelectColumn {
  const datamodel::Field* Field = nullptr;
  const datamodel::Table* Table = nullptr;
  std::string Value;
};

struct PathSelect {
  int64_t SystemObjectId = 0;
  std::string UUID;
  PathSelectColumn Column;
  std::string MaskName;
  int64_t Version = 0;
  std::string VersionDate;
  std::string File;  // "id", "all", "column", "standard" or empty
  int64_t FileStandard = 0;
  std::string FileColumn;
  int FileColumnNth = 0;
  int64_t FileAll = 0;
  int64_t FileID = 0;
  bool FileBrowserPreferred = false;
  int64_t FileBrowserNth = 0;
  std::string FileVersionName;
  std::string FileVersionGroup;
  std::string Format;  // "json", "csv", "html", "xml_ambrel", "xslt", "iiif" or empty
  std::shared_ptr<baseconfig::File> FormatXSLT;
  std::string Disposition;  // "inline", "attachment" or empty
  std::string path;

  // The selected object (or file) as an export file that is never stored.
  // The export record it serves from is owned by the returned file.
  ExportFile CompileExportFile(database::Tx& tx) const;
};

// Reads the path elements (empty ones dropped). The context carries the
// base configuration and the current data model.
PathSelect ApiObjectsPathSelect(const global::Context& ctx, const std::vector<std::string>& parts);

}  // namespace vyro::exports
