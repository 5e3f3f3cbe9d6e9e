/*
 * Reduces the tag groups of a metadata tool to single technical values. GetStr, GetInt and
 * GetFloat64 do the reading: they absorb missing groups and tags, and the two numeric ones turn to
 * a tag's Num twin when its text does not read. The Compile functions build on them with fixed
 * source lists and fallback chains, where the order decides the result. CompileTechnicalMetadata
 * and TechnicalMetadataCompat::Compile gather the values into records, and both pass the
 * dimensions from CompileWidthHeight on to the ratio and format steps.
 */
#include "api/metadata/compile.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <re2/re2.h>

#include "base/numbers.h"
#include "base/text.h"
#include "iso8601/iso8601.h"

namespace vyro::metadata {

namespace {

const boost::json::value* Tag(const Metadata& md, std::string_view group, std::string_view tag) {
  const MetadataGroup* g = md.Find(group);
  return g == nullptr ? nullptr : g->Find(tag);
}

// The tool's numeric twin of a tag whose printed text does not read as a
// number ("RGB" beside ColorTypeNum 2, "52 deg 30' 0.00\" N" beside
// GPSLatitudeNum 52.5): without it such a tag would count as 0.
const boost::json::value* NumTwin(const Metadata& md, std::string_view group,
                                  std::string_view tag) {
  const MetadataGroup* g = md.Find(group);
  if (g == nullptr) return nullptr;
  std::string name(tag);
  name += "Num";
  const boost::json::value* v = g->Find(name);
  return v != nullptr && v->is_number() ? v : nullptr;
}

// Accepts a text only when all of it is one finite number. from_chars takes no leading plus sign,
// so one is removed first. It also stops without an error at the first character it cannot use:
// "13 deg" reads 13 and leaves " deg", so the end check rejects it and GetFloat64 can try the
// twin. The finite check is there because from_chars accepts "inf" and "nan".
std::optional<double> ReadFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

int64_t IntOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return static_cast<int64_t>(v.get_uint64());
    case boost::json::kind::double_: {
      const double t = std::trunc(v.get_double());
      // Casting a double outside the int64_t range is undefined behaviour, so the bounds sit
      // slightly inside that range and anything beyond them gives 0. The cut goes toward zero:
      // -3.7 becomes -3.
      if (!std::isfinite(t) || t < -9.2e18 || t > 9.2e18) return 0;
      return static_cast<int64_t>(t);
    }
    default:
      return 0;
  }
}

double FloatOf(const boost::json::value& v) { return v.is_number() ? v.to_number<double>() : 0; }

}  // namespace

std::string GetStr(const Metadata& md, std::string_view group, std::string_view tag) {
  const auto* v = Tag(md, group, tag);
  return v == nullptr ? std::string() : ValueText(*v);
}

int64_t GetInt(const Metadata& md, std::string_view group, std::string_view tag) {
  const auto* v = Tag(md, group, tag);
  if (v == nullptr) return 0;
  if (const auto* s = v->if_string()) {
    int64_t out = 0;
    // TryParseInt returns an error on failure, so an empty result means the text was read and out
    // holds it, even when it is 0. Only a failed read consults the twin: "RGB" in ColorType gives
    // 2 when ColorTypeNum is 2.
    if (!base::TryParseInt(*s, out).has_value()) return out;
    const auto* twin = NumTwin(md, group, tag);
    return twin == nullptr ? 0 : IntOf(*twin);
  }
  return IntOf(*v);
}

double GetFloat64(const Metadata& md, std::string_view group, std::string_view tag) {
  const auto* v = Tag(md, group, tag);
  if (v == nullptr) return 0;
  if (const auto* s = v->if_string()) {
    if (auto d = ReadFloat(*s)) return *d;
    const auto* twin = NumTwin(md, group, tag);
    return twin == nullptr ? 0 : FloatOf(*twin);
  }
  const double d = FloatOf(*v);
  return std::isfinite(d) ? d : 0;
}

std::string CompileOrientation(const Metadata& md) { return GetStr(md, "EXIF", "Orientation"); }

int64_t CompileOrientationNum(const Metadata& md) { return GetInt(md, "EXIF", "OrientationNum"); }

// An empty model text counts as no answer, so a blank EXIF Model lets the later groups be tried.
std::string CompileCameraScanner(const Metadata& md) {
  static constexpr std::pair<std::string_view, std::string_view> kSources[] = {
      {"EXIF", "Model"}, {"XMP", "Model"}, {"XMP-tiff", "Model"}, {"ICC_Profile", "DeviceModel"}};
  for (const auto& [group, tag] : kSources) {
    std::string s = GetStr(md, group, tag);
    if (!s.empty()) return s;
  }
  return {};
}

