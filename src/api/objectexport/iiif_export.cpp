#include "api/objectexport/iiif_export.h"

#include <string>

#include "api/baseconfig/file.h"

namespace vyro::objectexport {

iiif::ManifestV2 FileIIIFManifestV2(const global::Context&, const baseconfig::File& file,
                                    bool inspect) {
  iiif::ManifestV2 m;
  m.Context = iiif::kImageContextV2;
  m.Id =
      inspect ? "/inspect/files/file/iiif/" + std::to_string(file.Id) : file.IIIFUrl.value_or("");
  m.Type = "iiif:Image";
  m.Protocol = iiif::kImageProtocol;
  m.Width = file.TechnicalMetadata.Parsed.Width;
  m.Height = file.TechnicalMetadata.Parsed.Height;
  m.Profile = {iiif::kImageProfileLevel2};
  return m;
}

}  // namespace vyro::objectexport
