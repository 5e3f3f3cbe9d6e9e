// docs files: the file answers of the site (static files and page images):
// content type by extension, ETag and Last-Modified with their conditional
// requests, one byte range, a folder by its index.html or a listing.
#pragma once

#include <string>
#include <string_view>

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

namespace vyro::docs {

// Answers the file (404 when it is no readable file).
void ServeFile(http::ResponseWriter& w, const http::Request& req, const std::string& file);

// Answers the file or folder rel below dir; a rel with a ".." element is
// refused with 400.
void ServeTree(http::ResponseWriter& w, const http::Request& req, const std::string& dir,
               std::string_view rel);

}  // namespace vyro::docs
