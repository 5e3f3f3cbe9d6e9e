// The program run as the exec server runs it: the geometry of each request
// as the argument list it logs before ImageMagick starts (with a stand-in
// for ImageMagick), and requests rendered end to end by ImageMagick through
// the project's "magick" wrapper, measured by identify.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/test_support.h"
#include "utils/test_run.h"

namespace vyro::vyro_iiif {
namespace {

namespace fs = std::filesystem;
using utils::test::RunProgram;
using utils::test::RunResult;

const std::string kBinary = VYRO_IIIF_BINARY;
const std::string kMagick = std::string(VYRO_BUILD_DIR) + "/magick";

// The arguments after "convert" in the "Run command:" line, or "" without one.
std::string loggedArgs(const std::string& err) {
  // The spaces on both sides make the marker match the argument itself, not a longer word that
  // contains it.
  const std::string marker = " convert ";
  const size_t line = err.find("Run command:  [");
  if (line == std::string::npos) return "";
  // Both searches start at the log line, so text printed before it cannot match. The line ends
  // with "]" and a newline, which also bounds the arguments.
  const size_t start = err.find(marker, line);
  const size_t end = err.find("]\n", line);
  if (start == std::string::npos || end == std::string::npos) return "";
  // start is where the marker begins, so its length is added to the position and also taken off
  // the count.
  return err.substr(start + marker.size(), end - start - marker.size());
}

// Offers two ways to run the program: Stub records the arguments and renders nothing, Real
// renders. VYRO_CMD_MAGICK decides which executable the program starts.
class IiifHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = (dir_.path() / "fake-magick").string();
    mark_ = (dir_.path() / "ran").string();
    // Called without arguments, the stub exits with 1 and writes nothing; otherwise it writes its
    // arguments, joined by single spaces, to the file named by IIIF_MARK. The mark therefore shows
    // both that a conversion was started and with what.
    base::test::WriteFile(stub_,
                          "#!/bin/sh\n[ $# -eq 0 ] && exit 1\necho \"$@\" > \"$IIIF_MARK\"\n");
    // The file is run as a program, so it needs the execute permission.
    fs::permissions(stub_, fs::perms::owner_all);
  }
  RunResult Stub(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    // Without this, the mark of an earlier run would pass for one of this run. Removing a file
    // that does not exist is no error.
    fs::remove(mark_);
    return RunProgram({.argv = args, .env = {"VYRO_CMD_MAGICK=" + stub_, "IIIF_MARK=" + mark_}});
  }
  // The rendered image comes back in the result's out, because the program lets ImageMagick write
  // to its own standard output.
  RunResult Real(std::vector<std::string> args) {
    args.insert(args.begin(), kBinary);
    return RunProgram({.argv = args, .env = {"VYRO_CMD_MAGICK=" + kMagick}});
  }

  base::test::TempDir dir_;
  std::string stub_, mark_;
};

