/*
 * Tests the size arithmetic, the metadata XML, the fetch over HTTP and the access to stored ZIP
 * archives. The first three need no storage: plain values or an HTTP server inside the test
 * process are enough. The StoredZip tests use an S3 endpoint taken from environment variables;
 * SetUp packs a small archive, uploads it under a random prefix and registers its location, so
 * that file_ alone leads the functions to the bytes. Several of them count range requests besides
 * comparing content, because the number of fetches is part of the expected behaviour.
 */
#include "api/file/contents/contents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/zip.h"
#include "core/global/context.h"
#include "crypto/random.h"
#include "http/engine/server.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "json/json.h"
#include "storage/location.h"

namespace vyro::file::contents {
namespace {

namespace fs = std::filesystem;

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Size sets the longer side and the other follows the ratio: 300 for 4000 by 3000 gives 3000 * 300
// / 4000 = 225. Width or Height alone fixes that side, so width 100 for 3 by 2 gives 66.67,
// rounded to 67. Both together are taken as given, whatever the ratio of the source.
TEST(ProduceParams, Dimensions) {
  struct Case {
    ProduceParams p;
    int64_t w, h;
    std::string want;
  } cases[] = {
      {{.Size = 300}, 4000, 3000, "300x225"},
      {{.Size = 300}, 3000, 4000, "225x300"},
      {{.Size = 300}, 1000, 1000, "300x300"},
      {{.Width = 100}, 3, 2, "100x67"},
      {{.Height = 100}, 3, 2, "150x100"},
      {{.Width = 5, .Height = 7}, 3, 2, "5x7"},
      {{.Width = 1}, 2, 1, "1x1"},  // 0.5 rounds away from zero
      {{.Format = "webp"}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.GetDimensions(c.w, c.h), c.want) << c.want;
  }
  const ProduceParams formatOnly{.Format = "webp"};
  EXPECT_TRUE(formatOnly.HasCustomProduce());
  EXPECT_FALSE(formatOnly.HaveResize());
  EXPECT_FALSE(ProduceParams{}.HasCustomProduce());
  try {
    // One source side of 0 is enough for the error, although the height is known here.
    ProduceParams{.Size = 10}.GetDimensions(0, 10);
    ADD_FAILURE() << "no error for a source without width";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "GetDimension: no width or height provided");
  }
}

// The expected names differ in how much of "scans/page1.tif" they keep: the last path element,
// that element without its extension, and the whole path.
TEST(XMLTechnicalMetadata, AssetElementWithTheNames) {
  baseconfig::File f;
  f.Filename = "scans/page1.tif";
  f.Extension = "tif";
  f.Metadata.Set(metadata::kGroupTechnical,
                 metadata::MetadataGroup(boost::json::object{{"width", 12}}));
  f.CompileTechnicalMetadata();
  const std::string xml = XMLTechnicalMetadata(f);
  EXPECT_TRUE(xml.starts_with("<system>\n    <asset>\n        <")) << xml;
  EXPECT_NE(xml.find("<original_filename type=\"string\">page1.tif</original_filename>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(">page1</original_filename_basename>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(">scans/page1.tif</original_filepath>"), std::string::npos) << xml;
  EXPECT_TRUE(xml.ends_with("    </asset>\n</system>")) << xml;
  // The record keeps the keys; the stored group is untouched.
  EXPECT_NE(f.TechnicalMetadata.Metadata.Find("original_filepath"), nullptr);
  EXPECT_EQ(f.Metadata.Find(metadata::kGroupTechnical)->Find("original_filepath"), nullptr);
}

TEST(LoadBytes, TheBodyOfA200AndAnErrorForAnyOtherStatus) {
  http::engine::Server server({}, [](http::Request& r, http::ResponseWriter& w) {
    if (r.Path == "/a.txt") {
      w.Write("attachment bytes");
    } else {
      w.WriteHeader(404);
      w.Write("404 page not found");
    }
  });
  // Port 0 lets the system pick a free port, so the origin can be built only after Listen has
  // bound one.
  server.Listen("127.0.0.1:0");
  server.Start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());
  baseconfig::File f;
  f.Id = 4;
  f.RemoteUrl = url::URL::Parse(origin + "/a.txt");
  EXPECT_EQ(LoadBytes(global::Context(), f), "attachment bytes");
  f.RemoteUrl = url::URL::Parse(origin + "/gone.txt");
  try {
    LoadBytes(global::Context(), f);
    ADD_FAILURE() << "an error page was taken as the file";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Problems getting file over HTTP from URL \"" + origin + "/gone.txt\": status 404");
  }
  // Without a remote URL and without a location there is nothing to build a URL from, so the call
  // fails before any request is sent.
  f.RemoteUrl.reset();
  try {
    LoadBytes(global::Context(), f);
    ADD_FAILURE() << "no URL";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Problems getting file 4 with status \"\": Location not set in file 4");
  }
}

