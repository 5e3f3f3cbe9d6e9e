// fileupload: new file records made in three ways and handed to the file
// queue: an uploaded byte stream stored as an original or as a version of
// one (NewUpload), a file at a remote address (NewRemote), and an original
// to be produced by hand from another (NewProduced).
//
// Contract: none of them runs inside a caller's transaction; each opens its
// own short read and write transactions, and none is open while bytes are
// transferred. The context carries the base configuration, the session,
// the system configuration and the logger. A record and its file-queue row
// are written in one transaction. Failures throw: the typed errors of
// errors.h, the verrors of the remote check and class lookup, the rights
// errors of acl, and base::Error with the texts named below.
#pragma once

#include <cstddef>
#include <memory>

#include "api/acl/upload_params.h"
#include "api/file/types/types.h"
#include "api/file/upload/errors.h"
#include "core/global/context_fwd.h"

namespace vyro::baseconfig {
struct File;
}
namespace vyro::fileupload {

// A readable byte stream that is closed once read.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to n bytes into buf; 0 at the end. Throws when the bytes cannot be
  // read.
  virtual size_t Read(char* buf, size_t n) = 0;
  virtual void Close() = 0;
};

// Stores the stream as a new original, or as the version named in params
// of the original FileIDParent (replacing a version of that name), passing
// the bytes once through a SHA-256 digest and a counter bound to the
// smaller positive limit of the upload rights and the file class. The
// record is saved in status "pending" before the first byte is read; a
// replaced version keeps its row and id and gets the new bytes under a new
// key only once the transfer succeeded (its former bytes are removed after
// the commit). A failed transfer removes the new record (a replaced
// version stays as it was) and the bytes stored, logs "FILE_UPLOAD_ERROR"
// and throws ErrFileLimitExceeded or ErrUploadError wrapping the cause.
// A version needs the produce right on its parent. The stream is closed on
// every way out.
std::shared_ptr<baseconfig::File> NewUpload(const global::Context& ctx, Stream& in,
                                            acl::UploadParams params);

// Registers params.RemoteURL after a HEAD check as a file to copy into
// storage, or (LeaveFile) to leave where it is, queued for "copy",
// "metadata" or "produce". Needs a session user; a version needs the
// produce right on its parent.
std::shared_ptr<baseconfig::File> NewRemote(const global::Context& ctx, acl::UploadParams params);

// Registers a new original to be produced from the original UxoParentID
// with the options (checked with CheckProduceOpts first), queued for
// "produce".
std::shared_ptr<baseconfig::File> NewProduced(const global::Context& ctx,
                                              const file::types::FileProduceOpts& opts);

// Refuses, with verrors UxoGeneric naming the field, produce options that
// would hand a program arguments it does not expect: geometries (Size,
// Extent, Overlay.Size) other than 1-5 digits, optionally "x" and 1-5
// digits, optionally one of "%!<>^"; gravities other than the nine compass
// names; a colour space outside sRGB, RGB, Gray, CMYK, Lab, HSL; a format
// that is no image extension of the produce configuration; an overlay
// address that is not http(s) or fails the remote-file check; rotations
// outside -360..360; negative crop values; a negative dissolve or one above
// 100.
void CheckProduceOpts(const global::Context& ctx, const file::types::FileProduceOpts& opts);

}  // namespace vyro::fileupload
