/*
 * Checks the files, modes, JSON texts and error messages that backupformat produces. The
 * ProbataFiles tests need no server: they compare the fixed files with the source tree's resources
 * and the built cases with exact JSON. The ProbataDownload tests start a local HTTP server for
 * each test and run real downloads against it, both successful and failing.
 */
#include "backup/backupformat/backupformat.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/test_process.h"
#include "base/test_support.h"

namespace vyro::backupformat {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using base::test::ReadFile;
using base::test::TempDir;
using base::test::WhatOf;

// Keeps only the permission bits, so the result compares directly with values such as 0600. A path
// that cannot be read gives 0, because st starts zeroed.
int Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

// Covers a first run, a second run over a damaged file and a run into a directory that does not
// exist.
TEST(ProbataFiles, FixedFilesAreTheResourcesAsCasesAndPrivate) {
  TempDir dir;
  InitializeProbata(dir.path().string());
  for (const char* name : kFixedFiles) {
    SCOPED_TRACE(name);
    const fs::path p = dir.path() / name;
    // Compares with the file in the source tree, so a program built with outdated embedded content
    // fails here.
    EXPECT_EQ(ReadFile(p), ReadFile(fs::path(VYRO_SOURCE_DIR) / "resources/probata" / name));
    EXPECT_EQ(Mode(p), 0600);
    // Python's json module reads it; every record of the list is a case
    // with a name and a request with method and endpoint.
    const std::string check = base::test::RunPython(
        {"-c",
         "import json,sys; l=json.load(open(sys.argv[1])); "
         "print(all(isinstance(c,str) and c.startswith('@') or "
         "(isinstance(c['name'],str) and c['request']['method'] in ('GET','POST','PUT') and "
         "isinstance(c['request']['endpoint'],str)) for c in l))",
         p.string()});
    EXPECT_EQ(check, "True");
  }
  // purge.json has to refer to POST_purge.json, as the manifest does not list that file itself.
  EXPECT_NE(ReadFile(dir.path() / "purge.json").find("\"@POST_purge.json\""), std::string::npos);
  // A second run replaces them.
  base::test::WriteFile(dir.path() / "reindex.json", "broken");
  InitializeProbata(dir.path().string());
  // Parsing the replaced file proves that nothing of "broken" is left in it.
  EXPECT_EQ(bj::parse(ReadFile(dir.path() / "reindex.json")).at(0).at("name"), "reindex");
  // A directory that is not there.
  EXPECT_EQ(WhatOf([&] { InitializeProbata((dir.path() / "gone").string()); })
                .rfind("Init probata manifest: Unable to write probata json file " +
                           (dir.path() / "gone" / "login_from_store.json").string() + ": ",
                       0),
            0u);
}

TEST(ProbataFiles, ManifestKeysInOrderWithoutPassword) {
  using namespace std::chrono;
  // The 345 milliseconds must not show up in the manifest's description, which ends at full
  // seconds.
  const auto t =
      sys_days{year{2023} / 2 / 1} + hours(10) + minutes(11) + seconds(12) + milliseconds(345);
  ProbataManifest m = InitProbataManifest("vyro-cli backup:demo", t);
  // Appended after the fixed tests, as a caller adds its own payload files; it must come out last.
  m.Tests.push_back("@basetype_user.json");
  const bj::object o = m.ToJson();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The order matters as well as the set of keys, since Boost.JSON objects keep the order of
  // insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "header_from_store", "store",
                                            "tests"}));
  EXPECT_EQ(
      bj::serialize(o),
      R"({"name":"source: vyro-cli backup:demo","description":"finished: 2023-02-01T10:11:12Z",)"
      R"("header_from_store":{"Authorization":"xAmbrelToken"},)"
      R"("store":{"login":"root","password":"{{env:VYRO_ROOT_PASSWORD}}"},)"
      R"("tests":["@login_from_store.json","@purge.json","@login_from_store.json",)"
      R"("@setup_datamodel_BASE.json","@reindex.json","@setup_config_BASE.json",)"
      R"("@basetype_user.json"]})");
}

