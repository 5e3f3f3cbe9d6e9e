// uxo downloads: the bytes of a stored original or of one of its versions
// by the delivery URLs of the file records, checked on the API listener
// and unchecked for the backend's jobs; the checked file lookup that the
// image routes share.
//
// Contract: each call runs on its request's task; the lookup reads in a
// transaction of its own, the delivery holds none, and a download event is
// stored afterwards in a transaction of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/global/context_fwd.h"

namespace http {
struct Request;
class ResponseWriter;
}  // namespace http
namespace vyro::baseconfig {
struct File;
}

namespace vyro::uxoapi {

// The file with its relatives in one read transaction. Throws
// ResourceNotFound "file <id>" when it cannot be loaded; with
// checkHashVersion InsufficientRights "<id>/<hash>/<version>" unless the
// version name ("original" for an original) and the hash (or "nohash" for
// a file without one) match; with checkAccess the refusal of the show
// access to the original for the file's class version.
std::shared_ptr<baseconfig::File> loadFileById(const global::Context& ctx, int64_t id,
                                               std::string_view hash, std::string_view version,
                                               bool checkHashVersion, bool checkAccess);

// GET and HEAD of "/uxo/download/{fileId}/{hash}/{version}" and below:
// the path after the version names a member of a stored ZIP version.
void uxoDownloadFile(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);
// The same delivery by "{fileId}" alone, without hash, version or access
// checks: for the backend listener only, behind its signed URLs. Its
// callers, exec-server jobs, follow no redirect: the bytes are always
// streamed.
void uxoDownloadFileUnprotected(const global::Context& ctx, http::Request& req,
                                http::ResponseWriter& w);

}  // namespace vyro::uxoapi
