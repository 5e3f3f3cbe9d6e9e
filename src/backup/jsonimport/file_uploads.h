// jsonimport file uploads: the files of a chunk of objects and the
// watermark images of a chunk of pools created anew on the target before
// the chunk is posted: one chosen version of each file becomes the new
// original, the other finished versions follow it when asked; a file that
// cannot be taken over is stripped from its object.
//
// Contract: runs on the import's main task; the uploads of one range of
// files run as parallel tasks (at most MaxParallelFiles, each with at most
// MaxParallelFiles version uploads), all done before the next range
// starts. Objects and pools are given in their JSON form and changed in
// place. The context may carry the target's data model
// (datamodel::kCurrentKey), which names the file columns; without it (or
// for an object type it does not know) every list of records with
// "versions" is taken for a file value. Failures throw base::Error with
// the texts below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "api/baseconfig/file.h"
#include "backup/jsonimport/payload_import.h"
#include "client/upload.h"
#include "core/global/context_fwd.h"

namespace vyro::jsonimport {

// The files of the chunk's objects: uploaded to the target and put into
// their values by the target's ids, or stripped; every value then has
// exactly one preferred file. Throws "opts.FileApi requires
// opts.FileVersion to be set", "Error uploading files: ..." and "Error
// uploading versions: ...". Method none empties every file value.
void uploadChunkFiles(const global::Context& ctx, const client::Connection& c,
                      std::string_view objecttype, boost::json::array& chunk,
                      const PayloadImportOpts& opts);

// The watermarks of the chunk's pools (records {"pool": {...}}): uploaded,
// or removed when they have no URL or the method is none. Throws "Error
// parsing watermark file for pool %s", "Error uploading watermark file:
// ..." and "Error uploading pool watermarks versions: ...".
void uploadPoolWatermarks(const global::Context& ctx, const client::Connection& c,
                          boost::json::array& chunk, const PayloadImportOpts& opts);

// The finished versions of the original (not its own file) as versions of
// the uploaded record: for uxo collected into versions (parented when an
// uploaded record is given), else uploaded at most maxParallel at a time.
// Throws "Upload versions. Reference file is nil" and one error with the
// texts of all failed uploads joined by line feeds.
void uploadFileVersions(const client::Connection& c, baseconfig::File& original,
                        const std::shared_ptr<baseconfig::File>& uploaded,
                        client::FileUploadMethod method,
                        std::vector<std::shared_ptr<baseconfig::File>>& versions,
                        std::string_view appendToQuery, int64_t maxParallel);

// The record of the bulk answer that belongs to each sent record (none:
// not stored). By position when the answer holds as many records as were
// sent; else each answered record goes to the first unmatched sent record
// with its URL, or with its hash and file name.
std::vector<std::shared_ptr<baseconfig::File>> matchUploaded(
    const std::vector<std::shared_ptr<baseconfig::File>>& sent,
    const std::vector<std::shared_ptr<baseconfig::File>>& got);

}  // namespace vyro::jsonimport
