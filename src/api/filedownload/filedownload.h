// filedownload: sends the bytes of a stored file to an HTTP client, either
// as a redirect to a signed URL of its storage location or streamed
// through with cache headers, disposition, byte ranges and, on request,
// metadata written into it on the way; resized images produced on request
// by an exec-server job; the download events.
//
// Contract: Deliver and DeliverProducedVersion run on the request's task,
// hold no transaction and no lock, and never hold a whole file in memory.
// The storage request and the job end with the request's context. Errors
// are thrown before the first byte of the body is written, except the
// failures of the body copy and of the metadata writing; a client that
// went away ends a delivery without error. DownloadEvent hands its event
// to a writer task and returns: the event is stored after the request,
// with the request's values, in a write transaction (2 s) that it may
// share with the events of other requests.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/file.h"
#include "api/file/contents/contents.h"
#include "core/global/context_fwd.h"
#include "core/verrors/typed.h"
#include "db/event/event.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http

namespace vyro::filedownload {

// clang-format off
VYRO_ERR(ResourceNotFound, 404, "Resource {{ .Resource }} not found", (Resource, Text))
// clang-format on

using DeliverContext = file::contents::DeliverContext;

// Answers the request with the file. A ZipPath of a stored file delivers
// the member (DeliverZIPFile). Without a file name, attachment, metadata
// or ForceCopy, a location that allows redirects gets a 308 to the
// signed URL ("Cache-Control: no-cache, must-revalidate"). Otherwise the
// bytes are fetched with the request's method and the first range of its
// Range header and streamed: "Cache-Control: max-age=<days*86400>,
// private" for a request of a session user ("public" for the deep-link
// user without a session), the record's MIME type, "Content-Disposition"
// inline or attachment, 206 with "Content-Range" for a range, else
// "Content-Length" of the record. A bad range is answered 406 with a JSON
// error and returns normally. Throws ResourceNotFound (no URL, or the
// storage has no such object), "Could not retrieve file: status %d" for
// another storage answer than 200 (or 206 to a range), "Range header +
// metadata write to file not supported", "Unable to deliver file: ...",
// "Could not retrieve file: ...", "Could not write metadata to file: ..."
// and "Broken pipe from remote URL. Bytes copied: %d: ...".
void Deliver(const global::Context& ctx, http::ResponseWriter& w, http::Request& req,
             const baseconfig::File& file, const DeliverContext& dc);

// Writes a resized image of the file, produced by the general produce
// recipe as an exec-server job at priority 2, to the writer; the headers
// are the caller's. The produce parameters are checked first: "size",
// "width" and "height" whole numbers from 1 to 10000 (or unset), "format"
// an upload extension of the image class. Throws ServerGeneric (400)
// naming a refused parameter, "unable to resize non supported class %s",
// "no produce config found", the placeholders' and GetDimensions'
// failures, "Unable to produce resized version: ...", "Error producing
// resized version: ..." and "Error producing resized version: %q" with the
// job's status line, then "Could not write metadata to file: ..." and
// "Error copying resized version data to client: ...".
using ByteWriter = std::function<void(std::string_view)>;
void DeliverProducedVersion(const global::Context& ctx, const ByteWriter& w,
                            const baseconfig::File& file, const DeliverContext& dc);

// The produce parameters checked as DeliverProducedVersion checks them;
// a dimension named in given (the request's "size", "width" or "height")
// is checked also when it is 0.
void CheckProduceParams(const global::Context& ctx, const file::contents::ProduceParams& p,
                        const std::vector<std::string>& given = {});

// Stores "FILE_DOWNLOAD", or with err "FILE_DOWNLOAD_ERROR" with the info
// key "error", for the file (basetype "file"), with the request's session
// and client address, on a context that does not end with the request:
// queued for the writer task, which the instance's shutdown lets store
// everything queued before it ends; stored at once when the queue is full.
// A failure is logged, not thrown.
void DownloadEvent(const global::Context& ctx, event::Info info, const baseconfig::File& file,
                   const std::exception* err);

}  // namespace vyro::filedownload
