// The compilation on real files: fixtures made by ImageMagick, exiftool and
// Ghostscript at test time, read by exiftool the way the metadata helper
// program reads them, and compared with what identify and pdfinfo say.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/metadata/compile.h"
#include "api/metadata/metadata.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "json/json.h"

namespace vyro::metadata {
namespace {

// A failing program marks the test as failed but does not end it: the text it printed is still
// returned, and callers go on to parse it.
std::string Tool(const std::vector<std::string>& argv) {
  auto r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv.front() << ": " << r.out;
  return r.out;
}

// exiftool -l -j -g output as groups: each tag's printed value, and its
// numeric form beside it under the tag name followed by "Num".
Metadata FromExiftool(const std::string& text) {
  // exiftool prints one array entry per file, and the callers pass one file, so entry 0 is the
  // whole result. An empty array or another shape throws.
  const auto doc = json::ParseStrict(text);
  Metadata md;
  for (const auto& [group, tags] : doc.as_array().at(0).as_object()) {
    // SourceFile is a plain string beside the groups, so it is skipped here, as is the group that
    // describes exiftool itself.
    if (!tags.is_object() || group == "ExifTool") continue;
    MetadataGroup& g = md.Group(group);
    for (const auto& [tag, entry] : tags.as_object()) {
      const auto& e = entry.as_object();
      if (const auto* val = e.if_contains("val")) g.Set(tag, *val);
      // exiftool adds num only where it differs from the printed value: the rotated photo gives
      // Orientation "Rotate 90 CW" and OrientationNum 6.
      if (const auto* num = e.if_contains("num")) g.Set(std::string(tag) + "Num", *num);
    }
  }
  return md;
}

// Multiplied by identify's bits per channel to give the expected Colordepth: at 8 bits, CMYK makes
// 32, Gray 8, and sRGB, which falls through to 3, makes 24.
int Channels(const std::string& colorspace) {
  if (colorspace == "CMYK") return 4;
  if (colorspace == "Gray") return 1;
  return 3;
}

std::string ToolColorspace(const std::string& colorspace) {
  if (colorspace == "CMYK") return "cmyk";
  if (colorspace == "Gray") return "grayscale";
  return "rgb";
}

TEST(CompileFixtures, AgreeWithIdentifyAndPdfinfo) {
  base::test::TempDir dir;
  auto p = [&](const std::string& name) { return (dir.path() / name).string(); };
  Tool({"convert", "-size", "4000x3000", "gradient:red-blue", "-units", "PixelsPerInch", "-density",
        "300", p("photo.jpg")});
  // 28.35 pixels per centimetre are 28.35 * 2.54 = 72.009 per inch, so this file checks both the
  // unit conversion and the cut to 72. PNG24 keeps the single-coloured image RGB instead of a
  // palette.
  Tool({"convert", "-size", "64x48", "xc:orange", "-units", "PixelsPerCentimeter", "-density",
        "28.35", "PNG24:" + p("phys.png")});
  const std::vector<std::string> inch = {"-units", "PixelsPerInch", "-density"};
  auto make = [&](std::vector<std::string> argv, const std::string& dpi, const std::string& out) {
    // argv is this call's own copy; the output path has to go last, where convert expects it.
    argv.insert(argv.end(), inch.begin(), inch.end());
    argv.push_back(dpi);
    argv.push_back(p(out));
    Tool(argv);
  };
  make({"convert", "-size", "32x24", "xc:red", "-colorspace", "CMYK"}, "150", "cmyk.tif");
  make({"convert", "-size", "20x10", "gradient:", "-colorspace", "Gray"}, "96", "grey.png");
  make({"convert", "-size", "40x30", "xc:red", "-colorspace", "CMYK"}, "200", "cmyk.jpg");
  make({"convert", "-size", "30x40", "gradient:", "-colorspace", "Gray"}, "72", "grey.jpg");
  // Copied before the tags are written, so photo.jpg keeps the same pixels without orientation or
  // position and covers the unrotated case.
  std::filesystem::copy_file(p("photo.jpg"), p("rotated.jpg"));
  Tool({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-GPSLatitude=52.5",
        "-GPSLatitudeRef=N", "-GPSLongitude=13.4", "-GPSLongitudeRef=E", "-GPSAltitude=120",
        "-GPSAltitudeRef=0", "-DateTimeOriginal=2021:03:04 05:06:07", "-ExifIFD:ColorSpace=sRGB",
        p("rotated.jpg")});
  // Each showpage emits one blank page, giving a document of three.
  Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
        "-sOutputFile=" + p("doc.pdf"), "-c", "showpage showpage showpage"});

