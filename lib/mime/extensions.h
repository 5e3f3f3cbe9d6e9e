// mime extensions: the file extensions registered for a media type in the
// system's MIME table (/etc/mime.types of Debian's media-types).
//
// Safe from any thread: the table is read once, on first use, and then only
// read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mime {

// The extensions (with their leading dot, in byte order) of the media type
// of a Content-Type value; its parameters are ignored and its type is
// compared without case. Throws base::Error "mime: no media type" or
// "mime: expected slash after first token" for a value that is no media
// type; an unknown type gives none.
std::vector<std::string> ExtensionsByType(std::string_view contentType);

// The media type registered for an extension (with its leading dot,
// compared without case): the first type of the table that lists it; an
// unknown or empty extension gives "".
std::string TypeByExtension(std::string_view extension);

// The table's file.
inline constexpr const char* kMimeTypesFile = "/etc/mime.types";

}  // namespace mime
