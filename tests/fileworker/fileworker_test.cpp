// The file workers of the vyro program of this build, with its exec server
// running the helper programs: uploaded and remote files drained from the
// queue until done, their width, height, hash and MIME type as the tools
// see them; the signed job URLs of the backend; the metadata tool's tag
// list; and two server processes sharing one PostgreSQL queue.
#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "crypto/digest.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"
#include "storage/url_signer.h"
#include "worker_testing.h"

namespace vyro::endtoend {
namespace {

TEST_P(Worker, UploadedAndRemoteFilesAreDoneWithTheirTechnicalMetadata) {
  const std::string ip = OwnNonLoopbackIPv4();
  ASSERT_FALSE(ip.empty()) << "no non-loopback IPv4 address to serve the remote files on";
  const fs::path served = dir_ / "served";
  fs::create_directories(served);
  Tool({"convert", "-size", "300x200", "xc:green", (files_ / "photo.jpg").string()});
  Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
        "-sOutputFile=" + (files_ / "doc.pdf").string(), "-c",
        "/Helvetica findfont 72 scalefont setfont 100 400 moveto (one) show showpage"});
  Tool({"python3", "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>')\n"
        "    z.writestr('word/document.xml', '<w:document/>')\n",
        (files_ / "letter.docx").string()});
  Tool({"convert", "-size", "64x48", "xc:red", (served / "remote.png").string()});
  const uint16_t webPort = base::test::FreePort();
  base::test::Background web({"python3", "-m", "http.server", "--bind", ip, std::to_string(webPort),
                              "--directory", served.string()},
                             {}, dir_ / "http.log");
  const std::string origin = "http://" + ip + ":" + std::to_string(webPort);
  ASSERT_TRUE(Eventually([&] { return Curl(origin + "/remote.png", {}).status == 200; }));

  struct Case {
    std::string name;
    fs::path path;  // the bytes the file must end with
    int64_t id = 0;
  };
  std::vector<Case> cases = {{"photo.jpg", files_ / "photo.jpg"},
                             {"doc.pdf", files_ / "doc.pdf"},
                             {"letter.docx", files_ / "letter.docx"},
                             {"remote.png", served / "remote.png"}};
  for (Case& c : cases) {
    if (c.name == "remote.png") {
      const CurlAnswer a =
          Api("/uxo/rput?produce_versions=no&url=" + origin + "/remote.png", {"-X", "POST"});
      ASSERT_EQ(a.status, 200) << a.body;
      c.id = Int(a.Json(), "0._id");
    } else {
      c.id = Upload(c.path);
    }
    ASSERT_GT(c.id, 0) << c.name;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value form = Finished(c.id);
    ASSERT_EQ(Text(form, "status"), "done") << json::Write(form);
    EXPECT_EQ(Text(form, "hash"), crypto::Sha256Hex(base::test::ReadFile(c.path)));
    const bj::value& tm = form.as_object().at("technical_metadata");
    EXPECT_EQ(Int(tm, "filesize"), static_cast<int64_t>(fs::file_size(c.path)));
    const std::string mime = Tool({"file", "-b", "--mime-type", c.path.string()});
    EXPECT_EQ(Text(tm, "mime_type") + "\n", mime);
    if (c.name == "photo.jpg" || c.name == "remote.png") {
      const std::string wh = Tool({"identify", "-format", "%w %h", c.path.string()});
      EXPECT_EQ(std::to_string(Int(tm, "width")) + " " + std::to_string(Int(tm, "height")), wh);
    }
  }
  // Every row was worked and removed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_queue"), 0);
}

// A remote source that is there for the check of the upload (HEAD) but
// answers 404 to the copy (GET).
constexpr const char* kVanishing = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", "100")
        self.end_headers()
    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), H).serve_forever()
)";

