// The build information that the build writes into build_info.h.
#include "build_info.h"

#include "api/system/system.h"

namespace vyro::system {

std::optional<std::vector<BuildSetting>> ReadBuildInfo() {
  if (!VYRO_BUILD_HAS_VCS) return std::nullopt;
  return std::vector<BuildSetting>{{"vcs", "git"},
                                   {"vcs.revision", VYRO_BUILD_REVISION},
                                   {"vcs.time", VYRO_BUILD_TIME}};
}

}  // namespace vyro::system
