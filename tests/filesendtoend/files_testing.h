// The files suite's harness: the vyro program of this build started as an
// operator starts it, with its configuration in a temporary folder (the
// test servers' PostgreSQL or an SQLite file, a local directory or the
// test servers' s3rver bucket, the embedded search engine, the shipped
// exec server in the same process or in a second one), the fixture built
// over the API, and the client side: curl with the users' tokens of the
// password grant and the tools that read what came back. Nothing here
// calls server code.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "execserver_testing.h"
#include "harness_testing.h"
#include "rowsmith/test_support.h"

namespace vyro::endtoend {

// Where the server keeps its data and runs its jobs.
struct Setup {
  std::string driver;        // "sqlite3" or "postgres"
  bool s3 = false;           // originals and versions in s3rver, with redirects allowed
  bool execProcess = false;  // the exec server is a second `vyro server` process
};

inline std::string SetupName(const testing::TestParamInfo<Setup>& info) {
  return info.param.driver + (info.param.s3 ? "_s3" : "_local") +
         (info.param.execProcess ? "_execprocess" : "");
}

inline constexpr const char* kExecSecret = "secret-of-the-files-suite";
inline constexpr const char* kSigningKey = "f0123456789abcdefghijklmnopqrstu";
inline constexpr int64_t kUploadLimit = 50 * 1024 * 1024;

// What a tool printed; a failure is added when it did not end with 0.
inline std::string Tool(const std::vector<std::string>& argv) {
  const base::test::Result r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

// "width height" as identify reads the image.
inline std::pair<int, int> ImageSize(const fs::path& p) {
  const std::string s = Tool({"identify", "-format", "%w %h", p.string() + "[0]"});
  std::istringstream in(s);
  int w = -1, h = -1;
  in >> w >> h;
  return {w, h};
}

// The page count that pdfinfo reads; -1 when it reads none.
inline int64_t PdfPagesOf(const fs::path& pdf) {
  std::smatch m;
  const std::string info = Tool({"pdfinfo", pdf.string()});
  if (!std::regex_search(info, m, std::regex("Pages:\\s+([0-9]+)"))) return -1;
  return std::stoll(m[1].str());
}

inline std::string Sha256(const fs::path& p) {
  const std::string out = Tool({"sha256sum", p.string()});
  return out.substr(0, out.find(' '));
}

inline std::string OwnNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  std::string out;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  freeifaddrs(list);
  return out;
}

inline std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// What curl received: status, headers of the last answer (names in lower
// case) and the body.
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

// The data model: people, and pool-bound items with a title, a link to a
// person and two files fields. A files value indexes only its preferred
// file, so the manual (a PDF) sits in a field of its own to be found by its
// text while the photo field prefers the JPEG.
inline const char* kSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 2, "max_column_id": 24,
  "tables": [
    {"name": "person", "table_id": 1, "in_main_search": true,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "item", "table_id": 2, "pool_link": true, "acl_table": true, "in_main_search": true,
     "columns": [
       {"kind": "column", "name": "title", "type": "text", "column_id": 21},
       {"kind": "column", "name": "photo", "type": "files", "column_id": 22},
       {"kind": "column", "name": "manual", "type": "files", "column_id": 23},
       {"kind": "column", "name": "owner", "type": "link", "column_id": 24}],
     "foreign_keys": [
       {"columns": [{"column_id": 24}],
        "referenced_table": {"table_id": 1, "columns": [{"auto_column_primary_key": true}]}}]}]})";

inline const char* kMasks = R"({
  "max_mask_id": 0,
  "masks": [
    {"name": "person_all", "table_id": 1, "is_preferred": true,
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true, "standard": {"order": 1}},
                 "search": {"expert": true, "fulltext": true}}]},
    {"name": "item_all", "table_id": 2, "is_preferred": true,
     "system_fields": {"pool": {"output": {"mode": "show"}}},
     "fields": [
       {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
        "output": {"detail": true, "standard": {"order": 1}},
        "search": {"expert": true, "fulltext": true}},
       {"kind": "field", "column_id": 22, "edit": {"mode": "edit"}, "output": {"detail": true},
        "search": {"expert": true, "fulltext": true, "facet": true}},
       {"kind": "field", "column_id": 23, "edit": {"mode": "edit"}, "output": {"detail": true},
        "search": {"expert": true, "fulltext": true, "facet": true}},
       {"kind": "link", "column_id": 24, "mask_id": "PREFERRED", "edit": {"mode": "edit"},
        "search": {"expert": true}}]}]})";

