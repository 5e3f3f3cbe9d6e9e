// cmd index builders: the search-index document builders of users, groups,
// pools, collections and objects, registered in the indexer's builder table, and the
// index-queue workers of the instance.
#pragma once

namespace vyro::cmd {

// Registers the builders and installs the index worker hook. Call once at
// start-up, before the instance connects.
void InstallIndexWorkers();

}  // namespace vyro::cmd
