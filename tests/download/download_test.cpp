// File delivery of the vyro program of this build on SQLite and PostgreSQL,
// with its exec server, over HTTP as curl asks: stored bytes from a local
// directory and from s3rver (a location that allows redirects and one that
// does not) and from a remote web server, byte ranges, HEAD, dispositions
// and cache headers, the checks of the delivery URLs, members of stored ZIP
// archives, images resized on request, download events and the backend's
// unchecked route for jobs. File records are written into the database as
// the file store keeps them, their bytes into the storage itself.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <boost/url.hpp>

#include "execserver_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"
#include "storage/url_signer.h"

namespace vyro::endtoend {
namespace {

constexpr const char* kExecSecret = "secret-of-the-download-test";
constexpr const char* kSigningKey = "d0123456789abcdefghijklmnopqrstu";

std::string Tool(const std::vector<std::string>& argv) {
  const base::test::Result r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

// What curl received: status, headers (names in lower case, the last
// answer's when it followed redirects) and body.
struct Got {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bj::value Json() const {
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return ec ? bj::value(nullptr) : v;
  }
};

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

class Download : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    ASSERT_NO_FATAL_FAILURE(UseS3());
    execPort_ = base::test::FreePort();
    extraVyroConfig_ += std::string("  urlSigningKey: ") + kSigningKey + "\n";
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort_) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 4\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort_, kExecSecret, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    ASSERT_NE(extraServicesConfig_, "") << "vyro.example.yml has no exec-server section";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    ASSERT_GT(local_, 0);
    prefix_ = "run-" + dir_.filename().string() + "/";
    s3_ = NewS3Location("plain", prefix_);
    s3Redirect_ = NewS3Location("redirecting", prefix_);
    ASSERT_GT(s3_, 0);
    ASSERT_GT(s3Redirect_, 0);
    bj::value loc = Json("GET", "/system/location/" + std::to_string(s3Redirect_), root_);
    loc.as_object()["allow_redirect"] = true;
    Call("PUT", "/system/location/" + std::to_string(s3Redirect_), root_, json::Write(loc));
    NewUser("alice", {});
    NewUser("bob", {});
    files_ = dir_ / "files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
  }