// A page archive on the test S3 server: 0/100.jpg (100 bytes), 0/800.jpg
// (300 KB), "a<b&.txt" and info.json.
class StoredZip : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs and must cope with members
  // that were not set yet.
  void SetUp() override {
    ASSERT_FALSE(Env("VYRO_TEST_S3_ENDPOINT").empty())
        << "VYRO_TEST_S3_ENDPOINT is not set (scripts/test-servers start)";
    loc_ = std::make_shared<storage::Location>();
    loc_->ID = 17;
    loc_->Kind = "s3";
    loc_->AllowPurge = true;
    loc_->Name = "s3";
    // The random prefix keeps the objects of parallel or aborted runs in the same bucket apart.
    loc_->Prefix = "contents-test-" + crypto::RandStr(10) + "/";
    loc_->Config.S3 = storage::S3Config{.Bucket = Env("VYRO_TEST_S3_BUCKET"),
                                        .Endpoint = Env("VYRO_TEST_S3_ENDPOINT"),
                                        .AccessKey = Env("VYRO_TEST_S3_ACCESS_KEY"),
                                        .SecretKey = Env("VYRO_TEST_S3_SECRET_KEY"),
                                        .SecretKeyEncrypted = "",
                                        .Region = Env("VYRO_TEST_S3_REGION"),
                                        .SSL = false};
    storage::ConnectLocation(ctx_, *loc_);
    ASSERT_EQ(loc_->Status, storage::kStatusConnected);
    // The functions under test get just a file record, so the location has to be registered for
    // LocationID to lead to it.
    storage::StorageLocations().Replace({loc_});

    dir_ = fs::temp_directory_path() / ("vyro-zip-" + crypto::RandStr(8));
    fs::create_directories(dir_ / "src" / "0");
    std::string hundred;
    // The byte at offset i is letter i % 26, which lets a test work out any slice: offsets 98 and
    // 99 give 20 and 21, thus "uv".
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // PackZipFile reads it.
    std::ofstream(dir_ / "src" / "0" / "100.jpg") << hundred;
    std::string big(300 * 1024, '\0');
    uint32_t x = 7;
    // Pseudo-random bytes can hardly be compressed, so the member stays near 300 KB inside the
    // archive. The 32-bit product wraps around and the top eight bits become the byte; the first
    // one is 0xCC. The fixed seed makes each run produce the same data.
    for (char& c : big) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    big_ = big;
    std::ofstream(dir_ / "src" / "0" / "800.jpg", std::ios::binary) << big;
    std::ofstream(dir_ / "src" / "a<b&.txt") << "x";
    std::ofstream(dir_ / "src" / "info.json") << "{}";
    std::ostringstream zip;
    archive::PackZipFile((dir_ / "src").string(), "", zip);
    std::istringstream in(zip.str());
    file_.LocationKey = "pages.zip";
    loc_->Put(ctx_, file_.LocationKey, in, nullptr);
    file_.Id = 3;
    file_.LocationID = loc_->ID;
    file_.Filename = "doc.pages.zip";
    file_.Extension = "pages.zip";
  }
  // The checks cover a SetUp that stopped early: no location yet, a location that did not connect,
  // or no temporary directory. The error_code overload keeps a failed removal from throwing out of
  // the teardown.
  void TearDown() override {
    storage::StorageLocations().Replace({});
    if (loc_ && loc_->Status == storage::kStatusConnected) storage::PurgeLocation(ctx_, *loc_, "");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs one request through DeliverZIPFile and returns what was recorded. Exceptions pass through
  // to the test. The member path is also appended to the request path, from which the links of a
  // directory listing are built.
  http::Recorder Deliver(std::string zipPath, std::string range, std::string accept = "") {
    http::Request req;
    req.Method = "GET";
    req.Path = "/api/v1/uxo/download/3/h/pages" + zipPath;
    if (!range.empty()) req.Headers.Set("Range", range);
    if (!accept.empty()) req.Headers.Set("Accept", accept);
    http::Recorder w;
    DeliverZIPFile(ctx_, file_, w, req, DeliverContext{zipPath});
    return w;
  }

  global::Context ctx_;
  std::shared_ptr<storage::Location> loc_;
  baseconfig::File file_;
  fs::path dir_;
  std::string big_;
};

