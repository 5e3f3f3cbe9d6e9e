// cmd buckets: the walk over all objects of one object type of a remote
// server, page by page, with a page size that shrinks to one object after
// the client's time-out and grows back.
//
// Contract: runs in the command's thread; failures throw base::Error.
#pragma once

#include <cstdint>
#include <functional>

#include "api/datamodel/datamodel.h"
#include "client/datamodel.h"
#include "core/global/context_fwd.h"

namespace vyro::cmd {

// How often a page that ends in the client's time-out is asked again at
// page size 1 before the walk fails with that time-out.
inline constexpr int kTimeoutRetries = 5;

// Loads the pages of the table's objects from startOffset (pageSize objects
// each, cut at limit when limit > 0) and calls page with each non-empty
// one and the offset it was asked at; before, when given, gets the offset
// before each request. An object type the server does not know ends the
// walk quietly.
void workOnBuckets(const client::Connection& c, const datamodel::Table& table, bool allVersions,
                   const global::Context& ctx,
                   const std::function<void(client::Bucket&, int64_t offset)>& page,
                   const std::function<void(int64_t offset)>& before, int64_t startOffset,
                   int64_t pageSize, int64_t limit);

}  // namespace vyro::cmd
