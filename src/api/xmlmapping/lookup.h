// xmlmapping lookup: a configured profile found by its name. Kept apart from
// the records so that the widely included profile header stays unchanged.
#pragma once

#include <string_view>

#include "api/xmlmapping/xmlmapping.h"

namespace vyro::xmlmapping {

// The first profile of that name (exact, case-sensitive), or nullptr.
inline const Profile* ByName(const XMLMapping& profiles, std::string_view name) {
  for (const auto& p : profiles.Profiles) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

}  // namespace vyro::xmlmapping
