// The result files of a metadata job mapped into metadata groups: the
// input's first line is a JSON path mapping (or empty), the rest the file's
// content, read as fulltext, through the mapping and as metadata JSON.
// Whatever it holds ends in groups or a base::Error, never a stop.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "api/filesync/metadata_job.h"
#include "base/error.h"
#include "core/global/context.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view spec = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  const std::string content(nl == std::string_view::npos ? text : text.substr(nl + 1));
  using namespace vyro;
  std::vector<baseconfig::MetadataFileMapping> mappings(3);
  mappings[0].File = "text";
  mappings[0].Fulltext = true;
  mappings[1].File = "json";
  mappings[2].File = "md";
  boost::json::value parsed;
  try {
    parsed = json::ParseStrict(spec);
  } catch (const base::Error&) {
  }
  if (parsed.is_object()) {
    for (const auto& kv : parsed.as_object()) mappings[1].MapGJSON[kv.key()] = kv.value();
    boost::json::value doc;
    try {
      doc = json::ParseStrict(content);
    } catch (const base::Error&) {
    }
    (void)filesync::mapGJSONMetaValue(doc, parsed);
  } else {
    mappings[1].MapGJSON["All"] = ".";
  }
  const filesync::ResultFiles files{{"text", content}, {"json", content}, {"md", content}};
  try {
    (void)filesync::ReadBackMetadata(global::Context(), mappings, files);
  } catch (const base::Error&) {
  }
  return 0;
}
