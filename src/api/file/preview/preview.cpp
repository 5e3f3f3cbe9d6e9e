#include "api/file/preview/preview.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/sprintf.h"
#include "crypto/base64.h"

namespace vyro::file::preview {
namespace {

constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

int64_t Decode83(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    const size_t d = kDigits.find(c);
    if (d == std::string_view::npos) {
      throw base::Error(base::Sprintf("invalid blurhash character %q", std::string(1, c)));
    }
    v = v * 83 + static_cast<int64_t>(d);
  }
  return v;
}

double SRGBToLinear(int64_t value) {
  const double v = static_cast<double>(value) / 255;
  if (v <= 0.04045) return v / 12.92;
  return std::pow((v + 0.055) / 1.055, 2.4);
}

uint8_t LinearToSRGBByPow(double v) {
  if (v <= 0.0031308) return static_cast<uint8_t>(std::trunc(v * 12.92 * 255 + 0.5));
  return static_cast<uint8_t>(std::trunc((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5));
}

// The byte of a linear value in [0, 1] as LinearToSRGBByPow gives it,
// from two tables: the least value that gives each byte, found once by
// bisection over the doubles with that very expression (so every pixel
// stays the same), and the byte at each 1/4096 step, from which a value
// moves up at most a byte or two. A pixel costs two lookups instead of a
// pow.
class SRGBBytes {
 public:
  SRGBBytes() {
    const auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
    const auto value = [](uint64_t b) { return std::bit_cast<double>(b); };
    least_[0] = 0.0;
    for (int k = 1; k < 256; ++k) {
      uint64_t lo = bits(0.0);  // gives less than k
      uint64_t hi = bits(1.0);  // gives 255, at least k
      while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (LinearToSRGBByPow(value(mid)) >= k ? hi : lo) = mid;
      }
      least_[static_cast<size_t>(k)] = value(hi);
    }
    least_[256] = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < step_.size(); ++i) step_[i] = climb(0, static_cast<double>(i) / kSteps);
  }
  uint8_t operator()(double v) const { return climb(step_[static_cast<size_t>(v * kSteps)], v); }

 private:
  static constexpr int kSteps = 4096;
  // The byte of v, from a byte k that a value at most v gives.
  uint8_t climb(uint8_t k, double v) const {
    while (least_[static_cast<size_t>(k) + 1] <= v) ++k;
    return k;
  }
  std::array<double, 257> least_{};  // least_[k]: the least value giving k
  std::array<uint8_t, kSteps + 1> step_{};
};

const SRGBBytes& srgbBytes() {
  static const SRGBBytes bytes;
  return bytes;
}

uint8_t LinearToSRGB(const SRGBBytes& bytes, double value) {
  return bytes(std::max(0.0, std::min(1.0, value)));
}

double SignPow(double v, double exp) { return std::copysign(std::pow(std::abs(v), exp), v); }

struct Rgb {
  double R = 0, G = 0, B = 0;
};

}  // namespace

std::vector<uint8_t> DecodeBlurhash(std::string_view hash, int width, int height, double punch) {
  if (hash.size() < 6) throw base::Error("The blurhash string must be at least 6 characters");
  const int64_t sizeFlag = Decode83(hash.substr(0, 1));
  const int64_t numY = sizeFlag / 9 + 1;
  const int64_t numX = sizeFlag % 9 + 1;
  if (static_cast<int64_t>(hash.size()) != 4 + 2 * numX * numY) {
    throw base::Error(base::Sprintf("blurhash length mismatch: length is %d but it should be %d",
                                    hash.size(), 4 + 2 * numX * numY));
  }
  if (width <= 0 || height <= 0) throw base::Error("blurhash: image size must be positive");
  const double maxValue = static_cast<double>(Decode83(hash.substr(1, 1)) + 1) / 166;
  std::vector<Rgb> colors(static_cast<size_t>(numX * numY));
  for (size_t i = 0; i < colors.size(); ++i) {
    if (i == 0) {
      const int64_t v = Decode83(hash.substr(2, 4));
      colors[0] = {SRGBToLinear(v >> 16), SRGBToLinear((v >> 8) & 255), SRGBToLinear(v & 255)};
    } else {
      const int64_t v = Decode83(hash.substr(4 + i * 2, 2));
      const double scale = maxValue * punch;
      colors[i] = {SignPow((static_cast<double>(v / (19 * 19)) - 9) / 9, 2) * scale,
                   SignPow((static_cast<double>((v / 19) % 19) - 9) / 9, 2) * scale,
                   SignPow((static_cast<double>(v % 19) - 9) / 9, 2) * scale};
    }
  }
  std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // The cosines of each column and row, computed once with the very
  // expressions of the per-pixel form, so that the pixels stay the same.
  std::vector<double> cosX(static_cast<size_t>(width * numX));
  std::vector<double> cosY(static_cast<size_t>(height * numY));
  for (int x = 0; x < width; ++x) {
    for (int64_t i = 0; i < numX; ++i) {
      cosX[static_cast<size_t>(x * numX + i)] =
          std::cos((M_PI * x * static_cast<double>(i)) / width);
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int64_t j = 0; j < numY; ++j) {
      cosY[static_cast<size_t>(y * numY + j)] =
          std::cos((M_PI * y * static_cast<double>(j)) / height);
    }
  }
  const SRGBBytes& srgb = srgbBytes();
  // The sum over both components is separable: each row first sums its
  // columns' colours over the row's cosines, and each pixel then takes
  // numX terms instead of numX * numY.
  std::vector<Rgb> rowColors(static_cast<size_t>(numX));
  size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int64_t i = 0; i < numX; ++i) {
      Rgb sum;
      for (int64_t j = 0; j < numY; ++j) {
        const double cy = cosY[static_cast<size_t>(y * numY + j)];
        const Rgb& c = colors[static_cast<size_t>(i + j * numX)];
        sum.R += c.R * cy;
        sum.G += c.G * cy;
        sum.B += c.B * cy;
      }
      rowColors[static_cast<size_t>(i)] = sum;
    }
    for (int x = 0; x < width; ++x) {
      Rgb px;
      for (int64_t i = 0; i < numX; ++i) {
        const double cx = cosX[static_cast<size_t>(x * numX + i)];
        const Rgb& c = rowColors[static_cast<size_t>(i)];
        px.R += c.R * cx;
        px.G += c.G * cx;
        px.B += c.B * cx;
      }
      out[at++] = LinearToSRGB(srgb, px.R);
      out[at++] = LinearToSRGB(srgb, px.G);
      out[at++] = LinearToSRGB(srgb, px.B);
      out[at++] = 255;
    }
  }
  return out;
}

