// thlib file helpers: paths, failure texts of file operations, and the
// "Limit exceeded" value of this package.
#pragma once

#include <string>
#include <string_view>

#include "corekit/error.h"
#include "corekit/filepath.h"

namespace vyro::thlib {

using corekit::FilepathAbs;

// This package's own "Limit exceeded" error (the same text as corekit's);
// callers recognise it by its text.
const corekit::Error& ErrLimitExceeded();

// "<op> <path>: <reason>" for a failed system call, e.g. "open /x: no such
// file or directory".
corekit::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace vyro::thlib
