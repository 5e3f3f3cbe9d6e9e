/*
 * Runs one UniqueFilename through a fixed list of requests, where the expected answers depend on
 * the steps before them.
 */
#include "base/unique_filename.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The last step gets a second suffix because a.TXT was answered with a_00001.TXT, which already
// holds a_00001.txt without regard to case.
TEST(UniqueFilename, Counters) {
  UniqueFilename u;
  struct Step {
    const char* in;
    const char* want;
  } steps[] = {
      {"Report.PDF", "Report.PDF"},
      {"report.pdf", "report_00001.pdf"},
      {"Report.PDF", "Report_00002.PDF"},
      {"A.txt", "A.txt"},
      {"a.TXT", "a_00001.TXT"},
      {"a.txt", "a_00002.txt"},
      {"a.tar.gz", "a.tar.gz"},
      {"a.tar.gz", "a.tar_00001.gz"},
      {".profile", ".profile"},
      {".profile", "_00001.profile"},
      {"dir.d/file", "dir.d/file"},
      {"dir.d/FILE", "dir.d/FILE_00001"},
      {"\xC3\x84rger", "\xC3\x84rger"},
      {"\xC3\xA4rger", "\xC3\xA4rger_00001"},
      {"a_00001.txt", "a_00001_00001.txt"},
  };
  for (const auto& s : steps) EXPECT_EQ(u.Add(s.in), s.want) << s.in;
}

}  // namespace
}  // namespace base
