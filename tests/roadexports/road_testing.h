// The road of a new user through mail, searches, reindex and exports: the
// vyro program of this build started with the shipped vyro.example.yml,
// filled as scripts/run fills it, with only what a user changes (the
// database, a redirect address of the shipped client for the login pages,
// the trust store of the SMTP peer's certificate), and the rest set over
// the API. The client side is curl with a cookie jar, the SMTP peer of
// the test servers in its STARTTLS set-up, the two MIME parsers, and the
// tools that read what came back. Nothing here calls server code.
#pragma once

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "files_testing.h"
#include "smtp_test.h"

namespace vyro::endtoend {

// The setups: "sqlite3" and "postgres" with the embedded search engine of
// the shipped configuration, "sqlite3_cluster" with the Elasticsearch 7
// cluster of VYRO_TEST_ES_URL.
inline std::string DriverName(const testing::TestParamInfo<std::string>& info) {
  return info.param == "postgres" ? "Postgres" : info.param == "sqlite3" ? "Sqlite" : "SqliteCluster";
}

// The shipped client's secret as the configuration holds it: the bcrypt
// hash of kClientSecret.
inline constexpr const char* kClientSecret = "client-secret-1";
inline constexpr const char* kClientHash =
    "$2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6";
inline constexpr const char* kRootPassword = "root-secret-1";

// One captured mail as both MIME parsers read it, with the envelope the
// peer recorded.
struct Mail {
  int64_t receivedMs = 0;
  bj::value node, python;
  bj::object envelope;
  std::string Subject() const { return Text(python, "subject"); }
  std::string Body() const { return Text(python, "text"); }
};

class RoadSuite : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("vyro_road_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "files");
    if (GetParam() == "postgres") db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
    if (GetParam().ends_with("_cluster")) {
      const char* url = std::getenv("VYRO_TEST_ES_URL");
      cluster_ = url != nullptr ? url : "";
    }
    port_ = base::test::FreePortPair();
    execPort_ = base::test::FreePort();
    api_ = std::make_unique<Api>(Url(""));
    // The server trusts the test CA that signed the SMTP peer's
    // certificate, as an operator points OpenSSL at a private CA.
    setenv("SSL_CERT_FILE", smtptest::Env("VYRO_TEST_SMTP_CA").c_str(), 1);
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGINT);
      EXPECT_EQ(server_->Wait(), 0) << server_->Err();
      server_.reset();
    }
    // The cluster keeps no index of the run.
    if (!cluster_.empty() && !instance_.empty()) {
      Api engine(cluster_);
      const bj::value list = engine.Do("GET", "/_cat/indices?format=json", "").Json();
      for (const auto& i : Array(list, "")) {
        const std::string name = Text(i, "index");
        if (name.find(instance_) != std::string::npos) engine.Do("DELETE", "/" + name, "");
      }
    }
    db_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // vyro.example.yml with its placeholders filled as scripts/run fills
  // them, and the settings a user changes.
  std::string Config() const {
    std::string c =
        base::test::ReadFile(fs::path(VYRO_SOURCE_DIR) / "vyro.example.yml");
    const std::vector<std::pair<std::string, std::string>> fill = {
        {"@RESOURCES@", std::string(VYRO_SOURCE_DIR) + "/resources"},
        {"@DATA@", dir_.string()},
        {"@BACKEND_PORT@", std::to_string(port_ + 1)},
        {"@EXECSERVER_PORT@", std::to_string(execPort_)},
        {"@BIN@", VYRO_BUILD_DIR},
        {"@CORES@", "4"},
        {"@PORT@", std::to_string(port_)},
        {"@ENCRYPTION_KEY@", "k0123456789abcdefghijklmnopqrstu"},
        {"@URL_SIGNING_KEY@", "u0123456789abcdefghijklmnopqrstu"},
        {"@SIGNING_SECRET@", "s0123456789abcdefghijklmnopqrstu"},
        {"@EXECSERVER_SECRET@", "e0123456789abcdefghijklmnopqrstu"},
        {"@CLIENT_SECRET@", kClientHash},
        {"@ROOT_PASSWORD@", kRootPassword},
    };
    for (const auto& [from, to] : fill) c = Replaced(c, from, to);
    if (db_) {
      c = Replaced(c, "    driver: sqlite3\n    dsn: vyro.sqlite\n",
                   "    driver: postgres\n    dsn: '" + db_->dsn() + "'\n");
    }
    if (!cluster_.empty()) {
      c = Replaced(c, "addresses: [\"embedded:" + dir_.string() + "/search\"]",
                   "addresses: [\"" + cluster_ + "\"]");
    }
    // The login pages send the browser back to the client's address.
    c = Replaced(c, "          vyro-cli:\n",
                 "          vyro-cli:\n            redirectURIs: [\"" + Url("/client/back") +
                     "\"]\n");
    return c;
  }

  // `vyro server` on the configuration, as scripts/run starts it; root
  // logs in.
  void StartServer() {
    if (GetParam().ends_with("_cluster") && cluster_.empty()) {
      // The test command starts the cluster; a developer's quick run may
      // go without it.
      if (std::getenv("VYRO_TEST_REQUIRE_CLUSTER") != nullptr) {
        GTEST_FAIL() << "VYRO_TEST_ES_URL is not set: the test command starts the cluster";
      }
      GTEST_SKIP() << "VYRO_TEST_ES_URL is not set";
    }
    const fs::path cfg = dir_ / "vyro.yml";
    std::ofstream(cfg) << Config();
    ASSERT_NE(base::test::ReadFile(cfg).find("redirectURIs"), std::string::npos)
        << "vyro.example.yml no longer names the client vyro-cli";
    if (db_) {
      ASSERT_NE(base::test::ReadFile(cfg).find("driver: postgres"), std::string::npos)
          << "vyro.example.yml no longer names the SQLite file as its database";
    }
    if (!cluster_.empty()) {
      ASSERT_NE(base::test::ReadFile(cfg).find(cluster_), std::string::npos)
          << "vyro.example.yml no longer names the embedded engine";
    }
    server_ = std::make_unique<Program>(dir_, "server",
                                        std::vector<std::string>{"server", "-c", cfg.string()});
    ASSERT_TRUE(server_->WaitFor("VYRO started [ ", std::chrono::seconds(120))) << server_->Err();
    root_ = Token("root", kRootPassword);
    ASSERT_FALSE(root_.empty()) << server_->Err();
    // The instance's UUID names its indexes.
    const std::string names = json::Write(At(Curl("/settings", "").Json(), "index_names"));
    std::smatch uuid;
    if (std::regex_search(names, uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))) {
      instance_ = uuid.str();
    }
    EXPECT_FALSE(instance_.empty()) << names;
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The access token of the password grant of the shipped client; "" when
  // refused.
  std::string Token(const std::string& login, const std::string& password) {
    const Got g = Curl(Url("/api/oauth2/token"), "",
                       {"-u", std::string("vyro-cli:") + kClientSecret, "-d",
                        "grant_type=password", "-d", "scope=read write", "--data-urlencode",
                        "username=" + login, "--data-urlencode", "password=" + password});
    return Text(g.Json(), "access_token");
  }

  // curl against the URL (a path below "/api/v1", a path below "/api/",
  // or a whole URL) as the user whose token is given (none when empty);
  // the cookie jar is the suite's browser.
  Got Curl(const std::string& url, const std::string& token,
           const std::vector<std::string>& args = {}) {
    const fs::path out = dir_ / "curl.out";
    const fs::path head = dir_ / "curl.head";
    std::vector<std::string> argv = {"curl", "-s", "-o", out.string(), "-D", head.string(),
                                     "-w",   "%{http_code}"};
    if (!token.empty()) {
      argv.push_back("-H");
      argv.push_back("Authorization: Bearer " + token);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(FullUrl(url));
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
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const size_t start = line.find_first_not_of(' ', colon + 1);
      g.headers[name] = start == std::string::npos ? "" : line.substr(start);
    }
    return g;
  }
  std::string FullUrl(const std::string& url) const {
    if (url.rfind("http", 0) == 0) return url;
    return url.rfind("/api/", 0) == 0 ? Url(url) : Url("/api/v1" + url);
  }
  // What the browser gets for the page: the form (URL-encoded) posted when
  // given, cookies kept, no redirect followed.
  Got Page(const std::string& method, const std::string& url, const std::string& form = "") {
    std::vector<std::string> args = {"-b", (dir_ / "cookies").string(), "-c",
                                     (dir_ / "cookies").string(), "-X", method};
    if (!form.empty()) {
      args.push_back("--data-raw");
      args.push_back(form);
    }
    return Curl(url, "", args);
  }
  // The JSON answer of the API; a failure is added when it is not 200.
  bj::value Json(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") {
    const Answer a = api_->Do(method, "/api/v1" + path, token, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << body.substr(0, 600)
                             << "\n=> " << a.body.substr(0, 2000);
    return a.Json();
  }
  // Writes the answer's body to a file of the run's folder; its path.
  fs::path Save(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / "got" / name;
    fs::create_directories(p.parent_path());
    base::test::WriteFile(p, bytes);
    return p;
  }

  // The mail settings an operator fills in: the STARTTLS peer with LOGIN
  // authentication. The notification worker runs.
  void ConfigureMail() {
    Json("POST", "/config/system/config/email", root_,
         R"({"server_addr": ")" + smtptest::Env("VYRO_TEST_SMTP_STARTTLS") +
             R"(", "from": "Vyro <vyro@example.org>", "type": "starttls", "login_auth":
             {"username": ")" + smtptest::Env("VYRO_TEST_SMTP_USER") +
             R"(", "password": ")" + smtptest::Env("VYRO_TEST_SMTP_PASSWORD") + R"("}})");
    Json("POST", "/config/system/config/notification_scheduler", root_, R"({"active": true})");
  }

  // The mails the STARTTLS peer captured for the address, oldest first,
  // each read by both parsers, which must agree on what the road reads.
  std::vector<Mail> MailsTo(const std::string& addr) {
    std::vector<Mail> out;
    const fs::path spool = fs::path(smtptest::Env("VYRO_TEST_SMTP_SPOOL")) / "starttls";
    std::error_code ec;
    for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      const std::string envelope = smtptest::ReadAll(it->path());
      if (envelope.find("\"" + addr + "\"") == std::string::npos) continue;
      fs::path eml = it->path();
      eml.replace_extension(".eml");
      Mail m;
      m.receivedMs = std::stoll(it->path().stem().string());  // "<ms>-<pid>-<n>"
      m.envelope = json::ParseStrict(envelope).as_object();
      m.node = smtptest::ParseWithNode(eml);
      m.python = smtptest::ParseWithPython(eml);
      out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(),
              [](const Mail& a, const Mail& b) { return a.receivedMs < b.receivedMs; });
    return out;
  }
  // Waits (bounded) until the address has received want mails, and a
  // second more so that one too many shows; each is checked: delivered
  // over TLS after LOGIN, read alike by both parsers.
  std::vector<Mail> Await(const std::string& addr, size_t want,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const bool arrived = Eventually([&] { return MailsTo(addr).size() >= want; }, limit);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<Mail> got = MailsTo(addr);
    EXPECT_TRUE(arrived) << got.size() << " of " << want << " mails to " << addr;
    for (const Mail& m : got) {
      SCOPED_TRACE(addr + ": " + m.Subject());
      EXPECT_EQ(json::Write(m.envelope.at("user")), R"("LOGIN:vyro")");
      EXPECT_EQ(m.envelope.at("secure"), bj::value(true));
      EXPECT_EQ(json::Write(m.node.at("to")), json::Write(m.python.at("to")));
      EXPECT_NE(json::Write(m.python.at("to")).find(addr), std::string::npos);
      EXPECT_EQ(Text(m.node, "subject"), Text(m.python, "subject"));
      EXPECT_FALSE(m.Subject().empty());
      EXPECT_EQ(Links(Text(m.node, "text")), Links(m.Body()));
      EXPECT_EQ(json::Write(m.node.at("from")), R"(["vyro@example.org"])");
    }
    return got;
  }
  // The addresses of this server in a text.
  std::vector<std::string> Links(const std::string& text) const {
    std::vector<std::string> out;
    const std::regex link(std::regex_replace(Url(""), std::regex("[.]"), "\\.") +
                          "[^\\s\"<>]*");
    for (std::sregex_iterator i(text.begin(), text.end(), link), end; i != end; ++i) {
      out.push_back(i->str());
    }
    return out;
  }

  // A group; its id.
  int64_t NewGroup(const std::string& name) {
    const bj::value g =
        Json("POST", "/group", root_, R"([{"group": {"_version": 1, "name": ")" + name + R"("}}])");
    return Int(g, "0.group._id");
  }
  static std::string Who(const std::string& basetype, int64_t id) {
    return R"({"_basetype": ")" + basetype + R"(", ")" + basetype + R"(": {"_id": )" +
           std::to_string(id) + "}}";
  }
  // A user with the address (none when empty) in the groups and the extra
  // members of its record, who logs in with "<login>-pw-1"; its id.
  int64_t NewUser(const std::string& login, const std::string& address,
                  const std::vector<int64_t>& groups, const std::string& extra = "") {
    std::string in;
    for (int64_t g : groups) in += (in.empty() ? "" : ",") + Who("group", g);
    const bj::value u = Json(
        "POST", "/user", root_,
        R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + login + "\"" +
            (address.empty() ? "" : R"(, "email": ")" + address + "\"") + extra +
            R"(}, "_password": ")" + login + R"(-pw-1", "_groups": [)" + in + "]}]");
    ids_[login] = Int(u, "0.user._id");
    EXPECT_GT(ids_[login], 0) << json::Write(u);
    return ids_[login];
  }

  // The files suite's model (people; items in pools with a title, two
  // files fields and a link to a person), committed; its type and mask ids.
  void BuildModel() {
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
  }
  // Read rights on items (with the mask) for the principal.
  std::string ItemReader(const std::string& who) {
    const std::string type = std::to_string(types_["item"]);
    return R"({"who": )" + who + R"(, "rights": {"read": {"objecttype_ids": [)" + type +
           R"(]}, "mask": {"mask_ids": {")" + type + R"(": [)" +
           std::to_string(masks_["item_all"]) + "]}}}}";
  }
  // A pool below the standard pool with the ACL entries; its id.
  int64_t NewPool(const std::string& ref, const std::string& acl) {
    const bj::value p =
        Json("POST", "/pool", root_,
             R"([{"pool": {"_version": 1, "reference": ")" + ref + R"(", "name": {"en-US": ")" +
                 ref + R"("}, "lookup:_id_parent": {"reference": "system:standard"}}, "_acl": [)" +
                 acl + "]}]");
    return Int(p, "0.pool._id");
  }
  // One person for the items to link.
  void SavePerson() {
    const bj::value person = Json("POST", "/db/person", root_,
                                  R"([{"_objecttype": "person", "_mask": "person_all",
                                       "person": {"_version": 1, "name": "Ada Lens"}}])");
    person_ = Int(person, "0.person._id");
    ASSERT_GT(person_, 0) << json::Write(person);
  }
  // A new item in the pool with the photos (the first preferred); its id.
  int64_t SaveItem(int64_t pool, const std::string& title, const std::vector<int64_t>& photos) {
    std::string files = "[";
    for (size_t i = 0; i < photos.size(); ++i) {
      files += std::string(i ? ", " : "") + R"({"_id": )" + std::to_string(photos[i]) +
               R"(, "preferred": )" + (i == 0 ? "true" : "false") + "}";
    }
    files += "]";
    const bj::value saved =
        Json("POST", "/db/item", root_,
             R"([{"_objecttype": "item", "_mask": "item_all", "item": {"_version": 1,
                  "_pool": {"pool": {"_id": )" +
                 std::to_string(pool) + R"(}}, "title": ")" + title + R"(", "photo": )" + files +
                 R"(, "manual": [], "owner": {"_objecttype": "person", "_mask": "person_all",
                  "person": {"_id": )" +
                 std::to_string(person_) + "}}}}]");
    const int64_t id = Int(saved, "0.item._id");
    EXPECT_GT(id, 0) << json::Write(saved);
    return id;
  }
  // A photograph made by ImageMagick, uploaded by root; its file id once
  // its versions are done.
  int64_t UploadPhoto(const std::string& name, int width, int height) {
    const fs::path p = dir_ / "files" / name;
    Tool({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
          "gradient:navy-gold", "-quality", "85", p.string()});
    const Got put = Curl("/uxo/put", root_, {"-X", "POST", "-F", "files[]=@" + p.string()});
    EXPECT_EQ(put.status, 200) << put.body;
    return Int(put.Json(), "0._id");
  }
  // Waits until the files are "done"; their records in the long format.
  bj::object FilesDone(const std::vector<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    bj::object got;
    const bool done = Eventually(
        [&] {
          const Answer a = api_->Do("GET", "/api/v1/uxo?ids=%5B" + list + "%5D&format=long", root_);
          const bj::value v = a.Json();
          if (!v.is_object()) return false;
          got = v.as_object();
          for (int64_t id : ids) {
            if (Text(got[std::to_string(id)], "status") != "done") return false;
          }
          return true;
        },
        std::chrono::seconds(120));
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

  fs::path dir_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;  // PostgreSQL only
  uint16_t port_ = 0, execPort_ = 0;
  std::unique_ptr<Program> server_;
  std::string cluster_;   // the cluster's address on its setup
  std::string instance_;  // the UUID in the names of the run's indexes
  std::unique_ptr<Api> api_;
  std::string root_;
  std::map<std::string, int64_t> ids_;  // login → user id
  std::map<std::string, int64_t> types_, masks_;
  int64_t person_ = 0;
};

}  // namespace vyro::endtoend
