// The program run as the exec server runs it, on PDFs that Ghostscript makes
// from a small PostScript program, with ImageMagick through the project's
// "magick" wrapper and the metadata helper of this build; pdfinfo, unzip and
// identify read the results, and the test's HTTP peer records the progress.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/metadata/metadata.h"
#include "base/test_process.h"
#include "base/test_support.h"
#include "json/json.h"
#include "utils/test_run.h"

namespace vyro::vyro_pdf2pages {
namespace {

namespace fs = std::filesystem;
using utils::test::RunProgram;
using utils::test::RunResult;

const std::string kBinary = VYRO_PDF2PAGES_BINARY;
const std::string kBuild = VYRO_BUILD_DIR;

// Runs a helper program to its end and returns what it printed. A failing exit is recorded with
// EXPECT, not ASSERT, so the caller still goes on with whatever output there is. argv must not be
// empty, since the message reads its front.
std::string tool(const std::vector<std::string>& argv) {
  const RunResult r = RunProgram({.argv = argv});
  EXPECT_EQ(r.exit, 0) << argv.front() << ": " << r.err;
  return r.out;
}

// The PDFs, the HTTP peer and the temporary directory are made once and shared by all tests here.
// Each test therefore posts its progress under a name of its own, so that Posts and Progress read
// back one run.
class PagesHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::test::TempDir();
    // The PostScript loop counts from 1 to the page count in steps of 1 and ends a page each time,
    // so 12 gives twelve pages printed 1 to 12. The program numbers the same pages from 0. -dBATCH
    // makes gs exit after the program instead of waiting for input.
    auto pdf = [](const std::string& name, int pages) {
      tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
            "-sOutputFile=" + P(name), "-c",
            "/Helvetica findfont 72 scalefont setfont 1 1 " + std::to_string(pages) +
                " { 100 400 moveto 20 string cvs show showpage } for"});
    };
    pdf("one.pdf", 1);
    pdf("twelve.pdf", 12);
    // Used twice: as the peer's argument, and later as an input that exists but is not a PDF.
    tool({"convert", "-size", "4x4", "xc:red", P("peer.png")});
    const fs::path log = dir_->path() / "peer.log";
    peer_ = new base::test::Background(
        {"python3", std::string(VYRO_SOURCE_DIR) + "/utils/vyro_copy/source.py", P("peer.png")}, {},
        log);
    // Waits at most 100 x 50 ms, about 5 s, for the peer's first log line, which is its port.
    // Requiring the newline keeps a half-written number from being taken. On timeout port_ stays
    // empty and Run reports it.
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text = base::test::ReadFile(log);
      if (text.find('\n') != std::string::npos) port_ = text.substr(0, text.find('\n'));
    }
    // TMPDIR for the runs, kept apart from the other files so that a test can check that it is
    // empty.
    fs::create_directories(dir_->path() / "tmp");
  }
  static void TearDownTestSuite() {
    // The peer goes first because its log and image are in the directory.
    delete peer_;
    delete dir_;
  }
  static std::string P(const std::string& name) { return (dir_->path() / name).string(); }
  static std::string Url(const std::string& name) {
    return "http://127.0.0.1:" + port_ + "/" + name;
  }
  static boost::json::array Posts(const std::string& name) {
    return json::ParseStrict(tool({"curl", "-s", Url("posts/" + name)})).as_array();
  }

  // The caller's env entries stand before the fixture's own. The last test sets
  // VYRO_CMD_VYRO_METADATA itself and expects that earlier entry to win over the one pushed here,
  // so the order matters.
  RunResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    EXPECT_FALSE(port_.empty()) << "the HTTP peer did not start";
    args.insert(args.begin(), kBinary);
    env.push_back("VYRO_CMD_MAGICK=" + kBuild + "/magick");
    env.push_back("VYRO_CMD_VYRO_METADATA=" + kBuild + "/vyro_metadata");
    env.push_back("TMPDIR=" + P("tmp"));
    return RunProgram({.argv = args, .env = env});
  }
  // The run's progress as (percent, status) pairs.
  static std::vector<std::pair<double, std::string>> Progress(const std::string& name) {
    std::vector<std::pair<double, std::string>> out;
    for (const auto& p : Posts(name)) {
      const auto& rec = p.as_object();
      EXPECT_EQ(rec.at("type").as_string(), "application/json");
      // The body is JSON text inside a JSON string, hence the second parse.
      const auto body = json::ParseStrict(rec.at("body").as_string()).as_object();
      // Pins the key order of the post, not just its content.
      EXPECT_EQ(body.begin()->key(), "percent");
      // to_number takes both whole and fractional percents, such as 5 and 62.5; as_double would
      // reject a value parsed as an integer.
      out.emplace_back(body.at("percent").to_number<double>(), body.at("status").as_string());
    }
    return out;
  }

  static base::test::TempDir* dir_;
  static base::test::Background* peer_;
  static std::string port_;
};
base::test::TempDir* PagesHelper::dir_ = nullptr;
base::test::Background* PagesHelper::peer_ = nullptr;
std::string PagesHelper::port_;

