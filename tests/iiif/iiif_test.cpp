// Image information and tiles of the vyro program of this build on SQLite
// and PostgreSQL, with its exec server, the shipped IIIF recipe and the
// vyro_iiif helper, over HTTP as curl asks: the information record, tiles
// rendered on demand with their entity tags and 304 answers, the zoom
// viewer's tiles translated into IIIF tiles, and the tile parameters
// refused before a job is sent. File records are written into the
// database as the file store keeps them, their bytes into the storage.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::iiif_test {
namespace {

constexpr const char* kExecSecret = "secret-of-the-iiif-test";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The exec-server section of vyro.example.yml, as scripts/run fills it.
std::string ShippedExecserverSection(uint16_t port, const fs::path& data) {
  const std::string example = base::test::ReadFile(fs::path(VYRO_SOURCE_DIR) / "vyro.example.yml");
  std::string s;
  bool in = false;
  size_t pos = 0;
  while (pos < example.size()) {
    size_t nl = example.find('\n', pos);
    if (nl == std::string::npos) nl = example.size();
    const std::string line = example.substr(pos, nl - pos);
    pos = nl + 1;
    if (line == "    execserver:") {
      in = true;
    } else if (in && !line.empty() && line.find_first_not_of(' ') <= 4 &&
               line[line.find_first_not_of(' ')] != '#') {
      break;
    }
    if (in) s += line + "\n";
  }
  s = Replaced(s, "@EXECSERVER_PORT@", std::to_string(port));
  s = Replaced(s, "@EXECSERVER_SECRET@", kExecSecret);
  s = Replaced(s, "@DATA@", data.string());
  s = Replaced(s, "@CORES@", "4");
  s = Replaced(s, "@RESOURCES@", std::string(VYRO_SOURCE_DIR) + "/resources");
  s = Replaced(s, "@BIN@", VYRO_BUILD_DIR);
  return s;
}

std::string Tool(const std::vector<std::string>& argv) {
  const base::test::Result r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

// What curl received: status, headers (names in lower case) and body.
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

class IIIF : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    execPort_ = base::test::FreePort();
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort_) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 4\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort_, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    ASSERT_NE(extraServicesConfig_, "") << "vyro.example.yml has no exec-server section";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    ASSERT_GT(local_, 0);
    NewUser("alice", {});
    NewUser("bob", {});
    files_ = dir_ / "files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
  }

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
  static std::string IIIFPath(int64_t id, const std::string& hash) {
    return "/uxo/iiif/" + std::to_string(id) + "/" + hash + "/original";
  }
  static std::string ZoomPath(int64_t id, const std::string& hash) {
    return "/uxo/zoom/" + std::to_string(id) + "/" + hash + "/original";
  }

  // An original JPEG of alice's of the given size in the local storage
  // (a gradient, or the picture of source); without metadata its record
  // has no technical metadata. stored false leaves the bytes out, so that
  // any job for it fails.
  void Image(int64_t id, int width, int height, bool metadata = true, bool stored = true,
             const fs::path& source = {}) {
    const std::string key = "originals/f" + std::to_string(id) + ".jpg";
    int64_t size = 5;
    if (stored) {
      const fs::path p = files_ / ("f" + std::to_string(id) + ".jpg");
      Tool({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
            source.empty() ? "gradient:red-blue" : source.string(), "-quality", "95", p.string()});
      fs::create_directories((dir_ / "storage" / key).parent_path());
      fs::copy_file(p, dir_ / "storage" / key, fs::copy_options::overwrite_existing);
      size = static_cast<int64_t>(fs::file_size(p));
    }
    const std::string md = metadata
                               ? "{\"_technical_metadata\":{\"width\":" + std::to_string(width) +
                                     ",\"height\":" + std::to_string(height) + "}}"
                               : "{}";
    db_->Exec(
        rowsmith::Context{},
        "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
        "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
        "object_ids, metadata, is_original, location_id, location_key, remote_url) VALUES "
        "(?, NULL, '2023-04-05 06:07:08', ?, ?, ?, 'jpg', 'image/jpeg', ?, '', '', 'done', '', "
        "'', ?, ?, ?, ?, NULL)",
        {id, users_.at("alice").id, "f" + std::to_string(id) + ".jpg", size,
         "h" + std::to_string(id), md, true, local_, key});
  }
  // What identify says of the answer's image: format and size.
  std::string Identify(const Got& g) {
    base::test::WriteFile(files_ / "tile", g.body);
    return Tool({"identify", "-format", "%m %wx%h", (files_ / "tile").string()});
  }

  uint16_t execPort_ = 0;
  std::shared_ptr<rowsmith::DB> db_;
  fs::path files_;
  int64_t local_ = 0;
};

