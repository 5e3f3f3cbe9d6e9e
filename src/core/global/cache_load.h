// cache loads: the instance-wide lists that every request and worker run
// carries (base configuration, data models, tags, pools, rights, ...), each
// loaded by the package that owns it into the request cache.
//
// Contract: a package offers its loads as functions that return them (its
// cache_load.h); the request cache of the API server runs them in the order
// of its one list (server/apiserver/cache_loads.h), inside one read
// transaction, whenever the instance's cache id changed. Each load gets the
// work context with the results of the loads before it and that
// transaction for the same context, and returns the context with its own
// value added.
#pragma once

#include <functional>
#include <string>

#include "core/global/context_fwd.h"

namespace vyro::database {
class Tx;
}  // namespace vyro::database

namespace vyro::global {

struct CacheLoad {
  std::string name;
  // The text a failure is wrapped with ("Loading Tags failed"); none when
  // empty.
  std::string failureMessage;
  // The load: the work context and the rebuild's transaction, carrying
  // that context; returns the work context with the load's value added.
  std::function<Context(const Context& work, database::Tx& tx)> load;
};

}  // namespace vyro::global
