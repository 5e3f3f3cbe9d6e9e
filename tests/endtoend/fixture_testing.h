// The end-to-end fixture: a server of the build with its configuration in a
// temporary folder, on the test servers' database and on one road to a
// search engine, and the data every case reads, built through the API as
// an administrator builds it.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness_testing.h"
#include "roads_testing.h"
#include "rowsmith/test_support.h"

namespace vyro::endtoend {

// How the server reaches its search engine.
enum class Road { kInProcess, kHttpFront, kCluster };

struct Variant {
  std::string driver;  // "sqlite3" or "postgres"
  Road road = Road::kInProcess;
  // On the cluster road: the variable that holds the cluster's address,
  // and the name of the variant.
  std::string clusterVariable = "VYRO_TEST_ES_URL";
  std::string clusterName = "cluster";
};

inline void PrintTo(const Variant& v, std::ostream* os) {
  *os << v.driver
      << (v.road == Road::kInProcess   ? " in-process"
          : v.road == Road::kHttpFront ? " HTTP front"
                                       : " cluster");
}

inline std::string VariantName(const testing::TestParamInfo<Variant>& info) {
  const char* road = info.param.road == Road::kInProcess   ? "embedded"
                     : info.param.road == Road::kHttpFront ? "httpfront"
                                                           : info.param.clusterName.c_str();
  return info.param.driver + "_" + road;
}

// The size of the fixture.
inline constexpr int kBooks = 300;
inline constexpr int kBatch = 50;
inline constexpr int kAuthors = 12;
// The pools books are saved into (references), below the pool "e2e".
inline const std::vector<std::string> kBookPools = {"e2e-a", "e2e-b", "e2e-b1", "e2e-c"};
inline const std::vector<std::string> kTags = {"fiction", "science", "history"};

// A user of the fixture.
struct User {
  std::string token;
  int64_t id = 0;
};

// What the client knows of a book it saved.
struct Book {
  int64_t id = 0;
  int64_t version = 1;
  std::string pool;  // reference
  int author = 0;    // index into the authors
  std::string title;
  bool deleted = false;
};

// The data model: authors, and pool-bound books with tags, a link to the
// author, a nested table of chapters, a localized summary, a date and a
// number.
inline const char* kSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 3, "max_column_id": 31,
  "tables": [
    {"name": "author", "table_id": 1, "in_main_search": true,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "book", "table_id": 2, "pool_link": true, "acl_table": true, "has_tags": true,
     "in_main_search": true,
     "columns": [
       {"kind": "column", "name": "title", "type": "text", "column_id": 21},
       {"kind": "column", "name": "summary", "type": "text_l10n", "column_id": 22},
       {"kind": "column", "name": "published", "type": "date", "column_id": 23},
       {"kind": "column", "name": "pages", "type": "number", "column_id": 24},
       {"kind": "column", "name": "author", "type": "link", "column_id": 25},
       {"kind": "link", "name": "chapters", "column_id": 26, "other_table_id": 3}],
     "foreign_keys": [
       {"columns": [{"column_id": 25}],
        "referenced_table": {"table_id": 1, "columns": [{"auto_column_primary_key": true}]}}]},
    {"name": "book__chapters", "table_id": 3, "owned_by": {"other_table_name_hint": "book"},
     "columns": [{"kind": "column", "name": "heading", "type": "text", "column_id": 31}]}]})";

inline const char* kMasks = R"({
  "max_mask_id": 0,
  "masks": [
    {"name": "author_all", "table_id": 1, "is_preferred": true,
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true, "standard": {"order": 1}},
                 "search": {"expert": true, "fulltext": true, "facet": true}}]},
    {"name": "book_all", "table_id": 2, "is_preferred": true,
     "system_fields": {"tags": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                       "acl": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                       "pool": {"output": {"mode": "show"}}},
     "fields": [
       {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
        "output": {"detail": true, "standard": {"order": 1}},
        "search": {"expert": true, "fulltext": true}},
       {"kind": "field", "column_id": 22, "edit": {"mode": "edit"},
        "search": {"expert": true, "fulltext": true}},
       {"kind": "field", "column_id": 23, "edit": {"mode": "edit"}, "search": {"expert": true}},
       {"kind": "field", "column_id": 24, "edit": {"mode": "edit"},
        "search": {"expert": true, "facet": true}},
       {"kind": "link", "column_id": 25, "mask_id": "PREFERRED", "edit": {"mode": "edit"},
        "search": {"expert": true, "facet": true}},
       {"kind": "linked-table", "other_table_id": 3, "edit": {"mode": "edit"},
        "search": {"nested": true},
        "mask": {"table_id": 3, "fields": [
          {"kind": "field", "column_id": 31, "edit": {"mode": "edit"},
           "search": {"expert": true, "fulltext": true}}]}}]}]})";

