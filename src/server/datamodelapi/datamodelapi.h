// datamodelapi: the "/api/v1" endpoints of the data model: the schema of a
// version, the HEAD save and the commit ("/schema"), the masks ("/mask")
// and the localized names and hints ("/l10n/user"). The program's route
// list (src/cmd) adds each group of routes at its place.
//
// Handlers run on the API server's request road: they check the caller
// first, work in one transaction of their own and throw their failures to
// the server's error writer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}  // namespace vyro::database

namespace vyro::datamodel {
struct datamodelDiff;
}

namespace http {
class Router;
}

namespace vyro::datamodelapi {

// The context with the values of the current cache generation (the API
// server's cache), on which a commit's reindex runs.
using CacheContextFunc = std::function<global::Context(const global::Context& ctx)>;

// Add "/l10n", "/mask" and "/schema" to the "/api/v1" router.
void RegisterL10nRoutes(http::Router& r);
void RegisterMaskRoutes(http::Router& r);
void RegisterSchemaRoutes(http::Router& r, CacheContextFunc cacheContext);

// The object counts of the tables (API ids) that hold current objects, one
// entry "<count> <object type name>" per such table. The object type
// package sets it at start-up; while it is unset no table holds objects.
using ObjectStatFunc = std::function<std::vector<std::string>(
    database::Tx& tx, const std::vector<int64_t>& tableApiIds)>;
void SetObjectStat(ObjectStatFunc fn);

// Starts the full reindex after a commit that asked for one (the front end
// blocked meanwhile when block is set), on the context of the new cache
// generation. The search package sets it at start-up; while it is unset a
// commit starts no reindex.
using IndexAllFunc = std::function<void(const global::Context& ctx, bool block)>;
void SetIndexAll(IndexAllFunc fn);

// Refuses a change that drops tables whose object types still hold
// objects: ObjecttypeNotEmpty with the counts joined by ", ". The diff is
// older.Diff(newer).
void CheckDroppedTables(database::Tx& tx, const datamodel::datamodelDiff& diff);

}  // namespace vyro::datamodelapi
