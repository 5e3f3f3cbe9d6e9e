// Export files that need exec-server jobs, from outside, on SQLite and
// PostgreSQL: XML data files through the export's XSLT sheet (xsltproc),
// asset files as stored, resized on request and as custom versions
// (ImageMagick), and asset members of a tar archive streamed with their
// recorded size. Stored files are written into the database as the file
// store keeps them, their bytes into the local storage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "execserver_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::exportfiles_test {
namespace {

// Goes into both the server's execserver settings and the exec server's own section in SetUp, so
// the two sides agree on it.
constexpr const char* kExecSecret = "secret-of-the-export-files-test";
constexpr const char* kSigningKey = "e0123456789abcdefghijklmnopqrstu";

constexpr const char* kSheet = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" indent="no"/>
  <xsl:template match="/"><count><xsl:value-of select="count(/*/*)"/></count></xsl:template>
</xsl:stylesheet>
)xsl";

// One HTTP answer as curl saw it. The status stays 0 when curl prints no usable code, as after a
// failed connection, so comparisons with 200 or 400 fail then.
struct Got {
  int status = 0;
  std::string headers;
  std::string body;
};

class ExportFileJobs : public EndToEndBase {
 protected:
  // The order matters: the port and the three config strings must be set before StartServer, and
  // the books must be saved and searchable before a test exports them. Both config sections are
  // built from the same port and secret so that the server can reach its exec server.
  void SetUp() override {
    EndToEndBase::SetUp();
    const uint16_t execPort = base::test::FreePort();
    extraVyroConfig_ += std::string("  urlSigningKey: ") + kSigningKey + "\n";
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 4\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort, kExecSecret, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BuildModel());
    ASSERT_NO_FATAL_FAILURE(BuildRights());
    ASSERT_NO_FATAL_FAILURE(SaveBooks());
    // Indexing runs behind the saves, and an export picks its objects by a search, so starting
    // earlier could export fewer books.
    WaitIndexed([&] { return SearchIds(root_).size() == static_cast<size_t>(kBooks); });
    // A second connection to the server's own database, through which the helpers write file and
    // export rows directly.
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      // local_ stays 0 if no location has this name, and the assertion below then stops the setup
      // before a file row could point to a location that does not exist.
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    ASSERT_GT(local_, 0);
    files_ = dir_ / "files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    // Closes the test's own database connection before the base fixture is torn down.
    db_.reset();
    EndToEndBase::TearDown();
  }

  // A stored original in the local storage, uploaded by root.
  void StoredFile(int64_t id, const std::string& filename, const std::string& bytes,
                  const std::string& mimetype, const std::string& metadata = "{}") {
    // The id keeps keys apart even for equal filenames: id 900 with sheet.xslt gives
    // originals/f900-sheet.xslt. The same key names the file on disk and goes into location_key,
    // so the row and the bytes must be written with the same value.
    const std::string key = "originals/f" + std::to_string(id) + "-" + filename;
    base::test::WriteFile(dir_ / "storage" / key, bytes);
    // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole filename would become
    // the extension.
    const std::string ext = filename.substr(filename.rfind('.') + 1);
    db_->Exec(
        rowsmith::Context{},
        "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
        "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
        "object_ids, metadata, is_original, location_id, location_key, remote_url) VALUES "
        "(?, NULL, '2023-04-05 06:07:08', 1, ?, ?, ?, ?, ?, '', '', 'done', '', '', ?, ?, ?, ?, "
        "NULL)",
        {id, filename, static_cast<int64_t>(bytes.size()), ext, mimetype, "h" + std::to_string(id),
         metadata, true, local_, key});
  }
  // An image of w by h made by ImageMagick, stored with its dimensions.
  void StoredImage(int64_t id, const std::string& filename, int w, int h) {
    // ImageMagick picks the format from the extension, while the mimetype below is fixed, so the
    // filename must end in .jpg. The copy in files_ stays behind as the reference for comparing
    // bytes and sizes later.
    const fs::path p = files_ / filename;
    base::test::Run(
        {"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "xc:green", p.string()});
    StoredFile(id, filename, base::test::ReadFile(p), "image/jpeg",
               R"({"_technical_metadata":{"width":)" + std::to_string(w) + R"(,"height":)" +
                   std::to_string(h) + "}}");
  }
  // An asset file of the export: the stored file, and a custom version's
  // settings (JSON) or none.
  void AssetFile(int64_t exportId, const std::string& path, int64_t fileId,
                 const std::string& custom = "") {
    // The size is read back from the file row, so StoredFile must have run for this id first.
    int64_t size = 0;
    db_->Query(rowsmith::Context{}, size, "SELECT filesize FROM file WHERE id = ?", {fileId});
    const std::string version =
        custom.empty() ? std::string("null") : R"({"type": "custom", "custom": )" + custom + "}";
    // A custom version is recorded with size 0, because its bytes exist only once it is produced;
    // a plain asset carries the size of its stored file. The row is added to a finished export, so
    // no export run has to produce it.
    db_->Exec(rowsmith::Context{},
              "INSERT INTO export_file (export_id, date_created, path, content_type, first_idx, "
              "last_idx, file_id, file_size, hidden, producer, export_info) VALUES (?, "
              "'2023-04-05 06:07:08', ?, 'image/jpeg', 0, 0, ?, ?, FALSE, 'file', ?)",
              {exportId, path, fileId, custom.empty() ? size : 0,
               R"({"object_info": [[1, 0]], "csv_columns": [], "exiftool_args": [], )"
               R"("export_version": )" +
                   version + "}"});
  }
  // Creates an export of all books, starts it and polls until its state is done. The members are
  // spliced in after a comma, so they must be at least one JSON member, without outer braces. A
  // timeout is only an EXPECT failure, and the id is returned anyway.
  int64_t RunExport(const std::string& members) {
    const bj::value e = Json("POST", "/export", root_,
                             R"({"export": {"_version": 1, "type": "export", "search":
                                 {"objecttypes": ["book"]}, )" +
                                 members + "}}");
    const int64_t id = Int(e, "export._id");
    Json("POST", "/export/" + std::to_string(id) + "/start", root_);
    EXPECT_TRUE(Eventually([&] {
      return Text(Json("GET", "/export/" + std::to_string(id), root_), "_state") == "done";
    }));
    return id;
  }
  // Takes a path below the export endpoint, query string included, and appends it unescaped. The
  // body goes to one file and the headers to another, which leaves only the status code on
  // standard output.
  Got Fetch(const std::string& path, const std::vector<std::string>& args = {}) {
    const fs::path out = dir_ / "fetch.out";
    const fs::path head = dir_ / "fetch.head";
    // An answer without a body may leave no output file, so an old one would otherwise be read as
    // this answer's body.
    fs::remove(out);
    std::vector<std::string> argv = {
        "curl",        "-s", "-o",           out.string(), "-D",
        head.string(), "-w", "%{http_code}", "-H",         "Authorization: Bearer " + root_};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/api/v1/export/" + path);
    const base::test::Result r = base::test::Run(argv);
    Got g;
    g.status = std::atoi(r.out.c_str());
    g.headers = base::test::ReadFile(head);
    g.body = fs::exists(out) ? base::test::ReadFile(out) : "";
    return g;
  }
  // Reads format and dimensions from the bytes themselves, not from the headers, for example "JPEG
  // 300x225". Each call overwrites the same scratch file.
  std::string Identify(const Got& g) {
    base::test::WriteFile(files_ / "got", g.body);
    return base::test::Run({"identify", "-format", "%m %wx%h", (files_ / "got").string()}).out;
  }

  std::shared_ptr<rowsmith::DB> db_;
  fs::path files_;
  int64_t local_ = 0;
};

