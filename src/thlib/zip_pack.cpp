/*
 * Delegates the packing and supplies the entry names: prefix "p" and path "a/b" give "p/a/b".
 */
#include "thlib/zip_pack.h"

namespace vyro::thlib {

void PackZipFile(const std::string& source, std::string_view prefix, std::ostream& out) {
  corekit::PackZipFileNamed(source, out, [&](std::string_view rel) {
    if (prefix.empty()) return std::string(rel);
    return std::string(prefix) + "/" + std::string(rel);
  });
}

}  // namespace vyro::thlib
