// The deep-link path below "/api/v1/objects": any input is split at "/"
// (one empty element appended, as the road does) and read as a selection
// with every selection kind allowed, over an empty data model and no XSLT
// sheets. It either reads or fails with a plain error; a panic is a fault.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/exports/deeplink.h"
#include "base/error.h"
#include "core/global/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vyro::global::Context ctx = [] {
    auto bc = std::make_shared<vyro::baseconfig::BaseConfig>();
    bc->DeepLink.Enabled = bc->DeepLink.AllowAccessById = bc->DeepLink.AllowAccessByColumn = true;
    return vyro::global::Context()
        .With(vyro::baseconfig::kBaseConfigKey, bc)
        .With(vyro::datamodel::kCurrentKey, std::make_shared<vyro::datamodel::Datamodel>());
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  parts.emplace_back();
  try {
    (void)vyro::exports::ApiObjectsPathSelect(ctx, parts);
  } catch (const base::Panic&) {
    throw;
  } catch (const base::Error&) {
  }
  return 0;
}
