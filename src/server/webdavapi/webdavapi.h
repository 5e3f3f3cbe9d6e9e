// webdavapi: the WebDAV road below "/api/v1/WebDAV": OPTIONS, GET, HEAD and
// POST, PROPFIND, PROPPATCH, MKCOL, MOVE, DELETE, LOCK and UNLOCK of
// collections as folders and of their objects' files, each in one
// transaction of the requester whose answer is written after the commit;
// PUT, which stores the body before its write transaction (upload.h); COPY
// is refused with 405.
//
// Every request but OPTIONS needs a session user: the API's bearer token,
// or HTTP Basic credentials whose password is an access token or the
// user's own password (password_logins.h). Without one the answer is 401
// with "WWW-Authenticate: Basic realm=\"vyro WebDAV\"".
#pragma once

#include <functional>
#include <string_view>

#include "core/global/context_fwd.h"

namespace http {
class Router;
}

namespace vyro::webdavapi {

struct Hooks {
  // The context of ctx with the session of the access token; throws for an
  // unknown or expired token.
  std::function<global::Context(const global::Context& ctx, std::string_view token)>
      SessionFromToken;
};

// Mounts the sub-router "/WebDAV" on the "/api/v1" router.
void RegisterWebDAVRoutes(http::Router& router, Hooks hooks);

}  // namespace vyro::webdavapi
