// The YAML configuration file: any text either loads or fails with an
// error, never a crash or a hang.
#include <cstdint>
#include <string_view>

#include "api/indexer/elastic_config.h"
#include "base/error.h"
#include "core/config/config.h"
#include "core/config/sections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view yaml(reinterpret_cast<const char*>(data), size);
  // The sections of the core and the search client; the listeners' packages
  // are not linked here.
  vyro::config::RegisterSections(
      {&vyro::indexer::kElasticSection, &vyro::config::kExecserverClientSection,
       &vyro::config::kS3Section, &vyro::config::kExecserverServiceSection,
       &vyro::config::kThreadsSection});
  try {
    vyro::config::Config cfg =
        vyro::config::ParseConfig("/tmp/fuzz/vyro.yml", yaml, {}, "VYRO_FUZZ_");
    cfg.RemoveSensitiveInformation();
  } catch (const base::Error&) {
  }
  return 0;
}
