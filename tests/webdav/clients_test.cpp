// Real WebDAV clients against the vyro program of this build on SQLite and
// PostgreSQL, logged in with a user's password: the litmus suites compared
// with the table of the failures the system's rules explain
// (litmus_testing.h), and cadaver and rclone creating, renaming and
// deleting.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dav_testing.h"
#include "litmus_testing.h"

namespace vyro::endtoend::webdav_test {
namespace {

// How long one client run may take before it counts as a hang.
constexpr const char* kClientTimeout = "300";

class WebDAVClients : public DavSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DavSuite::SetUp());
    NewUser("carl", {});
    const std::string type = std::to_string(bookType_);
    const std::string mask = std::to_string(masks_.at("book_all"));
    // Carl may do everything with the books of "shelf" and see their files.
    NewPool(
        "shelf", "system:standard",
        R"({"who": )" + Who("user", users_.at("carl").id) +
            R"(, "rights": {"delete": {"objecttype_ids": [)" + type +
            R"(]}, "mask": {"mask_ids": {")" + type + R"(": [)" + mask +
            R"(]}}, "asset_show": {}, "asset_download": {}, "asset_upload": {}, "create": {}}})");
    // His collection "Shelf", into which files become books of "shelf".
    const bj::value c = Json(
        "POST", "/collection", root_,
        R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(RootCollection()) +
            R"(, "displayname": {"en-US": "Shelf"}, "create_object": {"objecttype": "book", )"
            R"("mask_id": )" +
            mask + R"(, "pool_id": )" + std::to_string(PoolId("shelf")) +
            R"(, "uxo_field": "photo", "mapping": null, "update_mode": "insert"}}, )"
            R"("_acl": [)" +
            BagEntry(
                "carl",
                R"("bag_write": {}, "bag_create": {}, "create_in_collection": {}, "link": {})") +
            "]}");
    shelf_ = Int(c, "collection._id");
    uuid_ = Text(c, "collection.uuid");
    ASSERT_GT(shelf_, 0);
  }

  int64_t RootCollection() {
    int64_t parent = 0;
    const bj::value all = Json("GET", "/collection/list", root_);
    for (const bj::value& c : Array(all, "")) {
      if (parent == 0 || Int(c, "collection._id") < parent) parent = Int(c, "collection._id");
    }
    return parent;
  }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV/" + uuid_ + path;
  }
  // The server answers still, and its process runs.
  void ExpectServerAlive() {
    EXPECT_EQ(Dav("PROPFIND", "/" + uuid_, "carl", {"Depth: 0"}).status, 207);
    EXPECT_EQ(server_->Wait(std::chrono::seconds(0)), -1) << "the server ended:\n"
                                                          << server_->Err();
  }

  int64_t shelf_ = 0;
  std::string uuid_;
};

TEST_P(WebDAVClients, LitmusFailsOnlyWhereTheTableSays) {
  RunLitmus(dir_, Url("/"), "carl", "carl-pw-1", kClientTimeout, [&] { ExpectServerAlive(); });
}

// cadaver, logged in from a netrc file with carl's password: a folder made,
// renamed and listed, a file deleted.
TEST_P(WebDAVClients, CadaverMakesRenamesAndDeletes) {
  StoredFile(951, "gone.jpg", "soon gone");
  Push(shelf_, {Book("shelf", "gone", {{951, true}})});
  const fs::path home = dir_ / "cadaver-home";
  fs::create_directories(home);
  base::test::WriteFile(home / ".netrc", "machine 127.0.0.1 login carl password carl-pw-1\n");
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  const base::test::Result r = base::test::Run(
      {"env", "HOME=" + home.string(), "timeout", "-k", "5", kClientTimeout, "cadaver", Url("/")},
      "mkcol Made\nmove Made Renamed\nls\ndelete gone.jpg\nls\nquit\n");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("Creating `Made': succeeded."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/Renamed':  succeeded."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Coll:   Renamed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Deleting `gone.jpg': succeeded."), std::string::npos) << r.out;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection WHERE id_parent = ?", {shelf_}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_object WHERE collection_id = ?", {shelf_}), 0);
  ExpectServerAlive();
}

// rclone with carl's password: a folder renamed within its parent, a file
// deleted, and the listing after both.
TEST_P(WebDAVClients, RcloneMovesDeletesAndLists) {
  StoredFile(961, "keep.jpg", "kept bytes");
  StoredFile(962, "drop.jpg", "dropped");
  Push(shelf_, {Book("shelf", "keep", {{961, true}}), Book("shelf", "drop", {{962, true}})});
  const int64_t folder = Collection(shelf_, "Folder", "").first;
  const base::test::Result obscured = base::test::Run({"rclone", "obscure", "carl-pw-1"});
  ASSERT_EQ(obscured.exit, 0) << obscured.out;
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  const auto rclone = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "timeout",   "-k",           "5",   kClientTimeout,  "rclone", "--config",
        "/dev/null", "--webdav-url", Url(), "--webdav-user", "carl",   "--webdav-pass",
        pass};
    argv.insert(argv.begin() + 5, args.begin(), args.end());
    return base::test::Run(argv);
  };
  const base::test::Result moved = rclone({"moveto", ":webdav:Folder", ":webdav:Renamed Folder"});
  EXPECT_EQ(moved.exit, 0) << moved.out;
  const base::test::Result deleted = rclone({"deletefile", ":webdav:drop.jpg"});
  EXPECT_EQ(deleted.exit, 0) << deleted.out;
  const base::test::Result lsf = rclone({"lsf", "--format", "ps", ":webdav:"});
  EXPECT_EQ(lsf.exit, 0) << lsf.out;
  EXPECT_EQ(lsf.out, "Renamed Folder/;-1\nkeep.jpg;10\n");
  EXPECT_EQ(Count("SELECT version FROM collection WHERE id = ?", {folder}), 2);
  ExpectServerAlive();
}

INSTANTIATE_TEST_SUITE_P(Drivers, WebDAVClients,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::webdav_test
