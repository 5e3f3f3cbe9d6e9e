// base unique file names: hands out file names that differ without regard
// to case, for the files of one export. Used by one task at a time.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace base {

class UniqueFilename {
 public:
  // The name itself when no name equal to it without regard to case was
  // handed out yet; else base + "_" + a five-digit counter + extension
  // (Report_00001.PDF, a.tar_00001.gz, _00001.profile), the first such
  // candidate that is still free.
  std::string Add(std::string_view name);

 private:
  std::set<std::string, std::less<>> used_;  // lower case
};

}  // namespace base