namespace {

void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 255);
  out += static_cast<char>((v >> 8) & 255);
  out += static_cast<char>(v & 255);
}

// Appends a chunk: length, type, data and the CRC of type and data.
void putChunk(std::string& out, std::string_view type, std::string_view data) {
  putU32(out, static_cast<uint32_t>(data.size()));
  const size_t at = out.size();
  out.append(type);
  out.append(data);
  const auto* crcd = reinterpret_cast<const Bytef*>(out.data() + at);
  putU32(out, static_cast<uint32_t>(crc32(0, crcd, static_cast<uInt>(out.size() - at))));
}

// One deflate state per thread, reset for each image: a preview is a
// couple of kilobytes, and setting a state up and down again cost many
// times its compression. Huffman codes only: matches find little in the
// filtered rows of a preview and cost most of the time.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  Deflater() {
    // Huffman codes find no matches, so the smallest window does; memory
    // level 5 keeps one block's symbols (2,048) for a whole preview while
    // each reset clears a hash table of 8 KiB instead of 64.
    ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 9, 5, Z_HUFFMAN_ONLY) == Z_OK;
  }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

std::string EncodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    throw base::Error("png: pixel count does not match the image size");
  }
  // Fully opaque pixels are written without their alpha byte (colour type
  // 2), a quarter less to filter and pack.
  bool opaque = true;
  for (size_t i = 3; i < rgba.size(); i += 4) opaque = opaque && rgba[i] == 255;
  const size_t bpp = opaque ? 3 : 4;
  // Each row with the filter "Paeth" (each byte less the one of its left,
  // upper or upper-left neighbour that its gradient predicts best), which
  // leaves the smooth gradients of a preview as small numbers that
  // Huffman codes alone pack tightly.
  const size_t w = static_cast<size_t>(width);
  const size_t row = w * bpp;
  std::string raw((row + 1) * static_cast<size_t>(height), '\0');
  auto* to = reinterpret_cast<uint8_t*>(raw.data());
  std::vector<uint8_t> prevRow(row, 0), curRow(row);
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    const uint8_t* src = rgba.data() + y * w * 4;
    if (opaque) {
      for (size_t x = 0; x < w; ++x) {
        curRow[x * 3] = src[x * 4];
        curRow[x * 3 + 1] = src[x * 4 + 1];
        curRow[x * 3 + 2] = src[x * 4 + 2];
      }
    } else {
      std::copy(src, src + row, curRow.begin());
    }
    const uint8_t* px = curRow.data();
    const uint8_t* up = prevRow.data();  // zeros above the first row
    *to++ = 4;
    for (size_t i = 0; i < row; ++i) {
      const int a = i >= bpp ? px[i - bpp] : 0;
      const int b = up[i];
      const int c = i >= bpp ? up[i - bpp] : 0;
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
      *to++ = static_cast<uint8_t>(px[i] - predicted);
    }
    std::swap(prevRow, curRow);
  }
  thread_local Deflater d;
  if (!d.ready || deflateReset(&d.zs) != Z_OK) throw base::Error("png: deflate unavailable");
  std::string packed(deflateBound(&d.zs, static_cast<uLong>(raw.size())), '\0');
  d.zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  d.zs.avail_in = static_cast<uInt>(raw.size());
  d.zs.next_out = reinterpret_cast<Bytef*>(packed.data());
  d.zs.avail_out = static_cast<uInt>(packed.size());
  if (deflate(&d.zs, Z_FINISH) != Z_STREAM_END) throw base::Error("png: deflate failed");
  packed.resize(packed.size() - d.zs.avail_out);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  putU32(header, static_cast<uint32_t>(width));
  putU32(header, static_cast<uint32_t>(height));
  header += static_cast<char>(8);                // 8 bits a sample
  header += static_cast<char>(opaque ? 2 : 6);  // RGB or RGBA
  header += std::string_view("\x00\x00\x00", 3);  // deflate, adaptive filters, no interlace
  putChunk(out, "IHDR", header);
  putChunk(out, "IDAT", packed);
  putChunk(out, "IEND", "");
  return out;
}

std::string DataURL(std::string_view hash) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(std::string(hash)); it != cache.end()) return it->second;
  }
  std::vector<uint8_t> pixels;
  try {
    pixels = DecodeBlurhash(hash, 20, 20, 1);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Blurhash decode failed: %q", std::string(e.what())));
  }
  std::string png;
  try {
    png = EncodePNG(pixels, 20, 20);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("Blurhash encode failed: %q", std::string(e.what())));
  }
  std::string url = "data:image/png;base64," + crypto::Base64Std(png);
  std::lock_guard lock(mu);
  if (cache.size() >= kDataURLCacheSize) cache.clear();
  cache.emplace(std::string(hash), url);
  return url;
}

}  // namespace vyro::file::preview
