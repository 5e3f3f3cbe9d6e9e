// cache loads: the instance-wide lists that every request and worker run
// carries (base configuration, data models, tags, pools, rights, ...), each
// loaded by the package that owns it into the request cache.
//
// Contract: a package registers its load at program initialisation (a
// static registrar in its source file); the request cache runs all loads
// in ascending step order, inside one read transaction, whenever the
// instance's cache id changed. Each load gets the work context carrying the
// transaction and the results of the loads before it, and returns that
// context with its own value added. The registry is complete before main
// runs and read-only afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/global/context.h"

namespace vyro::global {

struct CacheLoad {
  // The position among the loads; equal steps keep registration order.
  int step = 0;
  std::string name;
  // The text a failure is wrapped with ("Loading Tags failed"); none when
  // empty.
  std::string failureMessage;
  std::function<Context(const Context& work)> load;
};

// Registers a load; from static initialisation only.
void RegisterCacheLoad(CacheLoad load);
// The registered loads in step order.
std::vector<CacheLoad> CacheLoads();

// Registers from a static object: static global::CacheLoadRegistrar r{{...}};
struct CacheLoadRegistrar {
  explicit CacheLoadRegistrar(CacheLoad load) { RegisterCacheLoad(std::move(load)); }
};

}  // namespace vyro::global
