// client upload: the four ways of storing a file of another server on a
// server of this system: the client fetches the file and sends its bytes
// (put), the server fetches the URL and keeps the file (rput) or leaves it
// where it is (rput_leave), or the file records go with their URLs in bulk
// (uxo).
//
// Contract: UploadFile may run on several threads over one connection, each
// with its own record; it changes only that record. The text appended to
// the files' URL queries may carry an access token: callers register it
// with AddMaskedText before the first upload, so that it appears as
// "*****" in every log line, trace and error text. Failures throw
// base::Error with the texts below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/acl/upload_params.h"
#include "api/baseconfig/file.h"
#include "client/client.h"

namespace vyro::client {

enum class FileUploadMethod : int {
  FileUploadPut = 0,
  FileUploadRput = 1,
  FileUploadRputLeave = 2,
  FileUploadUxo = 3,
};

struct UploadApi {
  std::string Path;
  // False for uxo, which takes no query parameters.
  bool HasParams = true;
  Values Params;
  std::string Method;
};

// Path, fixed query parameters and HTTP method of the kind; another value
// is a Panic "FileUploadMethod unknown: %d".
UploadApi Api(FileUploadMethod kind);

// The URL with the text appended to its query: after "&" when it has one,
// else as the whole query; an empty text leaves it as it is.
std::string AppendToQuery(std::string_view url, std::string_view text);

// The multipart form of one file field "file" with the file name given,
// its bytes read from content as the form is sent: Body reads the form
// piece by piece (each piece of the content handed on at once, so the form
// is never held whole), its Size is the form's length when the content's
// is known (else -1), and its Reset rewinds the content for a further
// attempt. ContentType carries the form's boundary.
struct MultipartFile {
  BodyStream Body;
  std::string ContentType;
};
MultipartFile MultipartFileForm(std::string_view filename, BodyStream content);

// Uploads the file whose RemoteUrl is the file at the source and returns the
// stored record. Throws "UploadFiles: Error Get: %s" (put: the download
// failed or did not answer 200), "UploadFileFromUrl: File could not be
// uploaded, expected 1 file in response, got: %d" and the request's
// failures.
std::shared_ptr<baseconfig::File> UploadFile(const Connection& c, baseconfig::File& file,
                                             FileUploadMethod kind, std::string_view appendToQuery,
                                             const acl::UploadParams& params);

// Registers the records in bulk (PUT "uxo") in batches of batchSize (0: one
// batch) and returns the stored records in the order of the answers. A
// failed batch throws unless ignoreErrors, which leaves its files out.
std::vector<std::shared_ptr<baseconfig::File>> UploadFilesUxoPUT(
    const Connection& c, const std::vector<std::shared_ptr<baseconfig::File>>& files,
    int64_t batchSize, bool ignoreErrors);

// The JSON put entry of a record: its API form with versions and metadata,
// "version_name", "url" (when it has one) and "produce_versions" (when set).
boost::json::object PutEntry(const baseconfig::File& file, std::string_view versionName,
                             bool produceVersions);

}  // namespace vyro::client