  // curl with the arguments against the URL, as the user when a token is
  // given.
  Got Curl(const std::string& url, const std::string& token,
           const std::vector<std::string>& args = {}) {
    const fs::path out = dir_ / "curl.out";
    const fs::path head = dir_ / "curl.head";
    std::vector<std::string> argv = {"curl", "-s",          "-o", out.string(),
                                     "-D",   head.string(), "-w", "%{http_code}"};
    if (!token.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + token);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    fs::remove(out);
    const base::test::Result r = base::test::Run(argv);
    Got g;
    g.status = std::atoi(r.out.c_str());
    g.body = fs::exists(out) ? base::test::ReadFile(out) : "";
    std::istringstream lines(base::test::ReadFile(head));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) g.headers.clear();
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      g.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return g;
  }
  std::string Api(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + pathAndQuery;
  }
  std::string Backend(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_ + 1) + pathAndQuery;
  }
  static std::string DownloadPath(int64_t id, const std::string& hash, const std::string& version) {
    return "/uxo/download/" + std::to_string(id) + "/" + hash + "/" + version;
  }

  std::string S3Url(const std::string& key) const {
    return "http://" + S3Setting("ENDPOINT") + "/" + S3Setting("BUCKET") + "/" + prefix_ + key;
  }
  int S3(const std::vector<std::string>& args, const std::string& key) {
    std::vector<std::string> argv = {
        "curl",        "-s",
        "-o",          "/dev/null",
        "-w",          "%{http_code}",
        "--aws-sigv4", "aws:amz:" + S3Setting("REGION") + ":s3",
        "--user",      S3Setting("ACCESS_KEY") + ":" + S3Setting("SECRET_KEY"),
        "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(S3Url(key));
    return std::atoi(base::test::Run(argv).out.c_str());
  }
  // Writes the bytes under the key of the location.
  void Store(int64_t location, const std::string& key, const std::string& bytes) {
    if (location == local_) {
      base::test::WriteFile(dir_ / "storage" / key, bytes);
      return;
    }
    const fs::path p = files_ / "s3.put";
    base::test::WriteFile(p, bytes);
    ASSERT_EQ(S3({"-X", "PUT", "--data-binary", "@" + p.string()}, key), 200) << key;
  }
  void Unstore(int64_t location, const std::string& key) {
    if (location == local_) {
      fs::remove(dir_ / "storage" / key);
    } else {
      EXPECT_EQ(S3({"-X", "DELETE"}, key), 204) << key;
    }
  }

  struct Row {
    int64_t id = 0;
    std::optional<int64_t> parent;
    std::string filename;
    int64_t size = 0;
    std::string mimetype = "application/octet-stream";
    std::optional<std::string> hash;
    std::string version;  // empty for an original
    std::optional<int64_t> location;
    std::optional<std::string> key;
    std::optional<std::string> remote;
    std::string metadata = "{}";
    std::string uploader = "alice";
  };
  // The file record as the file store keeps it, uploaded by alice unless
  // the row names another user.
  void Insert(const Row& r) {
    const std::string ext = r.filename.substr(r.filename.rfind('.') + 1);
    db_->Exec(
        rowsmith::Context{},
        "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
        "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
        "object_ids, metadata, is_original, location_id, location_key, remote_url) VALUES "
        "(?, ?, '2023-04-05 06:07:08', ?, ?, ?, ?, ?, ?, ?, '', 'done', '', '', ?, ?, ?, ?, ?)",
        {r.id, r.parent, users_.at(r.uploader).id, r.filename, r.size, ext, r.mimetype, r.hash,
         r.version, r.metadata, !r.parent.has_value(), r.location, r.key, r.remote});
  }
  // A stored original of the bytes in the location.
  void StoredFile(int64_t id, int64_t location, const std::string& bytes,
                  const std::string& filename = "data.bin") {
    const std::string key = "originals/f" + std::to_string(id) + "-" + filename;
    ASSERT_NO_FATAL_FAILURE(Store(location, key, bytes));
    Insert({.id = id,
            .filename = filename,
            .size = static_cast<int64_t>(bytes.size()),
            .hash = "h" + std::to_string(id),
            .location = location,
            .key = key});
  }

  // Books with a files column "photo" in the pool "shelf", whose books
  // bob may read through their mask and whose files he may see (asset_show,
  // not asset_download); alice has no right there.
  void ShelfBobReads() {
    const auto with = [](std::string text, const std::string& after, const std::string& add) {
      const size_t at = text.find(after);
      EXPECT_NE(at, std::string::npos) << after;
      if (at != std::string::npos) text.insert(at + after.size(), add);
      return text;
    };
    const std::string schema =
        with(kSchema, R"("name": "pages", "type": "number", "column_id": 24},)",
             R"({"kind": "column", "name": "photo", "type": "files", "column_id": 27},)");
    const std::string masks =
        with(kMasks, R"({"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)",
             R"( "search": {"expert": true, "facet": true}},
         {"kind": "field", "column_id": 27, "edit": {"mode": "edit"},
          "output": {"detail": true}, "search": {"expert": true}},
         {"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)");
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
    StoreFilesIn(local_);
    const std::string type = std::to_string(bookType_);
    const std::string mask = std::to_string(masks_.at("book_all"));
    NewPool("shelf", "system:standard",
            R"({"who": )" + Who("user", users_.at("bob").id) +
                R"(, "rights": {"read": {"objecttype_ids": [)" + type +
                R"(]}, "mask": {"mask_ids": {")" + type + R"(": [)" + mask +
                R"(]}}, "asset_show": {}}})");
  }

  int64_t Count(const std::string& sql, const rowsmith::Args& args = {}) {
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }
  // The infos of the file's events of the type, as stored.
  std::vector<bj::value> Events(const std::string& type, int64_t file) {
    std::vector<std::string> infos;
    db_->Query(rowsmith::Context{}, infos,
               "SELECT info FROM event WHERE type = ? AND basetype = 'file' AND object_id = ? "
               "ORDER BY id",
               {type, file});
    std::vector<bj::value> out;
    for (const std::string& i : infos) out.push_back(bj::parse(i));
    return out;
  }

  uint16_t execPort_ = 0;
  std::shared_ptr<rowsmith::DB> db_;
  fs::path files_;
  std::string prefix_;
  int64_t local_ = 0;
  int64_t s3_ = 0;
  int64_t s3Redirect_ = 0;
};