// The heights are given out of order and in both flag forms; every expectation below has them
// ascending.
TEST_F(PagesHelper, TwelvePagesInThreeHeights) {
  // Nothing here creates "out", so the run must make the directory itself.
  const std::string zip = P("out/twelve.pages.zip");
  const RunResult r =
      Run({"-i", P("twelve.pdf"), "-o", zip, "-page", "800", "-page", "200", "-page=400",
           "-progress", Url("progress12"), "-metadata", P("twelve.json")});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The directory is shared, and a failed run leaves its work directory in it. This check needs
  // every earlier run to have succeeded, which is why the failing cases stand in the last test.
  EXPECT_TRUE(fs::is_empty(P("tmp"))) << "the work directory is left";

  // The archive: info.json and every page in every height, nothing else.
  const std::string listing = tool({"unzip", "-Z1", zip});
  // 1 + 3 x 12 = 37 entries, with page numbers from 0 and without padding.
  std::vector<std::string> want = {"info.json"};
  for (int h : {200, 400, 800}) {
    for (int p = 0; p < 12; ++p)
      want.push_back(std::to_string(h) + "/page-" + std::to_string(p) + ".jpg");
  }
  std::vector<std::string> got;
  for (size_t at = 0; at < listing.size();) {
    const size_t nl = listing.find('\n', at);
    got.push_back(listing.substr(at, nl - at));
    // A last line without a newline gives npos: substr then takes the rest and the loop ends.
    at = nl == std::string::npos ? listing.size() : nl + 1;
  }
  // Sorted on both sides, so the archive's order does not matter here; as text, page-10 comes
  // before page-2.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  const fs::path unpacked = dir_->path() / "unpacked";
  tool({"unzip", "-q", "-o", zip, "-d", unpacked.string()});
  for (int h : {200, 400, 800}) {
    for (int p : {0, 5, 11}) {
      const std::string img =
          (unpacked / std::to_string(h) / ("page-" + std::to_string(p) + ".jpg")).string();
      EXPECT_EQ(tool({"identify", "-format", "%h", img}), std::to_string(h)) << img;
    }
  }

  // The page index: pages by number, heights ascending, each with the
  // metadata helper's technical metadata of that image.
  const std::string infoText = base::test::ReadFile(unpacked / "info.json");
  EXPECT_TRUE(infoText.starts_with("{\n \"Source\": ")) << infoText.substr(0, 40);
  const auto info = metadata::PagesZipInfo::Parse(infoText);
  EXPECT_EQ(info.Source, P("twelve.pdf"));
  ASSERT_EQ(info.Pages.size(), 12u);
  for (int p = 0; p < 12; ++p) {
    const auto& page = info.Pages[size_t(p)];
    EXPECT_EQ(page.Page, p);
    ASSERT_EQ(page.Versions.size(), 3u);
    // Steps along with h: index 0 is 200, 1 is 400, 2 is 800.
    int i = 0;
    for (int h : {200, 400, 800}) {
      const auto& v = page.Versions[size_t(i++)];
      EXPECT_EQ(v.Version, std::to_string(h));
      // The path starts with a slash, unlike the entry name in the archive.
      EXPECT_EQ(v.Path, "/" + std::to_string(h) + "/page-" + std::to_string(p) + ".jpg");
      EXPECT_EQ(v.TechnicalMetadata.Parsed.Height, h) << v.Path;
      EXPECT_EQ(v.TechnicalMetadata.Parsed.MimeType, "image/jpeg") << v.Path;
      const auto* ext = v.TechnicalMetadata.Metadata.Find("extension");
      ASSERT_NE(ext, nullptr);
      EXPECT_EQ(*ext, boost::json::value(""));
    }
  }
  const auto* pages = info.Metadata.Find("Pages");
  ASSERT_NE(pages, nullptr);
  // info.json is packed into the ZIP, so it cannot hold that ZIP's final size, nor a copy of its
  // own text.
  EXPECT_EQ(pages->Find("FileSize"), nullptr);
  EXPECT_EQ(pages->Find("ZipInfo"), nullptr);

  // The metadata record for the server.
  const std::string recordText = base::test::ReadFile(P("twelve.json"));
  EXPECT_NE(recordText.back(), '\n');
  EXPECT_TRUE(recordText.starts_with("{\n    \"Pages\": {\n        \"CreatedAt\": "))
      << recordText.substr(0, 60);
  const auto record = json::ParseStrict(recordText).as_object().at("Pages").as_object();
  const std::string pdfinfo = tool({"pdfinfo", P("twelve.pdf")});
  // The leading newline ties the match to the start of a line. It is 7 characters long, so the
  // number's text starts at at + 7, and the search for the line's end starts at at + 1 to pass
  // over that newline. stoll skips the padding blanks.
  const size_t at = pdfinfo.find("\nPages:");
  ASSERT_NE(at, std::string::npos) << pdfinfo;
  EXPECT_EQ(record.at("PageCount").as_int64(),
            std::stoll(pdfinfo.substr(at + 7, pdfinfo.find('\n', at + 1) - at - 7)));
  EXPECT_EQ(record.at("PageCount").as_int64(), 12);
  // Heights are numbers here, but strings in the index's Version.
  EXPECT_EQ(record.at("Versions"), (boost::json::array{200, 400, 800}));
  EXPECT_EQ(record.at("Source").as_string(), P("twelve.pdf"));
  EXPECT_EQ(record.at("FileSize").as_int64(), int64_t(fs::file_size(zip)));
  const std::string created(record.at("CreatedAt").as_string());
  // Date and time to the second fill positions 0 to 18, so the fraction's dot is at 19. An offset
  // such as +02:00 is 6 characters long, which puts its sign at size - 6.
  EXPECT_TRUE(created.find('.') == 19 &&
              (created.ends_with("Z") || created[created.size() - 6] == '+' ||
               created[created.size() - 6] == '-'))
      << created;
  // ZipInfo is the page index as a string. Unlike info.json this copy knows the FileSize, but it
  // must not contain itself.
  const auto zipInfo = metadata::PagesZipInfo::Parse(record.at("ZipInfo").as_string());
  EXPECT_EQ(zipInfo.Pages.size(), 12u);
  const auto* zipPages = zipInfo.Metadata.Find("Pages");
  ASSERT_NE(zipPages, nullptr);
  EXPECT_NE(zipPages->Find("FileSize"), nullptr);
  EXPECT_EQ(zipPages->Find("ZipInfo"), nullptr);

  // Added up step by step, about 51.67, 73.33 and 95, because the doubles are compared exactly: 30
  // + 65.0 * i / 3 could round differently from the program's repeated addition.
  double p = 30;
  std::vector<std::pair<double, std::string>> progress = {{5, "Extracting pages"},
                                                          {30, "Done extracting pages"}};
  for (int h : {200, 400, 800}) {
    p += 65.0 / 3;
    progress.emplace_back(p, "Done creating page version '" + std::to_string(h) + "'");
  }
  progress.insert(progress.end(), {{95, "Done creating info.json"}, {100, "Done zipping files"}});
  EXPECT_EQ(Progress("progress12"), progress);
}