// A stored file's record with three versions: "original" has the given URL, "small" a fixed one,
// and "nourl" has none, for the case where there is nothing to download.
bj::object File(const std::string& url) {
  return bj::parse(R"({"_id":17,"original_filepath":"scans/page1.tif","extension":"tif",
      "versions":{"original":{"url":")" +
                   url + R"("},"small":{"url":"http://src/s.jpg"},
      "nourl":{"status":"pending"}}})")
      .as_object();
}

// Runs the APIs that need no download, comparing the whole request text, and then the refusals.
// "put" appears here only with a version that has no URL, so no server is needed.
TEST(ProbataFiles, FileCasesByApi) {
  TempDir dir;
  const bj::object file = File("http://src/o.tif");
  const std::string ref = "http://src/o.tif:uxo-id:17";
  struct Case {
    std::string api;
    std::string name;
    std::string request;
  } cases[] = {
      {"uxo", "PUT uxo, file reference: " + ref + ", version: original",
       R"({"method":"PUT","endpoint":"uxo","body":{}})"},
      {"rput", "POST uxo/rput, file reference: " + ref + ", version: original",
       R"({"method":"POST","endpoint":"uxo/rput","query_params":{"url":"http://src/o.tif",)"
       R"("filename":"scans/page1.tif","reference":")" +
           ref + R"("}})"},
      {"rput_leave", "POST uxo/rput, file reference: " + ref + ", version: original",
       R"({"method":"POST","endpoint":"uxo/rput","query_params":{"url":"http://src/o.tif",)"
       R"("filename":"scans/page1.tif","reference":")" +
           ref + R"(","leave":"true"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api);
    const UxoCase u = NewUxoProbataCase(&file, c.api, "original", dir.path().string());
    EXPECT_EQ(u.Reference, ref);
    EXPECT_EQ(u.Case.Name, c.name);
    EXPECT_EQ(bj::serialize(u.Case.ToJson().at("request")), c.request);
  }
  // None of the cases so far may have created the assets directory; only "put" uses it.
  EXPECT_FALSE(fs::exists(dir.path() / "assets"));
  // In the last row the version exists but has no URL. The reference is then built from an empty
  // text, which is why the message shows ":uxo-id:17" with nothing before the colon.
  struct Refusal {
    const bj::object* file;
    std::string api, version, error;
  } refusals[] = {
      {nullptr, "uxo", "original", "no file given"},
      {&file, "uxo", "huge", "version 'huge' not found"},
      {&file, "ftp", "original", "unknown file API for UXO: ftp"},
      {&file, "put", "nourl", "could not create test case for asset :uxo-id:17: invalid url: nil"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    EXPECT_EQ(WhatOf([&] { NewUxoProbataCase(r.file, r.api, r.version, dir.path().string()); }),
              r.error);
  }
  EXPECT_EQ(BaseName("scans/page1.tif/"), "page1.tif");
  EXPECT_EQ(BaseName("page1.tif"), "page1.tif");
}