TEST_P(IIIF, InformationRecordIsCheckedLikeTheFile) {
  const std::string& alice = users_.at("alice").token;
  ASSERT_NO_FATAL_FAILURE(Image(901, 600, 400));
  ASSERT_NO_FATAL_FAILURE(Image(902, 60, 40, false));

  const Got info = Curl(Api(IIIFPath(901, "h901") + "/info.json"), alice);
  ASSERT_EQ(info.status, 200) << info.body;
  const bj::value v = info.Json();
  EXPECT_EQ(Text(v, "@context"), "http://iiif.io/api/image/2/context.json");
  const std::string id = Text(v, "@id");
  EXPECT_EQ(id.substr(id.find("/api/")), "/api/v1" + IIIFPath(901, "h901")) << id;
  EXPECT_EQ(Text(v, "@type"), "iiif:Image");
  EXPECT_EQ(Text(v, "protocol"), "http://iiif.io/api/image");
  EXPECT_EQ(Int(v, "width"), 600);
  EXPECT_EQ(Int(v, "height"), 400);
  EXPECT_EQ(json::Write(v.at("profile")), R"(["http://iiif.io/api/image/2/level2.json"])");
  // The keys in the record's order.
  EXPECT_LT(info.body.find("\"@id\""), info.body.find("\"protocol\""));
  EXPECT_LT(info.body.find("\"width\""), info.body.find("\"profile\""));

  // Without technical metadata the size is 0 by 0, still written.
  const bj::value bare = Curl(Api(IIIFPath(902, "h902") + "/info.json"), alice).Json();
  EXPECT_EQ(Int(bare, "width"), 0) << json::Write(bare);
  EXPECT_EQ(Int(bare, "height"), 0);

  // The inspection pages' record names their own unchecked tile route.
  const Got inspect = Curl(Backend("/inspect/files/file/iiif/901/info.json"), root_);
  EXPECT_EQ(inspect.status, 200) << inspect.body.substr(0, 300);
  EXPECT_EQ(Text(inspect.Json(), "@id"), "/inspect/files/file/iiif/901")
      << inspect.body.substr(0, 300);

  // HEAD checks the file and answers nothing.
  const Got head = Curl(Api(IIIFPath(901, "h901") + "/info.json"), alice, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body.find("@context"), std::string::npos) << head.body;

  struct Case {
    std::string name, path, token;
    int status;
    std::string code;
  } cases[] = {
      {"wrong hash", IIIFPath(901, "h902"), alice, 403, "InsufficientRights"},
      {"wrong version", "/uxo/iiif/901/h901/preview", alice, 403, "InsufficientRights"},
      {"no such file", IIIFPath(999, "h999"), alice, 404, "ResourceNotFound"},
      {"no access", IIIFPath(901, "h901"), users_.at("bob").token, 403, "InsufficientRights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string tail : {"/info.json", "/0,0,10,10/10,/0/default.jpg"}) {
      for (const std::string method : {"GET", "HEAD"}) {
        const Got g =
            Curl(Api(c.path + tail), c.token,
                 method == "HEAD" ? std::vector<std::string>{"-I"} : std::vector<std::string>{});
        EXPECT_EQ(g.status, c.status) << method << " " << tail << ": " << g.body;
        if (method == "GET") {
          EXPECT_EQ(Text(g.Json(), "code"), c.code) << g.body;
        }
      }
    }
  }
}

TEST_P(IIIF, TilesAreRenderedWithEntityTags) {
  const std::string& alice = users_.at("alice").token;
  ASSERT_NO_FATAL_FAILURE(Image(911, 600, 400));
  const std::string base = Api(IIIFPath(911, "h911"));

  struct Case {
    std::string tile, identified, etag;
  } cases[] = {
      {"/full/max/0/default.jpg", "JPEG 600x400", "h911/full/max/0/default/jpg"},
      {"/0,0,256,256/256,/0/default.jpg", "JPEG 256x256", "h911/0/0/256/256/256//0/default/jpg"},
      {"/300,200,300,200/150,/90/gray.png", "PNG 100x150", "h911/300/200/300/200/150//90/gray/png"},
      {"/square/!64,64/0/color.webp", "WEBP 64x64", "h911/square/!64/64/0/color/webp"},
      {"/pct:50,50,50,50/full/0/default.jpg", "JPEG 300x200",
       "h911/pct:50/50/50/50/full/0/default/jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    const Got g = Curl(base + c.tile, alice);
    ASSERT_EQ(g.status, 200) << g.body.substr(0, 300);
    EXPECT_EQ(Identify(g), c.identified);
    EXPECT_EQ(g.Header("etag"), c.etag);
    EXPECT_EQ(g.Header("cache-control"), "no-cache");
    const std::string format = c.tile.substr(c.tile.rfind('.') + 1);
    EXPECT_EQ(g.Header("content-type"), "image/" + format);

    // The tag as sent answers 304 without a body; in quotes it does not
    // match and the tile is rendered again.
    const Got same = Curl(base + c.tile, alice, {"-H", "If-None-Match: " + c.etag});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("etag"), c.etag);
    const Got quoted = Curl(base + c.tile, alice, {"-H", "If-None-Match: \"" + c.etag + "\""});
    EXPECT_EQ(quoted.status, 200);
    EXPECT_EQ(Identify(quoted), c.identified);
  }
}

// A file whose bytes are not stored: every job for it fails, so an answer
// other than "Error producing tile" ran none.
TEST_P(IIIF, HeadAnd304RunNoJobAndRefusedParametersNeverReachOne) {
  const std::string& alice = users_.at("alice").token;
  ASSERT_NO_FATAL_FAILURE(Image(921, 600, 400, true, false));
  const std::string tile = Api(IIIFPath(921, "h921") + "/0,0,256,256/256,/0/default.jpg");

  const Got failed = Curl(tile, alice);
  EXPECT_GE(failed.status, 400);
  EXPECT_NE(failed.body.find("Error producing tile"), std::string::npos) << failed.body;

  const Got head = Curl(tile, alice, {"-I"});
  EXPECT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(head.Header("etag"), "");
  const Got cached =
      Curl(tile, alice, {"-H", "If-None-Match: h921/0/0/256/256/256//0/default/jpg"});
  EXPECT_EQ(cached.status, 304) << cached.body;

  // What the helper program would refuse is answered 400 with its parser's
  // message.
  struct Case {
    std::string tile, message;
  } cases[] = {
      {"/0,0,256/256,/0/default.jpg", "Could not get Region from String"},
      {"/0,0,a,256/256,/0/default.jpg", "Could not parse w value"},
      {"/full/0,0/0/default.jpg", "Could not get Size from String"},
      {"/full/-5,/0/default.jpg", "Could not get Size from String"},
      {"/full/max/361/default.jpg", "Rotation must be in the range [0,360]"},
      {"/full/max/x/default.jpg", "The given rotation was no valid float"},
      {"/full/max/0/sepia.jpg", "Given quality is not valid"},
      {"/full/max/0/default.exe", "The given Format is not valid"},
      {"/full/max/0/default", "The given Format is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    const Got g = Curl(Api(IIIFPath(921, "h921") + c.tile), alice);
    EXPECT_EQ(g.status, 400) << g.body;
    EXPECT_NE(g.body.find(c.message), std::string::npos) << g.body;
    EXPECT_EQ(g.body.find("Error producing tile"), std::string::npos) << g.body;
  }
}

TEST_P(IIIF, ZoomTilesAreIIIFTiles) {
  const std::string& alice = users_.at("alice").token;
  ASSERT_NO_FATAL_FAILURE(Image(931, 4000, 3000));
  ASSERT_NO_FATAL_FAILURE(Image(932, 400, 300, false, false));

  // Viewport 1000 over 4000 pixels: tiles of 1280 pixels scaled to 320.
  const std::string etag = "h931/2560/1280/1280/1280/320//0/default/jpg";
  const Got plain = Curl(Api(ZoomPath(931, "h931") + "/zoom1000/part2x1.jpg"), alice);
  ASSERT_EQ(plain.status, 200) << plain.body.substr(0, 300);
  EXPECT_EQ(plain.Header("etag"), etag);
  EXPECT_EQ(Identify(plain), "JPEG 320x320");
  const Got avoid =
      Curl(Api(ZoomPath(931, "h931") + "/zoom1000/avoid_interpolation/part2x1.jpg"), alice);
  EXPECT_EQ(avoid.Header("etag"), etag);
  EXPECT_TRUE(avoid.body == plain.body);
  const Got direct =
      Curl(Api(IIIFPath(931, "h931") + "/2560,1280,1280,1280/320,/0/default.jpg"), alice);
  EXPECT_EQ(direct.Header("etag"), etag);
  EXPECT_TRUE(direct.body == plain.body);

  // The tile side by the entity tag alone (304, no job).
  struct Case {
    std::string path;
    int status;
    std::string etagOrMessage;
  } cases[] = {
      {ZoomPath(931, "h931") + "/zoom100/part0x0.jpg", 304,
       "h931/0/0/12800/12800/320//0/default/jpg"},
      // 312.5 rounds away from zero.
      {ZoomPath(931, "h931") + "/zoom4096/part1x2.jpg", 304,
       "h931/313/626/313/313/320//0/default/jpg"},
      {ZoomPath(931, "h931") + "/zoom3000/part0x1.jpg", 304,
       "h931/0/427/427/427/320//0/default/jpg"},
      // No width known: the region is empty and passed on as it is.
      {ZoomPath(932, "h932") + "/zoom1000/part3x3.jpg", 304, "h932/0/0/0/0/320//0/default/jpg"},
      {ZoomPath(931, "h931") + "/zoom99/part0x0.jpg", 0, "Viewport must be >= 100"},
      {ZoomPath(931, "h931") + "/zoomabc/part0x0.jpg", 0, "Viewport must be >= 100"},
      {ZoomPath(931, "h932") + "/zoom1000/part0x0.jpg", 403, "InsufficientRights"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string match = c.status == 304 ? c.etagOrMessage : "x";
    const Got g = Curl(Api(c.path), alice, {"-H", "If-None-Match: " + match});
    if (c.status == 304) {
      EXPECT_EQ(g.status, 304) << g.body;
      EXPECT_EQ(g.Header("etag"), c.etagOrMessage);
    } else {
      if (c.status != 0) {
        EXPECT_EQ(g.status, c.status);
      }
      EXPECT_GE(g.status, 400);
      EXPECT_NE(g.body.find(c.etagOrMessage), std::string::npos) << g.body;
    }
  }
}

// OpenSeadragon in chromium opens the information of a 6000 by 4000 JPEG,
// zooms in and pans (tests/iiif/viewer.js): every tile it asks for is
// answered with an image of the asked size, or 304.
TEST_P(IIIF, ADeepZoomViewerReadsTheTiles) {
  const std::string& alice = users_.at("alice").token;
  ASSERT_NO_FATAL_FAILURE(Image(941, 6000, 4000));
  const base::test::Result r =
      base::test::Run({"node", std::string(VYRO_SOURCE_DIR) + "/tests/iiif/viewer.js",
                       Api(IIIFPath(941, "h941") + "/info.json"), alice, files_.string()});
  ASSERT_EQ(r.exit, 0) << r.out;
  const bj::value tiles = bj::parse(r.out.substr(r.out.find('[')));
  ASSERT_GT(tiles.as_array().size(), 4u) << r.out;
  size_t rendered = 0;
  for (const bj::value& t : tiles.as_array()) {
    const std::string url(t.at("url").as_string());
    SCOPED_TRACE(url);
    const int64_t status = t.at("status").to_number<int64_t>();
    if (status == 304) continue;
    ASSERT_EQ(status, 200);
    ++rendered;
    // ".../original/<x>,<y>,<w>,<h>/<size>/0/default.jpg"
    std::vector<std::string> seg;
    std::istringstream parts(url.substr(url.find("/original/") + 10));
    for (std::string p; std::getline(parts, p, '/');) seg.push_back(p);
    ASSERT_EQ(seg.size(), 4u);
    int64_t rx = 0, ry = 0, rw = 6000, rh = 4000;
    if (seg[0] != "full") {
      ASSERT_EQ(std::sscanf(seg[0].c_str(), "%ld,%ld,%ld,%ld", &rx, &ry, &rw, &rh), 4);
    }
    int64_t w = rw;
    if (seg[1] != "full" && seg[1] != "max") w = std::atoll(seg[1].c_str());
    const std::string size =
        Tool({"identify", "-format", "%w %h", std::string(t.at("file").as_string())});
    int64_t gw = 0, gh = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%ld %ld", &gw, &gh), 2) << size;
    EXPECT_EQ(gw, w);
    EXPECT_NEAR(static_cast<double>(gh), static_cast<double>(rh) * w / rw, 1.0);
  }
  EXPECT_GT(rendered, 0u);
}

// The IIIF Image API validator (PyPI iiif-validator, installed by
// scripts/setup) at the level the information record claims, against its
// own test picture. Four of its checks expect what these routes do not
// answer: 404 for an unknown image (the last segment of the address is a
// version name, and a wrong one is refused 403 like a wrong hash; a slash
// or brackets in it name no route, 400) and the JSON-LD media type when
// asked for (the record is answered as application/json).
TEST_P(IIIF, TheImageApiValidatorPassesTheClaimedLevel) {
  const fs::path tests = fs::path(VYRO_SOURCE_DIR) / "tests" / "iiif";
  const std::string python = (tests / ".venv" / "bin" / "python").string();
  ASSERT_TRUE(fs::exists(python)) << "scripts/setup installs the validator into tests/iiif/.venv";
  const fs::path picture = files_ / "squares.png";
  Tool({python, (tests / "validate.py").string(), "image", picture.string()});
  ASSERT_NO_FATAL_FAILURE(Image(951, 1000, 1000, true, true, picture));
  const base::test::Result r = base::test::Run(
      {"env", "VYRO_TOKEN=" + users_.at("alice").token, python, (tests / "validate.py").string(),
       "run", "-s", "127.0.0.1:" + std::to_string(port_), "-p", "api/v1/uxo/iiif/951/h951", "-i",
       "original", "--version=2.0", "--level", "2"});
  // "[n] test <name> PASS" or "FAIL", each followed by its details.
  std::set<std::string> passed, failed;
  std::istringstream lines(r.out);
  const std::regex line(R"(^\[\d+\] test (\w+) (PASS|FAIL)$)");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) (m[2] == "PASS" ? passed : failed).insert(m[1]);
  }
  EXPECT_EQ(failed, (std::set<std::string>{"id_error_escapedslash", "id_error_random",
                                           "id_error_unescaped", "jsonld"}))
      << r.out;
  for (const char* name : {"info_json", "region_pixels", "region_percent", "size_wh", "size_bwh",
                           "rot_full_basic", "quality_grey", "quality_bitonal", "format_png"}) {
    EXPECT_TRUE(passed.contains(name)) << name << "\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, IIIF,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::iiif_test
