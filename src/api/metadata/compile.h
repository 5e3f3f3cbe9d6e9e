// metadata compile: the technical fields of a file (dimensions, resolution,
// colour space and depth, dates, duration, GPS location, type, pages)
// compiled from the metadata tool's groups, each from a fixed list of
// group/tag sources tried in order, and the server's compilation for files
// stored without "_technical_metadata".
//
// Contract: the functions only read the metadata; any task may run them
// while nobody writes it. Missing groups or tags give empty or zero values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/metadata/metadata.h"

namespace vyro::metadata {

// One tag of a group: a text unchanged, else its default text form.
std::string GetStr(const Metadata& md, std::string_view group, std::string_view tag);
// A text read as a decimal integer (0 when it does not read); an integer
// unchanged; a float cut to its whole part; anything else 0.
int64_t GetInt(const Metadata& md, std::string_view group, std::string_view tag);
// A text read as a float (0 when it does not read as a finite one); numbers
// converted; anything else 0.
double GetFloat64(const Metadata& md, std::string_view group, std::string_view tag);

std::string CompileOrientation(const Metadata& md);
int64_t CompileOrientationNum(const Metadata& md);
std::string CompileCameraScanner(const Metadata& md);
std::string CompileColorProfile(const Metadata& md);
int64_t CompileDPI(const Metadata& md);
std::string CompileDuration(const Metadata& md);
std::string CompileColorspace(const Metadata& md);
// RFC 3339 with seconds and zone; "" when no source reads as a date.
std::string CompileDateTimeOriginal(const Metadata& md);
std::string CompileCreateDate(const Metadata& md);
int64_t CompileColordepth(const Metadata& md);
int64_t CompilePages(const Metadata& md);
std::string CompileMimeType(const Metadata& md);
std::string CompileFileTypeExtension(const Metadata& md);

struct WidthHeight {
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const WidthHeight&) const = default;
};
WidthHeight CompileWidthHeight(const Metadata& md);
std::optional<GPSlocation> CompileGPSlocation(const Metadata& md);

struct FormatAndMaxDimension {
  std::string Format;  // "portrait", "landscape", "square" or ""
  int64_t MaxDimension = 0;
  bool operator==(const FormatAndMaxDimension&) const = default;
};
FormatAndMaxDimension CompileFormatAndMaxDimension(int64_t width, int64_t height);
// The shortest decimal text of width/height, "" unless both are positive.
std::string CompileAspectRatio(int64_t width, int64_t height);

// The record of the server's compilation; Metadata::TechnicalMetadataCompat
// gives it as the group it reads back as (numbers as floats, empty fields
// absent, "extension" present).
struct TechnicalMetadataCompat {
  int64_t DPI = 0;
  int64_t Pages = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string AspectRatio;
  int64_t MaxDimension = 0;
  int64_t Orientation = 0;
  std::string Duration;
  std::string ColorSpace;
  std::string CameraScanner;
  std::string ColorProfile;
  std::string FileTypeExtension;
  std::string MimeType;
  std::string Format;
  std::string Extension;

  static TechnicalMetadataCompat Compile(const Metadata& md);
  metadata::MetadataGroup MetadataGroup() const;
};

// The helper program's "_technical_metadata" fields compiled from the tool
// groups (the content-derived hash, size, BlurHash and MIME type are the
// program's own).
TechnicalMetadataParsed CompileTechnicalMetadata(const Metadata& md);

}  // namespace vyro::metadata
