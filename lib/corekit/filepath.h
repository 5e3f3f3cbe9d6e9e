// corekit file paths: lexical path operations (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace corekit {

// The shortest lexically equal path: repeated "/" merged, "." parts
// dropped, ".." parts resolved against the part before them ("/.." is "/"),
// no trailing "/" but for the root; the empty path is ".".
std::string CleanPath(std::string_view path);

// path when it is absolute; otherwise base and path joined with "/" and
// cleaned. A relative base gives a relative result.
std::string FilepathAbs(std::string_view base, std::string_view path);

}  // namespace corekit
