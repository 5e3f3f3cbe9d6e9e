// answer redirect: which targets the server may send a browser to.
#pragma once

#include <string_view>

namespace vyro::answer {

// Whether a redirect may go to target: a path on this host (one "/" first,
// not followed by another slash or a backslash), or an absolute URL of the
// external URL's scheme, host and port without user information; never a
// text with blanks or control characters. An empty external URL allows
// paths only.
bool RedirectAllowed(std::string_view target, std::string_view externalURL);

}  // namespace vyro::answer
