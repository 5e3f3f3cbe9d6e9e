// oaipmh set filter: the search elements that a list verb's "set" argument
// adds to its object search.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/search/request.h"

namespace vyro::oaipmh {

// The elements of the set spec: "collection:<id>", "objecttype:<table>"
// with an optional ":pool:<id>..." part, "pool:<id>..." (the objects in the
// last pool of the path and its pools below), and "tagset:<name>" of the
// configuration. Another first part gives an element without a type, which
// the search refuses. Throws base::Error "Unknown set %q" and "Tagfilter
// error" wrapping the cause.
std::vector<search::SearchObject> SetFilter(std::string_view spec, const baseconfig::OAIpmh& cfg);

// The last id of a pool path's ids: each a decimal integer, the last above
// 0; else base::Error "Unknown set %q" with the set spec given.
int64_t getLastId(std::span<const std::string> ids, std::string_view spec);

}  // namespace vyro::oaipmh
