// http static files: answers of files and folders on disk (the manual's
// site, stored blobs, plugins' web files): content type by extension, else
// sniffed from the first 512 bytes; ETag and Last-Modified with their
// conditional requests; one byte range; a folder by its index.html or a
// listing with escaped names. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace http {

class ResponseWriter;
struct Request;

// Answers the file (404 when it is no readable file).
void ServeFile(http::ResponseWriter& w, const http::Request& req, const std::string& file);

// Answers the file or folder rel below dir; a rel with a ".." element, and
// a name whose symbolic links lead outside dir, are refused with 400.
void ServeTree(http::ResponseWriter& w, const http::Request& req, const std::string& dir,
               std::string_view rel);

}  // namespace http
