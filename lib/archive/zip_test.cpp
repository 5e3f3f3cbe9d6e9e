/*
 * Packs small directory trees, unpacks them again and compares contents, stored names, raw header
 * bytes and error texts. Each test works in temporary directories of its own. The tests for
 * refused archives also check that the target stayed empty, so throwing the right error is not
 * enough to pass. libzip is called directly to look inside a packed archive and to build one that
 * holds a link.
 */
#include "archive/zip.h"

#include <zip.h>

#include <filesystem>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/test_support.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

TEST(Zip, RoundTrip) {
  base::test::TempDir src;
  base::test::TempDir dst;
  // The fixed seed yields the same bytes on every run, and random bytes hardly compress, so this
  // entry stays large inside the archive too.
  std::mt19937 rng(7);
  std::string noise(300000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  base::test::WriteFile(src.path() / "b.txt", "bee");
  base::test::WriteFile(src.path() / "a/nested/deep.bin", noise);
  base::test::WriteFile(src.path() / "a/empty.txt", "");
  base::test::WriteFile(src.path() / "caf\xc3\xa9.txt", "utf-8 name");
  fs::create_directories(src.path() / "empty-dir");
  fs::create_symlink(src.path() / "b.txt", src.path() / "link.txt");

  std::ostringstream zipped;
  PackZipFile(src.path().string(), "", zipped);
  std::istringstream in(zipped.str());
  UnpackZipFile(dst.path().string(), in);

  EXPECT_EQ(base::test::ReadFile(dst.path() / "b.txt"), "bee");
  EXPECT_EQ(base::test::ReadFile(dst.path() / "a/nested/deep.bin"), noise);
  EXPECT_EQ(base::test::ReadFile(dst.path() / "a/empty.txt"), "");
  EXPECT_EQ(base::test::ReadFile(dst.path() / "caf\xc3\xa9.txt"), "utf-8 name");
  EXPECT_FALSE(fs::exists(dst.path() / "empty-dir"));  // directories are not stored
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst.path() / "link.txt")));  // nor links
  // Directory iteration has no set order, hence the sort. Comparing the whole list also catches a
  // name that should not be there.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dst.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a", "b.txt", "caf\xc3\xa9.txt"}));  // no temp file
}

TEST(Zip, EntriesInWalkOrderWithoutTimes) {
  base::test::TempDir src;
  base::test::WriteFile(src.path() / "b/x.txt", "1");
  base::test::WriteFile(src.path() / "a.txt", "2");
  base::test::WriteFile(src.path() / "b.txt", "3");
  std::ostringstream zipped;
  // The prefix is deliberately untidy: the names below expect it cleaned to "pre/fix".
  PackZipFile(src.path().string(), "pre/./fix/", zipped);
  std::string bytes = zipped.str();
  zip_error_t err;
  // The 0 tells libzip not to free the buffer, so bytes must outlive za.
  zip_source_t* s = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(s, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    names.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  }
  zip_close(za);
  // Names sorted per directory, depth first: the directory "b" before "b.txt".
  EXPECT_EQ(names, (std::vector<std::string>{"pre/fix/a.txt", "pre/fix/b/x.txt", "pre/fix/b.txt"}));
  // No modification time: the DOS time and date of every local and central
  // header are zero.
  int headers = 0;
  // The DOS time and date are two bytes each, 10 bytes into a local header and 12 into a central
  // one. Other "PK" matches, such as the end record, leave timeAt at 0 and are skipped.
  for (size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; at += 2) {
    std::string_view sig(bytes.data() + at, 4);
    size_t timeAt = sig == std::string_view("PK\x03\x04", 4)   ? at + 10
                    : sig == std::string_view("PK\x01\x02", 4) ? at + 12
                                                               : 0;
    if (timeAt == 0) continue;
    ++headers;
    EXPECT_EQ(bytes.substr(timeAt, 4), std::string(4, '\0'));
  }
  // Three entries with a local and a central header each make 6. Without this count the loop would
  // also pass if it had matched nothing.
  EXPECT_EQ(headers, 6);

  base::test::TempDir empty;
  std::ostringstream none;
  PackZipFile(empty.path().string(), "", none);
  EXPECT_EQ(none.str().size(), 22u);  // just the end record
  base::test::TempDir dst;
  std::istringstream in(none.str());
  EXPECT_NO_THROW(UnpackZipFile(dst.path().string(), in));
}