  struct Case {
    std::string file;
    bool swapped;  // EXIF orientation turns the image by 90 degrees
    // Where the colour space comes from: "" none of the sources, "file"
    // File:ColorComponents, "exif" EXIF:ColorSpace (identify's own name).
    std::string colorspaceFrom;
  };
  const std::vector<Case> images = {
      {"photo.jpg", false, "file"},  {"phys.png", false, ""},     {"cmyk.tif", false, ""},
      {"grey.png", false, ""},       {"cmyk.jpg", false, "file"}, {"grey.jpg", false, "file"},
      {"rotated.jpg", true, "exif"},
  };
  for (const auto& c : images) {
    SCOPED_TRACE(c.file);
    const Metadata md = FromExiftool(Tool({"exiftool", "-l", "-j", "-g", "-fast", p(c.file)}));
    const std::string id = Tool(
        {"identify", "-units", "PixelsPerInch", "-format", "%w %h %x %[colorspace] %z", p(c.file)});
    int64_t w = 0, h = 0, depth = 0;
    double density = 0;
    char colorspace[32] = {};
    // %31s leaves the last of the 32 bytes for the terminator. Fewer than five converted fields
    // end the test before unset values are compared.
    ASSERT_EQ(std::sscanf(id.c_str(), "%ld %ld %lf %31s %ld", &w, &h, &density, colorspace, &depth),
              5)
        << id;
    const TechnicalMetadataParsed t = CompileTechnicalMetadata(md);
    // identify reports the stored 4000x3000 for the rotated file too, so its expected size is 3000
    // wide and 4000 high.
    EXPECT_EQ(t.Width, c.swapped ? h : w);
    EXPECT_EQ(t.Height, c.swapped ? w : h);
    EXPECT_EQ(t.DPI, static_cast<int64_t>(std::trunc(density)));
    EXPECT_EQ(t.Colordepth, depth * Channels(colorspace));
    EXPECT_EQ(t.Colorspace, c.colorspaceFrom == "file"   ? ToolColorspace(colorspace)
                            : c.colorspaceFrom == "exif" ? std::string(colorspace)
                                                         : "");
    EXPECT_EQ(t.MaxDimension, std::max(w, h));

    // The group's XML inside the tool's own XML document stays readable.
    std::string rdf = Tool({"exiftool", "-X", "-t", "-l", "-a", p(c.file)});
    std::string xml;
    t.ToGroup().MarshalXML(xml, kGroupTechnical);
    // Inserted before the last closing tag, the group lands inside an existing element and the
    // document keeps its single root.
    const auto at = rdf.rfind("</rdf:Description>");
    ASSERT_NE(at, std::string::npos);
    rdf.insert(at, xml);
    base::test::WriteFile(p("doc.xml"), rdf);
    EXPECT_EQ(Tool({"xmllint", "--xpath", "string(//_technical_metadata/width)", p("doc.xml")}),
              std::to_string(t.Width) + "\n");
    if (c.swapped) {
      ASSERT_TRUE(t.GPSlocation.has_value());
      EXPECT_EQ(t.GPSlocation, (GPSlocation{13.4, 52.5, 120.0}));
      EXPECT_EQ(t.Orientation, "Rotate 90 CW");
      EXPECT_EQ(t.Format, "portrait");
      EXPECT_EQ(t.DateTimeOriginal, "2021-03-04T05:06:07Z");
    } else {
      EXPECT_FALSE(t.GPSlocation.has_value());
    }
  }

  const Metadata pdf = FromExiftool(Tool({"exiftool", "-l", "-j", "-g", "-fast", p("doc.pdf")}));
  const std::string info = Tool({"pdfinfo", p("doc.pdf")});
  const auto pages = info.find("Pages:");
  ASSERT_NE(pages, std::string::npos) << info;
  // "Pages:" is six characters long; stoll skips the blanks after it and stops where the number
  // ends.
  EXPECT_EQ(CompilePages(pdf), std::stoll(info.substr(pages + 6)));
  EXPECT_EQ(CompileMimeType(pdf), "application/pdf");
}

}  // namespace
}  // namespace vyro::metadata
