// baseconfig derived cache: values made from one base configuration for
// the set of its entries a caller may see (the session configuration, the
// API document), built once and shared read-only until the base
// configuration is replaced.
//
// Safe for concurrent use. Two callers that miss at once may both build;
// one result is kept.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api/baseconfig/base_config.h"

namespace vyro::baseconfig {

template <class T>
class DerivedCache {
 public:
  // The value for bc and the visible entries (one flag per entry of
  // bc->ConfigList); build makes it on a miss. A built value for which
  // keep (asked after build) says false is handed out but not kept.
  std::shared_ptr<const T> Get(
      const std::shared_ptr<const BaseConfig>& bc, std::vector<bool> visible,
      const std::function<T()>& build, const std::function<bool()>& keep = [] { return true; }) {
    {
      std::lock_guard lock(mu_);
      if (!Same(bc)) {
        of_ = bc;
        byVisible_.clear();
      }
      if (auto it = byVisible_.find(visible); it != byVisible_.end()) return it->second;
    }
    auto built = std::make_shared<const T>(build());
    if (!keep()) return built;
    std::lock_guard lock(mu_);
    // Another base configuration may have come meanwhile: only the
    // current one's values are kept.
    if (Same(bc)) {
      if (byVisible_.size() >= kMaxEntries) byVisible_.clear();
      byVisible_.emplace(std::move(visible), built);
    }
    return built;
  }

 private:
  // Callers with rights in ever new combinations would grow the map; past
  // this it starts afresh.
  static constexpr size_t kMaxEntries = 64;

  // Under mu_. Compared by owner, so a new configuration at the address of
  // a freed one is still another.
  bool Same(const std::shared_ptr<const BaseConfig>& bc) const {
    return !of_.expired() && !of_.owner_before(bc) && !bc.owner_before(of_);
  }

  std::mutex mu_;
  std::weak_ptr<const BaseConfig> of_;  // guarded by mu_, like byVisible_
  std::map<std::vector<bool>, std::shared_ptr<const T>> byVisible_;
};

}  // namespace vyro::baseconfig