TEST(Zip, ReplacesExistingFileWhole) {
  base::test::TempDir src;
  base::test::TempDir dst;
  base::test::WriteFile(src.path() / "f.txt", "short");
  // The old content is longer than the new on purpose: overwriting in place without truncating
  // would leave its tail behind "short".
  base::test::WriteFile(dst.path() / "f.txt", "a much longer old content");
  std::ostringstream zipped;
  PackZipFile(src.path().string(), "", zipped);
  std::istringstream in(zipped.str());
  UnpackZipFile(dst.path().string(), in);
  EXPECT_EQ(base::test::ReadFile(dst.path() / "f.txt"), "short");
}

TEST(Zip, RefusesEntriesOutsideTheTarget) {
  base::test::TempDir src;
  base::test::WriteFile(src.path() / "f.txt", "payload");
  // The second entry steps into "a", back to the target and then above it, so looking only at the
  // start of the name would miss it.
  struct Case {
    const char* entry;
    const char* want;
  } cases[] = {
      {"../x", "Illegal file path in ZIP: \"../x\""},
      {"a/../../x", "Illegal file path in ZIP: \"a/../../x\""},
      {"/abs/x", "Illegal file path in ZIP: \"/abs/x\""},
  };
  for (const auto& c : cases) {
    base::test::TempDir root;
    // The target sits one level below the temporary root, so an escaping "../x" would land at
    // root/x, where the check below can see it.
    fs::create_directories(root.path() / "target");
    std::ostringstream zipped;
    PackZipFileNamed(src.path().string(), zipped, [&](std::string_view) { return c.entry; });
    std::istringstream in(zipped.str());
    try {
      UnpackZipFile((root.path() / "target").string(), in);
      // Reached only when nothing was thrown. It records a failure without throwing, so the
      // handler below cannot hide it.
      ADD_FAILURE() << c.entry;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
    EXPECT_FALSE(fs::exists(root.path() / "x")) << c.entry;
    EXPECT_TRUE(fs::is_empty(root.path() / "target")) << c.entry;
  }

  // A harmless ".." that stays inside is unpacked.
  base::test::TempDir ok;
  std::ostringstream zipped;
  // Resolves to "b.txt" in the target itself.
  PackZipFileNamed(src.path().string(), zipped, [](std::string_view) { return "a/../b.txt"; });
  std::istringstream in(zipped.str());
  UnpackZipFile(ok.path().string(), in);
  EXPECT_EQ(base::test::ReadFile(ok.path() / "b.txt"), "payload");
}

TEST(Zip, RefusesLinks) {
  base::test::TempDir dir;
  std::string zipPath = (dir.path() / "link.zip").string();
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  static const char kTarget[] = "/etc/passwd";
  // The length leaves out the terminating NUL. libzip does not copy the buffer and reads it in
  // zip_close, which the static array outlives.
  zip_source_t* s = zip_source_buffer(za, kTarget, sizeof kTarget - 1, 0);
  zip_int64_t idx = zip_file_add(za, "innocent", s, 0);
  ASSERT_GE(idx, 0);
  // The Unix mode occupies the upper 16 bits of the external attributes; 0120777 is a symbolic
  // link with rwxrwxrwx.
  ASSERT_EQ(zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (0120777u) << 16), 0);
  // The archive is written to disk only here, so the close has to come before the stream is
  // opened.
  ASSERT_EQ(zip_close(za), 0);

  base::test::TempDir target;
  std::ifstream in(zipPath, std::ios::binary);
  try {
    UnpackZipFile(target.path().string(), in);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(), "Link in ZIP refused: \"innocent\"");
  }
  EXPECT_TRUE(fs::is_empty(target.path()));
}

TEST(Zip, Failures) {
  base::test::TempDir dst;
  std::istringstream junk("this is not a zip archive");
  try {
    UnpackZipFile(dst.path().string(), junk);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    // rfind with position 0 is a prefix test: it yields 0 only when the message starts with the
    // text. The rest of the message is left open.
    EXPECT_EQ(e.Message().rfind("Read ZIP: ", 0), 0u) << e.Message();
  }
  EXPECT_TRUE(fs::is_empty(dst.path()));

  std::istringstream empty;
  try {
    // The prefix differs from the one for junk data, which keeps a bad target distinguishable from
    // a bad archive.
    UnpackZipFile((dst.path() / "missing").string(), empty);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message().rfind("Unpack ZIP: ", 0), 0u) << e.Message();
  }

  std::ostringstream out;
  try {
    PackZipFile((dst.path() / "missing").string(), "", out);
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message().rfind("Error packing ZIP: ", 0), 0u) << e.Message();
  }
  EXPECT_EQ(out.str().size(), 22u);  // the end record is written all the same
}

}  // namespace
}  // namespace archive