TEST_F(StoredZip, MembersAreReadByAFewRanges) {
  // Declared before the file system, because the hook holds a reference to it and is called for as
  // long as the file system reads.
  int ranges = 0;
  auto zfs = LoadZipFS(ctx_, file_, [&](int64_t, int64_t) { ++ranges; });
  EXPECT_EQ(ranges, 1) << "opening the archive";
  EXPECT_EQ(zfs->Name(), "doc.pages.zip");
  ranges = 0;
  std::string got;
  // Offset 0 and length -1 copy the whole member. The single range expected below depends on
  // OpenMember announcing the member's stored size to the read-ahead; growing windows alone would
  // take several fetches.
  CopyFromZipFS(ctx_, *zfs, "/0/800.jpg", 0, -1, [&](std::string_view d) { got.append(d); });
  EXPECT_EQ(got, big_);
  EXPECT_EQ(ranges, 1) << "one member of 300 KB";

  struct Case {
    std::string path;
    int64_t offset, length;
    std::string want, error;
  } cases[] = {
      {"/0/100.jpg", 0, 10, "abcdefghij", ""},
      {"/0/100.jpg", 98, -1, "uv", ""},
      {"/0/100.jpg", 95, 10, "", "Could not copy data from zip into writer: "},
      {"/0/nope.jpg", 0, -1, "", "Could not stat zip inner file: "},
      {"0/100.jpg", 0, -1, "", "Could not stat zip inner file: stat 0/100.jpg: invalid argument"},
      {"/0", 0, -1, "", "Is directory"},
  };
  // A case without an error text must return and match its bytes; one with a text must throw.
  // Asking for 10 bytes at offset 95 of 100 is an error and not a short copy of 5, and the bytes
  // written before such an error are not compared.
  for (const auto& c : cases) {
    std::string out;
    try {
      CopyFromZipFS(ctx_, *zfs, c.path, c.offset, c.length,
                    [&](std::string_view d) { out.append(d); });
      EXPECT_EQ(c.error, "") << c.path;
      EXPECT_EQ(out, c.want) << c.path;
    } catch (const std::exception& e) {
      EXPECT_NE(c.error, "") << c.path << ": " << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.path << ": " << e.what();
      EXPECT_EQ(IsDirectory(e), c.error == "Is directory") << c.path;
    }
  }
  std::vector<std::string> names;
  // This ReadDir opens the archive anew from the record. The entries come sorted by the bytes of
  // their names, so "0" stands before "a" and "i".
  for (const auto& e : ReadDir(ctx_, file_, "/")) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"0/", "a<b&.txt", "info.json"}));
}