// Checks the arithmetic alone: no image is read, so each row gives the image's size as it likes
// and states the exact crop and resize arguments expected.
TEST_F(IiifHelper, GeometryOfTheRequest) {
  // Height comes before width, as on the program's command line, while want has ImageMagick's
  // order of width x height + x + y. For a height of 1000 and a width of 600, "square" has side
  // 600 and starts at y = (1000 - 600) / 2 = 200. Fractions are cut off: half of 999 becomes 499,
  // and "!333," on 1000x800 gives 333 * 800 / 1000 = 266.
  struct Case {
    std::string h, w, region, size, rotation, quality, format;
    std::string want;  // after "convert <path> -crop"
  } cases[] = {
      {"1000", "600", "square", "max", "0", "default", "jpg", "600x600+0+200 -resize 600x jpg:-"},
      {"600", "1000", "square", "max", "0", "default", "jpg", "600x600+200+0 -resize 600x jpg:-"},
      {"600", "600", "square", "max", "0", "default", "jpg", "600x600+0+0 -resize 600x jpg:-"},
      {"600", "1000", "pct:10,20,50,50", "full", "0", "color", "png",
       "500x300+100+120 -resize 500x png:-"},
      {"600", "1000", "10,20,30,40", "max", "0", "default", "jpg", "30x40+10+20 -resize 30x jpg:-"},
      {"600", "1000", " full ", "max", "0", "default", "jpg", "1000x600+0+0 -resize 1000x jpg:-"},
      {"600", "999", "full", "pct:50", "0", "default", "jpg", "999x600+0+0 -resize 499x jpg:-"},
      {"600", "1000", "full", "pct:12.5", "0", "default", "jpg", "1000x600+0+0 -resize 125x jpg:-"},
      {"600", "1000", "full", ",300", "0", "default", "jpg", "1000x600+0+0 -resize x300 jpg:-"},
      {"600", "1000", "full", "300,", "0", "default", "jpg", "1000x600+0+0 -resize 300x jpg:-"},
      {"600", "1000", "full", "300,200", "0", "default", "jpg",
       "1000x600+0+0 -resize 300x200! jpg:-"},
      {"800", "1000", "full", "!300,300", "0", "default", "jpg",
       "1000x800+0+0 -resize 300x240! jpg:-"},
      {"800", "1000", "full", "!2000,2000", "0", "default", "jpg",
       "1000x800+0+0 -resize 2000x1600! jpg:-"},
      {"800", "1000", "full", "!,400", "0", "default", "jpg",
       "1000x800+0+0 -resize 500x400! jpg:-"},
      {"800", "1000", "full", "!333,", "0", "default", "jpg",
       "1000x800+0+0 -resize 333x266! jpg:-"},
      {"800", "1000", "full", "max", "!90", "default", "jpg",
       "1000x800+0+0 -resize 1000x -flop -rotate 90 jpg:-"},
      {"800", "1000", "full", "max", "!0", "default", "jpg",
       "1000x800+0+0 -resize 1000x -flop jpg:-"},
      {"800", "1000", "full", "max", "360", "gray", "tif",
       "1000x800+0+0 -resize 1000x -rotate 360 -colorspace gray tif:-"},
      {"800", "1000", "full", "max", "0", "bitonal", "webp",
       "1000x800+0+0 -resize 1000x -colorspace gray -threshold 50% webp:-"},
  };
  // The file is never created: the program passes the path on without opening it, and the stub
  // ignores it.
  const std::string path = (dir_.path() / "image.jpg").string();
  for (const auto& c : cases) {
    const RunResult r = Stub({path, c.h, c.w, c.region, c.size, c.rotation, c.quality, c.format});
    const std::string label = c.region + " " + c.size + " " + c.rotation;
    EXPECT_EQ(r.exit, 0) << label << r.err;
    // The logged line and the arguments that the stub received are checked separately, so the log
    // cannot drift from what is really run.
    EXPECT_EQ(loggedArgs(r.err), "-auto-orient " + path + " -crop " + c.want) << label << r.err;
    EXPECT_EQ(base::test::ReadFile(mark_),
              "convert -auto-orient " + path + " -crop " + c.want + "\n")
        << label;
  }
  // A relative path reaches ImageMagick absolute.
  const RunResult rel =
      RunProgram({.argv = {kBinary, "msl:x.jpg", "10", "10", "full", "max", "0", "default", "jpg"},
                  .env = {"VYRO_CMD_MAGICK=" + stub_, "IIIF_MARK=" + mark_},
                  .dir = dir_.path().string()});
  // The first 40 characters are "-auto-orient " (13) and the first 27 of the path. That is enough
  // to show that the path starts with the directory and not with "msl:".
  EXPECT_EQ(loggedArgs(rel.err).substr(0, 40),
            ("-auto-orient " + (dir_.path() / "msl:x.jpg").string()).substr(0, 40));
}

