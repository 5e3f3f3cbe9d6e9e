// thlib ZIP packing: this package's form of PackZipFile, which names the
// entries without cleaning them.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "corekit/zip.h"

namespace vyro::thlib {

// corekit::PackZipFile, except for the entry names: the path relative to
// source, with a non-empty prefix and "/" put in front, not cleaned.
void PackZipFile(const std::string& source, std::string_view prefix, std::ostream& out);

}  // namespace vyro::thlib