TEST_P(Download, StoredBytesAreRedirectedOrStreamedWithRangesAndCacheHeaders) {
  const std::string& alice = users_.at("alice").token;
  const std::string bytes = RandomBytes(1000, 121);
  struct Location {
    std::string name;
    int64_t id;
    bool redirects;
  } locations[] = {
      {"local", local_, false}, {"s3", s3_, false}, {"s3 redirecting", s3Redirect_, true}};
  int64_t id = 700;
  for (const Location& l : locations) {
    SCOPED_TRACE(l.name);
    ++id;
    ASSERT_NO_FATAL_FAILURE(StoredFile(id, l.id, bytes));
    const std::string url = Api(DownloadPath(id, "h" + std::to_string(id), "original"));

    const Got plain = Curl(url, alice);
    if (l.redirects) {
      // The storage location sends the bytes, the server none.
      EXPECT_EQ(plain.status, 308) << plain.body;
      EXPECT_EQ(plain.Header("cache-control"), "no-cache, must-revalidate");
      EXPECT_EQ(plain.body, "");
      EXPECT_EQ(plain.Header("location").rfind(S3Url(""), 0), 0u) << plain.Header("location");
      const Got followed = Curl(url, alice, {"-L"});
      EXPECT_EQ(followed.status, 200);
      EXPECT_TRUE(followed.body == bytes);
    } else {
      EXPECT_EQ(plain.status, 200) << plain.body;
      EXPECT_TRUE(plain.body == bytes);
      // A session's download stays in that user's caches.
      EXPECT_EQ(plain.Header("cache-control"), "max-age=2592000, private");
      EXPECT_EQ(plain.Header("content-length"), "1000");
      EXPECT_EQ(plain.Header("content-type"), "application/octet-stream");
      EXPECT_EQ(plain.Header("content-disposition"), "");
    }

    // A file name, or an attachment, is always streamed by the server.
    struct Case {
      std::string name, query;
      std::vector<std::string> args;
      int status;
      std::string body, disposition, contentRange, contentLength;
    } cases[] = {
        {"file name",
         "?filename=a%20b.bin",
         {},
         200,
         bytes,
         "inline; filename*=UTF-8''a%20b.bin",
         "",
         "1000"},
        {"attachment", "?disposition=attachment", {}, 200, bytes, "attachment", "", "1000"},
        {"first bytes",
         "?filename=x.bin",
         {"--range", "0-99"},
         206,
         bytes.substr(0, 100),
         "inline; filename*=UTF-8''x.bin",
         "bytes 0-99/1000",
         "100"},
        {"middle bytes",
         "?filename=x.bin",
         {"--range", "500-599"},
         206,
         bytes.substr(500, 100),
         "inline; filename*=UTF-8''x.bin",
         "bytes 500-599/1000",
         "100"},
        {"suffix",
         "?filename=x.bin",
         {"--range", "-10"},
         206,
         bytes.substr(990),
         "inline; filename*=UTF-8''x.bin",
         "bytes 990-999/1000",
         "10"},
        {"head", "?filename=x.bin", {"-I"}, 200, "", "inline; filename*=UTF-8''x.bin", "", "1000"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Got g = Curl(url + c.query, alice, c.args);
      EXPECT_EQ(g.status, c.status) << g.body.substr(0, 200);
      if (c.name == "head") {
        // curl writes the header block where the body would go.
        EXPECT_EQ(g.body.find(bytes.substr(0, 16)), std::string::npos);
        EXPECT_LT(g.body.size(), 1000u);
      } else {
        EXPECT_TRUE(g.body == c.body) << g.body.size() << " bytes";
      }
      EXPECT_EQ(g.Header("content-disposition"), c.disposition);
      EXPECT_EQ(g.Header("content-range"), c.contentRange);
      EXPECT_EQ(g.Header("content-length"), c.contentLength);
    }
    // A range that lies beyond the file.
    const Got beyond = Curl(url + "?filename=x.bin", alice, {"--range", "2000-2100"});
    EXPECT_EQ(beyond.status, 406) << beyond.body;
    EXPECT_TRUE(beyond.Json().is_object()) << beyond.body;
    EXPECT_NE(beyond.body.find("invalid range"), std::string::npos) << beyond.body;

    // An object removed behind the server's back: its storage's error page
    // is no content of the file.
    Unstore(l.id, "originals/f" + std::to_string(id) + "-data.bin");
    for (const std::string q : {"?filename=x.bin", "?filename=x.bin&disposition=attachment"}) {
      const Got gone = Curl(url + q, alice);
      EXPECT_EQ(gone.status, 404) << q << ": " << gone.body;
      EXPECT_EQ(Text(gone.Json(), "code"), "ResourceNotFound") << gone.body;
      EXPECT_EQ(Text(gone.Json(), "parameters.resource"), std::to_string(id)) << gone.body;
      EXPECT_EQ(gone.body.find("NoSuchKey"), std::string::npos) << gone.body;
    }
  }
}

TEST_P(Download, DeliveryUrlsAreCheckedByHashVersionAndAccess) {
  const std::string& alice = users_.at("alice").token;
  const std::string& bob = users_.at("bob").token;
  ASSERT_NO_FATAL_FAILURE(StoredFile(801, local_, "with a hash"));
  // An original without a hash, and a version of it.
  ASSERT_NO_FATAL_FAILURE(Store(local_, "originals/f802", "without a hash"));
  Insert({.id = 802,
          .filename = "plain.txt",
          .size = 14,
          .location = local_,
          .key = "originals/f802"});
  ASSERT_NO_FATAL_FAILURE(Store(local_, "versions/f803", "the preview"));
  Insert({.id = 803,
          .parent = 802,
          .filename = "plain-preview.txt",
          .size = 11,
          .hash = "h803",
          .version = "preview",
          .location = local_,
          .key = "versions/f803"});
  // A record whose bytes are nowhere.
  Insert({.id = 804, .filename = "lost.bin", .size = 5, .hash = "h804"});

  struct Case {
    std::string name, path, token;
    int status;
    std::string body, code, resource;
  } cases[] = {
      {"hash", DownloadPath(801, "h801", "original"), alice, 200, "with a hash", "", ""},
      {"nohash for a file with a hash", DownloadPath(801, "nohash", "original"), alice, 403, "",
       "InsufficientRights", "801/nohash/original"},
      {"wrong hash", DownloadPath(801, "h802", "original"), alice, 403, "", "InsufficientRights",
       "801/h802/original"},
      {"an original asked as a version", DownloadPath(801, "h801", "preview"), alice, 403, "",
       "InsufficientRights", "801/h801/preview"},
      {"nohash for a file without one", DownloadPath(802, "nohash", "original"), alice, 200,
       "without a hash", "", ""},
      {"a version asked as original", DownloadPath(803, "h803", "original"), alice, 403, "",
       "InsufficientRights", "803/h803/original"},
      {"a version", DownloadPath(803, "h803", "preview"), alice, 200, "the preview", "", ""},
      {"no right to the file", DownloadPath(801, "h801", "original"), bob, 403, "",
       "InsufficientRights", "File"},
      {"no right to the version", DownloadPath(803, "h803", "preview"), bob, 403, "",
       "InsufficientRights", "File"},
      {"unknown file", DownloadPath(99999, "h1", "original"), alice, 404, "", "ResourceNotFound",
       "file 99999"},
      {"not a number", "/uxo/download/abc/h1/original", alice, 404, "", "ResourceNotFound",
       "file 0"},
      {"no URL", DownloadPath(804, "h804", "original"), alice, 404, "", "ResourceNotFound", "804"},
      {"no login", DownloadPath(801, "h801", "original"), "", 403, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got g = Curl(Api(c.path), c.token);
    EXPECT_EQ(g.status, c.status) << g.body;
    if (c.status == 200) {
      EXPECT_EQ(g.body, c.body);
      continue;
    }
    if (c.code.empty()) continue;
    EXPECT_EQ(Text(g.Json(), "code"), c.code) << g.body;
    EXPECT_EQ(Text(g.Json(), "parameters.resource"), c.resource) << g.body;
  }
  // The delivery URL of a record is the one it carries.
  const bj::value rec = Json("GET", "/uxo?ids=%5B803%5D", alice);
  const std::string versionUrl = Text(rec, "803.versions.preview.url");
  ASSERT_NE(versionUrl.find("/api/v1/uxo/download/803/h803/preview"), std::string::npos)
      << versionUrl;
  EXPECT_EQ(Curl(versionUrl, alice).body, "the preview");
}

TEST_P(Download, RemoteFilesZipMembersAndTheBackendRoute) {
  const std::string& alice = users_.at("alice").token;
  // A remote file left on its web server is always fetched by the server,
  // even from a location's point of view it could not redirect.
  const fs::path served = dir_ / "served";
  fs::create_directories(served);
  base::test::WriteFile(served / "remote.txt", "remote bytes 0123456789");
  const uint16_t webPort = base::test::FreePort();
  base::test::Background web({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                              std::to_string(webPort), "--directory", served.string()},
                             {}, dir_ / "http.log");
  ASSERT_TRUE(Eventually([&] { return base::test::PortAccepts(webPort); }));
  Insert({.id = 811,
          .filename = "remote.txt",
          .size = 23,
          .mimetype = "text/plain",
          .hash = "h811",
          .remote = "http://127.0.0.1:" + std::to_string(webPort) + "/remote.txt"});
  const std::string remote = Api(DownloadPath(811, "h811", "original"));
  const Got whole = Curl(remote, alice);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "remote bytes 0123456789");
  EXPECT_EQ(whole.Header("content-type"), "text/plain");
  // A path inside an archive means nothing for a file that is not stored.
  EXPECT_EQ(Curl(remote + "/2.jpg", alice).body, "remote bytes 0123456789");
  // Its server ignores ranges: the client gets what it sent, as the whole
  // file, not under a partial answer's header.
  const Got part = Curl(remote, alice, {"--range", "7-11"});
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, "remote bytes 0123456789");
  EXPECT_EQ(part.Header("content-range"), "");

  // A page archive stored as a version: the path after the version names
  // its member.
  Tool({"python3", "-c",
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('1.jpg', 'page one')\n"
        "    z.writestr('2.jpg', 'page two, a little longer')\n",
        (files_ / "pages.zip").string()});
  const std::string zip = base::test::ReadFile(files_ / "pages.zip");
  ASSERT_NO_FATAL_FAILURE(StoredFile(812, local_, "the scanned book", "book.pdf"));
  ASSERT_NO_FATAL_FAILURE(Store(local_, "versions/f813.zip", zip));
  Insert({.id = 813,
          .parent = 812,
          .filename = "book-pages.zip",
          .size = static_cast<int64_t>(zip.size()),
          .mimetype = "application/zip",
          .hash = "h813",
          .version = "pages",
          .location = local_,
          .key = "versions/f813.zip"});
  const std::string pages = Api(DownloadPath(813, "h813", "pages"));
  EXPECT_EQ(Curl(pages + "/2.jpg", alice).body, "page two, a little longer");
  EXPECT_EQ(Curl(pages + "/1.jpg", alice).body, "page one");
  const Got ranged = Curl(pages + "/2.jpg", alice, {"--range", "0-7"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "page two");
  EXPECT_TRUE(Curl(pages, alice).body == zip);
  EXPECT_EQ(Curl(pages + "/3.jpg", alice).status / 100, 4);

  // The backend delivers any file by id to signed URLs, without hash,
  // version or access checks; the API listener has no such route.
  const auto sign = [&](int64_t id, const std::string& obj) {
    boost::urls::url base(Backend("/file/" + std::to_string(id)));
    return storage::UrlSigner(base, kSigningKey).URLFromKey(obj, "GET", std::chrono::hours(1));
  };
  const Got job = Curl(sign(813, "file/813"), "");
  EXPECT_EQ(job.status, 200);
  EXPECT_TRUE(job.body == zip);
  EXPECT_EQ(Curl(sign(811, "file/811"), "").body, "remote bytes 0123456789");
  // Jobs follow no redirect: a location that allows them still streams.
  ASSERT_NO_FATAL_FAILURE(StoredFile(814, s3Redirect_, "redirectable bytes"));
  const Got streamed = Curl(sign(814, "file/814"), "");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, "redirectable bytes");
  EXPECT_EQ(Curl(Api(DownloadPath(814, "h814", "original")), alice).status, 308);
  EXPECT_EQ(Curl(sign(812, "file/813"), "").status, 403);
  EXPECT_EQ(Curl(Backend("/file/812"), "").status, 403);
  EXPECT_EQ(Curl(Backend("/file/99999"), "").status, 403);
  for (const std::string path : {"/file/812", "/uxo/file/812"}) {
    const Got api = Curl(Api(path), alice);
    EXPECT_NE(api.status, 200) << path;
    EXPECT_EQ(api.body.find("the scanned book"), std::string::npos) << path;
  }
}

