/*
 * Unpacks through directory descriptors instead of joined path strings. Create and Mkdir both go
 * through OpenDir, which walks from rootFd_ and caches each directory it opens in dirFds_. OpenDir
 * records the directories it made and Create its temporary files; Commit renames the files and
 * sets committed_, and while that flag is false the destructor undoes what was recorded.
 */
#include "archive/zip_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/filepath.h"

namespace archive::detail {

namespace {

// Empty parts are dropped, so "a//b/" gives "a" and "b", and "" gives nothing, which makes
// OpenDir("") return the root descriptor. A ".." is passed on as it stands, so rel must already be
// clean.
std::vector<std::string> Components(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

ZipTarget::ZipTarget(const std::string& root) {
  rootFd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) throw base::PathError("open", root, errno);
}

ZipTarget::~ZipTarget() {
  if (!committed_) {
    for (const auto& f : files_) ::unlinkat(f.dirFd, f.temp.c_str(), 0);
    // Newest first, because a directory can only be removed once its children are gone. The
    // directory descriptors must still be open here.
    for (auto it = madeDirs_.rbegin(); it != madeDirs_.rend(); ++it)
      ::unlinkat(it->first, it->second.c_str(), AT_REMOVEDIR);
  }
  for (const auto& [path, fd] : dirFds_) ::close(fd);
  ::close(rootFd_);
}

int ZipTarget::OpenDir(const std::string& rel) {
  int dir = rootFd_;
  std::string path;
  for (const auto& part : Components(rel)) {
    path += (path.empty() ? "" : "/") + part;
    if (auto it = dirFds_.find(path); it != dirFds_.end()) {
      dir = it->second;
      continue;
    }
    bool made = ::mkdirat(dir, part.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) throw base::PathError("mkdir", rel, errno);
    // A directory that was already there (EEXIST) is not recorded, so the rollback leaves it
    // alone.
    if (made) madeDirs_.emplace_back(dir, part);
    int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st {};
      bool link =
          ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      throw base::Error("mkdir " + rel + ": " +
                        (link ? "symbolic link in path" : "not a directory"));
    }
    dirFds_.emplace(path, next);
    dir = next;
  }
  return dir;
}

void ZipTarget::Mkdir(const std::string& rel) { OpenDir(rel); }

int ZipTarget::Create(const std::string& rel) {
  size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  int dir = OpenDir(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  struct stat st {};
  // A missing name makes fstatat fail and passes; a regular file passes too, since the rename
  // replaces it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    throw base::Error("open " + rel + ": " +
                      (S_ISLNK(st.st_mode) ? "symbolic link in the way" : "not a regular file"));
  }
  for (;;) {
    std::string temp = ".unzip-" + std::to_string(::getpid()) + "-" + std::to_string(next_++);
    int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL refuses a name that is already taken, so the loop moves on to the next number.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) throw base::PathError("open", rel, errno);
    files_.push_back({dir, temp, name});
    return fd;
  }
}

void ZipTarget::Commit() {
  for (const auto& f : files_) {
    if (::renameat(f.dirFd, f.temp.c_str(), f.dirFd, f.name.c_str()) != 0)
      throw base::PathError("rename", f.name, errno);
  }
  committed_ = true;
}

}  // namespace archive::detail