// The session's token goes only to the source's own origin.
TEST(ProbataFiles, TokenOnlyForTheSourcesOrigin) {
  struct Case {
    std::string url, base;
    bool same;
  } cases[] = {
      {"http://h:81/api/v1/uxo/download/1", "http://h:81/api/v1", true},
      {"http://h:81", "http://h:81/api/v1", true},
      {"http://h:81?x=1", "http://h:81/", true},
      {"http://h:811/x", "http://h:81/api/v1", false},
      {"http://h:81.evil/x", "http://h:81/api/v1", false},
      {"http://h:81@evil/x", "http://h:81/api/v1", false},
      {"https://h:81/x", "http://h:81/api/v1", false},
      {"http://other/x", "http://h:81/api/v1", false},
      {"http://h:81/x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameOrigin(c.url, c.base), c.same) << c.url << " " << c.base;
  }
}

// Python's http.server on a free port, serving the directory.
class ProbataDownload : public testing::Test {
 protected:
  void SetUp() override {
    port_ = base::test::FreePort();
    fs::create_directories(dir_.path() / "www");
    server_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--directory", (dir_.path() / "www").string()},
        std::vector<std::string>{}, dir_.path() / "http.log");
    // The server starts in its own process, so the port is polled for up to 200 times 25 ms, about
    // five seconds of waiting, before the test goes on.
    for (int i = 0; i < 200 && !base::test::PortAccepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The server's log is the failure text, as it shows why the port never opened.
    ASSERT_TRUE(base::test::PortAccepts(port_)) << ReadFile(dir_.path() / "http.log");
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // Members are destroyed in reverse order, so server_ goes before the directory it serves and
  // logs into.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<base::test::Background> server_;
};

// The content ends in "end" after 70000 equal bytes, so a lost tail or chunks written in the wrong
// order would show in the comparison.
TEST_F(ProbataDownload, PutDownloadsTheVersionIntoAssets) {
  base::test::WriteFile(dir_.path() / "www" / "o.tif", std::string(70000, 'x') + "end");
  const fs::path target = dir_.path() / "backup";
  fs::create_directories(target);
  const bj::object file = File(Url("o.tif"));
  const UxoCase u = NewUxoProbataCase(&file, "put", "original", target.string());
  const std::string ref = Url("o.tif") + ":uxo-id:17";
  EXPECT_EQ(ReadFile(target / "assets/17_original_page1.tif"), std::string(70000, 'x') + "end");
  // The target directory existed before, but assets did not, so downloadFile created it and had to
  // set its mode.
  EXPECT_EQ(Mode(target / "assets"), 0700);
  EXPECT_EQ(Mode(target / "assets/17_original_page1.tif"), 0600);
  EXPECT_EQ(u.Case.Name, "POST uxo/put, file reference: " + ref + ", version: original");
  EXPECT_EQ(bj::serialize(u.Case.ToJson()),
            R"({"name":")" + u.Case.Name +
                R"(","request":{"method":"POST","endpoint":"uxo/put","body_type":"multipart",)"
                R"("query_params":{"references":[")" +
                ref +
                R"("]},"body":{"file":"@assets/17_original_page1.tif",)"
                R"("file:filename":"scans/page1.tif"}}})");
}

// Goes through a refused status, a missing URL, a failed connection and an unusable directory,
// each with its own message.
TEST_F(ProbataDownload, DownloadFailures) {
  const fs::path assets = dir_.path() / "assets";
  EXPECT_EQ(WhatOf([&] { downloadFile(Url("missing.tif"), assets.string(), "a.tif"); }),
            "Could not copy to file: status code: 404");
  // The file was created before the request and stays empty.
  EXPECT_EQ(ReadFile(assets / "a.tif"), "");
  EXPECT_EQ(WhatOf([&] { downloadFile(std::nullopt, assets.string(), "b.tif"); }),
            "invalid url: nil");
  EXPECT_EQ(WhatOf([&] {
              // A port just reported as free is expected to have no listener. Only the start of
              // the message is compared, because the rest comes from the HTTP client.
              downloadFile("http://127.0.0.1:" + std::to_string(base::test::FreePort()) + "/x",
                           assets.string(), "c.tif");
            }).rfind("Could not copy to file: ", 0),
            0u);
  // A regular file stands where the directory should be. It exists, so no directory is created,
  // and opening a file below it fails.
  base::test::WriteFile(dir_.path() / "plain", "");
  EXPECT_EQ(WhatOf([&] {
              downloadFile(Url("x"), (dir_.path() / "plain").string(), "d.tif");
            }).rfind("Could open source targetFile: ", 0),
            0u);
}

}  // namespace
}  // namespace vyro::backupformat
