#include "api/file/preview/preview.h"

#include <png.h>

#include <cmath>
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

uint8_t LinearToSRGB(double value) {
  const double v = std::max(0.0, std::min(1.0, value));
  if (v <= 0.0031308) return static_cast<uint8_t>(std::trunc(v * 12.92 * 255 + 0.5));
  return static_cast<uint8_t>(std::trunc((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5));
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
      cosX[static_cast<size_t>(x * numX + i)] = std::cos((M_PI * x * static_cast<double>(i)) / width);
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int64_t j = 0; j < numY; ++j) {
      cosY[static_cast<size_t>(y * numY + j)] = std::cos((M_PI * y * static_cast<double>(j)) / height);
    }
  }
  size_t at = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb px;
      for (int64_t j = 0; j < numY; ++j) {
        for (int64_t i = 0; i < numX; ++i) {
          const double basis =
              cosX[static_cast<size_t>(x * numX + i)] * cosY[static_cast<size_t>(y * numY + j)];
          const Rgb& c = colors[static_cast<size_t>(i + j * numX)];
          px.R += c.R * basis;
          px.G += c.G * basis;
          px.B += c.B * basis;
        }
      }
      out[at++] = LinearToSRGB(px.R);
      out[at++] = LinearToSRGB(px.G);
      out[at++] = LinearToSRGB(px.B);
      out[at++] = 255;
    }
  }
  return out;
}

std::string EncodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    throw base::Error("png: pixel count does not match the image size");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest size the image can take.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    const std::string msg = image.message;
    png_image_free(&image);
    throw base::Error("png: " + msg);
  }
  out.resize(size);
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