TEST_P(Download, AttachmentsRecordTheirDownloadEvents) {
  const std::string& alice = users_.at("alice").token;
  ASSERT_NO_FATAL_FAILURE(StoredFile(821, local_, RandomBytes(1000, 7)));
  const std::string url = Api(DownloadPath(821, "h821", "original"));
  EXPECT_EQ(Curl(url, alice).status, 200);
  EXPECT_EQ(Curl(url + "?filename=x.bin", alice).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type LIKE 'FILE_DOWNLOAD%'"), 0);

  const Got got = Curl(url + "?disposition=attachment&event.info=%7B%22export%22%3A12%7D", alice);
  EXPECT_EQ(got.status, 200);
  ASSERT_TRUE(Eventually([&] { return Events("FILE_DOWNLOAD", 821).size() == 1; }));
  const bj::value info = Events("FILE_DOWNLOAD", 821).front();
  EXPECT_EQ(Int(info, "export"), 12) << json::Write(info);
  EXPECT_EQ(Int(info, "bytes_count"), 1000) << json::Write(info);
  EXPECT_EQ(Int(info, "statuscode"), 200) << json::Write(info);
  EXPECT_EQ(Int(info, "file._id"), 821) << json::Write(info);
  EXPECT_NE(Text(info, "url").find("/api/v1/uxo/download/821/h821/original?"), std::string::npos);
  EXPECT_FALSE(info.as_object().contains("produce_params")) << json::Write(info);
  EXPECT_FALSE(info.as_object().contains("error")) << json::Write(info);

  // Event information that is no JSON object is refused before delivery.
  const Got bad = Curl(url + "?disposition=attachment&event.info=%5B1%5D", alice);
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Unable to parse event info"), std::string::npos) << bad.body;

  // A failed delivery records its error.
  fs::remove(dir_ / "storage" / "originals/f821-data.bin");
  EXPECT_EQ(Curl(url + "?disposition=attachment", alice).status, 404);
  ASSERT_TRUE(Eventually([&] { return Events("FILE_DOWNLOAD_ERROR", 821).size() == 1; }));
  const bj::value failed = Events("FILE_DOWNLOAD_ERROR", 821).front();
  EXPECT_NE(Text(failed, "error").find("Resource 821 not found"), std::string::npos)
      << json::Write(failed);
  EXPECT_EQ(Int(failed, "statuscode"), 404) << json::Write(failed);

  // A client that leaves early: the event is stored after its request
  // ended, and a client that went away is no failed delivery.
  ASSERT_NO_FATAL_FAILURE(StoredFile(822, local_, RandomBytes(size_t{64} << 20, 8)));
  Curl(Api(DownloadPath(822, "h822", "original")) + "?disposition=attachment", alice,
       {"--limit-rate", "200k", "--max-time", "1"});
  ASSERT_TRUE(Eventually([&] { return Events("FILE_DOWNLOAD", 822).size() == 1; }));
  EXPECT_TRUE(Events("FILE_DOWNLOAD_ERROR", 822).empty());
  // The refused event information recorded nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type LIKE 'FILE_DOWNLOAD%'"), 3);

  // Concurrent downloads, each event with the client's address; a clean
  // shutdown right after them loses none of their events.
  ASSERT_NO_FATAL_FAILURE(StoredFile(823, local_, RandomBytes(1000, 9)));
  const std::string burst =
      "for i in $(seq 40); do curl -s -o /dev/null -H 'Authorization: Bearer " + alice + "' '" +
      Api(DownloadPath(823, "h823", "original")) + "?disposition=attachment' & done; wait";
  ASSERT_EQ(base::test::Run({"sh", "-c", burst}).exit, 0);
  StopServer();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM event WHERE type = 'FILE_DOWNLOAD' AND object_id = 823 "
                  "AND remote_addr LIKE '127.0.0.1%'"),
            40);
}

