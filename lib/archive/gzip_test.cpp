/*
 * Checks ReadGzipFile on a good file, on two concatenated members and on inputs that must fail
 * with an exact message. Damaged variants are cut from the bytes of the good file, so replacing
 * data.json.gz also means updating the expected text.
 */
#include "archive/gzip.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/test_support.h"

namespace archive {
namespace {

const std::filesystem::path kData = std::filesystem::path(VYRO_SOURCE_DIR) / "lib/archive/testdata";

TEST(Gzip, ReadFileAndFailures) {
  EXPECT_EQ(ReadGzipFile((kData / "data.json.gz").string()),
            R"({"name":"gz","count":3,"extra":true})");
  // Two members in a row read as one stream.
  std::ifstream one(kData / "data.json.gz", std::ios::binary);
  std::string member((std::istreambuf_iterator<char>(one)), std::istreambuf_iterator<char>());
  base::test::TempDir dir;
  base::test::WriteFile(dir.path() / "two.gz", member + member);
  EXPECT_EQ(ReadGzipFile((dir.path() / "two.gz").string()),
            R"({"name":"gz","count":3,"extra":true}{"name":"gz","count":3,"extra":true})");

  // The cases damage the eight-byte trailer, CRC-32 then length: dropping five bytes ends the
  // input inside the CRC, while XXXX replaces the CRC alone.
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"", "EOF"},
      {"PK\x03\x04", "gzip: invalid header"},
      {member.substr(0, member.size() - 5), "unexpected EOF"},
      {member.substr(0, member.size() - 8) + "XXXX" + member.substr(member.size() - 4),
       "gzip: invalid checksum"},
  };
  for (const auto& c : cases) {
    base::test::WriteFile(dir.path() / "f.gz", c.content);
    try {
      ReadGzipFile((dir.path() / "f.gz").string());
      // Reached only when nothing was thrown; the wanted message tells which case it was.
      ADD_FAILURE() << c.want;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  try {
    ReadGzipFile((dir.path() / "none.gz").string());
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_EQ(e.Message(),
              "open " + (dir.path() / "none.gz").string() + ": no such file or directory");
  }
}

}  // namespace
}  // namespace archive
