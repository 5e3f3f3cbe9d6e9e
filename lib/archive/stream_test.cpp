// The stream writers read back by the system's unzip and tar.
#include "archive/stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/error.h"

namespace archive {
namespace {

// Standard error is folded into the returned text, so a failing check can show what the tool
// complained about. The exit status goes to rc only when the caller passes one; the other calls
// judge by the output alone.
std::string RunCmd(const std::string& cmd, int* rc = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  if (rc != nullptr) *rc = WEXITSTATUS(status);
  return out;
}

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "/" + name; }

// Bytes that do not repeat in short cycles, in pieces of odd sizes.
std::string Pattern(size_t n) {
  // The product alone would repeat every 256 bytes; i / 251 adds one more after each 251 bytes and
  // shifts that cycle, so a lost or swapped piece shows up. For example, byte 1 is 7919 & 0xff =
  // 239.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

TEST(ZipStreamWriter, EntriesOfUnknownSizeReadBack) {
  const std::string path = TempPath("stream.zip");
  std::ofstream out(path, std::ios::binary);
  size_t pieces = 0;
  ZipStreamWriter zip([&](std::string_view d) {
    EXPECT_LE(d.size(), size_t{64} << 10);
    ++pieces;
    out.write(d.data(), static_cast<std::streamsize>(d.size()));
  });
  const std::string big = Pattern(300000);
  zip.StartEntry("Monthly/1-100.csv");
  zip.Write("a,b\n");
  zip.StartEntry("Monthly/empty.txt");
  zip.StartEntry("Monthly/files/a.jpg");
  // 300,000 bytes in steps of 777 make 387 writes, the last of 78 bytes, so writes do not line up
  // with the 64 KiB buffer.
  for (size_t off = 0; off < big.size(); off += 777) zip.Write(big.substr(off, 777));
  // Four buffers of 65,536 bytes hold 262,144; the remaining 37,856 bytes and the headers do not
  // fill a fifth, so they wait for Finish.
  EXPECT_EQ(pieces, 4u) << "only full buffers go out before the end";
  zip.Finish();
  // Closing pushes out the stream's own buffer; unzip opens the file by path and would otherwise
  // see it cut short.
  out.close();
  int rc = 0;
  const std::string test = RunCmd("unzip -t " + path, &rc);
  EXPECT_EQ(rc, 0) << test;
  EXPECT_EQ(RunCmd("unzip -Z1 " + path),
            "Monthly/1-100.csv\nMonthly/empty.txt\nMonthly/files/a.jpg\n");
  RunCmd("unzip -p " + path + " Monthly/files/a.jpg > " + path + ".member");
  std::ifstream member(path + ".member", std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(member)),
                         std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == big) << back.size() << " bytes back";
  // Stored, not compressed.
  EXPECT_NE(RunCmd("unzip -v " + path).find("Stored"), std::string::npos);
}

TEST(ZipStreamWriter, DiscardSendsNothingMore) {
  std::string sent;
  ZipStreamWriter zip([&](std::string_view d) { sent.append(d); });
  zip.StartEntry("a");
  zip.Write("partial");
  zip.Discard();
  // Finish after Discard must stay silent too: no central directory may follow the dropped entry.
  zip.Finish();
  EXPECT_TRUE(sent.empty());
}

TEST(TarGzWriter, SizesNamesAndRefusals) {
  const std::string path = TempPath("stream.tar.gz");
  std::ofstream out(path, std::ios::binary);
  TarGzWriter tar(
      [&](std::string_view d) { out.write(d.data(), static_cast<std::streamsize>(d.size())); });
  // The last path component has 124 characters, more than the 100 of the ustar name field, so
  // splitting at the slash cannot make it fit and the long-name record is needed.
  const std::string longName = "vyro-export-12/" + std::string(120, 'x') + ".csv";
  const std::string data = Pattern(2048);
  // The sizes cover the padding cases of 512-byte tar blocks: 2048 fills four exactly, 3 needs
  // padding, 0 has no data block.
  tar.StartEntry("vyro-export-12/files/a.jpg", 2048);
  tar.Write(data);
  tar.StartEntry(longName, 3);
  tar.Write("abc");
  tar.StartEntry("vyro-export-12/empty.csv", 0);
  tar.Finish();
  out.close();
  int rc = 0;
  const std::string names = RunCmd("tar tzf " + path, &rc);
  EXPECT_EQ(rc, 0) << names;
  EXPECT_EQ(names, "vyro-export-12/files/a.jpg\n" + longName + "\nvyro-export-12/empty.csv\n");
  EXPECT_NE(RunCmd("tar tvzf " + path).find("-rw-r--r--"), std::string::npos);
  EXPECT_EQ(RunCmd("tar xzOf " + path + " vyro-export-12/files/a.jpg | wc -c"), "2048\n");

  // An entry must get exactly its declared size.
  struct Case {
    const char* name;
    int64_t size;
    std::string bytes;
    const char* error;
  };
  // "too long" fails in Write, as 3 bytes exceed 2; "too short" passes Write and fails in Finish,
  // when the entry is ended with 3 of 5.
  for (const Case& c : {Case{"too long", 2, "abc", "tar: write too long"},
                        Case{"too short", 5, "abc", "tar: entry x has 3 of 5 bytes"}}) {
    TarGzWriter t([](std::string_view) {});
    t.StartEntry("x", c.size);
    try {
      t.Write(c.bytes);
      t.Finish();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace archive
