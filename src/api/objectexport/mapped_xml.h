// objectexport mapped XML: objects written in the shape of a metadata
// mapping profile (each profile field's rules name target element paths
// below the base path and the sources that fill them), and the tag
// arguments of the metadata tool read back from that shape.
//
// Contract: as the other exporters (objectexport.h): the calling task
// reads the stream to its end; every written object goes into the done
// queue, which is closed on every way out. Problems of a single source
// become XML comments in the output; the base path and rule paths that do
// not fit end the export.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "api/object/codec/codec.h"
#include "api/objectexport/object_stream.h"
#include "core/global/context_fwd.h"

namespace vyro::mapping {
struct Mapping;
}
namespace vyro::vcontext {
struct Output;
}

namespace vyro::objectexport {

// The non-empty names of a path split at "/".
std::vector<std::string> splitPath(std::string_view path);

// The first element at the path below the document root (doc holds the
// top-level elements as its children), each missing level created; the
// element of the last level. Throws base::Error "requireElementInDoc: path
// starting with '/' required." for a path without the leading "/". The
// answer is valid until the children of its parent change.
object::XmlElement* requireElementInDoc(object::XmlElement& doc, std::string_view path);

// With out.XML.ForOAIpmh neither the declaration, the processing
// instruction nor the wrapper elements are written. Throws base::Error
// "XMLExportBase \"%s\" contains invalid characters \" or \\", "Unable to
// map path \"%s\" into xml_base \"%s\"", "ExportXMLWithMapping failed" and
// "ExportXMLWithMapping: Error writing, only %d bytes written".
void ExportXMLWithMapping(const global::Context& ctx, ObjectStream& stream, std::ostream& dst,
                          const mapping::Mapping& m, ObjectStream* done,
                          const vcontext::Output& out);

// The object's tag arguments "-TAG=VALUE", one per tag element of the
// profile's "exiftool" object element, in document order; TAG is the
// element's namespace prefix (from the declarations on "exiftool"), ":"
// and its name, or the name alone. Each argument is one list entry, never
// to be joined into lines. Throws base::Error "XML parse error" and the
// export's failures; a tag name of other characters than letters, digits,
// ":", "_" and "-" is refused ("Tag name %q not allowed").
std::vector<std::string> ExiftoolArgs(const global::Context& ctx, object::Object& o,
                                      const mapping::Mapping& m, const vcontext::Output& out);

}  // namespace vyro::objectexport