TEST_P(ExportFileJobs, XsltAssetsAndCustomVersions) {
  const int64_t id = RunExport(R"("xml": true, "batch_size": 0)");
  const std::string base = std::to_string(id) + "/file/";
  ASSERT_NO_FATAL_FAILURE(StoredFile(900, "sheet.xslt", kSheet, "application/xslt+xml"));
  // The sheet is attached after the export has finished, so the transformation has to happen when
  // the file is fetched.
  db_->Exec(rowsmith::Context{}, "UPDATE export SET xslt_file_id = 900 WHERE id = ?", {id});

  // The XML through the sheet, and plain with "xml" (present, even empty).
  const Got filtered = Fetch(base + "1-300.xml");
  ASSERT_EQ(filtered.status, 200) << filtered.body.substr(0, 300);
  EXPECT_NE(filtered.body.find("<count>300</count>"), std::string::npos) << filtered.body;
  const Got plain = Fetch(base + "1-300.xml?xml");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("<count>"), std::string::npos);
  base::test::WriteFile(files_ / "plain.xml", plain.body);
  // xmllint exits with 0 only if the document is well-formed.
  EXPECT_EQ(base::test::Run({"xmllint", "--noout", (files_ / "plain.xml").string()}).exit, 0);

  // A sheet the program refuses: the job's error answer is the content.
  base::test::WriteFile(dir_ / "storage" / "originals/f900-sheet.xslt", "<not-a-sheet/>");
  const Got refused = Fetch(base + "1-300.xml");
  EXPECT_EQ(refused.status, 200) << refused.body.substr(0, 600);
  // The status is 200 either way, so the body has to tell: neither the earlier transformed result
  // nor the untransformed objects may come back.
  EXPECT_EQ(refused.body.find("<count>"), std::string::npos) << refused.body.substr(0, 300);
  EXPECT_EQ(refused.body.find("<objects"), std::string::npos) << refused.body.substr(0, 300);

  // Asset files: stored bytes, HEAD, and a version made on request.
  ASSERT_NO_FATAL_FAILURE(StoredImage(901, "wide.jpg", 4000, 3000));
  ASSERT_NO_FATAL_FAILURE(StoredImage(902, "tall.jpg", 3000, 4000));
  ASSERT_NO_FATAL_FAILURE(StoredFile(903, "doc.pdf", "%PDF-1.4 not really", "application/pdf"));
  // Limits the longer side to 1000 pixels, whichever side that is.
  const std::string maxSide =
      R"({"format": "jpg", "size": "custom", "custom_size": "dimension_max",)"
      R"( "custom_size_pixel": 1000})";
  AssetFile(id, "files/wide.jpg", 901);
  AssetFile(id, "files/wide-custom.jpg", 901, maxSide);
  AssetFile(id, "files/tall-custom.jpg", 902, maxSide);
  AssetFile(id, "files/doc-custom.pdf", 903, maxSide);
  const Got stored = Fetch(base + "files/wide.jpg");
  ASSERT_EQ(stored.status, 200) << stored.body.substr(0, 300);
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both binary bodies on a
  // failure.
  EXPECT_TRUE(stored.body == base::test::ReadFile(files_ / "wide.jpg"));
  const Got head = Fetch(base + "files/wide.jpg", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Size: "), std::string::npos) << head.headers;
  // The height follows from the stored proportions: 300 * 3000 / 4000 = 225.
  EXPECT_EQ(Identify(Fetch(base + "files/wide.jpg?width=300")), "JPEG 300x225");
  // A zero width, a size that is no number, an unknown format and a height of 20001 must each be
  // refused, not answered with the stored image.
  for (const char* refused : {"?width=0", "?size=abc", "?format=exe", "?height=20001"}) {
    EXPECT_EQ(Fetch(base + "files/wide.jpg" + std::string(refused)).status, 400) << refused;
  }

  // Custom versions: the longer side at 1000, either way round; only images.
  EXPECT_EQ(Identify(Fetch(base + "files/wide-custom.jpg")), "JPEG 1000x750");
  EXPECT_EQ(Identify(Fetch(base + "files/tall-custom.jpg")), "JPEG 750x1000");
  const Got pdf = Fetch(base + "files/doc-custom.pdf");
  EXPECT_EQ(pdf.status, 400) << pdf.body;
  EXPECT_NE(pdf.body.find("unable to resize non supported class"), std::string::npos) << pdf.body;

  // tar: the stored asset streamed with its recorded size, the custom
  // version (size unknown) through a temporary file with its true size.
  const Got tgz = Fetch(std::to_string(id) + "/tar_gz/files/wide");
  ASSERT_EQ(tgz.status, 200);
  base::test::WriteFile(files_ / "a.tar.gz", tgz.body);
  const std::string listing = base::test::Run({"tar", "tvzf", (files_ / "a.tar.gz").string()}).out;
  // The verbose listing prints a member's size followed by a space, so the stored image's byte
  // count is searched for in that form.
  const std::string size = std::to_string(fs::file_size(files_ / "wide.jpg"));
  EXPECT_NE(listing.find(size + " "), std::string::npos) << listing;
  EXPECT_NE(listing.find("/files/wide-custom.jpg"), std::string::npos) << listing;
}

// Runs the whole test once per database; the driver name also selects how the fixture opens its
// own connection.
INSTANTIATE_TEST_SUITE_P(Drivers, ExportFileJobs,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::exportfiles_test