// A second opening of the same stored content takes the end of the archive
// from memory; a record with other content under the same key (another
// hash), or without a hash, fetches it again and reads the new archive.
TEST_F(StoredZip, ASecondOpeningOfTheSameContentFetchesNoDirectory) {
  // Kept ends outlive the file systems and thus the tests, so the count of the first opening is
  // reliable only after they are dropped.
  ForgetArchiveEnds();
  file_.Hash = "hash-one";
  int ranges = 0;
  const RangeHook count = [&](int64_t, int64_t) { ++ranges; };
  // The returned file system is destroyed at once; whatever saves the fetch in the second opening
  // must therefore be held outside it.
  LoadZipFS(ctx_, file_, count);
  EXPECT_EQ(ranges, 1) << "first opening";
  ranges = 0;
  auto again = LoadZipFS(ctx_, file_, count);
  EXPECT_EQ(ranges, 0) << "second opening";
  std::string got;
  CopyFromZipFS(ctx_, *again, "/0/800.jpg", 0, -1, [&](std::string_view d) { got.append(d); });
  EXPECT_EQ(got, big_);
  // Only the end of the archive is remembered, so the data of a member still costs its own range.
  EXPECT_EQ(ranges, 1) << "the member";

  // Other content under the same key.
  std::ostringstream zip;
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "only.txt") << "other";
  archive::PackZipFile((dir_ / "other").string(), "", zip);
  std::istringstream in(zip.str());
  // The key stays the same while the end kept for "hash-one" describes the old archive. A lookup
  // by key alone would list the old members here.
  loc_->Put(ctx_, file_.LocationKey, in, nullptr);
  for (const std::string hash : {"hash-two", ""}) {
    file_.Hash = hash;
    ranges = 0;
    auto other = LoadZipFS(ctx_, file_, count);
    EXPECT_EQ(ranges, 1) << "hash " << hash;
    std::vector<std::string> names;
    for (const auto& e : other->ReadDir("/")) names.push_back(e.Name);
    EXPECT_EQ(names, std::vector<std::string>{"only.txt"}) << "hash " << hash;
  }
  ForgetArchiveEnds();
}

TEST_F(StoredZip, Delivery) {
  // Both ends of an HTTP range are inclusive: 0-9 are ten bytes, and the number after the slash is
  // the size of the whole member.
  http::Recorder w = Deliver("/0/100.jpg", "bytes=0-9");
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.body, "abcdefghij");

  w = Deliver("/0/100.jpg", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.size(), 100u);

  w = Deliver("/", "", "text/plain,application/json");
  EXPECT_EQ(w.status, 200);
  // One empty object for each of the root's three entries: the directory 0 and two files.
  EXPECT_EQ(json::ParseStrict(w.body), json::ParseStrict("[{},{},{}]"));

  // The second part keeps its blank and is no match.
  w = Deliver("/", "", "text/html, application/json");
  // The name "a<b&.txt" is there to show the HTML escaping, which applies to the link target as
  // well as to the visible text.
  EXPECT_EQ(w.body,
            "<br><a href=\"/api/v1/uxo/download/3/h/pages/0\">0</a>"
            "<br><a href=\"/api/v1/uxo/download/3/h/pages/a&lt;b&amp;.txt\">a&lt;b&amp;.txt</a>"
            "<br><a href=\"/api/v1/uxo/download/3/h/pages/info.json\">info.json</a>");

  // With a Range header, failures are answered with 406 instead of thrown: a missing member, a
  // range that starts beyond the 100 bytes, and a unit other than bytes.
  for (const auto& [path, range] : {std::pair<std::string, std::string>{"/0/nope.jpg", "bytes=0-9"},
                                    {"/0/100.jpg", "bytes=200-300"},
                                    {"/0/100.jpg", "lines=1-2"}}) {
    w = Deliver(path, range);
    EXPECT_EQ(w.status, 406) << path << " " << range;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << path << " " << range;
  }
  try {
    Deliver("/0/nope.jpg", "");
    ADD_FAILURE() << "a missing member without a range is the caller's to answer";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not CopyFromZip.: ")) << e.what();
  }
}

}  // namespace
}  // namespace vyro::file::contents
