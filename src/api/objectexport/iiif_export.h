// objectexport iiif: the IIIF documents of stored things: the image
// information record of one stored file.
//
// Contract: pure builders over loaded records; nothing is read from the
// database or written.
#pragma once

#include "api/iiif/iiif.h"
#include "core/global/context_fwd.h"

namespace vyro::baseconfig {
struct File;
}

namespace vyro::objectexport {

// The Image API 2 information record of the file: "@id" its IIIF URL, or
// with inspect "/inspect/files/file/iiif/<id>"; width and height from its
// technical metadata, 0 without any; the level-2 profile.
iiif::ManifestV2 FileIIIFManifestV2(const global::Context& ctx, const baseconfig::File& file,
                                    bool inspect);

}  // namespace vyro::objectexport