std::string CompileColorProfile(const Metadata& md) {
  return GetStr(md, "ICC_Profile", "ProfileDescription");
}

// The first source with a positive resolution decides, and its unit comes from the same group.
// 2835 pixels per meter give 2835 * 0.0254 = 72.009, cut to 72. No later source is tried after
// that, even when the cut leaves 0.
int64_t CompileDPI(const Metadata& md) {
  struct Source {
    std::string_view group, value, unit;
  };
  static constexpr Source kSources[] = {
      {"JFIF", "XResolution", "ResolutionUnit"},
      {"IFD0", "XResolution", "ResolutionUnit"},
      {"IFD1", "XResolution", "ResolutionUnit"},
      {"PNG", "PixelsPerUnitX", "PixelUnits"},
      {"PNG-pHYs", "PixelsPerUnitX", "PixelUnits"},
      {"XMP-tiff", "XResolution", "ResolutionUnit"},
      {"Photoshop", "XResolution", "DisplayedUnitsX"},
      {"EXIF", "XResolution", "ResolutionUnit"},
      {"QuickTime", "XResolution", "ResolutionUnit"},
  };
  for (const auto& s : kSources) {
    const double value = GetFloat64(md, s.group, s.value);
    if (!(value > 0)) continue;
    const std::string unit = base::AsciiLower(GetStr(md, s.group, s.unit));
    // Lowercasing lets "Meters" match. A missing unit, or another text such as "inches" or "none",
    // leaves the value unchanged.
    const double factor = unit == "meters" ? 0.0254 : unit == "cm" ? 2.54 : 1;
    const double dpi = std::trunc(value * factor);
    return dpi < 9.2e18 ? static_cast<int64_t>(dpi) : 0;
  }
  return 0;
}

std::string CompileDuration(const Metadata& md) {
  const double d = GetFloat64(md, "QuickTime", "DurationNum");
  return d > 0 ? DecimalText(d) : std::string();
}

// A stated EXIF colour space wins over the component count, and a count without a case, such as 2,
// gives an empty text.
std::string CompileColorspace(const Metadata& md) {
  std::string s = GetStr(md, "EXIF", "ColorSpace");
  if (!s.empty()) return s;
  switch (GetInt(md, "File", "ColorComponents")) {
    case 1:
      return "grayscale";
    case 3:
      return "rgb";
    case 4:
      return "cmyk";
    default:
      return {};
  }
}

namespace {

using Source = std::pair<std::string_view, std::string_view>;

// The first source that reads as a date, numeric twins first, as RFC 3339.
template <std::size_t N>
std::string FirstDate(const Metadata& md, const Source (&sources)[N]) {
  // A parse exception becomes an empty text, so an unreadable date only skips its own source. A
  // partial date gives the start of its range: "2017-05" becomes 2017-05-01T00:00:00Z.
  auto tryText = [](const std::string& text) -> std::string {
    if (text.empty()) return {};
    try {
      return iso8601::FormatInstant(iso8601::Parse(text).From, iso8601::Width::SecondOffset);
    } catch (const std::exception&) {
      return {};
    }
  };
  // The twins of all sources are tried before any printed text, so a twin at the end of the list
  // beats a text at its start.
  for (const auto& [group, tag] : sources) {
    std::string name(tag);
    name += "Num";
    if (auto out = tryText(GetStr(md, group, name)); !out.empty()) return out;
  }
  for (const auto& [group, tag] : sources) {
    if (auto out = tryText(GetStr(md, group, tag)); !out.empty()) return out;
  }
  return {};
}

}  // namespace

std::string CompileDateTimeOriginal(const Metadata& md) {
  static constexpr Source kSources[] = {
      {"Composite", "SubSecDateTimeOriginal"}, {"PDF", "CreateDate"}, {"EXIF", "DateTimeOriginal"}};
  return FirstDate(md, kSources);
}

std::string CompileCreateDate(const Metadata& md) {
  static constexpr Source kSources[] = {
      {"IPTC", "DateCreated"},
      {"IPTC2", "DateCreated"},
      {"XMP", "CreateDate"},
      {"XMP", "DateCreated"},
      {"Composite", "SubSecCreateDate"},
      {"PDF", "CreateDate"},
      {"QuickTime", "DateCreated"},
      {"QuickTime", "MediaCreateDate"},
      {"QuickTime", "TrackCreateDate"},
      {"QuickTime", "ContentCreateDate"},
      {"ZIP", "ZipModifyDate"},
  };
  return FirstDate(md, kSources);
}

