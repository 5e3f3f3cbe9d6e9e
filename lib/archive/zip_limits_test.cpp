/*
 * Checks that unpacking keeps to its limits, follows no symbolic link inside the target and leaves
 * the target as it was when an archive fails. Archives are made in memory with PackZipFileNamed,
 * which lets a test choose the entry names and their order. Unpacking is reduced to an error text,
 * empty on success, and the tests then look at what is on disk.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "archive/zip.h"
#include "base/error.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "zip-limits-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // remove_all deletes symbolic links without following them, so a target that links to another
  // Dir does not empty that one.
  ~Dir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void Write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An archive whose entries, in order, have these names and contents.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The contents are stored under numbered file names and renamed while packing. Packing sorts by
  // file name, so the zero padding keeps the given order: unpadded, "10" would come before "2".
  Dir src;
  std::map<std::string, std::string> names;
  for (size_t i = 0; i < entries.size(); i++) {
    char key[32];
    snprintf(key, sizeof key, "%06zu", i);
    Write(src.path() / key, entries[i].second);
    names[key] = entries[i].first;
  }
  std::ostringstream out;
  PackZipFileNamed(src.path().string(), out,
                   [&](std::string_view rel) { return names.at(std::string(rel)); });
  return out.str();
}

// The error of unpacking, or "" when it succeeded.
std::string Unpack(const fs::path& target, const std::string& zip, const UnzipLimits& limits = {}) {
  std::istringstream in(zip);
  try {
    UnpackZipFile(target.string(), in, limits);
  } catch (const base::Error& e) {
    return e.Message();
  }
  return "";
}

bool Empty(const fs::path& dir) { return fs::is_empty(dir); }

TEST(ZipLimits, RefusedBeforeAnythingIsWritten) {
  // 8 MiB of zeros pack into a few KiB.
  const std::string bomb = Zip({{"a.txt", "small"}, {"zeros", std::string(8 << 20, '\0')}});
  // The packed size stays far below the limits used, so a refusal can only come from the unpacked
  // size.
  ASSERT_LT(bomb.size(), 64u << 10);
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 12; i++) many.emplace_back("f" + std::to_string(i), "x");
  const std::string crowd = Zip(many);
  struct Case {
    const char* name;
    const std::string& zip;
    UnzipLimits limits;
    const char* want;
  } cases[] = {
      {"bytes", bomb, {.MaxBytes = 1 << 20}, "ZIP unpacks to more than 1048576 bytes"},
      {"entries", crowd, {.MaxEntries = 10}, "ZIP has too many entries (12, at most 10)"},
      {"bytes within", bomb, {.MaxBytes = 9 << 20}, ""},
      {"entries within", crowd, {.MaxEntries = 12}, ""},
  };
  for (const auto& c : cases) {
    Dir target;
    EXPECT_EQ(Unpack(target.path(), c.zip, c.limits), c.want) << c.name;
    // A wanted error means an empty target, which also proves that the temporary copy is gone;
    // success means files are there. The "bytes within" case unpacks 8,388,613 bytes under a limit
    // of 9,437,184.
    EXPECT_EQ(Empty(target.path()), *c.want != '\0') << c.name;
  }
}

TEST(ZipLimits, LinkedDirectoryInsideTargetIsNotFollowed) {
  Dir outside;
  Dir target;
  fs::create_directory_symlink(outside.path(), target.path() / "sub");
  fs::create_directories(target.path() / "real");
  fs::create_directory_symlink(outside.path(), target.path() / "real" / "deep");
  // The link stands as the first component, below a real directory, and above a directory that
  // would have to be created through it.
  for (const char* entry : {"sub/f.txt", "real/deep/f.txt", "real/deep/x/f.txt"}) {
    std::string err = Unpack(target.path(), Zip({{entry, "payload"}}));
    EXPECT_NE(err.find("symbolic link"), std::string::npos) << entry << ": " << err;
    EXPECT_TRUE(Empty(outside.path())) << entry;
  }
  // A link where the file goes is not written through either.
  Write(outside.path() / "victim", "old");
  fs::create_symlink(outside.path() / "victim", target.path() / "file");
  // Only some error is required here; what matters is that the file behind the link keeps its
  // content.
  EXPECT_NE(Unpack(target.path(), Zip({{"file", "new"}})), "");
  EXPECT_EQ(Read(outside.path() / "victim"), "old");
}

TEST(ZipLimits, RefusedArchiveLeavesNothingBehind) {
  Dir outside;
  Dir target;
  Write(target.path() / "keep.txt", "old content");
  // Makes the last entry, "trap/b.txt", fail after a new directory, a replacement and a new
  // top-level file have been handled.
  fs::create_directory_symlink(outside.path(), target.path() / "trap");
  // The first entries are fine; the last one fails while they are written.
  std::string zip = Zip(
      {{"new/dir/a.txt", "a"}, {"keep.txt", "replaced"}, {"top.txt", "t"}, {"trap/b.txt", "b"}});
  EXPECT_NE(Unpack(target.path(), zip), "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target.path()))
    left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"keep.txt", "trap"}));
  EXPECT_EQ(Read(target.path() / "keep.txt"), "old content");

  // The same archive without the trap unpacks whole.
  fs::remove(target.path() / "trap");
  EXPECT_EQ(Unpack(target.path(), zip), "");
  EXPECT_EQ(Read(target.path() / "keep.txt"), "replaced");
  EXPECT_EQ(Read(target.path() / "new/dir/a.txt"), "a");
  EXPECT_EQ(Read(target.path() / "trap/b.txt"), "b");
}

}  // namespace
}  // namespace archive
