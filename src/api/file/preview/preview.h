// file/preview: the small preview image of a file drawn from its BlurHash,
// as the PNG data URL that the API form of a file shows.
//
// Contract: any thread. DataURL keeps a bounded map from BlurHash text to
// its data URL, guarded by a mutex, so that a page of files sharing hashes
// decodes and encodes each hash once; the other functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::file::preview {

// The pixels of a BlurHash as RGBA rows (alpha 255), width by height, with
// the contrast factor punch. Throws base::Error naming the fault for a text
// that is no BlurHash (short, bad length for its size flag, a character
// outside the base-83 alphabet).
std::vector<uint8_t> DecodeBlurhash(std::string_view hash, int width, int height, double punch);

// The RGBA rows as an 8-bit PNG image. Throws base::Error when the encoder
// fails or the pixel count does not match.
std::string EncodePNG(const std::vector<uint8_t>& rgba, int width, int height);

// "data:image/png;base64,..." of the hash decoded to 20 by 20 pixels with
// punch 1. Throws "Blurhash decode failed: <q>" or "Blurhash encode
// failed: <q>" (the cause quoted); failures are not kept in the map.
std::string DataURL(std::string_view hash);

// How many hashes DataURL keeps (a page of 1,000 hits with 5 versions
// each fits, at about 1 KB a hash); past it the map is emptied and refilled.
inline constexpr size_t kDataURLCacheSize = 8192;

}  // namespace vyro::file::preview