int64_t CompileColordepth(const Metadata& md) {
  const int64_t product =
      GetInt(md, "File", "BitsPerSample") * GetInt(md, "File", "ColorComponents");
  if (product > 0) return product;
  int64_t sum = product;
  const std::string bits = GetStr(md, "EXIF", "BitsPerSample");
  // Adds up a space-separated list: "8 8 8" gives 24, and a part that does not read adds 0, so "8
  // x 8" gives 16. An empty text makes one pass with an empty part, after which pos = end + 1 lies
  // past the bound and ends the loop.
  for (std::size_t pos = 0; pos <= bits.size();) {
    std::size_t end = bits.find(' ', pos);
    if (end == std::string::npos) end = bits.size();
    int64_t part = 0;
    if (base::TryParseInt(std::string_view(bits).substr(pos, end - pos), part).has_value()) {
      part = 0;
    }
    sum += part;
    pos = end + 1;
  }
  if (sum > 0) return sum;
  const int64_t bitDepth = GetInt(md, "PNG", "BitDepth");
  if (bitDepth > 0) {
    // Channels per pixel, indexed by PNG colour type: type 6 at 8 bits gives 8 * 4 = 32. PNG
    // defines no types 1 and 5, and their 0 ends the search with depth 0. A number outside 0 to 6
    // must not index the table and passes on to the File depth.
    static constexpr int64_t kChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const int64_t colorType = GetInt(md, "PNG", "ColorType");
    if (colorType >= 0 && colorType <= 6) return bitDepth * kChannels[colorType];
  }
  const int64_t fileDepth = GetInt(md, "File", "BitDepth");
  if (fileDepth > 0) return fileDepth;
  return GetInt(md, "Photoshop", "BitDepth") * GetInt(md, "Photoshop", "NumChannels");
}

int64_t CompilePages(const Metadata& md) { return GetInt(md, "PDF", "PageCount"); }

std::string CompileMimeType(const Metadata& md) { return GetStr(md, "File", "MIMEType"); }

std::string CompileFileTypeExtension(const Metadata& md) {
  return GetStr(md, "File", "FileTypeExtension");
}

