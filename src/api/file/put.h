// file put: files that already lie at remote addresses registered in bulk
// as finished records (status "done", left on the remote location), with
// no queue rows and no events.
//
// Contract: Put runs in the caller's write transaction, which stays open
// while the remote HEAD checks are made one after the other; the caller
// commits or rolls back. Failures throw base::Error with the texts below
// (the first failing item ends the put).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "api/baseconfig/file.h"
#include "api/baseconfig/file_api.h"

namespace vyro::database {
class Tx;
}
namespace vyro::file {

// One item of a put: the keys of the file's API form at its top level,
// plus "version_name", "url" and "produce_versions".
struct FileApiPut {
  baseconfig::FileApi File;
  std::string VersionName;
  std::optional<std::string> URL;
  bool ProduceVersions = false;

  // The record of the form (baseconfig::ApiToObject without lookups).
  std::shared_ptr<baseconfig::File> ApiToObject() const;
};

// The item of a JSON object. Throws the decoder's failures ("json: ...").
FileApiPut FileApiPutFromJson(const boost::json::value& v);

// Registers the items in input order and returns their new records. An
// item fails with "file #%d has id %d, which is not supported. this
// endpoint only supports inserts", "File Put. Could not parse file %q from
// file api: ...", "file #%d needs a url", "File Put. Remote file check
// failed for %q: ..." (the remote check refuses addresses of this host and
// of internal networks), "file #%d %q needs extension and class" and "file
// #%d with version %q needs a parent id"; then "File Put. Could not load
// existing files for uxo put: ..." (a parent that does not exist) and
// "Files Put. Unable to save files: ...". A missing hash becomes the MD5 of
// the URL written as a JSON string.
std::vector<std::shared_ptr<baseconfig::File>> Put(database::Tx& tx,
                                                   const std::vector<FileApiPut>& items);

}  // namespace vyro::file