// With a single page the file name carries no number, though the index still calls it page 0.
TEST_F(PagesHelper, OnePageAndTwoHeights) {
  const std::string zip = P("one.pages.zip");
  const RunResult r = Run({"-i", P("one.pdf"), "-o", zip, "-page", "400", "-page", "100",
                           "-progress", Url("progress1")});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string listing = tool({"unzip", "-Z1", zip});
  // Compared unsorted, so this also pins the entry order: heights ascending, then info.json, and
  // no directory entries.
  EXPECT_EQ(listing, "100/page.jpg\n400/page.jpg\ninfo.json\n");
  const auto info = metadata::PagesZipInfo::Parse(tool({"unzip", "-p", zip, "info.json"}));
  ASSERT_EQ(info.Pages.size(), 1u);
  EXPECT_EQ(info.Pages[0].Page, 0);
  ASSERT_EQ(info.Pages[0].Versions.size(), 2u);
  EXPECT_EQ(info.Pages[0].Versions[1].Path, "/400/page.jpg");
  EXPECT_EQ(info.Metadata.Find("Pages")->Find("PageCount")->as_int64(), 1);
  // 65 / 2 = 32.5 per height, giving 62.5 and 95. Both are exact in binary, so literals will do.
  const std::vector<std::pair<double, std::string>> want = {
      {5, "Extracting pages"},
      {30, "Done extracting pages"},
      {62.5, "Done creating page version '100'"},
      {95, "Done creating page version '400'"},
      {95, "Done creating info.json"},
      {100, "Done zipping files"}};
  EXPECT_EQ(Progress("progress1"), want);
}

