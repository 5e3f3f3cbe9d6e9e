// Metadata from job receipts: whatever parses as metadata can be merged,
// compiled, read as fulltext and technical metadata, and written as XML
// that names every element validly, without stopping the process.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/metadata/compile.h"
#include "api/metadata/fulltext.h"
#include "api/metadata/metadata.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vyro::metadata;
  Metadata md;
  try {
    md = Metadata::Parse(text);
  } catch (const base::Error&) {
    try {
      PagesZipInfo::Parse(text);
    } catch (const base::Error&) {
    }
    return 0;
  }
  Metadata merged = md;
  merged.Merge(md);
  merged.MergeGroups(md);
  (void)CompileTechnicalMetadata(md).ToGroup();
  (void)md.TechnicalMetadataCompat();
  try {
    (void)md.FileFulltext().SplitStringChunks(7);
  } catch (const base::Error&) {
  }
  std::string xml;
  for (auto& [name, group] : md.Groups()) {
    group.MarshalXML(xml, name);
    for (const auto& kv : group.Values()) {
      (void)group.GetStr(kv.key());
      (void)group.GetStrs(kv.key());
      (void)group.GetNumber(kv.key());
    }
    MetadataGroup copy = group;
    for (const auto& kv : group.Values()) {
      (void)copy.GetInt(kv.key());
      (void)copy.GetFloat64(kv.key());
    }
    try {
      TechnicalMetadata::FromGroup(group);
    } catch (const base::Error&) {
    }
  }
  // Every element name written is a valid one: never empty, never with a
  // byte that starts markup.
  for (std::size_t i = 0; i + 1 < xml.size(); ++i) {
    if (xml[i] == '<' && (xml[i + 1] == '>' || xml[i + 1] == ' ' || xml[i + 1] == '<')) abort();
  }
  return 0;
}