// Each row breaks one parameter or the number of them. The program must then exit with 1, name the
// cause and start no conversion.
TEST_F(IiifHelper, RefusedRequestsStartNothing) {
  const std::string regionError =
      "The given region '%s' was invalid. Please check the IIIF 2.1 api for the valid formats. "
      "[full|square|x,y,w,h|pct:x,y,w,h]";
  // The prefix is the context added for the size parameter, so a match also shows which parameter
  // was refused.
  const std::string sizeError =
      "Could not get Size from String: The given size was invalid. Please check the IIIF 2.1 api "
      "for the valid formats. [full|max|w,|,h|pct:n|w,h|!w,h]";
  // The path is left out because it is the same for all rows; the rows with too few and too many
  // arguments test the count itself.
  struct Case {
    std::vector<std::string> args;  // after the path
    // Searched for within the error output, so a row may give just the part that matters to it.
    std::string message;
  } cases[] = {
      {{"x", "10", "full", "max", "0", "default", "jpg"},
       "Could not parse height to int: strconv.Atoi: parsing \"x\": invalid syntax"},
      {{"10", "1.5", "full", "max", "0", "default", "jpg"}, "Could not parse width to int: "},
      {{"600", "1000", "1,2,3", "max", "0", "default", "jpg"},
       "Could not parse parameters: Could not get Region from String: The given region '1,2,3' "
       "was invalid."},
      {{"600", "1000", "", "max", "0", "default", "jpg"}, "The given region '' was invalid."},
      {{"600", "1000", "a,2,3,4", "max", "0", "default", "jpg"},
       "Could not parse parameters: Could not get Region from String: Could not parse x value: "
       "strconv.Atoi: parsing \"a\": invalid syntax"},
      {{"600", "1000", "pct:1,2,3,b", "max", "0", "default", "jpg"}, "Could not parse h value: "},
      {{"600", "1000", "full", "0,0", "0", "default", "jpg"}, sizeError},
      {{"600", "1000", "full", ",", "0", "default", "jpg"}, sizeError},
      {{"600", "1000", "full", "", "0", "default", "jpg"}, sizeError},
      {{"600", "1000", "full", "1,2,3", "0", "default", "jpg"}, sizeError},
      {{"600", "1000", "full", "-300,", "0", "default", "jpg"}, sizeError},
      {{"600", "1000", "0,0,0,100", "!300,300", "0", "default", "jpg"}, sizeError},
      {{"600", "1000", "full", "300,x", "0", "default", "jpg"},
       "Could not get Size from String: Could not parse h value: strconv.Atoi: parsing \"x\": "
       "invalid syntax"},
      {{"600", "1000", "full", "pct:x", "0", "default", "jpg"}, "Could not parse pct to float: "},
      {{"600", "1000", "full", "max", "-90", "default", "jpg"},
       "Could not get Rotation from String: Rotation must be in the range [0,360]"},
      {{"600", "1000", "full", "max", "361", "default", "jpg"}, "Rotation must be in the range"},
      {{"600", "1000", "full", "max", "", "default", "jpg"}, "Rotation must be in the range"},
      {{"600", "1000", "full", "max", "22.5", "default", "jpg"},
       "Could not get Rotation from String: The given rotation was no valid float"},
      {{"600", "1000", "full", "max", "0", "grey", "jpg"},
       "Could not get Quality from String: Given quality is not valid. Must be one of the "
       "following options. [default|gray|color|bitonal]"},
      {{"600", "1000", "full", "max", "0", "default", "gif"},
       "Could not get Format from String: The given Format is not valid. Must be one of the "
       "following options. [jpg|tif|png|jp2|pdf|webp]"},
      {{"600", "1000", "full", "max", "0", "default", "JPG"}, "The given Format is not valid."},
      {{"600", "1000", "full", "max", "0", "default"},
       "Usage: iiif [filepath] [baseHeight] [baseWidth] [region] [size] [rotation] [quality] "
       "[format]"},
      {{"600", "1000", "full", "max", "0", "default", "jpg", "extra"}, "Usage: iiif [filepath]"},
  };
  for (const auto& c : cases) {
    // Nothing needs to exist at this path, as the requests are refused before it is used.
    std::vector<std::string> args = {"/tmp/image.jpg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Stub(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit, 1) << label;
    // Standard output is where a caller expects the image, so errors must leave it empty.
    EXPECT_EQ(r.out, "") << label;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << label << r.err;
    // The stub writes the mark when it gets arguments, so a missing mark means that no conversion
    // was started.
    EXPECT_FALSE(fs::exists(mark_)) << label;
  }
  // This version request still needs a magick program that can be found, here the stub; the next
  // run shows what happens without one.
  const RunResult version = Stub({"-version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out, "Version v6.0\n");
  const RunResult missing =
      RunProgram({.argv = {kBinary, "-version"}, .env = {"VYRO_CMD_MAGICK=/nonexistent/magick"}});
  // The search for the program comes before the version is handled, so even -version fails, with
  // an exit code different from the 1 of a refused request.
  EXPECT_EQ(missing.exit, 17);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Required: Prog \"/nonexistent/magick\" not found\n");
}

// Measures real output, which shows that ImageMagick reads the arguments the way the geometry test
// assumes.
TEST_F(IiifHelper, RendersThroughImageMagick) {
  // The test image is 1000 wide and 800 high; the sizes expected below follow from that.
  const std::string image = (dir_.path() / "photo.jpg").string();
  RunResult made =
      RunProgram({.argv = {"convert", "-size", "1000x800", "gradient:red-blue", image}});
  ASSERT_EQ(made.exit, 0) << made.err;
  // An example that uses every step: "pct:10,20,50,50" cuts 500x400 out of 1000x800, ",300" scales
  // that to 375x300, and "!90" mirrors it and turns it on its side, giving 300x375. Likewise
  // "pct:10" of the full width is 100, and the height follows as 80.
  struct Case {
    std::vector<std::string> request;  // region, size, rotation, quality, format
    std::string identify;              // "%m %wx%h %[colorspace]"
  } cases[] = {
      {{"full", "max", "0", "default", "jpg"}, "JPEG 1000x800 sRGB"},
      {{"square", "!300,300", "0", "color", "png"}, "PNG 300x300 sRGB"},
      {{"pct:10,20,50,50", ",300", "!90", "gray", "png"}, "PNG 300x375 Gray"},
      {{"0,0,512,512", "256,", "180", "bitonal", "tif"}, "TIFF 256x256 Gray"},
      {{"full", "pct:10", "0", "default", "webp"}, "WEBP 100x80 sRGB"},
      // Width and height both given: that size, whatever the aspect ratio.
      {{"full", "730,630", "0", "default", "png"}, "PNG 730x630 sRGB"},
      {{"0,0,100,300", "60,60", "0", "default", "png"}, "PNG 60x60 sRGB"},
  };
  for (const auto& c : cases) {
    // Height first, then width; swapped, the full region would be a crop of 800x1000.
    std::vector<std::string> args = {image, "800", "1000"};
    args.insert(args.end(), c.request.begin(), c.request.end());
    const RunResult r = Real(args);
    const std::string label = ::testing::PrintToString(c.request);
    // A fatal check, since output of a failed run is not worth measuring.
    ASSERT_EQ(r.exit, 0) << label << r.err;
    // The name has no extension, so identify has to tell the format from the contents, which is
    // what the case is about.
    const std::string out = (dir_.path() / "out").string();
    base::test::WriteFile(out, r.out);
    const RunResult id =
        RunProgram({.argv = {"identify", "-format", "%m %wx%h %[colorspace]", out}});
    EXPECT_EQ(id.out, c.identify) << label << id.err;
  }
  // Bitonal is black and white, whatever the image's colours.
  const std::string ramp = (dir_.path() / "ramp.png").string();
  // Both ends of this gradient are coloured, so a mere reduction to two colours would leave
  // colours and be noticed.
  ASSERT_EQ(
      RunProgram({.argv = {"convert", "-size", "300x200", "gradient:yellow-navy", ramp}}).exit, 0);
  const RunResult bitonal = Real({ramp, "200", "300", "full", "max", "0", "bitonal", "png"});
  ASSERT_EQ(bitonal.exit, 0) << bitonal.err;
  const std::string bw = (dir_.path() / "bw.png").string();
  base::test::WriteFile(bw, bitonal.out);
  // -unique-colors makes an image one pixel high with one pixel for each distinct colour. Its
  // width is thus the number of colours, and pixels 0 and 1 are the colours themselves.
  const RunResult colours =
      RunProgram({.argv = {"convert", bw, "-unique-colors", "-depth", "8", "-format",
                           "%[pixel:p{0,0}] %[pixel:p{1,0}] %w", "info:"}});
  // Black, white, and a width of 2: no third shade is left.
  EXPECT_EQ(colours.out, "gray(0) gray(255) 2") << colours.err;

  // PDF is written, never read.
  const RunResult pdf = Real({image, "800", "1000", "full", "max", "0", "default", "pdf"});
  ASSERT_EQ(pdf.exit, 0) << pdf.err;
  // The signature that starts a PDF file; the document is not rendered to check it further.
  EXPECT_TRUE(pdf.out.starts_with("%PDF-"));
  const std::string doc = (dir_.path() / "doc.pdf").string();
  base::test::WriteFile(doc, pdf.out);
  // The document just written is given back as input, so the refusal cannot be due to a damaged
  // file.
  const RunResult refused = Real({doc, "800", "1000", "full", "max", "0", "default", "jpg"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_EQ(refused.out, "");
  // This text comes from ImageMagick itself and is seen here because the child inherits the
  // program's standard error.
  EXPECT_NE(refused.err.find("not allowed by the security policy `PDF'"), std::string::npos)
      << refused.err;
  // The line the program adds once the child has ended with status 1.
  EXPECT_NE(refused.err.find("Could not run command: exit status 1"), std::string::npos);
}

}  // namespace
}  // namespace vyro::vyro_iiif