// Both sides come from the same group, so a width is not combined with a height from elsewhere. A
// pair with a zero on either side is passed over. When no later source serves either, the File
// pair stays in wh as it was read and found remains false.
WidthHeight CompileWidthHeight(const Metadata& md) {
  static constexpr std::pair<Source, Source> kPairs[] = {
      {{"EXIF", "ExifImageWidth"}, {"EXIF", "ExifImageHeight"}},
      {{"File", "ImageWidth"}, {"File", "ImageHeight"}},
  };
  WidthHeight wh;
  bool found = false;
  for (const auto& [w, h] : kPairs) {
    wh = {GetInt(md, w.first, w.second), GetInt(md, h.first, h.second)};
    if (wh.Width != 0 && wh.Height != 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    // Built on the first call and then shared by all threads, which RE2 allows for matching. The
    // first digit must be 1 to 9, so "0x480" does not match.
    static const re2::RE2 kSize("([1-9][0-9]*)(x| )([1-9][0-9]*)");
    const std::string size = GetStr(md, "Composite", "ImageSize");
    std::string w, h;
    if (re2::RE2::PartialMatch(size, kSize, &w, nullptr, &h)) {
      int64_t wi = 0, hi = 0;
      // Digits beyond 64 bits do not read; the pair found in step 1 stands.
      if (!base::TryParseInt(w, wi).has_value() && !base::TryParseInt(h, hi).has_value()) {
        wh = {wi, hi};
        found = true;
      }
    }
  }
  // EXIF orientations 5 to 8 include a quarter turn, so the stored sides are exchanged to give the
  // displayed ones: 4000 x 3000 with orientation 6 becomes 3000 x 4000. An incomplete pair is left
  // as it is.
  if (found && CompileOrientationNum(md) >= 5) std::swap(wh.Width, wh.Height);
  return wh;
}

std::optional<GPSlocation> CompileGPSlocation(const Metadata& md) {
  auto one = [&](std::string_view tag) {
    double v = 0;
    for (std::string_view group : {"GPS", "XMP-exif", "Composite"}) {
      v = GetFloat64(md, group, tag);
      if (v > 0) break;
    }
    return v;
  };
  const double lon = one("GPSLongitude"), lat = one("GPSLatitude"), alt = one("GPSAltitude");
  if (!(lon > 0) && !(lat > 0) && !(alt > 0)) return std::nullopt;
  return GPSlocation{lon, lat, alt};
}

// Takes the sides after the orientation swap, so the format describes the picture as displayed. A
// zero side gives an empty format and 0.
FormatAndMaxDimension CompileFormatAndMaxDimension(int64_t width, int64_t height) {
  if (width == 0 || height == 0) return {};
  if (width < height) return {"portrait", height};
  if (height < width) return {"landscape", width};
  return {"square", width};
}

std::string CompileAspectRatio(int64_t width, int64_t height) {
  if (height <= 0) return {};
  const double r = static_cast<double>(width) / static_cast<double>(height);
  return r > 0 ? DecimalText(r) : std::string();
}

// The ratio, format and largest side derive from one swapped pair and so agree with Width and
// Height. Orientation keeps the number from the file although the swap is already applied.
// Extension is not filled here.
TechnicalMetadataCompat TechnicalMetadataCompat::Compile(const Metadata& md) {
  TechnicalMetadataCompat c;
  c.DPI = CompileDPI(md);
  c.Pages = GetInt(md, "PDF", "PageCount");
  const WidthHeight wh = CompileWidthHeight(md);
  c.Width = wh.Width;
  c.Height = wh.Height;
  c.AspectRatio = CompileAspectRatio(wh.Width, wh.Height);
  const auto fm = CompileFormatAndMaxDimension(wh.Width, wh.Height);
  c.Format = fm.Format;
  c.MaxDimension = fm.MaxDimension;
  c.Orientation = GetInt(md, "EXIF", "OrientationNum");
  c.Duration = CompileDuration(md);
  c.ColorSpace = CompileColorspace(md);
  c.CameraScanner = CompileCameraScanner(md);
  c.ColorProfile = GetStr(md, "ICC_Profile", "ProfileDescription");
  c.FileTypeExtension = GetStr(md, "File", "FileTypeExtension");
  c.MimeType = GetStr(md, "File", "MIMEType");
  return c;
}

metadata::MetadataGroup TechnicalMetadataCompat::MetadataGroup() const {
  // The record as JSON read back: numbers are floats, empty fields absent,
  // "extension" always there.
  boost::json::object o;
  auto number = [&](std::string_view key, double v) {
    if (v != 0) o[key] = v;
  };
  // The record holds ratio and duration as text while the group carries numbers, so "0.75" is
  // parsed back to 0.75. A text that does not read completely is dropped silently.
  auto decimal = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec == std::errc{} && end == v.data() + v.size()) o[key] = d;
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  number("dpi", static_cast<double>(DPI));
  number("pages", static_cast<double>(Pages));
  number("width", static_cast<double>(Width));
  number("height", static_cast<double>(Height));
  decimal("aspect_ratio", AspectRatio);
  number("max_dimension", static_cast<double>(MaxDimension));
  number("orientation", static_cast<double>(Orientation));
  decimal("duration", Duration);
  text("colorspace", ColorSpace);
  text("camera_scanner", CameraScanner);
  text("colorprofile", ColorProfile);
  text("file_type_extension", FileTypeExtension);
  text("mime_type", MimeType);
  text("format", Format);
  // Written without a test for empty, so a record with no other field still gives this one key.
  o["extension"] = Extension;
  // Inside this member function the bare name MetadataGroup finds the function itself, so the type
  // has to be qualified.
  return metadata::MetadataGroup(std::move(o));
}

MetadataGroup Metadata::TechnicalMetadataCompat() const {
  return metadata::TechnicalMetadataCompat::Compile(*this).MetadataGroup();
}

// Orientation is the printed text here, not the number that TechnicalMetadataCompat holds. wh must
// be compiled before the ratio and format that are computed from it.
TechnicalMetadataParsed CompileTechnicalMetadata(const Metadata& md) {
  TechnicalMetadataParsed p;
  p.Orientation = CompileOrientation(md);
  p.FileTypeExtension = CompileFileTypeExtension(md);
  const WidthHeight wh = CompileWidthHeight(md);
  p.Width = wh.Width;
  p.Height = wh.Height;
  p.DPI = CompileDPI(md);
  p.Colorspace = CompileColorspace(md);
  p.Colordepth = CompileColordepth(md);
  p.DateTimeOriginal = CompileDateTimeOriginal(md);
  p.CreateDate = CompileCreateDate(md);
  p.CameraScanner = CompileCameraScanner(md);
  p.ColorProfile = CompileColorProfile(md);
  p.Duration = CompileDuration(md);
  p.MimeType = CompileMimeType(md);
  p.Pages = CompilePages(md);
  p.AspectRatio = CompileAspectRatio(wh.Width, wh.Height);
  const auto fm = CompileFormatAndMaxDimension(wh.Width, wh.Height);
  p.Format = fm.Format;
  p.MaxDimension = fm.MaxDimension;
  p.GPSlocation = CompileGPSlocation(md);
  return p;
}

}  // namespace vyro::metadata
