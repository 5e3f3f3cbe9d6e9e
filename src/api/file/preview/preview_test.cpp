#include "api/file/preview/preview.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>

#include "crypto/base64.h"
#include "json/json.h"

namespace vyro::file::preview {
namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// The pixels of the npm blurhash package (tests/blurhash, installed by
// scripts/setup), decoded to 20 by 20 with punch 1.
std::vector<uint8_t> Oracle(const std::string& hash) {
  const std::string out = Output("node " + std::string(VYRO_SOURCE_DIR) +
                                 "/tests/blurhash/decode.js '" + hash + "' 20 20 1");
  std::vector<uint8_t> px;
  if (out.empty()) return px;
  for (const auto& v : json::ParseStrict(out).as_array()) {
    px.push_back(static_cast<uint8_t>(v.to_number<int64_t>()));
  }
  return px;
}

// The RGBA pixels of a PNG, read back by libpng.
std::vector<uint8_t> ReadPNG(const std::string& png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return px;
}

TEST(Preview, DataURLMatchesTheReferenceDecoderPixelByPixel) {
  const std::string hashes[] = {
      "LEHV6nWB2yk8pyo0adR*.7kCMdnj", "LGF5]+Yk^6#M@-5c,1J5@[or[Q6.", "L6PZfSi_.AyE_3t7t7R**0o#DgR4",
      "LKO2?U%2Tw=w]~RBVZRi};RPxuwH",
      // the DC term alone; 3 by 7 components; 9 by 9, the most there are
      "00HV9w", "u4HV9w$pRp?de%QsfQfQfQ?djAQrfQfQfQ^-ndMMRoR3I]",
      "|5HV9w$oRp-?Rot,RqyERo?Je*Q?g4a+bZXgjLM,fQfQfQfQfQfQfQfQfQ?Je*Q=g4a,bYXge[IJfQfQfQfQfQfQfQfQfQ?"
      "JjBMgbxntXMo@bfDGRnR4NMm$V}vZW2qXH^-?W6r3kXNno$P8icq8fQfQfQfQfQfQfQfQfQ"};
  for (const std::string& hash : hashes) {
    const std::vector<uint8_t> want = Oracle(hash);
    ASSERT_EQ(want.size(), 20u * 20u * 4u) << "no answer from node for " << hash;
    const std::string url = DataURL(hash);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url.starts_with(prefix)) << hash;
    const std::string png = crypto::Base64StdDecode(url.substr(prefix.size()));
    int w = 0, h = 0;
    const std::vector<uint8_t> got = ReadPNG(png, w, h);
    EXPECT_EQ(w, 20) << hash;
    EXPECT_EQ(h, 20) << hash;
    ASSERT_EQ(got.size(), want.size()) << hash;
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i];
    EXPECT_EQ(differing, 0u) << hash;
    EXPECT_EQ(DataURL(hash), url) << "cached " << hash;
  }
}

TEST(Preview, TextsThatAreNoBlurhashFailWithTheirCause) {
  struct Case {
    std::string hash, cause;
  } cases[] = {{"", "Blurhash decode failed: \"The blurhash string must be at least 6 characters\""},
               {"LEHV6nWB2yk8", "Blurhash decode failed: \"blurhash length mismatch"},
               {"LEHV6nWB2yk8pyo0adR*.7kCMd\"j", "Blurhash decode failed: \"invalid blurhash character"}};
  for (const auto& c : cases) {
    try {
      DataURL(c.hash);
      ADD_FAILURE() << c.hash;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.cause)) << e.what();
    }
  }
}

}  // namespace
}  // namespace vyro::file::preview