TEST_P(Download, ImagesAreResizedOnRequest) {
  const std::string& alice = users_.at("alice").token;
  Tool({"convert", "-size", "300x200", "xc:green", (files_ / "photo.jpg").string()});
  const std::string jpg = base::test::ReadFile(files_ / "photo.jpg");
  ASSERT_NO_FATAL_FAILURE(Store(local_, "originals/f831.jpg", jpg));
  Insert({.id = 831,
          .filename = "photo.jpg",
          .size = static_cast<int64_t>(jpg.size()),
          .mimetype = "image/jpeg",
          .hash = "h831",
          .location = local_,
          .key = "originals/f831.jpg",
          .metadata = R"({"_technical_metadata":{"width":300,"height":200}})"});
  ASSERT_NO_FATAL_FAILURE(StoredFile(832, local_, "%PDF-1.4 not really", "doc.pdf"));
  const std::string url = Api(DownloadPath(831, "h831", "original"));

  const auto identify = [&](const Got& g) {
    base::test::WriteFile(files_ / "resized", g.body);
    return Tool({"identify", "-format", "%m %wx%h", (files_ / "resized").string()});
  };
  struct Case {
    std::string query, identified;
  } cases[] = {
      {"?size=60", "JPEG 60x40"},      {"?width=30", "JPEG 30x20"},
      {"?height=100", "JPEG 150x100"}, {"?size=60&format=png", "PNG 60x40"},
      {"?format=png", "PNG 300x200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Got g = Curl(url + c.query, alice);
    ASSERT_EQ(g.status, 200) << g.body.substr(0, 300);
    EXPECT_EQ(identify(g), c.identified);
  }
  // With an attachment the event names the parameters.
  EXPECT_EQ(Curl(url + "?size=60&disposition=attachment", alice).status, 200);
  ASSERT_TRUE(Eventually([&] { return Events("FILE_DOWNLOAD", 831).size() == 1; }));
  EXPECT_EQ(Int(Events("FILE_DOWNLOAD", 831).front(), "produce_params.size"), 60);

  // Only images are resized.
  const Got pdf = Curl(Api(DownloadPath(832, "h832", "original")) + "?size=60", alice);
  EXPECT_EQ(pdf.status, 400) << pdf.body;
  EXPECT_NE(pdf.body.find("unable to deliver resized image: unable to resize non supported class"),
            std::string::npos)
      << pdf.body;

  // Parameters outside their forms never reach a job.
  for (const std::string q :
       {"?size=-1", "?size=0", "?width=0&size=60", "?size=10001", "?width=1.5", "?height=%2210%22",
        "?size=abc", "?format=exe", "?format=..%2Fjpg", "?format=jpg%20-write%20x",
        "?size=60&format=pdf"}) {
    const Got g = Curl(url + q, alice);
    EXPECT_EQ(g.status, 400) << q << ": " << g.body;
    EXPECT_EQ(g.body.find("JFIF"), std::string::npos) << q;
  }
}

// A file reached through a book: the show right on the book's pool lets
// its original be delivered, without the download right.
TEST_P(Download, ShowRightSufficesWithoutTheDownloadRight) {
  ASSERT_NO_FATAL_FAILURE(ShelfBobReads());
  base::test::WriteFile(files_ / "cover.bin", "the cover's bytes");
  const Got up = Curl(Api("/uxo/put"), root_, {"-F", "file=@" + (files_ / "cover.bin").string()});
  ASSERT_EQ(up.status, 200) << up.body;
  const int64_t id = Int(up.Json(), "0._id");
  const std::string url = Text(up.Json(), "0.versions.original.url");
  ASSERT_NE(url.find("/api/v1/uxo/download/" + std::to_string(id) + "/"), std::string::npos)
      << up.body;
  const std::string fileUrl =
      url.rfind("http", 0) == 0 ? url : "http://127.0.0.1:" + std::to_string(port_) + url;
  // Before a book holds it, bob sees nothing of it.
  EXPECT_EQ(Curl(fileUrl, users_.at("bob").token).status, 403);
  Call("POST", "/db/book", root_,
       R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
       R"("_pool": {"pool": {"_id": )" +
           std::to_string(PoolId("shelf")) + R"(}}, "title": "held", "photo": [{"_id": )" +
           std::to_string(id) + R"(, "preferred": true}]}}])");
  const Got bob = Curl(fileUrl, users_.at("bob").token);
  EXPECT_EQ(bob.status, 200) << bob.body;
  EXPECT_EQ(bob.body, "the cover's bytes");
  const bj::value seen =
      Json("GET", "/uxo?ids=%5B" + std::to_string(id) + "%5D", users_.at("bob").token);
  EXPECT_FALSE(At(seen, std::to_string(id) + ".versions.original._download_allowed").as_bool())
      << json::Write(seen);
  EXPECT_EQ(Curl(fileUrl, users_.at("alice").token).status, 403);
}

// A file is shown as part of an object the caller may read: the versions
// outside rights management are granted to every user, but a user who may
// not read the book that holds the file gets none of them, and neither
// do asset rights without the read right.
TEST_P(Download, VersionsOutsideRightsManagementOnlyThroughAReadableHolder) {
  ASSERT_NO_FATAL_FAILURE(ShelfBobReads());
  ASSERT_NO_FATAL_FAILURE(StoredFile(821, local_, "the photo", "photo.jpg"));
  ASSERT_NO_FATAL_FAILURE(Store(local_, "versions/f822", "the photo's preview"));
  Insert({.id = 822,
          .parent = 821,
          .filename = "photo-preview.jpg",
          .size = 19,
          .hash = "h822",
          .version = "preview",
          .location = local_,
          .key = "versions/f822"});
  // Uploaded by no user, so that only the book's rights decide.
  db_->Exec(rowsmith::Context{}, "UPDATE file SET upload_user_id = NULL WHERE id IN (821, 822)");
  Call("POST", "/db/book", root_,
       R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
       R"("_pool": {"pool": {"_id": )" +
           std::to_string(PoolId("shelf")) +
           R"(}}, "title": "held", "photo": [{"_id": 821, "preferred": true}]}}])");
  const std::string preview = Api(DownloadPath(822, "h822", "preview"));
  const Got stranger = Curl(preview, users_.at("alice").token);
  EXPECT_EQ(stranger.status, 403) << stranger.body;
  EXPECT_EQ(Text(stranger.Json(), "code"), "InsufficientRights") << stranger.body;
  const Got reader = Curl(preview, users_.at("bob").token);
  EXPECT_EQ(reader.status, 200) << reader.body;
  EXPECT_EQ(reader.body, "the photo's preview");

  // Without the read right the pool's show right gives bob nothing.
  SetPoolAcl("shelf", R"({"who": )" + Who("user", users_.at("bob").id) +
                          R"(, "rights": {"asset_show": {}, "asset_download": {}}})");
  EXPECT_EQ(Curl(Api(DownloadPath(821, "h821", "original")), users_.at("bob").token).status, 403);
  EXPECT_EQ(Curl(preview, users_.at("bob").token).status, 403);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Download,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
