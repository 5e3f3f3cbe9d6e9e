// http status: the reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace http {

// The reason phrase of the status ("Not Found"), empty for an unknown code.
std::string_view StatusText(int status);

}  // namespace http
