// objectexport iiif: the IIIF documents of stored things: the
// Presentation 3 manifest of an object (labels, provider, metadata,
// renderings, one canvas per displayable file, ranges along its fields,
// nested rows, reverse and linked objects) and the image information
// record of one stored file.
//
// Contract: ExportIIIF runs in the calling task and reads the stream to
// its end; only the first object gets a manifest, the rest are read and
// dropped. The manifest is written whole at the end, so a failure writes
// nothing; the out queue is closed on every way out. The objects and
// output options walked are changed in place by the render record: one
// export task owns them. FileIIIFManifestV2 reads only the record.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/iiif/iiif.h"
#include "api/objectexport/object_stream.h"
#include "core/global/context_fwd.h"

namespace vyro::baseconfig {
struct File;
struct ApiFlags;
}  // namespace vyro::baseconfig
namespace vyro::vcontext {
struct Output;
}
namespace vyro::object {
struct Object;
struct Value;
}  // namespace vyro::object

namespace vyro::objectexport {

// The manifest of the stream's first object as JSON (four spaces per
// level, "<", ">" and "&" as they are, a final line feed). The label is
// level 1 of the object's standard display; without one it is {"none":
// [the system object id]}. Failures come through unchanged.
void ExportIIIF(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                ObjectStream* outQueue, const vcontext::Output& out);

// The external URL with "/api/v1/objects/uuid/<uuid>/format/<format>".
std::string buildObjectsURL(const object::Object& o, std::string_view format);

// The painting of the first version (by NamesBySizeDescending) whose class
// or extension is wanted and, for an image, that a browser shows: an
// "Image" with its image service, a "Sound" or a "Video"; none otherwise.
std::optional<iiif::ManifestV3> iiifPaintingForFile(const global::Context& ctx,
                                                    const baseconfig::File& file,
                                                    const std::vector<std::string>& wanted,
                                                    const baseconfig::ApiFlags& flags);

// The canvas of the file of a FILES value, named after its original; none
// without a painting.
std::optional<iiif::ManifestV3> iiifCanvasForFile(const global::Context& ctx,
                                                  const object::Value& v,
                                                  const baseconfig::File& file,
                                                  const std::vector<std::string>& classes,
                                                  const vcontext::Output& out);

// The range of the object; its canvases are appended to canvases.
// out.BestMaskFilter must be set (base::Panic otherwise).
iiif::ManifestV3 buildIIIFStructure(const global::Context& ctx, object::Object& o,
                                    std::vector<iiif::ManifestV3>& canvases, bool allFiles,
                                    const vcontext::Output& out);

// The Image API 2 information record of the file: "@id" its IIIF URL, or
// with inspect "/inspect/files/file/iiif/<id>"; width and height from its
// technical metadata, 0 without any; the level-2 profile.
iiif::ManifestV2 FileIIIFManifestV2(const global::Context& ctx, const baseconfig::File& file,
                                    bool inspect);

}  // namespace vyro::objectexport
