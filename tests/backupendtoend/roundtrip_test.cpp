// Backup and restore as an operator runs them: an instance A filled through
// its API is backed up by `vyro backup` (also killed and continued), restored
// by `vyro restore` into an empty instance B (also stopped, killed and
// continued), and B is the same instance: its backup equals A's, A's users
// log in with their passwords, and its searches find what A's find.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "instance_testing.h"

namespace vyro::endtoend {
namespace {

const char* kSchema = R"({"version": 1, "based_on_version": 0, "max_table_id": 2,
  "max_column_id": 24, "tables": [
    {"name": "place", "table_id": 1, "is_hierarchical": true, "in_main_search": true,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "book", "table_id": 2, "pool_link": true, "acl_table": true, "has_tags": true,
     "in_main_search": true,
     "columns": [{"kind": "column", "name": "title", "type": "text_oneline", "column_id": 21},
                 {"kind": "column", "name": "pages", "type": "number", "column_id": 22},
                 {"kind": "column", "name": "where", "type": "link", "column_id": 23},
                 {"kind": "column", "name": "scan", "type": "files", "column_id": 24}],
     "foreign_keys": [{"columns": [{"column_id": 23}], "referenced_table": {"table_id": 1,
       "columns": [{"auto_column_primary_key": true}]}}]}]})";
const char* kMasks = R"({"max_mask_id": 0, "masks": [
    {"name": "place_all", "table_id": 1, "is_preferred": true, "fields": [{"kind": "field",
      "column_id": 11, "edit": {"mode": "edit"}, "output": {"detail": true},
      "search": {"expert": true, "fulltext": true}}]},
    {"name": "book_all", "table_id": 2, "is_preferred": true,
     "system_fields": {"tags": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                       "acl": {"output": {"mode": "show"}, "edit": {"mode": "edit"}},
                       "pool": {"output": {"mode": "show"}}},
     "fields": [{"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
                 "output": {"detail": true}, "search": {"expert": true, "fulltext": true}},
                {"kind": "field", "column_id": 22, "edit": {"mode": "edit"},
                 "search": {"expert": true}},
                {"kind": "link", "column_id": 23, "mask_id": "PREFERRED",
                 "edit": {"mode": "edit"}, "search": {"expert": true}},
                {"kind": "field", "column_id": 24, "edit": {"mode": "edit"},
                 "output": {"detail": true}}]}]})";

constexpr int kBooks = 400;
constexpr int kUsers = 300;

std::string Jq(const fs::path& file, const std::string& filter) {
  return Sh("jq -c '" + filter + "' " + file.string()).first;
}

