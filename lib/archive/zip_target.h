// archive internals: the directory a ZIP archive is unpacked into, written
// all or nothing and without following symbolic links.
//
// Every path is walked component by component from the target's own
// descriptor with O_NOFOLLOW, so a link that already stands inside the
// target (a directory link say) is refused, never followed. Files are
// written under temporary names and renamed into place by Commit; until
// then, and when the object goes without Commit, nothing the archive named
// is visible: the destructor removes the temporary files and the
// directories this object created. One thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace archive::detail {

class ZipTarget {
 public:
  explicit ZipTarget(const std::string& root);
  ~ZipTarget();
  ZipTarget(const ZipTarget&) = delete;
  ZipTarget& operator=(const ZipTarget&) = delete;

  // Creates the directory rel (a clean relative path) and its missing
  // parents, rwxr-xr-x. Throws base::Error.
  void Mkdir(const std::string& rel);
  // A new temporary file, rw-r--r--, that Commit renames to rel (replacing
  // a file of that name); the caller writes and closes the descriptor.
  int Create(const std::string& rel);
  void Commit();

 private:
  // The descriptor of directory rel, made when missing.
  int OpenDir(const std::string& rel);

  struct Pending {
    int dirFd;
    std::string temp;
    std::string name;
  };
  int rootFd_ = -1;
  std::map<std::string, int> dirFds_;  // open directories by path, closed by the destructor
  std::vector<std::pair<int, std::string>> madeDirs_;  // parent descriptor, name
  std::vector<Pending> files_;
  unsigned long next_ = 0;  // for temporary names
  bool committed_ = false;
};

}  // namespace archive::detail