// A copy whose source answers 404 fails the file; the receipt stays on the
// file as the "Job" group, without signatures.
TEST_P(Worker, FailedCopyLeavesTheReceiptOnTheFile) {
  const std::string ip = OwnNonLoopbackIPv4();
  ASSERT_FALSE(ip.empty());
  const uint16_t webPort = base::test::FreePort();
  base::test::Background web({"python3", "-c", kVanishing, ip, std::to_string(webPort)}, {},
                             dir_ / "http.log");
  const std::string origin = "http://" + ip + ":" + std::to_string(webPort);
  ASSERT_TRUE(Eventually([&] { return Curl(origin + "/here.png", {"-I"}).status == 200; }));
  const CurlAnswer a =
      Api("/uxo/rput?produce_versions=no&url=" + origin + "/here.png", {"-X", "POST"});
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t id = Int(a.Json(), "0._id");
  const bj::value form = Finished(id);
  EXPECT_EQ(Text(form, "status"), "failed") << json::Write(form);
  std::string metadata;
  db_->Query(rowsmith::Context{}, metadata, "SELECT metadata FROM file WHERE id = ?", {id});
  EXPECT_NE(metadata.find("\"Job\""), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("404"), std::string::npos) << metadata;
  // The signed upload URL the job got shows with its signature masked.
  EXPECT_NE(metadata.find("signature=***"), std::string::npos) << metadata;
  EXPECT_FALSE(std::regex_search(metadata, std::regex("signature=[^*]"))) << metadata;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_queue"), 0);
}

