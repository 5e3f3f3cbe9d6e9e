// base file paths: lexical path operations (no file system access).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The shortest lexically equal path: repeated "/" merged, "." parts
// dropped, ".." parts resolved against the part before them ("/.." is "/"),
// no trailing "/" but for the root; the empty path is ".".
std::string CleanPath(std::string_view path);

// path when it is absolute; otherwise base and path joined with "/" and
// cleaned. A relative base gives a relative result.
std::string FilepathAbs(std::string_view base, std::string_view path);

// "<op> <path>: <reason>" for a failed system call, e.g. "open /x: no such
// file or directory".
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace base
