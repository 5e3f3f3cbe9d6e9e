// vyro_iiif: the helper program that renders one IIIF Image API 2.1 request
// (region, size, rotation, quality, format) of one image file through
// ImageMagick onto standard output. The exec server runs it for the IIIF
// tile route; the program itself is program/main.cpp.
//
// Contract: the parsers are pure; each throws base::Error with its message
// on a refused parameter. Main ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyro::vyro_iiif {

struct Region {
  int64_t OffsetX = 0;
  int64_t OffsetY = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// 0 on a side: that side follows from the other.
struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
};

struct Rotation {
  bool Mirror = false;
  int64_t Degrees = 0;
};

struct TileConfig {
  vyro_iiif::Region Region;
  vyro_iiif::Size Size;
  vyro_iiif::Rotation Rotation;
  std::string Quality;
  std::string Format;

  // Parses the five parameters against the full image's height and width;
  // the first failure is thrown as "Could not get <Parameter> from String:
  // <message>".
  static TileConfig FromParameters(int64_t height, int64_t width, std::string_view region,
                                   std::string_view size, std::string_view rotation,
                                   std::string_view quality, std::string_view format);
  // ImageMagick's "convert" arguments for the image at path.
  std::vector<std::string> IMConvertArgs(const std::string& path) const;
};

Region RegionFromString(std::string_view text, int64_t height, int64_t width);
Size SizeFromString(std::string_view text, int64_t regionHeight, int64_t regionWidth);
Rotation RotationFromString(std::string_view text);
std::string QualityFromString(std::string_view text);
std::string FormatFromString(std::string_view text);

// Reads a decimal whole number as Go's strconv.Atoi does (sign allowed).
// Throws base::Error `strconv.Atoi: parsing "<text>": invalid syntax` (or
// "value out of range").
int64_t Atoi(std::string_view text);

int Main(int argc, char** argv);

}  // namespace vyro::vyro_iiif