class BackupEndToEnd : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vyro_backup_e2e_" + std::to_string(getpid()) + "_" + GetParam());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    a_ =
        std::make_unique<Instance>(dir_ / "a", GetParam(), InstanceSetup{.host = OutwardAddress()});
    b_ = std::make_unique<Instance>(dir_ / "b", GetParam());
    ASSERT_NO_FATAL_FAILURE(a_->Start());
    ASSERT_NO_FATAL_FAILURE(b_->Start());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The id of the first record of the kind in the answer of the POST.
  int64_t Post(const std::string& path, const std::string& body, const std::string& kind) {
    const bj::value v = a_->Json("POST", path, body);
    const int64_t id = Int(v.is_array() ? v.at(0) : v, kind + "._id");
    EXPECT_GT(id, 0) << path << " " << body << " => " << v;
    return id;
  }
  // A file uploaded to A; its id.
  int64_t Upload(const fs::path& file) {
    const std::string out =
        Sh("curl -s -H 'Authorization: Bearer " + a_->RootToken() + "' -F file=@" + file.string() +
           " '" + a_->Url("/api/v1/uxo/put?produce_versions=%5Bfalse%5D") + "'")
            .first;
    const int64_t id = Int(Answer{200, out}.Json(), "0._id");
    EXPECT_GT(id, 0) << out;
    return id;
  }

  // A as an administrator builds it: a tree of places and pool-bound books
  // with tags, rights, links, files and second versions; groups and users
  // (one carried over from an older system with its md5 hash); pools three
  // deep; a collection with entries; presets, a message, a transition and a
  // change of the base configuration.
  void Fill() {
    Instance& a = *a_;
    a.Json("POST", "schema/user/HEAD", kSchema);
    a.Json("POST", "mask/HEAD", kMasks);
    a.Json("POST", "schema/commit?reindex=skip&confirm=yes");
    for (Instance* i : {a_.get(), b_.get()}) {
      i->Json("POST", "config", R"({"system": {"config": {"purge": {"allow_purge": true}}}})");
    }
    a.Json("POST", "config/system/config/name", R"({"internal_name": "source_a"})");
    const std::string grp =
        std::to_string(Post("group", R"([{"group":{"_version":1,"name":"editors"}}])", "group"));
    const std::string member = R"("_groups":[{"_basetype":"group","group":{"_id":)" + grp + "}}]";
    Post("user",
         R"([{"user":{"_version":1,"login":"ann","type":"ambrel","first_name":"Ann ü"},
         "_password":"Ann-secret-77",)" +
             member + "}]",
         "user");
    Post("user",
         R"([{"user":{"_version":1,"login":"old","type":"ambrel"},"_password_hash":"md5:)" +
             Sh("printf %s Old-secret-88 | md5sum").first.substr(0, 32) + R"("}])",
         "user");
    for (int start = 0; start < kUsers; start += 60) {
      std::string body;
      for (int i = start; i < start + 60; ++i) {
        body += std::string(body.empty() ? "" : ",") +
                R"({"user":{"_version":1,"type":"ambrel","login":"u)" + std::to_string(i) +
                R"("})" + (i == 7 ? R"(,"_password":"pw-7-secret")" : "") + "}";
      }
      a.Json("POST", "user", "[" + body + "]");
    }
    const bj::value tg = a.Json("POST", "tags",
                                R"([{"taggroup":{"type":"checkbox","reference":"g1"},"_tags":[
      {"tag":{"reference":"t1","type":"individual","displayname":{"en-US":"T1"}}},
      {"tag":{"reference":"t2","type":"individual","displayname":{"en-US":"T2"}}}]}])");
    const std::string t1 = std::to_string(Int(tg, "0._tags.0.tag._id"));
    std::string parent = "1";
    for (const char* name : {"P1", "P2", "P3"}) {
      parent =
          std::to_string(Post("pool",
                              R"([{"pool":{"_version":1,"_id_parent":)" + parent +
                                  R"(,"name":{"en-US":")" + name + R"("},"reference":")" + name +
                                  R"("},"_acl":[{"who":{"_basetype":"group","group":{"_id":)" +
                                  grp + R"(}},"rights":{"read":{}}}]}])",
                              "pool"));
    }
    const std::string top = std::to_string(
        Post("db/place",
             R"([{"_mask":"place_all","_objecttype":"place","place":{"_version":1,"name":"top"}}])",
             "place"));
    Post(
        "db/place",
        R"([{"_mask":"place_all","_objecttype":"place","place":{"_version":1,"name":"mid","_id_parent":)" +
            top + "}}]",
        "place");
    ASSERT_EQ(Sh("convert -size 40x30 xc:red " + (dir_ / "scan.jpg").string()).second, 0);
    std::ofstream(dir_ / "scan.pdf")
        << "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 "
           "R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 30 40]>>endobj\n"
           "trailer<</Root 1 0 R>>\n%%EOF\n";
    const int64_t jpg = Upload(dir_ / "scan.jpg");
    const int64_t pdf = Upload(dir_ / "scan.pdf");
    const auto book = [&](int i, const std::string& version) {
      std::string files;
      if (i < 2) {
        files =
            R"(,"scan":[{"_id":)" + std::to_string(i == 0 ? jpg : pdf) + R"(,"preferred":true}])";
      }
      return R"({"_mask":"book_all","_objecttype":"book","_tags":[{"_id":)" + t1 +
             R"(}],"_acl":[{"who":{"_basetype":"group","group":{"_id":)" + grp +
             R"(}},"rights":{"read":{}}}],"book":{)" + version + R"("title":"book )" +
             std::to_string(i) + R"(","pages":)" + std::to_string(i % 97) +
             R"(,"_pool":{"pool":{"_id":)" + parent +
             R"(}},"where":{"_mask":"place_all","_objecttype":"place","place":{"_id":)" + top +
             "}}" + files + "}}";
    };
    std::vector<int64_t> ids;
    for (int start = 0; start < kBooks; start += 100) {
      std::string body;
      for (int i = start; i < start + 100; ++i) {
        body += (body.empty() ? "" : ",") + book(i, R"("_version":1,)");
      }
      const bj::value v = a.Json("POST", "db/book", "[" + body + "]");
      ASSERT_TRUE(v.is_array()) << v;
      for (const bj::value& o : v.as_array()) ids.push_back(Int(o, "book._id"));
    }
    // Ten books in a second version.
    std::string second;
    for (int i = 0; i < 10; ++i) {
      second += (second.empty() ? "" : ",") +
                book(i, R"("_id":)" + std::to_string(ids[i]) + R"(,"_version":2,)");
    }
    ASSERT_TRUE(a.Json("POST", "db/book", "[" + second + "]").is_array());
    const int64_t c1 = Post(
        "collection",
        R"({"collection":{"_version":1,"_id_parent":2,"reference":"c1","displayname":{"en-US":"C1"}}})",
        "collection");
    const bj::value list = a.Json("GET", "db/book/_all_fields/list?format=long&limit=3");
    std::string entries;
    for (const bj::value& o : Array(list, "")) {
      entries += std::string(entries.empty() ? "" : ",") + R"({"_global_object_id":")" +
                 Text(o, "_global_object_id") + "\"}";
    }
    a.Json("POST", "collection/push/" + std::to_string(c1), R"({"objects":[)" + entries + "]}");
    for (const char* ctx : {"collection", "object"}) {
      a.Json(
          "POST", std::string("right/") + ctx + "/presets",
          R"([{"right_preset":{"_version":1,"displayname":{"en-US":"R"},"preset":{"rights":{"read":{}}}}}])");
    }
    a.Json("POST", "message", R"([{"message":{"_version":1,"reference":"m1"},)" + member + "}]");
    a.Json(
        "POST", "transitions",
        R"([{"type":"reject","operations":["UPDATE"],"who":[{"_basetype":"group","group":{"_id":)" +
            grp + "}}]}]");
    // The user list is answered from the search index.
    ASSERT_TRUE(Eventually([&] {
      return Array(a.Json("GET", "user?type=ambrel&limit=1000"), "").size() == kUsers + 2;
    })) << "the users were not indexed";
  }

  std::vector<std::string> With(std::vector<std::string> args,
                                const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::vector<std::string> BackupArgs(Instance& from, const fs::path& out,
                                      const std::vector<std::string>& more) {
    return With(With({"backup", "--dir", out.string()}, from.Login()), more);
  }
  void Backup(Instance& from, const fs::path& out, const std::vector<std::string>& more) {
    Program b(dir_, "backup-" + out.filename().string(), BackupArgs(from, out, more));
    ASSERT_EQ(b.Wait(std::chrono::seconds(600)), 0) << b.Err();
  }
  // compare_backups.py over the two directories: its differences, "" when
  // they are equal.
  std::string Differences(const fs::path& first, const fs::path& second) {
    const auto [out, status] =
        Sh("python3 " + std::string(VYRO_SOURCE_DIR) + "/tests/restore/compare_backups.py " +
           first.string() + " " + second.string());
    return status == 0 ? "" : out.empty() ? "exit " + std::to_string(status) : out;
  }
  // A copy of the uncompressed backup with each file record reduced to
  // what a target keeps of it: its name, extension, size and preference
  // (its processing state and delivery URLs are the instance's own; its
  // bytes are compared apart).
  fs::path FilesByContent(const fs::path& backup) {
    const fs::path out = dir_ / ("files-" + backup.filename().string());
    fs::remove_all(out);
    fs::copy(backup, out);
    const auto [text, status] = Sh(
        "python3 -c 'import json,sys,glob\n"
        "keep=(\"original_filename\",\"extension\",\"filesize\",\"preferred\",\"is_original\")\n"
        "def walk(v):\n"
        " if isinstance(v,dict):\n"
        "  if \"versions\" in v and \"original_filename\" in v: return {k:v.get(k) for k in keep}\n"
        "  return {k:walk(x) for k,x in v.items()}\n"
        " if isinstance(v,list): return [walk(x) for x in v]\n"
        " return v\n"
        "for p in glob.glob(sys.argv[1]+\"/user_*.json\"):\n"
        " d=json.load(open(p)); json.dump(walk(d),open(p,\"w\"))' " +
        out.string());
    EXPECT_EQ(status, 0) << text;
    return out;
  }
  // The backup killed once the predicate holds, then continued; it must
  // equal the whole one. Before the objects the manifest holds no resume
  // point: --continue refuses and the run starts again over the folder.
  void KilledAndContinued(const fs::path& whole, const fs::path& cut,
                          const std::vector<std::string>& more, bool resumable,
                          const std::function<bool(const Program&)>& inside) {
    Program b(dir_, "backup-" + cut.filename().string(), BackupArgs(*a_, cut, more));
    // Polled tightly: a page of the fixture is read in milliseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!inside(b) && std::chrono::steady_clock::now() < until) {
      ASSERT_EQ(b.Wait(std::chrono::seconds(0)), -1) << "the run ended first: " << b.Err();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    b.Signal(SIGKILL);
    ASSERT_EQ(b.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(cut / "vyroctl.lck")) << "a killed run leaves its lock";
    fs::remove(cut / "vyroctl.lck");
    Program c(dir_, "continue-" + cut.filename().string(),
              BackupArgs(*a_, cut, With({"--continue"}, more)));
    if (!resumable) {
      ASSERT_EQ(c.Wait(), 1) << c.Err();
      EXPECT_NE(c.Err().find("No continue information in Manifest: " +
                             (cut / "manifest.json").string() + "."),
                std::string::npos)
          << c.Err();
      Program again(dir_, "again-" + cut.filename().string(),
                    BackupArgs(*a_, cut, With({"--purge"}, more)));
      ASSERT_EQ(again.Wait(std::chrono::seconds(600)), 0) << again.Err();
    } else {
      ASSERT_EQ(c.Wait(std::chrono::seconds(600)), 0) << c.Err();
      EXPECT_NE(c.Err().find("Continuing \"book\" at offset "), std::string::npos) << c.Err();
    }
    EXPECT_EQ(Differences(whole, cut), "");
    EXPECT_EQ(Jq(cut / "manifest.json", "has(\"continue\")"), "false\n");
  }
  // Whether the check held while the run was still running, polled
  // tightly: a chunk of the fixture is restored in milliseconds.
  static bool Soon(Program& run, const std::function<bool()>& check) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < until) {
      if (check()) return true;
      if (run.Wait(std::chrono::seconds(0)) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // The number of progress elements of the book payloads in progress.json.
  int BookChunks(const fs::path& backup) {
    const std::string n =
        Jq(backup / "progress.json",
           "[.progress[]? | select(.payload | startswith(\"user_book\"))] | length");
    return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? 0 : std::stoi(n);
  }
  // The titles and number of hits of the search on the instance.
  std::multiset<std::string> Found(Instance& i, const std::string& search) {
    const bj::value v =
        i.Json("POST", "search",
               R"({"objecttypes": ["book"], "limit": 1000, "format": "long")" + search + "}");
    std::multiset<std::string> out;
    for (const bj::value& o : Array(v, "objects")) out.insert(Text(o, "book.title"));
    EXPECT_EQ(Int(v, "count"), static_cast<int64_t>(out.size()));
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Instance> a_, b_;
};

TEST_P(BackupEndToEnd, BackupRestoreAndTheSameInstance) {
  ASSERT_NO_FATAL_FAILURE(Fill());
  const std::vector<std::string> paging{"--size", "100", "--chunk", "20"};
  const fs::path whole = dir_ / "whole";
  ASSERT_NO_FATAL_FAILURE(Backup(*a_, whole, paging));

  // Killed in the middle of the users' pages (the first page read, the
  // users not yet written), and in the middle of a page of books with
  // compressed chunk files.
  {
    SCOPED_TRACE("killed in the users");
    ASSERT_NO_FATAL_FAILURE(
        KilledAndContinued(whole, dir_ / "cut-users", paging, false, [](const Program& b) {
          const std::string err = b.Err();
          return err.find("getAll user, got 20") != std::string::npos &&
                 err.find(" users.") == std::string::npos;
        }));
  }
  {
    SCOPED_TRACE("killed in a page of books");
    const fs::path wholeGz = dir_ / "whole-gz";
    const std::vector<std::string> gz = With(paging, {"--compression", "1"});
    ASSERT_NO_FATAL_FAILURE(Backup(*a_, wholeGz, gz));
    const fs::path cut = dir_ / "cut-books";
    ASSERT_NO_FATAL_FAILURE(KilledAndContinued(wholeGz, cut, gz, true, [&](const Program&) {
      const std::string offset =
          Sh("jq -r '.continue | select(.objecttype == \"book\") | .offset' " +
             (cut / "manifest.json").string() + " 2>/dev/null")
              .first;
      return !offset.empty() && std::isdigit(static_cast<unsigned char>(offset[0])) &&
             std::stoll(offset) >= 100;
    }));
  }

  // The restore: stopped by SIGTERM in the books, continued and killed in
  // the books, continued to the end.
  const std::string token = a_->RootToken();
  const std::vector<std::string> restore =
      With({"restore", "--manifest", (whole / "manifest.json").string()},
           With(b_->Login(), {"--file-api", "rput", "--file-version", "original", "--link-versions",
                              "--include-password", "--chunk", "10",
                              "--file-api-append-to-url-query", "access_token=" + token}));
  {
    Program r(dir_, "restore-term", With(restore, {"--purge"}));
    ASSERT_TRUE(Soon(r, [&] { return BookChunks(whole) > 2; })) << r.Err();
    r.Signal(SIGTERM);
    EXPECT_EQ(r.Wait(), 143) << r.Err();
    EXPECT_NE(r.Err().find("Program was stopped by user"), std::string::npos) << r.Err();
  }
  {
    const int before = BookChunks(whole);
    Program r(dir_, "restore-kill", With(restore, {"--continue"}));
    ASSERT_TRUE(Soon(r, [&] { return BookChunks(whole) > before + 2; })) << r.Err();
    r.Signal(SIGKILL);
    EXPECT_EQ(r.Wait(), 128 + SIGKILL);
    fs::remove(whole / "vyroctl.lck");
  }
  Program r(dir_, "restore-end", With(restore, {"--continue"}));
  ASSERT_EQ(r.Wait(std::chrono::seconds(600)), 0) << r.Err();
  EXPECT_NE(r.Err().find("Restore done. Took: "), std::string::npos) << r.Err();
  for (const std::string& secret :
       {Instance::kRootPassword, std::string("client-secret-1"), token}) {
    EXPECT_EQ(r.Err().find(secret), std::string::npos) << "a secret in the clear";
  }

  // B is A: its backup equals A's once its reindex is done.
  b_->WaitForIndexSwitch();
  const auto count = [](Instance& i, const std::string& list) {
    return Array(i.Json("GET", list), "").size();
  };
  for (const char* list : {"user?limit=1000&type=system,ambrel", "collection/list?limit=1000"}) {
    const size_t want = count(*a_, list);
    EXPECT_TRUE(Eventually([&] { return count(*b_, list) == want; })) << list;
  }
  const fs::path ofB = dir_ / "of-b";
  ASSERT_NO_FATAL_FAILURE(Backup(*b_, ofB, paging));
  EXPECT_EQ(Differences(FilesByContent(whole), FilesByContent(ofB)), "");

  // The source writes no stored password hash, whatever the backup asks
  // for: B's users are A's without their passwords, and B's root logs in
  // with the password of the restore's login.
  EXPECT_EQ(Sh("grep -l _password_hash " + whole.string() + "/*.json").first, "");
  EXPECT_TRUE(b_->Token("ann", "Ann-secret-77").empty());
  EXPECT_FALSE(b_->Token("root", Instance::kRootPassword).empty());
  // The files are B's own copies with the bytes of A's.
  const bj::value files = b_->Json("GET", "db/book/_all_fields/list?format=long&limit=1000");
  std::multiset<std::string> hashes;
  for (const bj::value& o : Array(files, "")) {
    for (const bj::value& f : Array(o, "book.scan")) {
      const std::string url = Text(f, "versions.original.url");
      EXPECT_EQ(url.find(a_->Url("")), std::string::npos) << url;
      hashes.insert(
          Sh("curl -s -H 'Authorization: Bearer " + b_->RootToken() + "' '" + url + "' | sha256sum")
              .first.substr(0, 64));
    }
  }
  std::multiset<std::string> want;
  for (const char* f : {"scan.jpg", "scan.pdf"}) {
    want.insert(Sh("sha256sum " + (dir_ / f).string()).first.substr(0, 64));
  }
  EXPECT_EQ(hashes, want);

  // The searches of A find the same books on B.
  for (const std::string& search :
       {std::string(""),
        std::string(R"(, "search": [{"type": "match", "mode": "fulltext", "string": "book"}])"),
        std::string(R"(, "search": [{"type": "in", "fields": ["book.pages"], "in": [7, 8]}])")}) {
    SCOPED_TRACE(search);
    const std::multiset<std::string> onA = Found(*a_, search);
    EXPECT_FALSE(onA.empty());
    EXPECT_EQ(Found(*b_, search), onA);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, BackupEndToEnd, testing::Values("sqlite3", "postgres"),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vyro::endtoend