TEST_F(PagesHelper, RefusalsAndFailures) {
  // A value the flag parser rejects exits with 2; the other cases exit with 1. The ending is
  // matched by case, so "x.ZIP" is refused.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  } cases[] = {
      {{"-i", P("one.pdf"), "-o", P("x.ZIP")}, 1, "pathToOutputZIP must end with .zip"},
      {{"-i", P("none.pdf"), "-o", P("x.zip")},
       1,
       "Could not access input pdf at '" + P("none.pdf") + "'"},
      {{"-i", P("one.pdf"), "-o", P("x.zip"), "-page", "abc"},
       2,
       "invalid value \"abc\" for flag -page: Value must be a number"},
      {{"-i"}, 1, "Usage: ./pdf_to_pages -i [pathToPDF] -o [pathToOutputZIP]"},
      {{"-i", P("one.pdf"), "-o", P("x.zip"), "-page", "100", "-progress", Url("progress500")},
       1,
       "Could not post progress. Response statuscode != 200. Body: 'not now'"},
      {{"-i", P("peer.png"), "-o", P("x.zip"), "-page", "100"},
       1,
       "Could not extract original pages from pdf: convert command '"},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit, c.exit) << label;
    // A substring match, since some messages go on with text that varies, such as the convert
    // command line.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << label << r.err;
    EXPECT_FALSE(fs::exists(P("x.zip"))) << label;
  }
  // The failed post came first: nothing was rendered after it.
  const auto posts = Posts("progress500");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].at("body").as_string().find("Extracting pages"), std::string::npos);

  const RunResult version = Run({"-version"});
  EXPECT_EQ(version.exit, 0);
  EXPECT_EQ(version.out, "Version 1.0\n");
  // The same flag now fails, so the helper programs are looked up before the version is printed.
  const RunResult missing = Run({"-version"}, {"VYRO_CMD_VYRO_METADATA=/nonexistent/vm"});
  EXPECT_EQ(missing.exit, 17);
  EXPECT_EQ(missing.err, "Required: Prog \"/nonexistent/vm\" not found\n");
}

}  // namespace
}  // namespace vyro::vyro_pdf2pages
