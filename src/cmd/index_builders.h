// cmd index builders: the search-index document builders of users, groups,
// pools, collections, objects and terms, registered in the indexer's builder table, and the
// index-queue workers of the instance.
#pragma once

#include <cstdint>
#include <span>

#include "api/indexer/worker.h"
#include "core/global/context_fwd.h"

namespace vyro::cmd {

// The term documents of the ids for the base write index: the words with
// their counts and contexts, loaded in a read transaction that is
// committed before any document is built, sent in batches bounded by
// vyro.elastic.maxMem, without events. Throws the loader's errors and
// "Marshal failedd: <cause>".
indexer::IndexDocsStat CreateTermIndexJobs(const global::Context& ctx, std::span<const int64_t> ids,
                                           int64_t priority, const indexer::IndexJobFunc& job);

// Registers the builders and installs the index worker hook. Call once at
// start-up, before the instance connects.
void InstallIndexWorkers();

}  // namespace vyro::cmd
