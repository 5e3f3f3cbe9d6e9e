// The program run as the exec server runs it, on files made at test time by
// ImageMagick, exiftool, Ghostscript and Python, against the reference
// tools: sha256sum, file, exiftool itself, xmllint and the published
// BlurHash encoder (python3-blurhash).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/test_support.h"
#include "json/json.h"
#include "utils/test_run.h"
#include "vyro_metadata/helper.h"

namespace vyro::vyro_metadata {
namespace {

namespace fs = std::filesystem;
using utils::test::RunProgram;
using utils::test::RunResult;
using utils::test::RunSpec;

// The build passes in the path of the program under test. It is also the program's argv[0], and
// the checks of the usage text rely on that name being printed unchanged.
const std::string kBinary = VYRO_METADATA_BINARY;

// A failed run is recorded with EXPECT, which does not end the test: the caller goes on with
// whatever the tool printed, so one broken tool can bring further mismatches after the first. The
// message names the tool and shows its standard error.
std::string tool(const std::vector<std::string>& argv, const std::string& input = {}) {
  const RunResult r = RunProgram({.argv = argv, .input = input});
  EXPECT_EQ(r.exit, 0) << argv.front() << ": " << r.err;
  return r.out;
}

// Strips trailing newlines and spaces only, since command-line tools end their answer with a
// newline that the record's values do not have. Other white space, such as a tab, stays.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The sample files are made once and shared by the tests of this fixture, so a test must leave
// them as it found them: changed copies and outputs go under names of their own. never.jpg is the
// name for outputs that must not come into being; a test that created it would break the refusal
// test.
class MetadataHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::test::TempDir();
    tool({"convert", "-size", "320x240", "gradient:red-blue", "-fill", "yellow", "-draw",
          "circle 100,100 150,150", P("photo.jpg")});
    // The comment holds "<", "&" and ">" because OutputFormats looks for them unescaped in the
    // JSON. rotated.jpg is copied after this step and so carries the same comment.
    tool({"exiftool", "-q", "-overwrite_original", "-Comment=x<y & z>", P("photo.jpg")});
    fs::copy_file(P("photo.jpg"), P("rotated.jpg"));
    // The "#" makes exiftool take 6 as the raw number instead of a printed name such as "Rotate 90
    // CW". Only the tag changes; the stored pixels stay 320 by 240.
    tool({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", P("rotated.jpg")});
    // The PNG24: prefix makes ImageMagick write 8-bit RGB instead of choosing a palette or grey
    // form by itself.
    tool({"convert", "-size", "64x48", "gradient:green-white", "-fill", "red", "-draw",
          "rectangle 10,10 30,30", "PNG24:" + P("image.png")});
    tool({"convert", "-size", "40x30", "xc:orange", "-fill", "blue", "-draw", "rectangle 5,5 20,20",
          P("image.gif")});
    // Each showpage ends one page, which is where the 3 pages expected of the record come from.
    tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
          "-sOutputFile=" + P("doc.pdf"), "-c", "showpage showpage showpage"});
    base::test::WriteFile(P("notes.txt"), "plain notes\n");
    // A zip archive with just enough members for a type detector to call it a Word document. The
    // content types come first because the file command looks at the name of the first member.
    tool(
        {"python3", "-c",
         "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
         "z.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types xmlns=\"http://schemas."
         "openxmlformats.org/package/2006/content-types\"><Override PartName=\"/word/document.xml\""
         " ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document."
         "main+xml\"/></Types>')\n"
         "z.writestr('_rels/.rels', '<?xml version=\"1.0\"?><Relationships/>')\n"
         "z.writestr('word/document.xml', '<?xml version=\"1.0\"?><document/>')\n"
         "z.close()\n",
         P("letter.docx")});
    // A PNG whose header declares 50,000 by 50,000 pixels, in a few
    // kilobytes of compressed rows.
    tool({"python3", "-c",
          "import sys, struct, zlib\n"
          "def chunk(t, d):\n"
          "    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
          "ihdr = struct.pack('>IIBBBBB', 50000, 50000, 8, 0, 0, 0, 0)\n"
          "data = zlib.compress(b'\\0' * 4000000, 9)\n"
          "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) +\n"
          "    chunk(b'IDAT', data) + chunk(b'IEND', b''))\n",
          P("huge.png")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Dereferences dir_, so it works only between SetUpTestSuite and TearDownTestSuite.
  static std::string P(const std::string& name) { return (dir_->path() / name).string(); }

  static RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {},
                       const std::string& input = {}) {
    // The program's path goes in front, so callers pass only what follows argv[0]. Entries of env
    // have the form NAME=value.
    args.insert(args.begin(), kBinary);
    return RunProgram({.argv = args, .env = std::move(env), .input = input});
  }
  // The record of a read run that must succeed.
  static boost::json::object Record(std::vector<std::string> args,
                                    std::vector<std::string> env = {},
                                    const std::string& input = {}) {
    const RunResult r = Run(std::move(args), std::move(env), input);
    EXPECT_EQ(r.exit, 0) << r.err;
    // A failed run gives an empty object, which a successful one does not, because CmdRead sets
    // "_technical_metadata" each time. A caller that goes on must test empty() first: at() throws
    // for a missing member, which would hide the first failure behind a second one.
    if (r.exit != 0) return {};
    return json::ParseStrict(r.out).as_object();
  }
  static const boost::json::object& Tech(const boost::json::object& record) {
    // The result refers into the record passed in, so the record must be kept in a variable for as
    // long as the reference is used.
    return record.at("_technical_metadata").as_object();
  }
  // A record without the times of the pipe through which the tool reads
  // every input (they change from run to run).
  static boost::json::value Timeless(const std::string& text) {
    // Comparing parsed values instead of text makes the order of members and the indentation
    // irrelevant, so a compact and a pretty record can be equal. The raw number that ExifMetadata
    // files under the name with "Num" goes too, as it changes with the time; erasing an absent key
    // does nothing.
    auto v = json::ParseStrict(text);
    auto& file = v.as_object().at("File").as_object();
    for (const char* k : {"FileAccessDate", "FileInodeChangeDate", "FileModifyDate"}) {
      file.erase(k);
      file.erase(std::string(k) + "Num");
    }
    return v;
  }

  // The same for exiftool's XML: the three elements of the file's times,
  // which differ between two runs a second apart.
  static std::string TimelessXml(std::string text) {
    for (const char* k : {"FileAccessDate", "FileInodeChangeDate", "FileModifyDate"}) {
      const std::string open = std::string("<System:") + k + ">";
      const std::string close = std::string("</System:") + k + ">";
      const size_t from = text.find(open);
      const size_t to = text.find(close, from == std::string::npos ? 0 : from);
      if (from != std::string::npos && to != std::string::npos) {
        // Removes the element with both its tags. For FileModifyDate the opening tag has 23
        // characters and the closing one 24: with the opening tag at 100 and a time of 24
        // characters, to is 147 and the count is 147 + 24 - 100 = 71, which is 23 + 24 + 24.
        text.erase(from, to + close.size() - from);
      }
    }
    return text;
  }

  // One directory for the whole suite. It is a pointer so that the suite's set-up and tear-down
  // decide when it is made and destroyed, not static initialisation.
  static base::test::TempDir* dir_;
};
base::test::TempDir* MetadataHelper::dir_ = nullptr;

// Checks each sample against independent tools. The record names a character set for plain text
// but not for the other samples, so notes.txt is compared with the output of --mime, which
// includes the character set, and the rest with --mime-type, which leaves it out.
TEST_F(MetadataHelper, RecordAgreesWithTheReferenceTools) {
  struct Case {
    const char* file;
    bool blurhash;
    const char* fileArgs;  // how `file` names the type as the record should
  } cases[] = {
      {"photo.jpg", true, "--mime-type"},    {"image.png", true, "--mime-type"},
      {"image.gif", true, "--mime-type"},    {"doc.pdf", false, "--mime-type"},
      {"letter.docx", false, "--mime-type"}, {"notes.txt", false, "--mime"},
  };
  for (const auto& c : cases) {
    const auto rec = Record({P(c.file), "-"});
    if (rec.empty()) continue;
    const auto& t = Tech(rec);
    // sha256sum prints the digest and then the file name. The digest is 32 bytes, hence 64
    // hexadecimal digits, and substr cuts off the rest.
    const std::string sum = tool({"sha256sum", P(c.file)});
    EXPECT_EQ(t.at("sha256_hash").as_string(), sum.substr(0, 64)) << c.file;
    EXPECT_EQ(t.at("filesize").as_int64(), int64_t(fs::file_size(P(c.file)))) << c.file;
    EXPECT_EQ(t.at("mime_type").as_string(), trim(tool({"file", "-b", c.fileArgs, P(c.file)})))
        << c.file;
    EXPECT_EQ(t.contains("blurhash"), c.blurhash) << c.file;
    if (c.blurhash) {
      // A BlurHash of 4 by 3 components has 28 characters: 1 for the component counts, 1 for the
      // scale, 4 for the average colour and 2 for each of the other 11 components, so 1 + 1 + 4 +
      // 22.
      EXPECT_EQ(t.at("blurhash").as_string().size(), 28u) << c.file;
    }
    // The tool's groups with each tag's number beside its printed value;
    // members that are no group are left out.
    EXPECT_FALSE(rec.contains("SourceFile")) << c.file;
    EXPECT_TRUE(rec.at("File").as_object().contains("FileType")) << c.file;
    EXPECT_TRUE(rec.at("ExifTool").as_object().contains("ExifToolVersion")) << c.file;
  }
  const auto pdf = Record({P("doc.pdf"), "-"});
  EXPECT_EQ(Tech(pdf).at("pages").as_int64(), 3);
  const auto jpg = Record({P("photo.jpg"), "-"});
  // The same width is read in two places: the value worked out for the technical group and the tag
  // as exiftool reported it.
  EXPECT_EQ(Tech(jpg).at("width").as_int64(), 320);
  EXPECT_EQ(jpg.at("File").as_object().at("ImageWidth").as_int64(), 320);
}

TEST_F(MetadataHelper, StandardInputAndEmptyInput) {
  const std::string bytes = base::test::ReadFile(P("photo.jpg"));
  // CmdRead pipes the bytes to exiftool in both cases, so the tool never sees the file's name and
  // the two records can agree in everything but the times.
  const RunResult fromFile = Run({P("photo.jpg"), "-"});
  const RunResult fromStdin = Run({"-", "-"}, {}, bytes);
  ASSERT_EQ(fromStdin.exit, 0) << fromStdin.err;
  EXPECT_EQ(Timeless(fromStdin.out), Timeless(fromFile.out));

  // No input still gives a whole record. readFull returns 0, so no chunk is published, and the
  // digest below is the SHA-256 of zero bytes. The decoder finds no image, which costs the record
  // its BlurHash but does not fail the run.
  const auto empty = Record({"-", "-"});
  ASSERT_FALSE(empty.empty());
  EXPECT_EQ(Tech(empty).at("filesize").as_int64(), 0);
  EXPECT_EQ(Tech(empty).at("sha256_hash").as_string(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(Tech(empty).contains("blurhash"));

  // The output into a file, created for everyone less the creation mask.
  const RunResult toFile = Run({P("photo.jpg"), P("out.json")});
  EXPECT_EQ(toFile.exit, 0) << toFile.err;
  EXPECT_EQ(Timeless(base::test::ReadFile(P("out.json"))), Timeless(fromFile.out));
}

TEST_F(MetadataHelper, RotatedOrientationSwapsTheDisplayedSize) {
  // The stored image is 320 by 240, and orientation 6 shows it turned by a quarter. The displayed
  // size is therefore 240 by 320: portrait, with 320 as the larger side and an aspect ratio of 240
  // / 320 = 0.75.
  const auto rec = Record({P("rotated.jpg"), "-"});
  ASSERT_FALSE(rec.empty());
  const auto& t = Tech(rec);
  EXPECT_EQ(t.at("width").as_int64(), 240);
  EXPECT_EQ(t.at("height").as_int64(), 320);
  EXPECT_EQ(t.at("format").as_string(), "portrait");
  EXPECT_EQ(t.at("max_dimension").as_int64(), 320);
  // to_number accepts an integer or a floating-point value, so the check does not depend on how
  // the parser stored the ratio.
  EXPECT_DOUBLE_EQ(t.at("aspect_ratio").to_number<double>(), 0.75);
  EXPECT_EQ(t.at("orientation").as_string(), "Rotate 90 CW");
}

TEST_F(MetadataHelper, OutputFormats) {
  const RunResult compact = Run({P("photo.jpg"), "-"});
  const RunResult json = Run({"-f", "json", P("photo.jpg"), "-"});
  const RunResult pretty = Run({"-f", "pretty", P("photo.jpg"), "-"});
  ASSERT_EQ(pretty.exit, 0) << pretty.err;
  EXPECT_EQ(Timeless(json.out), Timeless(compact.out));
  EXPECT_EQ(Timeless(pretty.out), Timeless(compact.out));
  // find gives the first newline. Being at the last position, it is the only one: the compact form
  // is a single line.
  EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1);
  // Composite is the first member once the keys are sorted, so this one text fixes both the order
  // and the indent of four spaces per level.
  EXPECT_NE(pretty.out.find("{\n    \"Composite\": {\n        \""), std::string::npos);
  // Texts keep "<", ">" and "&" as they are.
  EXPECT_NE(compact.out.find("\"Comment\":\"x<y & z>\""), std::string::npos) << compact.out;

  const RunResult xml = Run({"-f", "xml", P("photo.jpg"), P("out.xml")});
  ASSERT_EQ(xml.exit, 0) << xml.err;
  // The reference run must use the same arguments as the xml branch of CmdRead, and it gets the
  // photo through standard input for the same reason: with a file name, the tool would report
  // other file details.
  EXPECT_EQ(TimelessXml(base::test::ReadFile(P("out.xml"))),
            TimelessXml(tool({"exiftool", "-X", "-t", "-d", "%Y-%m-%dT%H:%M:%S%z", "-l", "-a", "-"},
                             base::test::ReadFile(P("photo.jpg")))));
  tool({"xmllint", "--noout", P("out.xml")});
  // Lines about the BlurHash go to standard error for XML too, while the XML itself is the tool's
  // output alone.
  EXPECT_NE(xml.err.find("\nblurhash: "), std::string::npos) << xml.err;

  // An unknown format is refused only after the input has been opened and its head read, so the
  // "source: " line is already out by then. The other cases expect nothing in particular before
  // the usage text.
  struct Refused {
    std::vector<std::string> args;
    const char* before;  // what stands on standard error before the usage text
  } refused[] = {
      {{"-f", "yaml", P("photo.jpg"), "-"}, "source: "},
      {{"-m", "READ", P("photo.jpg"), "-"}, ""},
      {{P("photo.jpg")}, ""},
      {{"", "-"}, ""},
      {{P("photo.jpg"), "-", "extra"}, ""},
  };
  for (const auto& c : refused) {
    const RunResult r = Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    const size_t usage = r.err.find("Usage of " + kBinary + ":\n" + kBinary + " {input}");
    ASSERT_NE(usage, std::string::npos) << label << r.err;
    // An absent text gives npos, which is larger than any position and fails the check; an empty
    // one is found at 0 and passes.
    EXPECT_LE(r.err.find(c.before), usage) << label;
  }
}

TEST_F(MetadataHelper, BlurhashLimits) {
  const std::string photo = P("photo.jpg");
  const auto size = int64_t(fs::file_size(photo));
  // An empty line means that the reported limit is not checked, as in the two cases built from the
  // photo's size. Those two mark the boundary: a limit equal to the file's size still gives a
  // hash, one byte less does not. The case with both "-b 0" and the variable shows that the flag
  // wins. 1MiB is 1,048,576 bytes, which the decimal display rounds to 1.0 MB.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string line;
    bool hash;
  } cases[] = {
      {{"-b", "-"}, {}, "blurhash: off", false},
      {{}, {"VYRO_METADATA_BLURHASH=-"}, "blurhash: off", false},
      {{"-b", "0"}, {"VYRO_METADATA_BLURHASH=-"}, "blurhash: unlimited", true},
      {{}, {}, "blurhash: unlimited", true},
      {{"-b", "10"}, {}, "blurhash: 10 B", false},
      {{"-b", "2500000"}, {}, "blurhash: 2.5 MB", true},
      {{"-b", "15MB"}, {}, "blurhash: 15 MB", true},
      {{"-b=1MiB"}, {}, "blurhash: 1.0 MB", true},
      {{}, {"VYRO_METADATA_BLURHASH=" + std::to_string(size)}, "", true},
      {{"-b", std::to_string(size - 1)}, {}, "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {photo, "-"});
    const RunResult r = Run(args, c.env);
    const std::string label = ::testing::PrintToString(c.flags) + ::testing::PrintToString(c.env);
    ASSERT_EQ(r.exit, 0) << label << r.err;
    if (!c.line.empty()) {
      EXPECT_NE(r.err.find(c.line + "\n"), std::string::npos) << label << r.err;
    }
    const auto rec = json::ParseStrict(r.out).as_object();
    EXPECT_EQ(Tech(rec).contains("blurhash"), c.hash) << label;
    const bool off = c.line == "blurhash: off";
    // The decoder's complaint must appear exactly when a hash was wanted and not obtained. With
    // "-b 10" both hash and off are false, so it is expected; with "-b -" off is true, the decoder
    // never ran, and it must be absent.
    EXPECT_EQ(r.err.find("blurhash: unable to decode") != std::string::npos, !c.hash && !off)
        << label << r.err;
  }
  // Three kinds of refusal: no number, an unknown unit, and a size out of range. 18EiB is 18 times
  // 2 to the 60th, about 20.8e18, while an int64_t ends near 9.2e18.
  for (const char* bad : {"abc", "5 parsecs", "18EiB"}) {
    const RunResult r = Run({"-b", bad, photo, "-"});
    EXPECT_EQ(r.exit, 1) << bad;
    EXPECT_NE(r.err.find("Unable to parse blurhash size \"" + std::string(bad) + "\": "),
              std::string::npos)
        << r.err;
  }
}

TEST_F(MetadataHelper, ImagesBeyondTheLimitAreStillReadWhole) {
  // 30 MB of noise: the decoder gives up at the limit while the copy goes on
  // to the end for the digest, the size and the tool.
  tool({"convert", "-size", "3500x3000", "xc:", "+noise", "Random", "-quality", "100",
        P("noise.jpg")});
  const auto size = int64_t(fs::file_size(P("noise.jpg")));
  // The file must be well over the 8 chunks of 1 MiB that Fanout holds. Then a decoder that stops
  // without releasing SyncPipe::Write would fill the ring and hang the run, instead of slipping
  // through on buffered data.
  ASSERT_GT(size, 25'000'000);
  const RunResult r = Run({"-b", "1MB", P("noise.jpg"), "-"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto rec = json::ParseStrict(r.out).as_object();
  EXPECT_FALSE(Tech(rec).contains("blurhash"));
  // The byte limit is what stops the decoder here: 3500 by 3000 is 10.5 million pixels, far below
  // the limit of 100 million that the next image runs into.
  EXPECT_NE(r.err.find("\nblurhash: unable to decode"), std::string::npos) << r.err;
  EXPECT_EQ(Tech(rec).at("filesize").as_int64(), size);
  EXPECT_EQ(Tech(rec).at("sha256_hash").as_string(),
            tool({"sha256sum", P("noise.jpg")}).substr(0, 64));
  EXPECT_EQ(Tech(rec).at("width").as_int64(), 3500);
  fs::remove(P("noise.jpg"));

  // A header that declares 2.5 billion pixels is refused before any row.
  const RunResult huge = Run({P("huge.png"), "-"});
  ASSERT_EQ(huge.exit, 0) << huge.err;
  const auto hugeRec = json::ParseStrict(huge.out).as_object();
  EXPECT_FALSE(Tech(hugeRec).contains("blurhash"));
  EXPECT_NE(huge.err.find("larger than 100000000 pixels"), std::string::npos) << huge.err;
  // exiftool takes the width from the header without decoding any rows, so the refusal costs the
  // record only its hash.
  EXPECT_EQ(Tech(hugeRec).at("width").as_int64(), 50000);
}

// The record's hashes go to a Python script as path=hash arguments. The script splits at the first
// "=" only, because a BlurHash may itself contain that character. It sorts by path, so the
// expected lines at the end must stay in alphabetical order. For the JPEGs, both hashes are
// decoded to 16 by 12 pixels, and the largest difference in any colour channel may be 6 at most.
TEST_F(MetadataHelper, BlurhashAgreesWithThePublishedEncoder) {
  // The published encoder's text for the PNG and the GIF; for the JPEG, whose
  // decoders may differ by a unit, both hashes decoded and compared.
  const std::string script =
      "import sys, blurhash\n"
      "mine = dict(a.split('=', 1) for a in sys.argv[1:])\n"
      "for f, h in sorted(mine.items()):\n"
      "    ref = blurhash.encode(f, 4, 3)\n"
      "    if f.endswith('.jpg'):\n"
      "        a = list(blurhash.decode(h, 16, 12).getdata())\n"
      "        b = list(blurhash.decode(ref, 16, 12).getdata())\n"
      "        d = max(abs(x - y) for pa, pb in zip(a, b) for x, y in zip(pa, pb))\n"
      "        print(f, 'close' if d <= 6 else 'far %d %s %s' % (d, h, ref))\n"
      "    else:\n"
      "        print(f, 'equal' if h == ref else 'differ %s %s' % (h, ref))\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  std::string want;
  for (const char* f : {"image.gif", "image.png", "photo.jpg", "rotated.jpg"}) {
    const auto rec = Record({P(f), "-"});
    // Record has already reported the failure, and without a hash there is nothing to compare.
    if (rec.empty()) return;
    argv.push_back(P(f) + "=" + std::string(Tech(rec).at("blurhash").as_string()));
  }
  const std::string got = tool(argv);
  EXPECT_EQ(got, P("image.gif") + " equal\n" + P("image.png") + " equal\n" + P("photo.jpg") +
                     " close\n" + P("rotated.jpg") + " close\n");
}

TEST_F(MetadataHelper, WriteModeRoundTrip) {
  // The description has a second "=", quotes and a line break. IsTagAssignment looks only as far
  // as the first "=", and json::Write does the escaping, so the value must come back from the file
  // unchanged.
  const std::string args = json::Write(boost::json::array{
      "-XMP-dc:Title=A", "-IPTC:Keywords=k1", "-XMP-dc:Description=x=y \"q\"\nline two"});
  // exiftool's -o does not overwrite an existing file, so a leftover would make the run fail.
  fs::remove(P("written.jpg"));
  const RunResult r = Run({"-m", "write", P("photo.jpg"), args, P("written.jpg")});
  ASSERT_EQ(r.exit, 0) << r.err;
  const auto back =
      json::ParseStrict(tool({"exiftool", "-j", "-XMP-dc:Title", "-XMP-dc:Description",
                              "-IPTC:Keywords", P("written.jpg")}));
  // With -j exiftool prints an array with one object for each file, hence element 0. A list tag
  // with a single entry, such as Keywords here, comes as a plain text and not as an array.
  const auto& tags = back.as_array().at(0).as_object();
  EXPECT_EQ(tags.at("Title").as_string(), "A");
  EXPECT_EQ(tags.at("Description").as_string(), "x=y \"q\"\nline two");
  EXPECT_EQ(tags.at("Keywords").as_string(), "k1");

  // Standard input to standard output.
  const RunResult piped = Run({"-m", "write", "-", "[\"-XMP-dc:Title=B\"]", "-"}, {},
                              base::test::ReadFile(P("photo.jpg")));
  ASSERT_EQ(piped.exit, 0) << piped.err;
  // CmdWrite echoes the command before it starts the tool. After -o the first "-" is the output
  // and the second the input.
  EXPECT_NE(piped.err.find(" -XMP-dc:Title=B -o - -\n"), std::string::npos) << piped.err;
  const auto title = json::ParseStrict(tool({"exiftool", "-j", "-XMP-dc:Title", "-"}, piped.out));
  EXPECT_EQ(title.as_array().at(0).as_object().at("Title").as_string(), "B");

  // No arguments: the tool only copies.
  fs::remove(P("copy.jpg"));
  const RunResult plain = Run({"-m", "write", P("photo.jpg"), "[]", P("copy.jpg")});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  // The echoed command has nothing between the tool's name and -o, which shows that the empty list
  // added no argument.
  EXPECT_NE(plain.err.find("exiftool -o " + P("copy.jpg") + " " + P("photo.jpg") + "\n"),
            std::string::npos)
      << plain.err;
  EXPECT_TRUE(fs::exists(P("copy.jpg")));

  // A failing tool run fails the program.
  const RunResult missing = Run({"-m", "write", P("nothing.jpg"), "[]", P("never.jpg")});
  // The input does not exist, so exiftool itself exits with a failure and CmdWrite turns that into
  // its own exit code of 1.
  EXPECT_EQ(missing.exit, 1);
}

TEST_F(MetadataHelper, WriteModeRefusesAllButTagAssignments) {
  // Each refused entry would make exiftool do something other than set a tag: -@ reads arguments
  // from a file, -execute starts another command, -tagsFromFile copies from a file, "<=" takes the
  // value from a file, a bare path names another input, and -Title without "=" only asks for the
  // tag. The last case has one argument too few and checks just the usage text, as an empty
  // message is found anywhere.
  struct Case {
    std::vector<std::string> args;  // after "-m write"
    const char* message;
  } cases[] = {
      {{P("photo.jpg"), "{\"a\":1}", P("never.jpg")}, "json: cannot unmarshal"},
      {{P("photo.jpg"), "[1]", P("never.jpg")}, "json: cannot unmarshal"},
      {{P("photo.jpg"), "[\"-@\", \"/etc/passwd\"]", P("never.jpg")}, "\"-@\""},
      {{P("photo.jpg"), "[\"-execute\"]", P("never.jpg")}, "\"-execute\""},
      {{P("photo.jpg"), "[\"-tagsFromFile\", \"/etc/passwd\"]", P("never.jpg")}, "-tagsFromFile"},
      {{P("photo.jpg"), "[\"-Comment<=/etc/passwd\"]", P("never.jpg")}, "-Comment<="},
      {{P("photo.jpg"), "[\"/etc/passwd\"]", P("never.jpg")}, "/etc/passwd"},
      {{P("photo.jpg"), "[\"-Title\"]", P("never.jpg")}, "-Title"},
      {{P("photo.jpg"), P("never.jpg")}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "write"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit, 1) << label;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << label << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << label << r.err;
    // The command line with its -o is written just before the tool is started, so its absence
    // shows that the refusal came first.
    EXPECT_EQ(r.err.find(" -o "), std::string::npos) << label << r.err;
    EXPECT_FALSE(fs::exists(P("never.jpg"))) << label;
  }
}

TEST_F(MetadataHelper, ListMode) {
  const std::string catalogue = tool({"exiftool", "-listx"});
  const RunResult xml = Run({"-m", "list", "-f", "xml", "-"});
  ASSERT_EQ(xml.exit, 0) << xml.err;
  // The texts can be equal byte for byte because in xml mode the tool writes to the output
  // descriptor itself, with no conversion in between.
  EXPECT_EQ(xml.out, catalogue);
  EXPECT_NE(xml.err.find("Output: \"-\"\n"), std::string::npos) << xml.err;

  const RunResult list = Run({"-m", "list", P("tags.json")});
  ASSERT_EQ(list.exit, 0) << list.err;
  const std::string text = base::test::ReadFile(P("tags.json"));
  const auto doc = json::ParseStrict(text).as_object();
  EXPECT_EQ(doc.at("exiftool_version").as_string(), trim(tool({"exiftool", "-ver"})));
  EXPECT_EQ(doc.at("xmlns").as_object().at("IFD0").as_string(),
            "http://ns.exiftool.org/EXIF/IFD0/1.0/");
  // The loop passes over tags with other paths, so without this flag a list that lacks
  // IFD0:Orientation would pass unchecked.
  bool orientation = false;
  for (const auto& t : doc.at("tags").as_array()) {
    const auto& o = t.as_object();
    if (o.at("path").as_string() != "IFD0:Orientation") continue;
    orientation = true;
    EXPECT_TRUE(o.at("writable").as_bool());
    EXPECT_EQ(o.at("group").as_string(), "IFD0");
    EXPECT_EQ(o.at("type").as_string(), "int16u");
    EXPECT_EQ(o.at("description").as_object().at("en-US").as_string(), "Orientation");
  }
  EXPECT_TRUE(orientation);
  // List mode tells only "xml" from the rest, so "other" gives the same JSON as no format at all.
  // Read mode, by contrast, refuses an unknown format.
  for (const char* f : {"json", "pretty", "other"}) {
    const RunResult r = Run({"-m", "list", "-f", f, "-"});
    ASSERT_EQ(r.exit, 0) << f << r.err;
    EXPECT_EQ(r.out, text) << f;
  }
  const RunResult none = Run({"-m", "list"});
  EXPECT_EQ(none.exit, 1);
  EXPECT_NE(none.err.find("Usage of "), std::string::npos);
}

TEST_F(MetadataHelper, WhatTheToolAnswers) {
  // A stand-in for the tool that answers as told and reads none of its
  // input, so that the copy must not wait for it.
  const std::string stub = P("stub-exiftool");
  // The stub takes its answer and exit code from the environment, so one script serves all the
  // cases. Without arguments it exits at once with 0 and prints nothing.
  base::test::WriteFile(stub,
                        "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nprintf '%s' \"$STUB_OUT\"\n"
                        "exit \"$STUB_EXIT\"\n");
  fs::permissions(stub, fs::perms::owner_all);
  // code is what the stub exits with and exit what the program must then exit with. A tool's 1
  // counts as success as long as its output parses, 3 is passed on as it is, and output that is no
  // JSON gives 1 even though the tool reported 0.
  struct Case {
    std::string out;
    int code;
    int exit;
    std::string err;       // on standard error
    std::string fileType;  // the record's File:FileType, "" for none
  } cases[] = {
      {R"([{"SourceFile":"-","File":{"FileType":{"val":"X","num":7}}}])", 1, 0, "", "X"},
      {"[]", 0, 0, "", ""},
      {"[]", 3, 3, "Exiftool error: exit status 3 Code: 3 Ok: true", ""},
      {"garbage", 0, 1, "garbage\nCould not unmarshal exiftool output: ", ""},
  };
  // 3 << 20 is 3,145,728 bytes, three times the pipe size that CmdRead asks for. The write to a
  // stub that reads nothing therefore cannot simply fit: it fails once the stub has gone, and
  // CmdRead then closes that pipe and goes on.
  const std::string noise(3 << 20, 'n');  // more than any pipe holds
  for (const auto& c : cases) {
    const RunResult r = Run(
        {"-", "-"},
        {"VYRO_CMD_EXIFTOOL=" + stub, "STUB_OUT=" + c.out, "STUB_EXIT=" + std::to_string(c.code)},
        noise);
    EXPECT_EQ(r.exit, c.exit) << c.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.out << r.err;
    if (c.exit != 0) continue;
    const auto rec = json::ParseStrict(r.out).as_object();
    // The size counts the whole input although the tool took none of it, since the counter and the
    // tool's pipe are separate consumers of the same chunks.
    EXPECT_EQ(Tech(rec).at("filesize").as_int64(), int64_t(noise.size())) << c.out;
    EXPECT_EQ(Tech(rec).at("mime_type").as_string(), "text/plain; charset=us-ascii") << c.out;
    if (c.fileType.empty()) {
      // An empty array from the tool leaves "_technical_metadata" as the record's single member.
      EXPECT_EQ(rec.size(), 1u) << r.out;
    } else {
      // From {"val":"X","num":7} ExifMetadata makes two entries: FileType with "X" and FileTypeNum
      // with 7.
      EXPECT_EQ(rec.at("File").as_object().at("FileType").as_string(), c.fileType);
      EXPECT_EQ(rec.at("File").as_object().at("FileTypeNum").as_int64(), 7);
      EXPECT_FALSE(rec.contains("SourceFile"));
    }
  }
}

TEST(ExiftoolTagInfo, ConvertsTheCatalogue) {
  // Each table tries another way to name the group: g1 is used when it has a value, g0 when g1 is
  // empty, and the table's own name when it has neither. The first table also has a language that
  // is not carried over and a writable value of "True", which does not count as true.
  const std::string xml =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<!-- Generated by Image::ExifTool 12.34 -->\n"
      "<taginfo>\n"
      "<table name='Exif::Main' g0='EXIF' g1='IFD0' g2='Image'>\n"
      " <desc lang='en'>Exif</desc>\n"
      " <tag id='274' name='Orientation' type='int16u' writable='true' g2='Camera'>\n"
      "  <desc lang='en'>Orientation</desc>\n"
      "  <desc lang='fr'>Orientation de l'image</desc>\n"
      "  <desc lang='de'>Ausrichtung &lt;Bild&gt; &amp; mehr</desc>\n"
      " </tag>\n"
      " <tag id='1' name='Odd' type='string' writable='True' g1='ExifIFD'/>\n"
      "</table>\n"
      "<table name='Composite' g0='Composite' g1='' g2='Other'>\n"
      " <tag id='ImageSize' name='ImageSize' type='?' writable='false'>\n"
      "  <desc lang='it'>Dimensione</desc><desc lang='es'>Tama\xC3\xB1o</desc>\n"
      " </tag>\n"
      " <tag id='x' name='NoWritable' type='?'/>\n"
      "</table>\n"
      "<table name='Plain::Table'>\n"
      " <tag id='y' name='Y' type='int8u' writable='true'/>\n"
      "</table>\n"
      "</taginfo>\n";
  size_t pos = 0;
  std::string out;
  ExiftoolTagInfo(
      [&](char* buf, size_t n) {
        // Small reads, so that elements cross the reader's buffers.
        const size_t k = std::min({n, size_t(7), xml.size() - pos});
        // Once pos reaches the end of the text k is 0, which tells the converter that the
        // catalogue is complete.
        std::memcpy(buf, xml.data() + pos, k);
        pos += k;
        return k;
      },
      [&](std::string_view piece) { out += piece; });
  // The descriptions come out ordered by language, not in catalogue order, and their "<", ">" and
  // "&" are escaped, unlike in a read record. A tag's own g1 adds a namespace entry, ExifIFD, but
  // leaves its path under the table's IFD0. Plain::Table has no g0 and gets no namespace. The
  // version comes from the comment at the head of the catalogue.
  const std::string want =
      "{\"tags\": [{\n"
      "   \"writable\": true,\n"
      "   \"path\": \"IFD0:Orientation\",\n"
      "   \"group\": \"IFD0\",\n"
      "   \"description\": {\n"
      "      \"de-DE\": \"Ausrichtung \\u003cBild\\u003e \\u0026 mehr\",\n"
      "      \"en-US\": \"Orientation\"\n"
      "   },\n"
      "   \"type\": \"int16u\"\n"
      "}\n"
      ",{\n"
      "   \"writable\": false,\n"
      "   \"path\": \"IFD0:Odd\",\n"
      "   \"group\": \"IFD0\",\n"
      "   \"description\": {},\n"
      "   \"type\": \"string\"\n"
      "}\n"
      ",{\n"
      "   \"writable\": false,\n"
      "   \"path\": \"Composite:ImageSize\",\n"
      "   \"group\": \"Composite\",\n"
      "   \"description\": {\n"
      "      \"es-ES\": \"Tama\xC3\xB1o\",\n"
      "      \"it-IT\": \"Dimensione\"\n"
      "   },\n"
      "   \"type\": \"?\"\n"
      "}\n"
      ",{\n"
      "   \"writable\": false,\n"
      "   \"path\": \"Composite:NoWritable\",\n"
      "   \"group\": \"Composite\",\n"
      "   \"description\": {},\n"
      "   \"type\": \"?\"\n"
      "}\n"
      ",{\n"
      "   \"writable\": true,\n"
      "   \"path\": \"Plain::Table:Y\",\n"
      "   \"group\": \"Plain::Table\",\n"
      "   \"description\": {},\n"
      "   \"type\": \"int8u\"\n"
      "}\n"
      "],\"xmlns\":{\n"
      "   \"Composite\": \"http://ns.exiftool.org/Composite/1.0/\",\n"
      "   \"ExifIFD\": \"http://ns.exiftool.org/EXIF/ExifIFD/1.0/\",\n"
      "   \"IFD0\": \"http://ns.exiftool.org/EXIF/IFD0/1.0/\"\n"
      "}\n"
      ",\"exiftool_version\":\"12.34\"\n"
      "}";
  EXPECT_EQ(out, want);

  // Feeds a document in reads as large as the converter asks for and returns the whole output; a
  // base::Error passes through to the caller.
  auto convert = [](const std::string& doc) {
    size_t at = 0;
    std::string got;
    ExiftoolTagInfo(
        [&](char* buf, size_t n) {
          const size_t k = std::min(n, doc.size() - at);
          std::memcpy(buf, doc.data() + at, k);
          at += k;
          return k;
        },
        [&](std::string_view piece) { got += piece; });
    return got;
  };
  // An element left open is malformed; an external entity is not loaded.
  try {
    convert("<taginfo><table name='a'><tag name='x'></table></taginfo>");
    // Reached only if convert returned normally, so a malformed catalogue that is accepted shows
    // up as a failure.
    ADD_FAILURE() << "no failure for a malformed catalogue";
  } catch (const base::Error& e) {
    EXPECT_TRUE(e.Message().starts_with("XML parse error: ")) << e.Message();
  }
  std::string entity;
  try {
    // Either outcome is accepted, a conversion or an error. Both texts land in entity, and neither
    // may contain "root:", with which the password file of a Unix system normally begins.
    entity = convert(
        "<!DOCTYPE t [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><taginfo><table name='t'>"
        "<tag name='x'><desc lang='en'>&e;</desc></tag></table></taginfo>");
  } catch (const base::Error& e) {
    entity = e.Message();
  }
  EXPECT_EQ(entity.find("root:"), std::string::npos) << entity;
}

TEST(MetadataProgram, FindsExiftoolAsConfigured) {
  base::test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin / "tools");
  fs::create_directories(dir.path() / "odd\\dir");
  // The program runs from a copy in bin, so that a tool standing beside the program can be told
  // from one under the current directory.
  fs::copy_file(kBinary, bin / "vyro_metadata");
  // A stand-in that marks each start and hands a run on to exiftool; the
  // start-up check only starts it, so the read's run of the tool is what
  // leaves the mark.
  const std::string stub =
      "#!/bin/sh\necho ran >> \"$STUB_MARK\"\n[ $# -eq 0 ] && exit 3\nexec exiftool \"$@\"\n";
  for (const fs::path& p :
       {bin / "tools\\exif", dir.path() / "odd\\dir" / "exif", dir.path() / "tools" / "exif"}) {
    fs::create_directories(p.parent_path());
    base::test::WriteFile(p, stub);
    fs::permissions(p, fs::perms::owner_all);
  }
  const std::string mark = (dir.path() / "mark").string();
  // A backslash is an ordinary character in these names. "tools\exif" is run from "/", and the one
  // file of that name stands beside the program. "tools/exif" exists only under the temporary
  // directory, which is therefore the current directory for that case; bin/tools is left empty.
  struct Case {
    std::string value;  // VYRO_CMD_EXIFTOOL; empty: unset
    std::string cwd;
    bool stub;
  } cases[] = {
      {"", "/", false},
      {(dir.path() / "odd\\dir" / "exif").string(), "/", true},
      {"tools\\exif", "/", true},
      {"tools/exif", dir.path().string(), true},
  };
  for (const auto& c : cases) {
    // The mark of an earlier case would otherwise count for this one.
    fs::remove(mark);
    std::vector<std::string> env = {"STUB_MARK=" + mark};
    // The bare name, without "=", takes the variable out of the environment, so that a setting of
    // the machine running the test cannot reach the case that expects the default tool.
    env.push_back(c.value.empty() ? "VYRO_CMD_EXIFTOOL" : "VYRO_CMD_EXIFTOOL=" + c.value);
    const RunResult r = RunProgram({.argv = {(bin / "vyro_metadata").string(), "-", "-"},
                                    .env = env,
                                    .input = "plain text\n",
                                    .dir = c.cwd});
    EXPECT_EQ(r.exit, 0) << c.value << r.err;
    EXPECT_NE(r.out.find("\"sha256_hash\""), std::string::npos) << c.value << r.out;
    // The mark must exist exactly when the configured stub was the tool that ran.
    EXPECT_EQ(fs::exists(mark), c.stub) << c.value;
  }
  const RunResult missing = RunProgram(
      {.argv = {kBinary, "-version"}, .env = {"VYRO_CMD_EXIFTOOL=/nonexistent/exiftool"}});
  // A tool that cannot be found ends the program with a code of its own, 17, even when only the
  // version was asked for.
  EXPECT_EQ(missing.exit, 17);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Required: Prog \"/nonexistent/exiftool\" not found\n");

  const RunResult help = RunProgram({.argv = {kBinary, "-h"}});
  // Asking for help succeeds with the usage text on standard error. An undefined flag gives 2,
  // which sets it apart from the 1 for wrong positional arguments.
  EXPECT_EQ(help.exit, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of " + kBinary + ":\n  -b string\n")) << help.err;
  const RunResult unknown = RunProgram({.argv = {kBinary, "-x", "a", "b"}});
  EXPECT_EQ(unknown.exit, 2);
  EXPECT_TRUE(unknown.err.starts_with("flag provided but not defined: -x\nUsage of "))
      << unknown.err;
}

}  // namespace
}  // namespace vyro::vyro_metadata