class FilesSuite : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("vyro_files_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "files");
    files_ = dir_ / "files";
    if (GetParam().driver == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn_ = db_->dsn();
    } else {
      dsn_ = (dir_ / "vyro.sqlite").string();
    }
    if (GetParam().s3) {
      ASSERT_FALSE(S3Setting("ENDPOINT").empty()) << "s3rver is not running";
    }
    port_ = base::test::FreePortPair();
    execPort_ = base::test::FreePort();
    api_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    for (std::unique_ptr<Program>* p : {&server_, &exec_}) {
      if (!*p) continue;
      (*p)->Signal(SIGINT);
      EXPECT_EQ((*p)->Wait(), 0) << (*p)->Err();
      p->reset();
    }
    web_.reset();
    db_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  static std::string S3Setting(const std::string& name) {
    const char* v = std::getenv(("VYRO_TEST_S3_" + name).c_str());
    return v != nullptr ? v : "";
  }

  // The configuration; services holds the listeners' part.
  std::string Config(const std::string& services) const {
    const std::string port = std::to_string(port_);
    const std::string backend = std::to_string(port_ + 1);
    std::string c = "vyro:\n  name: files\n  externalURL: http://127.0.0.1:" + port +
                    "\n  resources: " + VYRO_SOURCE_DIR +
                    "/resources\n  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
                    "  urlSigningKey: " +
                    kSigningKey + "\n";
    if (GetParam().s3) c += "  s3:\n    endpoint: " + S3Setting("ENDPOINT") + "\n";
    c += "  db:\n    driver: " + GetParam().driver + "\n    dsn: '" + dsn_ +
         "'\n    init:\n      rootPassword: root-secret-1\n      locations:\n        local:\n"
         "          kind: file\n          config:\n            file:\n              dir: " +
         (dir_ / "storage").string() + "\n";
    c += "  elastic:\n    addresses: ['embedded:" + (dir_ / "search").string() +
         "']\n    parallel: 2\n";
    c += "  execserver:\n    addresses: [\"http://127.0.0.1:" + std::to_string(execPort_) +
         "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 2\n" + extraExecserver_ +
         "    callbackApiInternalURL: http://127.0.0.1:" + port +
         "/api/v1\n    callbackBackendInternalURL: http://127.0.0.1:" + backend + "\n";
    return c + "  services:\n" + services;
  }
  std::string ApiServices() const {
    return "    api:\n      addr: 127.0.0.1:" + std::to_string(port_) +
           "\n      oauth2Server:\n        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
           "        clients:\n          cli:\n            secret: "
           "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
           "    backend:\n      addr: 127.0.0.1:" +
           std::to_string(port_ + 1) + "\n";
  }

  // `vyro init` on the first start, then `vyro server` (and before it the
  // exec server's own process); root and the fixture's users log in.
  void StartServer() {
    const std::string exec = ShippedExecserverSection(execPort_, kExecSecret, dir_);
    ASSERT_NE(exec, "") << "vyro.example.yml has no exec-server section";
    const fs::path cfg = dir_ / "vyro.yml";
    if (runs_ == 0) {
      std::ofstream(cfg) << Config(ApiServices() + (GetParam().execProcess ? "" : exec));
      if (GetParam().execProcess) std::ofstream(dir_ / "exec.yml") << Config(exec);
      Program init(dir_, "init", {"init", "-c", cfg.string()});
      ASSERT_EQ(init.Wait(), 0) << init.Err();
    }
    ++runs_;
    if (GetParam().execProcess && !exec_) {
      exec_ = std::make_unique<Program>(
          dir_, "exec", std::vector<std::string>{"server", "-c", (dir_ / "exec.yml").string()});
      ASSERT_TRUE(exec_->WaitFor("VYRO started [ execserver@")) << exec_->Err();
    }
    server_ = std::make_unique<Program>(dir_, "server" + std::to_string(runs_),
                                        std::vector<std::string>{"server", "-c", cfg.string()});
    ASSERT_TRUE(server_->WaitFor("VYRO started [ ", std::chrono::seconds(120))) << server_->Err();
    root_ = api_->Login("root", "root-secret-1");
    ASSERT_FALSE(root_.empty());
    for (auto& [login, token] : users_) token = api_->Login(login, login + "-pw-1");
  }

  // curl against the URL (a path below "/api/v1" or a whole URL), as the
  // user whose token is given.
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
    argv.push_back(Url(url));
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
      const size_t start = line.find_first_not_of(' ', colon + 1);
      g.headers[name] = start == std::string::npos ? "" : line.substr(start);
    }
    return g;
  }
  std::string Url(const std::string& url) const {
    if (url.rfind("http", 0) == 0) return url;
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    return url.rfind("/api/", 0) == 0 ? base + url : base + "/api/v1" + url;
  }
  // The JSON answer of the API; a failure is added when it is not 200.
  bj::value Json(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") {
    const Answer a = api_->Do(method, "/api/v1" + path, token, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << body << "\n=> " << a.body;
    return a.Json();
  }

  // The records of the files by id as the user sees them in the long format.
  bj::object Files(const std::vector<int64_t>& ids, const std::string& token) {
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    const bj::value v = Json("GET", "/uxo?ids=%5B" + list + "%5D&format=long", token);
    return v.is_object() ? v.as_object() : bj::object();
  }
  // Waits (bounded) until every original is "done" or "failed"; their
  // records then.
  bj::object Finished(const std::vector<int64_t>& ids,
                      std::chrono::seconds limit = std::chrono::seconds(300)) {
    bj::object got;
    const bool done = Eventually(
        [&] {
          got = Files(ids, root_);
          for (int64_t id : ids) {
            const std::string s = Text(got[std::to_string(id)], "status");
            if (s != "done" && s != "failed") return false;
          }
          return true;
        },
        limit);
    EXPECT_TRUE(done) << json::Write(got);
    return got;
  }

  // The backlog of the index queue; -1 when the status cannot be read.
  int64_t Backlog() {
    const Answer a = api_->Do("GET", "/api/v1/system/status", root_);
    const bj::value v = a.Json();
    if (a.status != 200 || !v.is_object() || !v.as_object().contains("total_not_indexed")) {
      return -1;
    }
    return Int(v, "total_not_indexed");
  }

  // The location of this setup's storage as the default for originals
  // and versions: "local", or a new s3rver location that allows redirects.
  void ChooseStorage() {
    int64_t location = 0;
    if (GetParam().s3) {
      s3Prefix_ = "run-" + dir_.filename().string() + "/";
      const bj::value s3 =
          Json("POST", "/system/location/new", root_,
               R"({"name": "bucket", "kind": "s3", "prefix": ")" + s3Prefix_ +
                   R"(", "config": {"s3": {"bucket": ")" + S3Setting("BUCKET") +
                   R"(", "endpoint": ")" + S3Setting("ENDPOINT") + R"(", "accesskey": ")" +
                   S3Setting("ACCESS_KEY") + R"(", "secretkey": ")" + S3Setting("SECRET_KEY") +
                   R"(", "region": ")" + S3Setting("REGION") + R"("}}})");
      location = Int(s3, "id");
      ASSERT_GT(location, 0) << json::Write(s3);
      bj::value loc = Json("GET", "/system/location/" + std::to_string(location), root_);
      loc.as_object()["allow_redirect"] = true;
      Json("PUT", "/system/location/" + std::to_string(location), root_, json::Write(loc));
    } else {
      const bj::value list = Json("GET", "/system/location/list", root_);
      for (const bj::value& l : Array(list, "")) {
        if (Text(l, "name") == "local") location = Int(l, "id");
      }
      ASSERT_GT(location, 0);
    }
    Json("POST", "/config/system/config/location_defaults", root_,
         R"({"originals": )" + std::to_string(location) + R"(, "versions": )" +
             std::to_string(location) + "}");
  }
  // The keys (S3) or files (local) the storage holds.
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> out;
    if (!GetParam().s3) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir_ / "storage", ec)) {
        if (e.is_regular_file()) out.push_back(e.path().string());
      }
      return out;
    }
    const std::string listing =
        Tool({"curl", "-s", "--aws-sigv4", "aws:amz:" + S3Setting("REGION") + ":s3", "--user",
              S3Setting("ACCESS_KEY") + ":" + S3Setting("SECRET_KEY"), "-H",
              "x-amz-content-sha256: UNSIGNED-PAYLOAD",
              "http://" + S3Setting("ENDPOINT") + "/" + S3Setting("BUCKET") +
                  "/?list-type=2&prefix=" + Escape(s3Prefix_)});
    const std::regex key("<Key>([^<]*)</Key>");
    for (std::sregex_iterator i(listing.begin(), listing.end(), key), end; i != end; ++i) {
      out.push_back((*i)[1].str());
    }
    return out;
  }

  // The model, a pool "media", the image class's rights-managed version
  // "full" also for JPEGs, a person, and the users:
  //   uploader: creates and changes items in "media", uploads up to 50 MB,
  //     sees the version "image.full" but may not download it;
  //   viewer: reads items in "media" and downloads "image.full";
  //   stranger: reads nothing.
  void BuildFixture() {
    Json("POST", "/schema/user/HEAD", root_, kSchema);
    Json("POST", "/mask/HEAD", root_, kMasks);
    Json("POST", "/schema/commit?confirm=yes&reindex=reindex", root_);
    ASSERT_TRUE(server_->WaitFor("Reindex done, index was switched")) << server_->Err();
    const bj::value masks = Json("GET", "/mask/CURRENT", root_);
    for (const auto& m : Array(masks, "masks")) {
      masks_[Text(m, "name")] = Int(m, "mask_id");
    }
    const bj::value types = Json("GET", "/objecttype", root_);
    for (const auto& t : Array(types, "")) {
      types_[Text(t, "objecttype.name")] = Int(t, "objecttype._id");
    }
    ASSERT_GT(types_["item"], 0);
    ASSERT_GT(masks_["item_all"], 0);
    Json(
        "POST", "/config/system/config/produce_config", root_,
        R"({"value": {"Classes": {"image": {"UploadEnabledExtensions": ["jpg"], "Versions": [{"Name": "full", "Extensions": ["jpg"],
             "RecipeName": "imageconverter:full", "Params": {"quality": 92},
             "Rightsmanagement": true}]}}}})");
    ASSERT_NO_FATAL_FAILURE(ChooseStorage());
    for (const char* login : {"uploader", "viewer", "stranger"}) {
      const bj::value u =
          Json("POST", "/user", root_,
               R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + std::string(login) +
                   R"("}, "_password": ")" + login + R"(-pw-1", "_groups": []}])");
      ids_[login] = Int(u, "0.user._id");
      users_[login] = api_->Login(login, std::string(login) + "-pw-1");
    }
    const std::string type = std::to_string(types_["item"]);
    // The access right is one of read, write and create, each with the
    // ones before it.
    const auto entry = [&](const std::string& login, const std::string& access,
                           const std::string& rights) {
      return R"({"who": {"_basetype": "user", "user": {"_id": )" + std::to_string(ids_[login]) +
             R"(}}, "rights": {")" + access + R"(": {"objecttype_ids": [)" + type +
             R"(]}, "mask": {"mask_ids": {")" + type + R"(": [)" +
             std::to_string(masks_["item_all"]) + "]}}" + rights + "}}";
    };
    const bj::value pool = Json(
        "POST", "/pool", root_,
        R"([{"pool": {"_version": 1, "reference": "media", "name": {"en-US": "media"},
            "lookup:_id_parent": {"reference": "system:standard"}}, "_acl": [)" +
            entry("uploader", "create",
                  R"(, "link": {}, "asset_upload": {"allow_update_and_remove": true, "limit": )" +
                      std::to_string(kUploadLimit) +
                      R"(}, "asset_show": {"versions": ["image.full"]})") +
            "," + entry("viewer", "read", R"(, "asset_show": {"versions": ["image.full"]},
                                       "asset_download": {"versions": ["image.full"]})") +
            "]}]");
    pool_ = Int(pool, "0.pool._id");
    ASSERT_GT(pool_, 0) << json::Write(pool);
    // Everyone may read the people an item links to.
    const int64_t personType = types_["person"];
    std::string acl;
    for (const char* login : {"uploader", "viewer"}) {
      acl += (acl.empty() ? "" : ",") + std::string(R"({"who": {"_basetype": "user", "user": )") +
             R"({"_id": )" + std::to_string(ids_[login]) +
             R"(}}, "rights": {"read": {}, "mask": {"mask_ids": {")" + std::to_string(personType) +
             R"(": [)" + std::to_string(masks_["person_all"]) + "]}}}}";
    }
    const bj::value ot = Json("GET", "/objecttype/" + std::to_string(personType), root_);
    Json("POST", "/objecttype", root_,
         R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + std::to_string(personType) +
             R"(, "_version": )" + std::to_string(Int(ot, "0.objecttype._version") + 1) +
             R"(}, "_acl": [)" + acl + "]}]");
    const bj::value person = Json("POST", "/db/person", root_,
                                  R"([{"_objecttype": "person", "_mask": "person_all",
                                       "person": {"_version": 1, "name": "Ada Lens"}}])");
    person_ = Int(person, "0.person._id");
    ASSERT_GT(person_, 0) << json::Write(person);
  }

  // The posted item (new when id is 0) holding the photo files, the first
  // preferred, and the manual.
  std::string Item(int64_t id, int64_t version, const std::string& title,
                   const std::vector<int64_t>& photo, const std::vector<int64_t>& manual) {
    const auto files = [](const std::vector<int64_t>& ids) {
      std::string s = "[";
      for (size_t i = 0; i < ids.size(); ++i) {
        s += std::string(i ? ", " : "") + R"({"_id": )" + std::to_string(ids[i]) +
             R"(, "preferred": )" + (i == 0 ? "true" : "false") + "}";
      }
      return s + "]";
    };
    std::string item = R"([{"_objecttype": "item", "_mask": "item_all", "item": {)";
    if (id > 0) item += R"("_id": )" + std::to_string(id) + ", ";
    return item + R"("_version": )" + std::to_string(version) + R"(, "_pool": {"pool": {"_id": )" +
           std::to_string(pool_) + R"(}}, "title": ")" + title + R"(", "photo": )" + files(photo) +
           R"(, "manual": )" + files(manual) +
           R"(, "owner": {"_objecttype": "person", "_mask": "person_all", "person": {"_id": )" +
           std::to_string(person_) + "}}}}]";
  }

  // The item ids the user finds with the extra members of the search.
  std::set<int64_t> Found(const std::string& token, const std::string& extra) {
    const bj::value a =
        Json("POST", "/search", token,
             R"({"objecttypes": ["item"], "limit": 100, "format": "short", )" + extra + "}");
    std::set<int64_t> out;
    if (!a.is_object() || !a.as_object().contains("objects")) return {-1};
    for (const auto& o : Array(a, "objects")) out.insert(Int(o, "item._id"));
    return out;
  }
  std::set<int64_t> FoundByWord(const std::string& token, const std::string& word) {
    return Found(token, R"("search": [{"type": "match", "string": ")" + word + R"("}])");
  }

  // A local HTTP source for remote uploads on an address that is not
  // loopback (the remote-file check refuses loopback); its base URL.
  std::string ServeFiles() {
    const std::string ip = OwnNonLoopbackIPv4();
    EXPECT_FALSE(ip.empty()) << "no non-loopback IPv4 address to serve the remote files on";
    const uint16_t port = base::test::FreePort();
    served_ = dir_ / "served";
    fs::create_directories(served_);
    base::test::WriteFile(served_ / "probe.txt", "x");
    web_ = std::make_unique<base::test::Background>(
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", ip, std::to_string(port),
                                 "--directory", served_.string()},
        std::vector<std::string>{}, dir_ / "http.log");
    const std::string origin = "http://" + ip + ":" + std::to_string(port);
    EXPECT_TRUE(Eventually([&] { return Curl(origin + "/probe.txt", "").status == 200; }));
    return origin;
  }

  // The fixture's files. A 24 MP photograph with the EXIF orientation 6
  // (its pixels stand landscape, it is shown portrait).
  fs::path Photo(const std::string& name, int width, int height, int orientation) {
    const fs::path p = files_ / name;
    Tool({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
          "gradient:navy-gold", "-quality", "85", p.string()});
    if (orientation != 0) {
      Tool({"exiftool", "-q", "-overwrite_original", "-n",
            "-Orientation=" + std::to_string(orientation), p.string()});
    }
    return p;
  }
  // A PDF of that many pages, each with the word and its number: US
  // letter, or small (about 3 by 4 inches, cheap at the page renderer's
  // 300 dpi).
  fs::path Pdf(const std::string& name, int pages, const std::string& word, bool letter) {
    const fs::path p = files_ / name;
    const std::string width = letter ? "612" : "216", height = letter ? "792" : "288";
    Tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
          "-dDEVICEWIDTHPOINTS=" + width, "-dDEVICEHEIGHTPOINTS=" + height, "-dFIXEDMEDIA",
          "-sOutputFile=" + p.string(), "-c",
          "1 1 " + std::to_string(pages) +
              " { /Helvetica findfont 12 scalefont setfont 20 140 moveto (" + word +
              " page ) show 20 string cvs show showpage } for"});
    return p;
  }
  // A word processor document: the smallest docx that LibreOffice reads.
  fs::path Docx(const std::string& name, const std::string& text) {
    const fs::path src = files_ / "docx";
    base::test::WriteFile(
        src / "[Content_Types].xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
    base::test::WriteFile(
        src / "_rels/.rels",
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
    base::test::WriteFile(
        src / "word/document.xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
            text + R"(</w:t></w:r></w:p></w:body></w:document>)");
    const fs::path p = files_ / name;
    const base::test::Result r = base::test::Run(
        {"sh", "-c", "cd '" + src.string() + "' && zip -q -X -r '" + p.string() + "' ."});
    EXPECT_EQ(r.exit, 0) << r.out;
    return p;
  }

  // Uploads the files in one multipart body as the user; the answer.
  Got Put(const std::vector<fs::path>& paths, const std::string& token) {
    std::vector<std::string> args = {"-X", "POST"};
    for (const fs::path& p : paths) {
      args.push_back("-F");
      args.push_back("files[]=@" + p.string());
    }
    return Curl("/uxo/put", token, args);
  }

  fs::path dir_, files_, served_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;  // PostgreSQL only
  std::string dsn_;
  uint16_t port_ = 0, execPort_ = 0;
  std::unique_ptr<Program> server_, exec_;
  std::unique_ptr<base::test::Background> web_;
  std::unique_ptr<Api> api_;
  std::string root_;
  int runs_ = 0;
  // Lines the case adds to the exec-server client section (indented by four).
  std::string extraExecserver_;
  std::string s3Prefix_;
  std::map<std::string, std::string> users_;  // login → token
  std::map<std::string, int64_t> ids_;        // login → user id
  std::map<std::string, int64_t> types_, masks_;
  int64_t pool_ = 0, person_ = 0;
};

}  // namespace vyro::endtoend
