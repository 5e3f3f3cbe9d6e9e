// What the object endpoints share (package-internal): the query flags, the
// answer of an object list, and the save handler.
#pragma once

#include <string>
#include <string_view>

#include "base/query.h"
#include "core/global/context_fwd.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace vyro::dbapi {

// A flag: "1", "yes" or "true" in any letter case.
bool Flag(const base::UrlValues& q, std::string_view name);

// The answer text of an object list (compact JSON), indented when the
// query asks for it.
void ReplyObjects(const global::Context& ctx, http::ResponseWriter& w, const http::Request& req,
                  const std::string& body);

// POST "/db/{objecttype}": saves the posted objects.
void dbPOST(const global::Context& ctx, http::Request& req, http::ResponseWriter& w);

}  // namespace vyro::dbapi
