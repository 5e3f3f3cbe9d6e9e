/*
 * Checks the compiled values on small JSON documents that M parses into Metadata. Tables of cases
 * run through the functions in loops, and each failure prints the JSON of its case so the row can
 * be found. The expected values pin down the order of the sources and the results for absent, zero
 * and unreadable tags, so a reordered source list can fail here. The last test covers the server's
 * record in its JSON form.
 */
#include "api/metadata/compile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"

namespace vyro::metadata {
namespace {

Metadata M(std::string_view json) { return Metadata::Parse(json); }

// Format and ratio are computed from the compiled pair and not from the raw tags, so the rows with
// orientation 6 and 8 also show that the swap reaches them.
TEST(Compile, WidthHeightFormatAndAspectRatio) {
  struct Case {
    std::string md;
    int64_t w, h;
    std::string format;
    int64_t max;
    std::string ratio;
  };
  const std::vector<Case> cases = {
      {R"({"EXIF":{"ExifImageWidth":4000,"ExifImageHeight":3000,"OrientationNum":6}})", 3000, 4000,
       "portrait", 4000, "0.75"},
      {R"({"EXIF":{"ExifImageWidth":4000,"ExifImageHeight":3000,"OrientationNum":4}})", 4000, 3000,
       "landscape", 4000, "1.3333333333333333"},
      // A pair with a zero passes on to the next.
      {R"({"EXIF":{"ExifImageWidth":4000,"ExifImageHeight":0},"File":{"ImageWidth":50,"ImageHeight":50}})",
       50, 50, "square", 50, "1"},
      {R"({"Composite":{"ImageSize":"640x480"}})", 640, 480, "landscape", 640,
       "1.3333333333333333"},
      {R"({"Composite":{"ImageSize":"640 480"},"EXIF":{"OrientationNum":8}})", 480, 640, "portrait",
       640, "0.75"},
      // No match: the last pair of step 1 stands, unexchanged.
      {R"({"Composite":{"ImageSize":"0x480"},"File":{"ImageWidth":7,"ImageHeight":0},"EXIF":{"OrientationNum":6}})",
       7, 0, "", 0, ""},
      {R"({"Composite":{"ImageSize":"99999999999999999999x2"}})", 0, 0, "", 0, ""},
      {R"({})", 0, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    const Metadata md = M(c.md);
    const WidthHeight wh = CompileWidthHeight(md);
    EXPECT_EQ(wh, (WidthHeight{c.w, c.h})) << c.md;
    EXPECT_EQ(CompileFormatAndMaxDimension(wh.Width, wh.Height),
              (FormatAndMaxDimension{c.format, c.max}))
        << c.md;
    EXPECT_EQ(CompileAspectRatio(wh.Width, wh.Height), c.ratio) << c.md;
  }
  // The height passes the division check here, and it is the negative ratio that gives the empty
  // text.
  EXPECT_EQ(CompileAspectRatio(-4, 3), "");
}

// The expected resolutions are cut, not rounded: 150 per meter is 150 * 0.0254 = 3.81 and gives 3.
TEST(Compile, ResolutionDepthAndColourSpace) {
  struct Case {
    std::string md;
    int64_t dpi, depth;
    std::string colorspace;
  };
  // The JFIF row shows that a zero resolution passes on to IFD0. In the "8 8 8" row File has
  // components but no BitsPerSample, so the product is 0 * 4 = 0 and the EXIF list is summed
  // instead.
  const std::vector<Case> cases = {
      {R"({"PNG":{"PixelsPerUnitX":2835,"PixelUnits":"meters","BitDepth":8,"ColorType":6}})", 72,
       32, ""},
      {R"({"PNG-pHYs":{"PixelsPerUnitX":100,"PixelUnits":"cm"}})", 254, 0, ""},
      {R"({"JFIF":{"XResolution":0,"ResolutionUnit":"inches"},"IFD0":{"XResolution":300,"ResolutionUnit":"none"}})",
       300, 0, ""},
      {R"({"Photoshop":{"XResolution":150,"DisplayedUnitsX":"Meters","BitDepth":8,"NumChannels":4}})",
       3, 32, ""},
      {R"({"QuickTime":{"XResolution":72},"File":{"BitsPerSample":8,"ColorComponents":3}})", 72, 24,
       "rgb"},
      {R"({"EXIF":{"BitsPerSample":"8 8 8","ColorSpace":"sRGB"},"File":{"ColorComponents":4}})", 0,
       24, "sRGB"},
      {R"({"EXIF":{"BitsPerSample":"8 x 8"},"File":{"ColorComponents":1}})", 0, 16, "grayscale"},
      // A PNG colour type without channels ends the search with 0; one
      // outside the table passes on to File:BitDepth.
      {R"({"PNG":{"BitDepth":8,"ColorType":1},"File":{"BitDepth":12}})", 0, 0, ""},
      {R"({"PNG":{"BitDepth":8,"ColorType":9},"File":{"BitDepth":12,"ColorComponents":2}})", 0, 12,
       ""},
      // The tool's printed colour type reads through its numeric twin.
      {R"({"PNG":{"BitDepth":8,"ColorType":"RGB","ColorTypeNum":2}})", 0, 24, ""},
      {R"({"File":{"ColorComponents":4}})", 0, 0, "cmyk"},
      {R"({})", 0, 0, ""},
  };
  for (const auto& c : cases) {
    const Metadata md = M(c.md);
    EXPECT_EQ(CompileDPI(md), c.dpi) << c.md;
    EXPECT_EQ(CompileColordepth(md), c.depth) << c.md;
    EXPECT_EQ(CompileColorspace(md), c.colorspace) << c.md;
  }
}

TEST(Compile, DatesDurationGPSAndTexts) {
  struct DateCase {
    std::string md, original, created;
  };
  const std::vector<DateCase> dates = {
      {R"({"EXIF":{"DateTimeOriginal":"2021:03:04 05:06:07"}})", "2021-03-04T05:06:07Z", ""},
      // The numeric twin of a later source wins over an earlier text.
      {R"({"Composite":{"SubSecDateTimeOriginal":"2020-01-01"},"EXIF":{"DateTimeOriginalNum":"2019-02-03T10:00:00+01:00"}})",
       "2019-02-03T10:00:00+01:00", ""},
      {R"({"Composite":{"SubSecDateTimeOriginal":"not a date"},"PDF":{"CreateDate":"2018"}})",
       "2018-01-01T00:00:00Z", "2018-01-01T00:00:00Z"},
      {R"({"XMP":{"CreateDate":"garbage","DateCreated":"2017-05"},"ZIP":{"ZipModifyDate":"2016-01-01"}})",
       "", "2017-05-01T00:00:00Z"},
  };
  // Both functions run on every row because PDF CreateDate stands in both source lists: the text
  // "2018" answers both, while EXIF DateTimeOriginal answers only the first.
  for (const auto& c : dates) {
    const Metadata md = M(c.md);
    EXPECT_EQ(CompileDateTimeOriginal(md), c.original) << c.md;
    EXPECT_EQ(CompileCreateDate(md), c.created) << c.md;
  }

  EXPECT_EQ(CompileDuration(M(R"({"QuickTime":{"DurationNum":12.5}})")), "12.5");
  // A zero duration gives the same empty text as a missing tag.
  EXPECT_EQ(CompileDuration(M(R"({"QuickTime":{"DurationNum":0}})")), "");

  struct GPSCase {
    std::string md;
    std::optional<GPSlocation> want;
  };
  const std::vector<GPSCase> gps = {
      {R"({"GPS":{"GPSAltitude":120}})", GPSlocation{0.0, 0.0, 120.0}},
      {R"({"GPS":{"GPSLatitude":-1},"XMP-exif":{"GPSLatitude":0}})", std::nullopt},
      {R"({"GPS":{"GPSLongitude":0},"Composite":{"GPSLongitude":"13 deg","GPSLongitudeNum":13.4,"GPSLatitude":-5}})",
       GPSlocation{13.4, -5.0, 0.0}},
      {R"({})", std::nullopt},
  };
  for (const auto& c : gps) EXPECT_EQ(CompileGPSlocation(M(c.md)), c.want) << c.md;

  // The empty EXIF Model must not end the camera search, so the XMP-tiff text is expected.
  // PageCount is a text here and must still read as the number 3.
  const Metadata md = M(R"({"EXIF":{"Orientation":"Rotate 90 CW","OrientationNum":6,"Model":""},
      "XMP-tiff":{"Model":"Scan 9"},"ICC_Profile":{"ProfileDescription":"sRGB IEC61966-2.1"},
      "File":{"MIMEType":"image/jpeg","FileTypeExtension":"jpg"},"PDF":{"PageCount":"3"}})");
  EXPECT_EQ(CompileOrientation(md), "Rotate 90 CW");
  EXPECT_EQ(CompileOrientationNum(md), 6);
  EXPECT_EQ(CompileCameraScanner(md), "Scan 9");
  EXPECT_EQ(CompileColorProfile(md), "sRGB IEC61966-2.1");
  EXPECT_EQ(CompileMimeType(md), "image/jpeg");
  EXPECT_EQ(CompileFileTypeExtension(md), "jpg");
  EXPECT_EQ(CompilePages(md), 3);
}

// Whole JSON texts are compared, so an extra field fails the test just as a missing one does. The
// expected text lists its keys in alphabetical order.
TEST(Compile, ServerCompilationReadsBackAsJson) {
  EXPECT_EQ(json::Write(Metadata().TechnicalMetadataCompat().ToJson()), R"({"extension":""})");
  // The stored 4000 x 3000 with orientation 6 comes out as width 3000 and height 4000, hence
  // "portrait" and 3000 / 4000 = 0.75. XResolution has no unit beside it, so 300 stays 300.
  const Metadata md = M(R"({"EXIF":{"ExifImageWidth":4000,"ExifImageHeight":3000,
      "OrientationNum":6,"XResolution":300},"File":{"MIMEType":"image/jpeg",
      "FileTypeExtension":"jpg","ColorComponents":3},"QuickTime":{"DurationNum":1.5}})");
  const MetadataGroup g = md.TechnicalMetadataCompat();
  EXPECT_EQ(json::Write(g.ToJson()),
            R"({"aspect_ratio":0.75,"colorspace":"rgb","dpi":300,"duration":1.5,"extension":"",)"
            R"("file_type_extension":"jpg","format":"portrait","height":4000,)"
            R"("max_dimension":4000,"mime_type":"image/jpeg","orientation":6,"width":3000})");
  // The written text 3000 would look the same for an integer, so the kind of the value needs a
  // check of its own.
  EXPECT_TRUE(g.Find("width")->is_double());
}

}  // namespace
}  // namespace vyro::metadata
