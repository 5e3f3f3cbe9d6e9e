/*
 * Holds blurhash decoding and PNG encoding against independent implementations: a node script
 * supplies the expected pixels and libpng reads the images back. One test follows the whole path
 * through DataURL, another compares DecodeBlurhash alone on 400 generated hashes, and the last
 * checks error texts. Without a working node the comparisons fail rather than being skipped,
 * because empty output is asserted against.
 */
#include "api/file/preview/preview.h"

#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "crypto/base64.h"
#include "json/json.h"

namespace vyro::file::preview {
namespace {

// Captures standard output only and drops the exit status. A command that can't start and one that
// prints nothing both give an empty string, which callers take as no answer.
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
  // Single quotes keep the shell from expanding characters such as $, * and ? in the hash; the
  // base-83 alphabet has no single quote that could end them.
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
  // libpng refuses the image unless the version is set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Must stand between the two read calls: the first fills in the file's own format, and the
  // buffer size below depends on the one requested. Asking for RGBA brings back alpha 255 for
  // images the encoder wrote as RGB.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return {};
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return px;
}

TEST(Preview, DataURLMatchesTheReferenceDecoderPixelByPixel) {
  const std::string hashes[] = {
      "LEHV6nWB2yk8pyo0adR*.7kCMdnj", "LGF5]+Yk^6#M@-5c,1J5@[or[Q6.",
      "L6PZfSi_.AyE_3t7t7R**0o#DgR4", "LKO2?U%2Tw=w]~RBVZRi};RPxuwH",
      // the DC term alone; 3 by 7 components; 9 by 9, the most there are
      "00HV9w", "u4HV9w$pRp?de%QsfQfQfQ?djAQrfQfQfQ^-ndMMRoR3I]",
      "|5HV9w$oRp-?Rot,RqyERo?Je*Q?g4a+bZXgjLM,fQfQfQfQfQfQfQfQfQ?Je*Q=g4a,bYXge["
      "IJfQfQfQfQfQfQfQfQfQ?"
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
    // Counting gives one failure per hash instead of up to 1,600.
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i];
    EXPECT_EQ(differing, 0u) << hash;
    EXPECT_EQ(DataURL(hash), url) << "cached " << hash;
  }
}

// Many random hashes of every component count, decoded in one run of the
// reference decoder, give the same pixels as ours: every channel value a
// pixel can take is met many times.
TEST(Preview, RandomHashesDecodeAsTheReferenceDoes) {
  constexpr std::string_view kDigits =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";
  // A fixed seed and plain remainders, with no library distribution, give the same hashes on every
  // run.
  std::mt19937 rng(20261230);
  std::vector<std::string> hashes;
  for (int n = 0; n < 400; ++n) {
    const int x = static_cast<int>(rng() % 9) + 1, y = static_cast<int>(rng() % 9) + 1;
    // The inverse of the decoder's size flag: 3 by 7 gives 2 + 6 * 9 = 56, which decodes as 56 % 9
    // + 1 = 3 and 56 / 9 + 1 = 7.
    std::string h(1, kDigits[static_cast<size_t>((x - 1) + (y - 1) * 9)]);
    h += kDigits[rng() % 83];
    // Placeholders for positions 2 to 5, overwritten with the DC digits below.
    for (int i = 0; i < 4; ++i) h += kDigits[rng() % 83];
    for (int i = 1; i < x * y; ++i) {
      // Three values of 0 to 18 packed in base 19. The largest, 6858, is below 83 * 83 = 6889, so
      // two digits always hold it.
      const uint32_t ac = rng() % (19 * 19 * 19);
      h += kDigits[ac / 83];
      h += kDigits[ac % 83];
    }
    // The DC term is a 24-bit colour: keep its four digits below 83^4's
    // colours by taking them from one.
    const uint32_t dc = rng() % (1u << 24);
    for (int i = 0, v = static_cast<int>(dc); i < 4; ++i) {
      // Fills from position 5 back to 2, as the remainder yields the lowest digit first.
      h[static_cast<size_t>(5 - i)] = kDigits[static_cast<size_t>(v % 83)];
      v /= 83;
    }
    hashes.push_back(std::move(h));
  }
  const std::filesystem::path list =
      std::filesystem::temp_directory_path() / ("vyro-blurhashes-" + std::to_string(getpid()));
  {
    // The enclosing block closes the stream, so the list is fully written before node reads it.
    std::ofstream out(list);
    for (const auto& h : hashes) out << h << "\n";
  }
  const std::string out = Output("node " + std::string(VYRO_SOURCE_DIR) +
                                 "/tests/blurhash/decode.js - 20 20 1 < " + list.string());
  std::filesystem::remove(list);
  ASSERT_FALSE(out.empty()) << "no answer from node";
  const boost::json::array want = json::ParseStrict(out).as_array();
  // Answers are matched to hashes by position, so the counts must agree first.
  ASSERT_EQ(want.size(), hashes.size());
  for (size_t n = 0; n < hashes.size(); ++n) {
    const std::vector<uint8_t> got = DecodeBlurhash(hashes[n], 20, 20, 1);
    const boost::json::array& px = want[n].as_array();
    ASSERT_EQ(got.size(), px.size()) << hashes[n];
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != px[i].to_number<int64_t>();
    EXPECT_EQ(differing, 0u) << hashes[n];
  }
}

TEST(Preview, TextsThatAreNoBlurhashFailWithTheirCause) {
  struct Case {
    // Only the start of the message is compared. The third text keeps the 28 characters its size
    // flag demands (digit 21: 4 by 3 components, 4 + 2 * 12), so it passes the length check and
    // fails on the quote character.
    std::string hash, cause;
  } cases[] = {
      {"", "Blurhash decode failed: \"The blurhash string must be at least 6 characters\""},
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