TEST_P(Worker, BackendJobUrlsMustBeSigned) {
  Tool({"convert", "-size", "30x20", "xc:green", (files_ / "small.jpg").string()});
  const int64_t id = Upload(files_ / "small.jpg");
  ASSERT_EQ(Text(Finished(id), "status"), "done");
  const std::string file = "/file/" + std::to_string(id);
  const std::string obj = "file/" + std::to_string(id);
  // URLs as the server signs them for jobs, and forged ones.
  const auto sign = [&](const std::string& path, const std::string& o, const std::string& method,
                        std::chrono::seconds validity, const std::string& key = kSigningKey) {
    boost::urls::url base(Backend(path));
    return storage::UrlSigner(base, key).URLFromKey(o, method, validity);
  };
  const std::string progress =
      sign(file + "/progress", obj + "/progress", "POST", std::chrono::hours(1));
  std::string altered = progress;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, method, url;
    int status;
  } cases[] = {
      {"unsigned progress", "POST", Backend(file + "/progress"), 403},
      {"altered signature", "POST", altered, 403},
      {"expired", "POST",
       sign(file + "/progress", obj + "/progress", "POST", std::chrono::seconds(-5)), 403},
      {"another key", "POST",
       sign(file + "/progress", obj + "/progress", "POST", std::chrono::hours(1),
            "another-key-0123456789abcdefghijk"),
       403},
      {"signed for GET", "POST",
       sign(file + "/progress", obj + "/progress", "GET", std::chrono::hours(1)), 403},
      {"signed for another file", "POST",
       sign(file + "/progress", "file/999/progress", "POST", std::chrono::hours(1)), 403},
      {"unsigned file", "GET", Backend(file), 403},
      {"the progress URL used for the bytes", "GET",
       sign(file, obj + "/progress", "POST", std::chrono::hours(1)), 403},
      {"the bytes", "GET", sign(file, obj, "GET", std::chrono::hours(1)), 200},
      {"unsigned blob", "GET", Backend("/fileblob/local?obj=x"), 403},
      {"unknown location", "GET", Backend("/fileblob/nowhere?obj=x"), 400},
      {"start page", "GET", Backend("/"), 200},
      {"metrics", "GET", Backend("/metrics"), 200},
      {"health", "GET", Backend("/healthz"), 200},
      {"progress", "POST", progress, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlAnswer a = Curl(c.url, {"-X", c.method, "-d", R"({"percent": 42.5, "status": "x"})"});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.name == "the bytes") {
      EXPECT_EQ(a.body, base::test::ReadFile(files_ / "small.jpg"));
    }
    // Nothing but the signed progress post changed the file.
    std::string status;
    db_->Query(rowsmith::Context{}, status, "SELECT status FROM file WHERE id = ?", {id});
    EXPECT_EQ(status, c.name == "progress" ? "processing" : "done");
  }
  double percent = 0;
  db_->Query(rowsmith::Context{}, percent, "SELECT status_percent_done FROM file WHERE id = ?",
             {id});
  EXPECT_EQ(percent, 42.5);

  // The blob of the file through URLs signed for the local location.
  std::string key, prefix;
  db_->Query(rowsmith::Context{}, key, "SELECT location_key FROM file WHERE id = ?", {id});
  const bj::value locations = Json("GET", "/system/location/list", root_);
  for (const bj::value& l : Array(locations, "")) {
    if (Text(l, "name") == "local") prefix = Text(l, "prefix");
  }
  const std::string bytes = base::test::ReadFile(files_ / "small.jpg");
  const std::string get = sign("/fileblob/local", prefix + key, "GET", std::chrono::hours(1));
  const std::string put = sign("/fileblob/local", prefix + key, "PUT", std::chrono::hours(1));
  const CurlAnswer whole = Curl(get, {});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  const CurlAnswer part = Curl(get, {"-H", "Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 10));
  const CurlAnswer head = Curl(get, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("\r\n\r\n") + 4, head.body.size()) << "HEAD answered a body";
  EXPECT_EQ(Curl(put, {}).status, 403) << "a URL signed for PUT read with GET";
  EXPECT_EQ(Curl(get, {"-X", "PUT", "--data-binary", "other"}).status, 403)
      << "a URL signed for GET used with PUT";
  EXPECT_EQ(Curl(Backend("/fileblob/local?obj=" + prefix + key), {}).status, 403);
  EXPECT_EQ(base::test::ReadFile(dir_ / "storage" / (prefix + key)), bytes) << "the blob changed";
}

// A second server process on the same PostgreSQL database, with workers
// of its own and no exec server: both drain one queue, no row runs twice
// (one metadata read per file) and every row ends deleted.
using TwoProcesses = Worker;

TEST_P(TwoProcesses, ShareTheQueue) {
  std::string cfg = base::test::ReadFile(dir_ / "vyro.yml");
  const uint16_t port2 = base::test::FreePortPair();
  cfg = Replaced(cfg, "127.0.0.1:" + std::to_string(port_) + "\n",
                 "127.0.0.1:" + std::to_string(port2) + "\n");
  cfg = Replaced(cfg, "127.0.0.1:" + std::to_string(port_ + 1) + "\n",
                 "127.0.0.1:" + std::to_string(port2 + 1) + "\n");
  cfg = Replaced(cfg, (dir_ / "search").string(), (dir_ / "search2").string());
  cfg = cfg.substr(0, cfg.find(extraServicesConfig_));  // no exec server of its own
  base::test::WriteFile(dir_ / "vyro2.yml", cfg);
  Program second(dir_, "second", {"server", "-c", (dir_ / "vyro2.yml").string()});
  ASSERT_TRUE(second.WaitFor("VYRO started [ api@127.0.0.1:", std::chrono::seconds(120)))
      << second.Err();

  // The uploads trickle in over more than one worker period (10 s), so that
  // the workers of both processes wake while rows wait: a worker that finds
  // rows drains them all, and a burst would go to whichever woke first.
  // Should the second process's workers still have woken only right after
  // the first's, more files follow, one a second, for up to 30 s.
  std::vector<int64_t> ids;
  for (int i = 0; i < 46; ++i) {
    if (i >= 16 && second.Err().find("metadata: FILE:") != std::string::npos) break;
    const fs::path p = files_ / ("p" + std::to_string(i) + ".png");
    Tool({"convert", "-size", std::to_string(10 + i) + "x10", "xc:green", p.string()});
    ids.push_back(Upload(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(i < 16 ? 900 : 1000));
  }
  for (int64_t id : ids) EXPECT_EQ(Text(Finished(id), "status"), "done") << id;
  EXPECT_TRUE(Eventually([&] { return Count("SELECT COUNT(*) FROM file_queue") == 0; }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_METADATA'"),
            static_cast<int64_t>(ids.size()));
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT object_id) FROM event WHERE type = 'FILE_METADATA'"),
            static_cast<int64_t>(ids.size()));
  // Both processes worked rows.
  const std::string first = base::test::ReadFile(dir_ / "server1.err");
  const std::string other = second.Err();
  EXPECT_NE(first.find("metadata: FILE:"), std::string::npos);
  EXPECT_NE(other.find("metadata: FILE:"), std::string::npos) << other.substr(0, 2000);
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0) << second.Err();
}

TEST_P(Worker, MetadataTagsAreTheToolsList) {
  const CurlAnswer a = Api("/xmlmapping/tags", {});
  ASSERT_EQ(a.status, 200) << a.body.substr(0, 500);
  const fs::path out = dir_ / "tags.json";
  base::test::WriteFile(out, a.body);
  const std::string n = Tool({"jq", "length", out.string()});
  EXPECT_GT(std::atoi(n.c_str()), 0) << a.body.substr(0, 500);
}

// Server processes share a database on PostgreSQL only.
INSTANTIATE_TEST_SUITE_P(Postgres, TwoProcesses,
                         testing::Values(Variant{"postgres", Road::kInProcess}), VariantName);

INSTANTIATE_TEST_SUITE_P(Drivers, Worker,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
