/*
 * Keeps one process-wide list of cache loads and hands it out as a sorted copy, in which loads of
 * equal step keep their registration order.
 */
#include "core/global/cache_load.h"

#include <algorithm>

namespace vyro::global {

namespace {
// Built on first use, so it exists even when registration happens during static initialisation.
std::vector<CacheLoad>& Registry() {
  static std::vector<CacheLoad> loads;
  return loads;
}
}  // namespace

void RegisterCacheLoad(CacheLoad load) { Registry().push_back(std::move(load)); }

std::vector<CacheLoad> CacheLoads() {
  std::vector<CacheLoad> out = Registry();
  std::stable_sort(out.begin(), out.end(),
                   [](const CacheLoad& a, const CacheLoad& b) { return a.step < b.step; });
  return out;
}

}  // namespace vyro::global
