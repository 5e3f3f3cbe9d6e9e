/*
 * Parses the five textual parts of an IIIF image request and turns them into arguments for
 * ImageMagick's convert. FromParameters runs the parsers in order and passes the region's
 * dimensions on to the size, which depends on them. IMConvertArgs then only formats the checked
 * values. Bad input is thrown as base::Error, with the parameter's name put in front on the way
 * up.
 */
#include "vyro_iiif/tile.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/error.h"
#include "base/sprintf.h"
#include "base/text.h"
#include "base/with_context.h"

namespace vyro::vyro_iiif {

namespace {

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty parts are kept, so n separators give n + 1 parts: ",300" yields "" and "300", and an empty
// text yields one empty part. Callers rely on this when they check the count. The parts are views
// into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

base::Error regionError(std::string_view text) {
  return base::Error(base::Sprintf(
      "The given region '%s' was invalid. Please check the IIIF 2.1 api for the valid formats. "
      "[full|square|x,y,w,h|pct:x,y,w,h]",
      text));
}

base::Error sizeError() {
  return base::Error(
      "The given size was invalid. Please check the IIIF 2.1 api for the valid formats. "
      "[full|max|w,|,h|pct:n|w,h|!w,h]");
}

// The whole text must be a number: from_chars stops at the first character it cannot use, so "12x"
// is caught by comparing end with the end of the text.
double parseFloat(std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || end != text.data() + text.size() ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    throw base::Error(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", text));
  }
  // from_chars also accepts "inf" and "nan", which are no usable percentage.
  if (ec == std::errc::result_out_of_range || !std::isfinite(d)) {
    throw base::Error(base::Sprintf("strconv.ParseFloat: parsing %q: value out of range", text));
  }
  return d;
}

}  // namespace

// Reads a decimal integer that must fill the whole text; spaces are not skipped.
int64_t Atoi(std::string_view text) {
  std::string_view s = text;
  // from_chars takes a minus sign but no plus sign, so the plus is removed first. "+-5" would then
  // read as -5, which the check of both first characters below prevents.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The empty test comes first, as front() needs a character. A number that is too large passes
  // this check and gets its own message below.
  if (s.empty() || end != s.data() + s.size() || (s.front() == '-' && text.front() == '+') ||
      (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    throw base::Error(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    throw base::Error(base::Sprintf("strconv.Atoi: parsing %q: value out of range", text));
  }
  return v;
}

// Results are listed as x, y, width, height, although the parameters have the height first.
Region RegionFromString(std::string_view text, int64_t height, int64_t width) {
  const std::string_view t = trimmed(text);
  if (t.empty()) throw regionError(t);
  if (t == "full") return {0, 0, width, height};
  if (t == "square") {
    const int64_t side = std::min(width, height);
    // The square is centred on the longer side; for an odd difference the division drops the half
    // pixel.
    if (width > height) return {(width - height) / 2, 0, side, side};
    if (height > width) return {0, (height - width) / 2, side, side};
    return {0, 0, side, side};
  }
  const bool pct = t.starts_with("pct:");
  const auto parts = split(pct ? t.substr(4) : t, ',');
  if (parts.size() != 4) throw regionError(t);
  int64_t v[4];
  static const char* kNames[] = {"x", "y", "w", "h"};
  // Parsed from left to right, so the error names the first bad value. The parts are not trimmed:
  // a space after a comma is an error.
  for (int i = 0; i < 4; ++i) {
    v[i] = base::WithContext(base::Sprintf("Could not parse %s value", kNames[i]),
                             [&] { return Atoi(parts[size_t(i)]); });
  }
  if (!pct) return {v[0], v[1], v[2], v[3]};
  // Multiplying before dividing keeps the precision: 999 * 50 / 100 is 499, while 999 / 100 * 50
  // would be 450. Percentages are whole numbers here, unlike those of the size.
  return {width * v[0] / 100, height * v[1] / 100, width * v[2] / 100, height * v[3] / 100};
}

// A side of 0 in the result means "not given", and ImageMagick then derives it from the other one.
// "full" and "max" thus give just the region's width.
Size SizeFromString(std::string_view text, int64_t regionHeight, int64_t regionWidth) {
  std::string_view t = trimmed(text);
  if (t.empty()) throw sizeError();
  if (t == "full" || t == "max") return {regionWidth, 0};
  if (t.starts_with("pct:")) {
    const double n =
        base::WithContext("Could not parse pct to float", [&] { return parseFloat(t.substr(4)); });
    // Truncated, not rounded: a width of 999 at 50 percent is 499.5 and becomes 499. The bounds
    // checked next keep the conversion to int64_t defined.
    const double w = std::trunc(double(regionWidth) * 0.01 * n);
    // A negative or enormous percentage names no size ImageMagick can make.
    if (w < 0 || w > 9.2e18) throw sizeError();
    return {int64_t(w), 0};
  }
  const bool best = t.starts_with('!');
  if (best) t.remove_prefix(1);
  const auto parts = split(t, ',');
  if (parts.size() != 2) throw sizeError();
  int64_t a = 0, b = 0;
  if (!parts[0].empty())
    a = base::WithContext("Could not parse w value", [&] { return Atoi(parts[0]); });
  if (!parts[1].empty())
    b = base::WithContext("Could not parse h value", [&] { return Atoi(parts[1]); });
  // Catches "," and "0,0" alike, since an absent side was left at 0.
  if (a == 0 && b == 0) throw sizeError();
  // A negative side is no size; ImageMagick would read it as an offset.
  if (a < 0 || b < 0) throw sizeError();
  if (!best) return {a, b};
  // Best fit keeps the region's aspect ratio; a region without area has none.
  if (regionWidth <= 0 || regionHeight <= 0) throw sizeError();
  // Compares the two ratios by cross-multiplying, so no fraction is lost. For 1000x800 and
  // "!300,300", 300 * 800 <= 300 * 1000, so the width decides and the height is 800 * 300 / 1000 =
  // 240. When only one side is given, that side decides.
  if (a != 0 && (b == 0 || a * regionHeight <= b * regionWidth)) {
    return {a, regionHeight * a / regionWidth};
  }
  // The height decides: "!,400" on 1000x800 gives a width of 1000 * 400 / 800 = 500.
  return {regionWidth * b / regionHeight, b};
}

// Accepts whole degrees from 0 to 360, both included, with an optional "!" in front for mirroring.
Rotation RotationFromString(std::string_view text) {
  std::string_view t = trimmed(text);
  const base::Error range("Rotation must be in the range [0,360]");
  if (t.empty()) throw range;
  Rotation r;
  if (t.starts_with('!')) {
    r.Mirror = true;
    t.remove_prefix(1);
  }
  try {
    r.Degrees = Atoi(t);
  } catch (const base::Error&) {
    // Replaces the parser's own message; "22.5" and a lone "!" both end up here.
    throw base::Error("The given rotation was no valid float");
  }
  if (r.Degrees < 0 || r.Degrees > 360) throw range;
  return r;
}

// The comparison is exact apart from surrounding white space, so upper case is refused.
std::string QualityFromString(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t == "default" || t == "color" || t == "gray" || t == "bitonal") return std::string(t);
  throw base::Error(
      "Given quality is not valid. Must be one of the following options. "
      "[default|gray|color|bitonal]");
}

// The result becomes the coder prefix of the output argument, so only names from this list may
// pass.
std::string FormatFromString(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t == "jpg" || t == "tif" || t == "png" || t == "jp2" || t == "pdf" || t == "webp") {
    return std::string(t);
  }
  throw base::Error(
      "The given Format is not valid. Must be one of the following options. "
      "[jpg|tif|png|jp2|pdf|webp]");
}

TileConfig TileConfig::FromParameters(int64_t height, int64_t width, std::string_view region,
                                      std::string_view size, std::string_view rotation,
                                      std::string_view quality, std::string_view format) {
  TileConfig c;
  // Must come before the size: percentages and best fit are taken from the cropped region, not
  // from the whole image. As the first error ends the parsing, the order also decides which one is
  // reported.
  c.Region = base::WithContext("Could not get Region from String",
                               [&] { return RegionFromString(region, height, width); });
  c.Size = base::WithContext("Could not get Size from String",
                             [&] { return SizeFromString(size, c.Region.Height, c.Region.Width); });
  c.Rotation = base::WithContext("Could not get Rotation from String",
                                 [&] { return RotationFromString(rotation); });
  c.Quality = base::WithContext("Could not get Quality from String",
                                [&] { return QualityFromString(quality); });
  c.Format = base::WithContext("Could not get Format from String",
                               [&] { return FormatFromString(format); });
  return c;
}

// The order of the arguments matters, as ImageMagick applies the operations in turn: the resize
// refers to the cropped region, and the size holds before rotation, so a quarter turn swaps the
// sides of the result.
std::vector<std::string> TileConfig::IMConvertArgs(const std::string& path) const {
  std::vector<std::string> args = {
      "-auto-orient", path, "-crop",
      base::Sprintf("%dx%d+%d+%d", Region.Width, Region.Height, Region.OffsetX, Region.OffsetY),
      "-resize"};
  if (Size.Width == 0) {
    args.push_back(base::Sprintf("x%d", Size.Height));
  } else if (Size.Height == 0) {
    args.push_back(base::Sprintf("%dx", Size.Width));
  } else {
    // Both sides given: exactly that size ("w,h" may change the aspect
    // ratio; a best fit "!w,h" was computed to keep it). ImageMagick's
    // plain "WxH" would fit the image inside the box instead.
    args.push_back(base::Sprintf("%dx%d!", Size.Width, Size.Height));
  }
  // Mirroring precedes rotation; the other way round, a turn by 90 degrees would give a different
  // picture.
  if (Rotation.Mirror) args.push_back("-flop");
  // No argument is needed for 0, while 360 is passed on as it is.
  if (Rotation.Degrees > 0) {
    args.push_back("-rotate");
    args.push_back(base::Sprintf("%d", Rotation.Degrees));
  }
  if (Quality == "gray") {
    args.insert(args.end(), {"-colorspace", "gray"});
  } else if (Quality == "bitonal") {
    // Black and white only: two quantised colours ("-colors 2") are any two.
    args.insert(args.end(), {"-colorspace", "gray", "-threshold", "50%"});
  }
  // The prefix fixes the output format and "-" means standard output, for example "png:-".
  args.push_back(Format + ":-");
  return args;
}

}  // namespace vyro::vyro_iiif
