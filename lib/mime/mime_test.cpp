/*
 * Checks libmagic detection on sample files and on strings in memory. The stream tests read the
 * replay to its end and compare it with the source, so a byte lost or repeated while the head was
 * taken fails them as surely as a wrong type.
 */
#include "mime/mime.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace mime {
namespace {

const std::filesystem::path kData = std::filesystem::path(VYRO_SOURCE_DIR) / "lib/mime/testdata";

TEST(MimeTypeReader, DetectsAndReplays) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"pixel.png", "image/png"},
      {"minimal.pdf", "application/pdf"},
      {"hello.txt", "text/plain"},
      {"page.html", "text/html"},
  };
  for (const auto& c : cases) {
    std::ifstream in(kData / c.file, std::ios::binary);
    // The replay still reads from the file stream, so the stream is declared first and destroyed
    // last.
    auto d = MimeTypeReader(in);
    EXPECT_EQ(d.MimeType, c.want) << c.file;
    EXPECT_EQ(base::test::ReadAll(*d.Replay), base::test::ReadFile(kData / c.file)) << c.file;
  }
  // A stream longer than the detector's head comes back whole.
  std::string big(kMimeHeadSize * 2 + 17, 'a');
  // The marker sits at index 65539, just past the 65536-byte head, so a shift where head and
  // remainder join shows up.
  big[kMimeHeadSize + 3] = 'b';
  std::istringstream in(big);
  auto d = MimeTypeReader(in);
  EXPECT_EQ(base::test::ReadAll(*d.Replay), big);
}

TEST(MimeTypeWithCharsetOf, NamesTheCharsetOfTextOnly) {
  // The literal is split after \x9F because a hex escape would take the following "e" as another
  // digit.
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {base::test::ReadFile(kData / "pixel.png"), "image/png"},
      {base::test::ReadFile(kData / "minimal.pdf"), "application/pdf"},
      {"plain words\n", "text/plain; charset=us-ascii"},
      {"gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln\n",
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeWithCharsetOf(c.data), c.want) << c.want;
}

}  // namespace
}  // namespace mime
