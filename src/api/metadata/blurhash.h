// metadata blurhash: the BlurHash of a JPEG, PNG or GIF image (its first
// frame), 4 components across and 3 down, read from a byte stream with an
// optional byte limit.
//
// Contract: any thread; the source is read by the calling thread only.
// Images are decoded row by row (an interlaced PNG whole, up to 16777216
// pixels), and an image
// whose header declares more than kBlurhashMaxPixels pixels is refused
// before its pixels are read, whatever the byte limit: a small compressed
// file can declare a pixel count that no decoder should allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vyro::metadata {

// Reads up to n bytes into buf; 0 at the end. May throw on a read failure.
using ByteSource = std::function<size_t(char* buf, size_t n)>;

inline constexpr uint64_t kBlurhashMaxPixels = 100'000'000;

// The 28-character BlurHash. With limit > 0 the decoder sees at most limit
// bytes, so a longer image fails to decode. Throws base::Error
// "blurhash: unable to decode: <reason>" when no image decodes, and
// "blurhash error format \"<format>\": <reason>" when one does not encode.
// In every case the source is read to its end before the call returns.
std::string Blurhash(const ByteSource& source, int64_t limit);

// The BlurHash of 8-bit RGB pixels (rows of width * 3 bytes).
std::string BlurhashOfPixels(const unsigned char* rgb, int width, int height);

}  // namespace vyro::metadata