class EndToEndBase : public testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("vyro_e2e_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // A folder an earlier failed run of a process with this id left behind
    // would hand this run its database and logs.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam().driver == "postgres") {
      db_ = std::make_unique<rowsmith::testing::TestDatabase>("postgres");
      dsn_ = db_->dsn();
    } else {
      dsn_ = (dir_ / "vyro.sqlite").string();
    }
    port_ = base::test::FreePortPair();
    if (GetParam().road == Road::kHttpFront) {
      front_ = std::make_unique<EngineFront>(dir_ / "front");
    } else if (GetParam().road == Road::kCluster) {
      const char* url = std::getenv(GetParam().clusterVariable.c_str());
      cluster_ = url != nullptr ? url : "";
    }
    api_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    if (server_) StopServer();
    // A cluster keeps no index of the run.
    if (GetParam().road == Road::kCluster && !cluster_.empty() && serverRuns_ > 0) {
      WithEngine([&](const EngineCall& call) {
        for (const std::string& name : RunIndexes(call, "")) call("DELETE", "/" + name, "");
      });
    }
    db_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The engine address of the configuration, and the extra lines of its
  // section.
  std::string EngineAddress() const {
    switch (GetParam().road) {
      case Road::kHttpFront:
        return front_->Url();
      case Road::kCluster:
        return cluster_;
      default:
        return "embedded:" + (dir_ / "search").string();
    }
  }
  std::string EngineExtra() const {
    if (GetParam().road != Road::kHttpFront) return "";
    return std::string("    username: ") + EngineFront::kUser +
           "\n    password: " + EngineFront::kPassword + "\n";
  }

  // Runs the work with requests to the run's engine from the test itself:
  // the in-process engine is opened from its folder, so the server must be
  // stopped.
  void WithEngine(const std::function<void(const EngineCall&)>& work) {
    switch (GetParam().road) {
      case Road::kInProcess: {
        EXPECT_EQ(server_, nullptr) << "the server holds the engine's folder";
        std::shared_ptr<searchdb::Engine> e = searchdb::Engine::Open(dir_ / "search");
        work([&](const std::string& m, const std::string& t, const std::string& b) {
          const searchdb::Response r = e->Handle(m, t, b);
          return std::pair<int, std::string>(r.status, r.body);
        });
        break;
      }
      case Road::kHttpFront:
        work([&](const std::string& m, const std::string& t, const std::string& b) {
          const searchdb::Response r = front_->Engine().Handle(m, t, b);
          return std::pair<int, std::string>(r.status, r.body);
        });
        break;
      case Road::kCluster: {
        Api cluster(cluster_);
        work([&](const std::string& m, const std::string& t, const std::string& b) {
          const Answer a = cluster.Do(m, t, "", b);
          return std::pair<int, std::string>(a.status, a.body);
        });
        break;
      }
    }
  }
  // The standard output of every start of the server: the search engine
  // client's request log.
  std::string ServerLog() const {
    std::string out;
    for (int i = 1; i <= serverRuns_; ++i) {
      out += base::test::ReadFile(dir_ / ("server" + std::to_string(i) + ".out"));
    }
    return out;
  }
  // The UUID in the run's index names, from the server's request log.
  std::string RunUuid() const {
    std::smatch m;
    const std::string log = ServerLog();
    const std::regex url(
        "\"full\":\"[^\"]*(" +
        std::string("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}") + ")");
    return std::regex_search(log, m, url) ? m[1].str() : "";
  }
  // The run's indexes whose names hold the part ("" for all of them).
  std::vector<std::string> RunIndexes(const EngineCall& call, const std::string& part) {
    const std::string uuid = RunUuid();
    EXPECT_FALSE(uuid.empty());
    std::vector<std::string> out;
    const auto [status, text] = call("GET", "/_cat/indices?format=json", "");
    boost::system::error_code ec;
    const bj::value list = bj::parse(text, ec);
    for (const auto& i : Array(list, "")) {
      const std::string name = Text(i, "index");
      if (!uuid.empty() && name.find(uuid) != std::string::npos &&
          name.find(part) != std::string::npos) {
        out.push_back(name);
      }
    }
    return out;
  }
  void WriteConfig() {
    const std::string port = std::to_string(port_);
    const std::string backend = std::to_string(port_ + 1);
    std::ofstream(dir_ / "vyro.yml")
        << "vyro:\n"
           "  name: e2e\n"
           "  externalURL: http://127.0.0.1:"
        << port
        << "\n"
           "  resources: "
        << VYRO_SOURCE_DIR
        << "/resources\n"
           "  encryptionKey: k0123456789abcdefghijklmnopqrstu\n"
        << extraVyroConfig_
        << "  db:\n"
           "    driver: "
        << GetParam().driver << "\n    dsn: '" << dsn_
        << "'\n"
           "    init:\n"
           "      rootPassword: root-secret-1\n"
           "      locations:\n"
           "        local:\n"
           "          kind: file\n"
           "          config:\n"
           "            file:\n"
           "              dir: "
        << (dir_ / "storage").string()
        << "\n"
           "  elastic:\n"
           "    addresses: ['"
        << EngineAddress()
        << "']\n"
           "    parallel: 2\n"
           "    logger: JSON\n"
        << EngineExtra()
        << "  execserver:\n"
           "    callbackApiInternalURL: http://127.0.0.1:"
        << port
        << "/api/v1\n"
           "    callbackBackendInternalURL: http://127.0.0.1:"
        << backend << "\n"
        << extraExecserverConfig_
        << "  services:\n"
           "    api:\n"
           "      addr: 127.0.0.1:"
        << port
        << "\n"
           "      oauth2Server:\n"
           "        signingSecret: s0123456789abcdefghijklmnopqrstu\n"
           "        clients:\n"
           "          cli:\n"
           "            secret: $2b$10$E5ocKNFsjLm.lYy2Lx06SOnB5l7FMavMeT.BLBek4H/y.19aLyAY6\n"
           "    backend:\n"
           "      addr: 127.0.0.1:"
        << backend << "\n"
        << extraServicesConfig_;
  }

  // `vyro init` on the first start, then `vyro server`; root logs in.
  void StartServer() {
    const std::string cfg = (dir_ / "vyro.yml").string();
    if (serverRuns_ == 0) {
      WriteConfig();
      Program init(dir_, "init", {"init", "-c", cfg});
      ASSERT_EQ(init.Wait(), 0) << init.Err();
    }
    ++serverRuns_;
    server_ = std::make_unique<Program>(dir_, "server" + std::to_string(serverRuns_),
                                        std::vector<std::string>{"server", "-c", cfg});
    ASSERT_TRUE(server_->WaitFor(startedLine_, std::chrono::seconds(120))) << server_->Err();
    root_ = api_->Login("root", "root-secret-1");
    ASSERT_FALSE(root_.empty());
    for (auto& [login, u] : users_) {
      u.token = api_->Login(login, login + "-pw-1");
    }
  }
  void StopServer() {
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(), 0) << server_->Err();
    server_.reset();
  }

  // Lines of the "vyro" section that a suite adds (each indented by two).
  std::string extraVyroConfig_;
  // Lines a suite adds to the exec-server client section "execserver" and
  // to "services" (each indented by four).
  std::string extraExecserverConfig_;
  std::string extraServicesConfig_;
  // The start of the line that tells the server started (the first
  // listener it names differs when a suite adds one).
  std::string startedLine_ = "VYRO started [ api@127.0.0.1:";

  // The test servers' s3rver setting VYRO_TEST_S3_<name>; empty without it.
  static std::string S3Setting(const std::string& name) {
    const char* v = std::getenv(("VYRO_TEST_S3_" + name).c_str());
    return v != nullptr ? v : "";
  }
  // Lets the server store into the test servers' s3rver; called before the
  // server starts. Fails when s3rver is not running.
  void UseS3() {
    ASSERT_FALSE(S3Setting("ENDPOINT").empty()) << "s3rver is not running";
    extraVyroConfig_ += "  s3:\n    endpoint: " + S3Setting("ENDPOINT") + "\n";
  }
  // A new location of the name in s3rver's bucket, its keys below the
  // prefix; its id.
  int64_t NewS3Location(const std::string& name, const std::string& prefix) {
    const bj::value s3 =
        Json("POST", "/system/location/new", root_,
             R"({"name": ")" + name + R"(", "kind": "s3", "prefix": ")" + prefix +
                 R"(", "config": {"s3": {"bucket": ")" + S3Setting("BUCKET") +
                 R"(", "endpoint": ")" + S3Setting("ENDPOINT") + R"(", "accesskey": ")" +
                 S3Setting("ACCESS_KEY") + R"(", "secretkey": ")" + S3Setting("SECRET_KEY") +
                 R"(", "region": ")" + S3Setting("REGION") + R"("}}})");
    const int64_t id = Int(s3, "id");
    EXPECT_GT(id, 0) << json::Write(s3);
    return id;
  }

  // Originals and versions go to the location from now on.
  void StoreFilesIn(int64_t location) {
    Call("POST", "/config/system/config/location_defaults", root_,
         R"({"originals": )" + std::to_string(location) + R"(, "versions": )" +
             std::to_string(location) + "}");
  }

  // The answer; a failure is added when it is not 200.
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = "") {
    Answer a = api_->Do(method, "/api/v1" + path, token, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << " " << body << "\n=> " << a.body;
    return a;
  }
  bj::value Json(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") {
    return Call(method, path, token, body).Json();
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
  // The objects queued for indexing; -1 when the status cannot be read.
  int64_t ObjectBacklog() {
    const bj::value v = api_->Do("GET", "/api/v1/system/status", root_).Json();
    for (const auto& t : Array(v, "objecttypes")) {
      if (Text(t, "type_name") == "Sum") return Int(t, "not_indexed_count");
    }
    return -1;
  }
  // Waits until nothing is queued and, since an engine shows documents only
  // after its refresh, until the probe holds. The wait is bounded.
  void WaitIndexed(const std::function<bool()>& probe = nullptr) {
    ASSERT_TRUE(Eventually([&] { return Backlog() == 0; })) << "backlog " << Backlog();
    if (probe) {
      ASSERT_TRUE(Eventually(probe)) << "indexed documents never became visible";
    }
  }

  // The data model (the fixture's unless given), committed; the object type
  // ids.
  void BuildModel(const std::string& schema = kSchema, const std::string& maskList = kMasks) {
    Call("POST", "/schema/user/HEAD", root_, schema);
    Call("POST", "/mask/HEAD", root_, maskList);
    // The commit's reindex puts the model's mapping on new object indexes;
    // searches read them once the indexer has switched.
    Call("POST", "/schema/commit?confirm=yes&reindex=reindex", root_);
    ASSERT_TRUE(server_->WaitFor("Reindex done, index was switched")) << server_->Err();
    const bj::value masks = Json("GET", "/mask/CURRENT", root_);
    for (const auto& m : Array(masks, "masks")) masks_[Text(m, "name")] = Int(m, "mask_id");
    ASSERT_GT(masks_["book_all"], 0) << json::Write(masks);
    ASSERT_GT(masks_["author_all"], 0) << json::Write(masks);
    const bj::value types = Json("GET", "/objecttype", root_);
    for (const auto& t : Array(types, "")) {
      const std::string name = Text(t, "objecttype.name");
      const int64_t id = Int(t, "objecttype._id");
      if (name == "book") bookType_ = id;
      if (name == "author") authorType_ = id;
    }
    ASSERT_GT(bookType_, 0);
    ASSERT_GT(authorType_, 0);
  }

  // A group with that name; its id.
  int64_t NewGroup(const std::string& name) {
    const bj::value g =
        Json("POST", "/group", root_, R"([{"group": {"_version": 1, "name": ")" + name + R"("}}])");
    return Int(g, "0.group._id");
  }
  // A user in the groups, who logs in with "<login>-pw-1".
  void NewUser(const std::string& login, const std::vector<std::string>& groups) {
    std::string in;
    for (const std::string& g : groups) {
      in += (in.empty() ? "" : ",") + std::string(R"({"_basetype":"group","group":{"_id":)") +
            std::to_string(groups_.at(g)) + "}}";
    }
    const bj::value u =
        Json("POST", "/user", root_,
             R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + login +
                 R"("}, "_password": ")" + login + R"(-pw-1", "_groups": [)" + in + "]}]");
    users_[login].id = Int(u, "0.user._id");
    users_[login].token = api_->Login(login, login + "-pw-1");
  }
  static std::string Who(const std::string& basetype, int64_t id) {
    return R"({"_basetype": ")" + basetype + R"(", ")" + basetype + R"(": {"_id": )" +
           std::to_string(id) + "}}";
  }
  // The pool below the parent with the ACL entries.
  void NewPool(const std::string& ref, const std::string& parent, const std::string& acl) {
    const bj::value p =
        Json("POST", "/pool", root_,
             R"([{"pool": {"_version": 1, "reference": ")" + ref + R"(", "name": {"en-US": ")" +
                 ref + R"("}, "lookup:_id_parent": {"reference": ")" + parent +
                 R"("}}, "_acl": [)" + acl + "]}]");
    pools_[ref] = Int(p, "0.pool._id");
    parents_[ref] = parent;
  }
  // Replaces the ACL of the pool (its stored version is read first).
  void SetPoolAcl(const std::string& ref, const std::string& acl) {
    const std::string id = std::to_string(PoolId(ref));
    const bj::value cur = Json("GET", "/pool/" + id, root_);
    const int64_t version = Int(cur, "0.pool._version");
    Call("POST", "/pool", root_,
         R"([{"pool": {"_id": )" + id + R"(, "_version": )" + std::to_string(version + 1) +
             R"(}, "_acl": [)" + acl + "]}]");
  }
  int64_t PoolId(const std::string& ref) const { return pools_.at(ref); }
  // Read and mask rights on books (authors with the author type) for the
  // principal.
  std::string ReadEntry(const std::string& who, bool authors = false) {
    const int64_t type = authors ? authorType_ : bookType_;
    const int64_t mask = masks_.at(authors ? "author_all" : "book_all");
    // A pool's read right names the object types it grants.
    const std::string read =
        authors ? "{}" : R"({"objecttype_ids": [)" + std::to_string(type) + "]}";
    return R"({"who": )" + who + R"(, "rights": {"read": )" + read +
           R"(, "mask": {"mask_ids": {")" + std::to_string(type) + R"(": [)" +
           std::to_string(mask) + "]}}}}";
  }

  // Groups, users, the pool tree with its rights, the tags, the authors'
  // type readable by everyone, and the authors.
  //   anna: in "readers", who read pools e2e-a and e2e-b (with e2e-b1 below);
  //   ben: reads e2e-c himself, is in "late", which reads nothing yet;
  //   cleo: reads no pool, only what is shared with her.
  void BuildRights() {
    groups_["readers"] = NewGroup("readers");
    groups_["late"] = NewGroup("late");
    NewUser("anna", {"readers"});
    NewUser("ben", {"late"});
    NewUser("cleo", {});
    // Cleo may see books through the mask everywhere, and reads none.
    NewPool("e2e", "system:standard",
            R"({"who": )" + Who("user", users_.at("cleo").id) +
                R"(, "rights": {"mask": {"mask_ids": {")" + std::to_string(bookType_) + R"(": [)" +
                std::to_string(masks_.at("book_all")) + "]}}}}");
    const std::string readers = ReadEntry(Who("group", groups_.at("readers")));
    NewPool("e2e-a", "e2e", readers);
    NewPool("e2e-b", "e2e", readers);
    NewPool("e2e-b1", "e2e-b", "");
    NewPool("e2e-c", "e2e", ReadEntry(Who("user", users_.at("ben").id)));

    std::string tags;
    for (const std::string& t : kTags) {
      tags += (tags.empty() ? "" : ",") + std::string(R"({"tag": {"reference": ")") + t +
              R"(", "displayname": {"en-US": ")" + t + R"("}}})";
    }
    const bj::value tree = Json(
        "POST", "/tags", root_,
        R"([{"taggroup": {"type": "checkbox", "reference": "genre"}, "_tags": [)" + tags + "]}]");
    for (const auto& g : Array(tree, "")) {
      for (const auto& t : Array(g, "_tags")) {
        tags_[Text(t, "tag.reference")] = Int(t, "tag._id");
      }
    }
    ASSERT_EQ(tags_.size(), kTags.size()) << json::Write(tree);

    std::string everyone;
    for (const char* login : {"anna", "ben", "cleo"}) {
      everyone += (everyone.empty() ? "" : ",") + ReadEntry(Who("user", users_.at(login).id), true);
    }
    ASSERT_NO_FATAL_FAILURE(SaveAuthors(everyone));
  }

  // Gives the author type the ACL rows `acl` (a comma-separated list) and
  // saves the fixture's kAuthors authors into authors_.
  void SaveAuthors(const std::string& acl) {
    const bj::value ot = Json("GET", "/objecttype/" + std::to_string(authorType_), root_);
    const int64_t version = Int(ot, "0.objecttype._version");
    Call("POST", "/objecttype", root_,
         R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + std::to_string(authorType_) +
             R"(, "_version": )" + std::to_string(version + 1) + R"(}, "_acl": [)" + acl + "]}]");

    std::string authors;
    for (int i = 0; i < kAuthors; ++i) {
      authors += (i ? "," : "") +
                 std::string(R"({"_objecttype": "author", "_mask": "author_all", "author": )") +
                 R"({"_version": 1, "name": "Author )" + AuthorWord(i) + R"("}})";
    }
    const bj::value saved = Json("POST", "/db/author", root_, "[" + authors + "]");
    for (const auto& a : Array(saved, "")) {
      authors_.push_back(Int(a, "author._id"));
    }
    ASSERT_EQ(authors_.size(), static_cast<size_t>(kAuthors));
  }
  static std::string AuthorWord(int i) { return "writer" + std::string(1, char('a' + i)); }

  // A word of the fixture's vocabulary; each book's title holds a unique
  // word ("uniq<n>") and two shared ones.
  static std::string Word(int i) {
    static const char* words[] = {"river",  "stone",   "garden", "winter",  "silver",
                                  "harbor", "lantern", "meadow", "thunder", "orchard"};
    return words[i % 10];
  }
  static std::string UniqueWord(int n) { return "uniq" + std::to_string(1000 + n); }

  // The posted form of book n (new, or the next version of a stored one).
  std::string BookJson(int n, const std::string& title) {
    const Book& b = books_[n];
    std::string chapters = R"([{"heading": "Chapter one of )" + Word(n + 3) + R"("})";
    if (n % 2 == 0) chapters += R"(, {"heading": "Chapter two"})";
    chapters += "]";
    const std::string tag = std::to_string(tags_.at(kTags[n % kTags.size()]));
    std::string tags = R"([{"_id": )" + tag + "}";
    if (n % 5 == 0) tags += R"(, {"_id": )" + std::to_string(tags_.at(kTags[(n + 1) % 3])) + "}";
    tags += "]";
    const char* months[] = {"01", "04", "07", "10"};
    return std::string(R"({"_objecttype": "book", "_mask": "book_all", "_tags": )") + tags +
           R"(, "book": {)" + (b.id ? R"("_id": )" + std::to_string(b.id) + ", " : "") +
           R"("_version": )" + std::to_string(b.version) + R"(, "_pool": {"pool": {"_id": )" +
           std::to_string(PoolId(b.pool)) + R"(}}, "title": ")" + title +
           R"(", "summary": {"en-US": "A tale of )" + Word(n + 1) +
           R"(", "de-DE": "Eine Geschichte"}, "published": {"value": ")" +
           std::to_string(1900 + n % 120) + "-" + months[n % 4] + R"(-15"}, "pages": )" +
           std::to_string(100 + n) +
           R"(, "author": {"_objecttype": "author", "_mask": "author_all", "author": {"_id": )" +
           std::to_string(authors_[b.author]) + R"(}}, "_nested:book__chapters": )" + chapters +
           "}}";
  }

  // Saves the books in batches of kBatch as root.
  void SaveBooks() {
    for (int n = 0; n < kBooks; ++n) {
      Book b;
      b.pool = kBookPools[n % kBookPools.size()];
      b.author = n % kAuthors;
      b.title = Word(n) + " " + Word(n / 10) + " " + UniqueWord(n);
      books_.push_back(b);
    }
    for (int start = 0; start < kBooks; start += kBatch) {
      std::string body;
      for (int n = start; n < start + kBatch; ++n) {
        body += (body.empty() ? "" : ",") + BookJson(n, books_[n].title);
      }
      const bj::value saved = Json("POST", "/db/book", root_, "[" + body + "]");
      ASSERT_EQ(Array(saved, "").size(), static_cast<size_t>(kBatch)) << json::Write(saved);
      for (int n = start; n < start + kBatch; ++n) {
        books_[n].id = Int(saved, std::to_string(n - start) + ".book._id");
      }
    }
  }

  // The book ids a search as the user finds: the extra members join the
  // request's (its search elements, "include_deleted").
  std::set<int64_t> SearchIds(const std::string& token, const std::string& extra = "") {
    const bj::value a = Json("POST", "/search", token,
                             R"({"objecttypes": ["book"], "limit": 1000, "format": "short",
                                 "sort": [{"field": "_system_object_id"}])" +
                                 (extra.empty() ? "" : ", " + extra) + "}");
    return BookIds(a);
  }
  static std::set<int64_t> BookIds(const bj::value& a) {
    std::set<int64_t> out;
    if (!a.is_object() || !a.as_object().contains("objects")) return {-1};
    for (const auto& o : Array(a, "objects")) {
      out.insert(Int(o, "book._id"));
    }
    return out;
  }
  // The book ids the user can read one by one with GET /db/….
  std::set<int64_t> ReadableIds(const std::string& token) {
    std::set<int64_t> out;
    for (const Book& b : books_) {
      // A deleted object's last version stays readable by its id; searches
      // leave it out.
      if (b.deleted) continue;
      const Answer a = api_->Do("GET", "/api/v1/db/book/book_all/" + std::to_string(b.id), token);
      // An object the user may not read answers as a missing one: [].
      if (a.status == 200 && !Array(a.Json(), "").empty()) {
        out.insert(b.id);
      } else if (a.status != 200 && a.status != 403 && a.status != 404) {
        ADD_FAILURE() << "GET book " << b.id << ": " << a.status << " " << a.body;
      }
    }
    return out;
  }

  fs::path dir_;
  std::unique_ptr<rowsmith::testing::TestDatabase> db_;  // PostgreSQL only
  std::string dsn_;
  uint16_t port_ = 0;
  std::unique_ptr<Program> server_;
  std::unique_ptr<EngineFront> front_;  // the HTTP front's engine
  std::string cluster_;                 // VYRO_TEST_ES_URL
  std::unique_ptr<Api> api_;
  std::string root_;  // root's token
  int serverRuns_ = 0;

  std::map<std::string, int64_t> pools_;        // reference → id
  std::map<std::string, std::string> parents_;  // reference → parent reference
  std::map<std::string, int64_t> tags_;         // reference → id
  std::map<std::string, int64_t> groups_;       // name → id
  std::vector<int64_t> authors_;                // object ids
  std::vector<Book> books_;
  std::map<std::string, User> users_;
  int64_t bookType_ = 0, authorType_ = 0;
  std::map<std::string, int64_t> masks_;  // name → id
};

}  // namespace vyro::endtoend
