// filesync metadata jobs: the three kinds of exec-server job through which
// the server reads, writes and lists file metadata (the metadata helper
// program runs them), and the mapping of a read job's result files into
// metadata groups and fulltext.
//
// Contract: every call runs in its caller's task and is one job; the
// placeholder set is built per call. The answer body of a job is read by
// the calling task alone and closed on every way out. The read events go
// into the context's transaction when it carries one. Failures throw
// base::Error.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/baseconfig/callback/callback.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/produce_config.h"
#include "api/fileexec/fileexec.h"
#include "api/metadata/metadata.h"
#include "base/error.h"
#include "core/global/context_fwd.h"

namespace vyro::baseconfig {
struct File;
}
namespace vyro::filesync {

// The longest receipt a metadata or produce job may answer with.
inline constexpr size_t kMaxReceiptBytes = size_t{256} << 20;
// The fulltext of a mapping is cut into pieces of at most this many bytes.
inline constexpr size_t kFulltextChunkBytes = 32000;

// What a mapping or a read gathered before it failed travels with the
// failure.
class ReadBackError : public base::ErrorBase<ReadBackError, base::WrapError> {
 public:
  ReadBackError(const std::exception& cause, std::string context, metadata::Metadata gathered)
      : ErrorBase(std::move(context), base::Capture(cause)), Gathered(std::move(gathered)) {}
  metadata::Metadata Gathered;
};

// The exec of a metadata recipe for the file with its placeholders:
// "%_source.extension%", "%_source.class%", "%_meta.format%" and
// "%_meta.input%" ("body" when the content travels as standard input),
// then the file as source. Throws SetSource's and CreateProduceExec's
// failures.
struct MetadataJobExec {
  fileexec::Exec Exec;
  const baseconfig::Recipe* Recipe = nullptr;
};
MetadataJobExec MetadataExec(const global::Context& ctx, const baseconfig::File& file,
                             std::string_view format, bool contentAsInput,
                             const baseconfig::ProduceVersionConfigBase& step);

// Runs a read job; on status 200 the receipt's text with the event
// FILE_METADATA. Any other status records FILE_METADATA_ERROR and throws
// "Metadata job failed [%d]: %q" (or "Metadata job failed: %q" with the
// status line when the answer is no receipt). Throws "Unable to create job
// for file metadata: ...", "Unable to run file metadata job: ..." (which
// keeps a requeueable cause recognisable) and "Unable to get file
// metadata: ...".
struct MetadataReadResult {
  std::string Body;
  const baseconfig::Recipe* Recipe = nullptr;
};
MetadataReadResult MetadataRead(const global::Context& ctx, const baseconfig::File& file,
                                std::string_view format, baseconfig::callback::BodyReader* content,
                                const baseconfig::ProduceVersionConfigBase& step);

// The file's metadata in the format as the read job's tool wrote it: the
// contents of the recipe's metadata files, of every command in order,
// joined. Throws MetadataRead's failures and "Unable to decode job receipt
// from execserver: %s".
std::string MetadataText(const global::Context& ctx, const baseconfig::File& file,
                         std::string_view format, const baseconfig::ProduceVersionConfigBase& step);

// The file's metadata through the step's recipe: a read without content,
// every command result mapped (ReadBackMetadata) and merged group by group
// (equal keys of later results overwrite). Throws "metadata read: ...",
// "Unable to decode job receipt from execserver: %s" and ReadBackError
// "Unable to read back metadata" with the groups gathered so far.
metadata::Metadata Metadata(const global::Context& ctx, const baseconfig::File& file,
                            const baseconfig::ProduceVersionConfigMetadata& step);

// The result files of one command mapped by the recipe's mappings, one
// after the other: a missing or empty file is skipped; a fulltext file
// becomes the "_fulltext" group (text split at blank lines, pieces trimmed,
// empty ones dropped, cut at kFulltextChunkBytes without cutting a
// character); MapGJSON builds groups from JSON paths; else the content is
// metadata JSON. Throws ReadBackError for content that does not decode,
// and the fulltext check's failure.
using ResultFiles = std::map<std::string, std::optional<std::string>>;
metadata::Metadata ReadBackMetadata(const global::Context& ctx,
                                    const std::vector<baseconfig::MetadataFileMapping>& mappings,
                                    const std::optional<ResultFiles>& files);

// One JSON path (or mapping of paths) read from parsed content: "." the whole content
// as a group (an empty group for content that is no object), another text
// the value at that path (number strings in JSON's number syntax become
// numbers, arrays are sorted by their text form, nothing found null), a
// mapping a group of its keys, anything else null.
boost::json::value mapGJSONMetaValue(const boost::json::value& content,
                                     const boost::json::value& spec);

// Runs the write recipe with "%_exif_meta%" set to the arguments as a JSON
// array and the content as standard input (180 s). The answer body goes to
// out only when the job answered 200; any other status throws "Metadata
// write job failed: %q" with its receipt's error (or status). Throws
// "Unable to create exec job for writing file metadata: ..." and "Unable to
// run write metadata job: ...".
void MetadataWrite(const global::Context& ctx, baseconfig::callback::BodyReader* content,
                   std::ostream& out, const std::vector<std::string>& args);

// Runs the list recipe (180 s) and returns its answer, status 200, for the
// caller to read and close. Any other status throws "Metadata list job
// failed: %q"; also "Unable to create exec job for listing metadata: ..."
// and "Unable to run list metadata job: ...".
std::unique_ptr<baseconfig::callback::Answer> MetadataList(const global::Context& ctx);

}  // namespace vyro::filesync
