// http compress: the response-compression middleware.
//
// Compress wraps a handler: when the request's "Accept-Encoding" allows
// gzip or deflate (gzip preferred at equal weight; "q=0" refuses an
// encoding), the body is compressed at zlib's default level as it is
// written, "Content-Encoding" is set and the "Content-Length" of the
// uncompressed body dropped. A body shorter than 1024 bytes is held until
// the handler returns and then sent uncompressed, with its own headers; the
// first flush or the byte past 1024 starts the compression. Every answer gets "Vary: Accept-Encoding". Not
// compressed: HEAD requests, status 1xx, 204 and 304, answers that already
// carry "Content-Encoding" or a "Content-Range". A missing "Content-Type"
// is sniffed from the first uncompressed bytes, so the status line waits
// for the first body write. WriteFile of a compressed answer reads the file
// through Write; Flush pushes what was compressed so far. The compressing
// writer is the handler's for the length of the request.
#pragma once

#include <string_view>

#include "http/handler.h"

namespace http {

// "gzip", "deflate" or empty (no compression) for an Accept-Encoding value.
std::string_view ChooseEncoding(std::string_view acceptEncoding);

http::Handler Compress(http::Handler next);

}  // namespace http
