// WebDAV writes of the vyro program of this build on SQLite and PostgreSQL:
// DELETE of files (the object goes with its last preferred file), MKCOL and
// MOVE of folders, each checked for the requester, asked by curl.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dav_testing.h"

namespace vyro::endtoend::webdav_test {
namespace {

// Each test starts from the users, the pool "shelf" and the root token that SetUp leaves, and
// calls Shelf() before it uses shelf_ or uuid_. Rights come from two places: the pool's list
// decides what a user may do with the books, the collection's list what they may do with folders.
class WebDAVWrites : public DavSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DavSuite::SetUp());
    // Bob reads the books of "shelf", wanda may also write them, dan also
    // delete them; all see their files.
    const std::string type = std::to_string(bookType_);
    // Each entry ties its right to this one object type and this one mask; asset_show stands
    // beside it so that the user also sees the files.
    const std::string mask = std::to_string(masks_.at("book_all"));
    std::string acl;
    for (const auto& [login, access] : std::map<std::string, std::string>{
             {"bob", "read"}, {"wanda", "write"}, {"dan", "delete"}, {"carl", "read"}}) {
      // The user has to exist before its entry is written, because Who needs the id that
      // NewLangUser stores in users_. Carl alone gets languages of his own, with en-US first; the
      // MOVE test depends on that order.
      NewLangUser(login, login == "carl" ? R"(["en-US", "de-DE"])" : "[]");
      acl += (acl.empty() ? "" : ",") + std::string(R"({"who": )") +
             Who("user", users_.at(login).id) + R"(, "rights": {")" + access +
             R"(": {"objecttype_ids": [)" + type + R"(]}, "mask": {"mask_ids": {")" + type +
             R"(": [)" + mask + R"(]}}, "asset_show": {}}})";
    }
    NewPool("shelf", "system:standard", acl);
  }

  // A user with the database languages (a JSON list), who logs in with
  // "<login>-pw-1".
  void NewLangUser(const std::string& login, const std::string& languages) {
    const bj::value u = Json("POST", "/user", root_,
                             R"([{"user": {"_version": 1, "type": "ambrel", "login": ")" + login +
                                 R"(", "database_languages": )" + languages +
                                 R"(}, "_password": ")" + login + R"(-pw-1"}])");
    // The id is read from the first element of the answer, since the request sends a list with one
    // user.
    users_[login].id = Int(u, "0.user._id");
    users_[login].token = api_->Login(login, login + "-pw-1");
  }

  // The shelf "Shelf": every user reads it, carl may also create and write
  // folders in it.
  void Shelf() {
    std::string acl;
    // Each of these entries may end in a comma because carl's entry always follows them.
    for (const char* login : {"bob", "wanda", "dan"}) {
      acl += BagEntry(login, R"("bag_read": {})") + ",";
    }
    acl += BagEntry("carl", R"("bag_write": {}, "bag_create": {})");
    // The id serves the SQL checks and the parent arguments, the uuid is the first part of the
    // WebDAV paths.
    std::tie(shelf_, uuid_) = Collection(0, "Shelf", acl);
  }

  // The column name is pasted into the statement, so it must be a literal from the test; the
  // values are bound. An object has one row per version, and the latest_version condition picks
  // the current one.
  int64_t Latest(const std::string& gid, const std::string& column) {
    return Count(
        "SELECT " + column + " FROM object WHERE latest_version = ? AND system_object_id = ?",
        {true, Sid(gid)});
  }
  // The system object id is the part of a global id before the "@": "17@abc" gives 17. An id
  // without "@" is read whole.
  int64_t Sid(const std::string& gid) { return std::stoll(gid.substr(0, gid.find('@'))); }
  // A deleted object keeps its rows; its latest one carries deleted_at. An object without a latest
  // row counts as not deleted.
  bool Deleted(const std::string& gid) {
    return Count(
               "SELECT COUNT(*) FROM object WHERE latest_version = ? AND system_object_id = ? "
               "AND deleted_at IS NOT NULL",
               {true, Sid(gid)}) == 1;
  }
  // Counts the links of the object in whatever collection they are, so 0 means that it is in none.
  int64_t Members(const std::string& gid) {
    return Count("SELECT COUNT(*) FROM collection_object WHERE system_object_id = ?", {Sid(gid)});
  }
  // Depth 1 asks for the folder and its direct children, so a name from a deeper folder does not
  // turn up here. Carl is the default reader because he has the read right on the books and sees
  // the files.
  std::string Listing(const std::string& path, const std::string& who = "carl") {
    return Dav("PROPFIND", path, who, {"Depth: 1"}).body;
  }
  std::string Column(const std::string& sql, const rowsmith::Args& args) {
    std::string out;
    db_->Query(rowsmith::Context{}, out, sql, args);
    return out;
  }

  // Stays 0 until Shelf() has run; 0 is also the parent that Shelf() passes for its own
  // collection.
  int64_t shelf_ = 0;
  std::string uuid_;
};

// The blocks share one shelf and run in order, each deleting from a book of its own, so a failure
// in one leaves the others' books as they were.
TEST_P(WebDAVWrites, DeleteTakesTheFileAndTheObjectWithItsLastPreferredFile) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  int64_t id = 900;
  // Counts up before it stores, so the first file gets 901. Where one Book call stores several
  // files, C++ does not fix which argument is evaluated first, so their ids may not be relied on.
  const auto stored = [&](const std::string& name) {
    StoredFile(++id, name, "bytes of " + name);
    return id;
  };
  // This has to stay the first stored file: the check that the file row survives asks for id 901.
  const std::string only = Book("shelf", "only", {{stored("only.jpg"), true}});
  // The two files lie in two fields, photo and scan, and each is the preferred one of its field.
  // The object therefore still has a preferred file after one is deleted.
  const std::string two =
      Book("shelf", "two", {{stored("front.jpg"), true}}, {{stored("back.jpg"), true}});
  // Here both files are versions in one field and just the first is preferred.
  const std::string versions =
      Book("shelf", "versions", {{stored("current.jpg"), true}, {stored("older.jpg"), false}});
  const std::string locked = Book("shelf", "locked", {{stored("locked.jpg"), true}});
  // The book has a cover and two nested notes, the first with a file and the second without.
  const std::string noted =
      Book("shelf", "noted", {{stored("cover.jpg"), true}}, {}, {{{stored("note.jpg"), true}}, {}});
  Push(shelf_, {only, two, versions, locked, noted});
  Collection(shelf_, "Sub", "");
  const std::string root = "/" + uuid_;

  {
    SCOPED_TRACE("refusals change nothing");
    // Wanda may write, but only.jpg is the last preferred file of its object, so removing it needs
    // the delete right as well. A missing file in a known folder gives 404, a missing folder on
    // the way gives 400.
    struct Case {
      std::string path, who;
      int status;
      std::string has;
    } cases[] = {
        {"/only.jpg", "bob", 403, "write"},
        {"/only.jpg", "wanda", 403, "delete"},
        {"/Sub", "dan", 400, "Unable to delete directories"},
        {"/missing.jpg", "dan", 404, ""},
        {"/Nope/missing.jpg", "dan", 400, "NotExist"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " as " + c.who);
      const Got g = Dav("DELETE", root + c.path, c.who);
      EXPECT_EQ(g.status, c.status) << g.body;
      EXPECT_TRUE(g.Has(c.has)) << g.body;
    }
    // The version would be 2 if a refused request had written anything.
    EXPECT_EQ(Latest(only, "version"), 1);
    EXPECT_FALSE(Deleted(only));
    EXPECT_EQ(Members(only), 1);
    EXPECT_NE(Listing(root).find("only.jpg"), std::string::npos);
    EXPECT_NE(Listing(root).find("<D:displayname>Sub</D:displayname>"), std::string::npos);
  }
  {
    SCOPED_TRACE("the only file: the object is deleted and leaves the collection");
    const Got g = Dav("DELETE", root + "/only.jpg", "dan");
    EXPECT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.body, "");
    EXPECT_TRUE(Deleted(only));
    // Deletion is itself a new version: 1 becomes 2.
    EXPECT_EQ(Latest(only, "version"), 2);
    EXPECT_EQ(Latest(only, "delete_user_id"),
              Count("SELECT owner_user_id FROM collection WHERE id = ?", {shelf_}))
        << "deleted by the collection's owner";
    EXPECT_EQ(Members(only), 0);
    EXPECT_EQ(Listing(root).find("only.jpg"), std::string::npos);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file WHERE id = 901", {}), 1) << "the file stays";
  }
  {
    SCOPED_TRACE("one of two preferred files: a new version without it, for a writer");
    // The write right is enough here because front.jpg keeps the object alive; the same user got
    // 403 for only.jpg.
    const Got g = Dav("DELETE", root + "/back.jpg", "wanda");
    EXPECT_EQ(g.status, 200) << g.body;
    EXPECT_FALSE(Deleted(two));
    EXPECT_EQ(Latest(two, "version"), 2);
    EXPECT_EQ(Members(two), 1);
    const std::string list = Listing(root);
    EXPECT_EQ(list.find("back.jpg"), std::string::npos) << list;
    EXPECT_NE(list.find("front.jpg"), std::string::npos) << list;
    // Reads the book through the API as root to see that the new version lost just the scan and
    // kept photo and title.
    const bj::value book =
        Json("GET", "/db/book/book_all/" + std::to_string(bookIds_.at(two)), root_);
    EXPECT_EQ(Array(book, "0.book.scan").size(), 0u) << json::Write(book);
    EXPECT_EQ(Array(book, "0.book.photo").size(), 1u) << json::Write(book);
    EXPECT_EQ(Text(book, "0.book.title"), "two");
  }
  {
    SCOPED_TRACE("non-preferred versions left: the object goes");
    // older.jpg is still in the field, but a file that is not preferred does not hold the object.
    const Got g = Dav("DELETE", root + "/current.jpg", "dan");
    EXPECT_EQ(g.status, 200) << g.body;
    EXPECT_TRUE(Deleted(versions));
    EXPECT_EQ(Members(versions), 0);
  }
  {
    SCOPED_TRACE("the notes of a book: a file of one, then the book with both notes");
    // The live notes of the book: their latest rows link to it.
    const auto notes = [&] {
      return Count(
          "SELECT COUNT(*) FROM object WHERE latest_version = ? AND deleted_at IS NULL AND id IN "
          "(SELECT object_id FROM value WHERE linked_system_object_id = ?)",
          {true, Sid(noted)});
    };
    EXPECT_EQ(notes(), 2);
    // Checked first, since the later absence of note.jpg proves something only if it was listed
    // before.
    ASSERT_NE(Listing(root).find("note.jpg"), std::string::npos);
    EXPECT_EQ(Dav("DELETE", root + "/note.jpg", "dan").status, 200);
    EXPECT_EQ(Listing(root).find("note.jpg"), std::string::npos);
    EXPECT_FALSE(Deleted(noted));
    // A note that loses its file stays as an object: the count is still 2, and below both notes
    // have an empty att. This differs from a book, which goes with its last preferred file.
    EXPECT_EQ(notes(), 2);
    const bj::value book =
        Json("GET", "/db/book/book_all/" + std::to_string(bookIds_.at(noted)), root_);
    const bj::value& list = At(book, "0.book._reverse_nested:note:book");
    EXPECT_EQ(Array(list, "").size(), 2u) << json::Write(book);
    for (const bj::value& n : Array(list, "")) {
      EXPECT_EQ(Array(n, "att").size(), 0u) << json::Write(book);
    }
    // Has to come after the note's delete, because it takes the book and both notes with it and
    // the count falls from 2 to 0.
    EXPECT_EQ(Dav("DELETE", root + "/cover.jpg", "dan").status, 200);
    EXPECT_TRUE(Deleted(noted));
    EXPECT_EQ(notes(), 0);
  }
  {
    SCOPED_TRACE("a locked file: 423 without its token, with it the lock goes too");
    const Got lock = Dav("LOCK", root + "/locked.jpg", "dan");
    ASSERT_EQ(lock.status, 201) << lock.body;
    // The token is kept bare: the If header puts the angle brackets around it, and the webdav_lock
    // row is looked up by the same text.
    const std::string token = lock.Header("lock-token");
    EXPECT_EQ(Dav("DELETE", root + "/locked.jpg", "dan").status, 423);
    // A foreign token counts like none, even for dan, who took the lock himself.
    EXPECT_EQ(Dav("DELETE", root + "/locked.jpg", "dan", {"If: (<urn:uuid:other>)"}).status, 423);
    EXPECT_FALSE(Deleted(locked));
    const Got g = Dav("DELETE", root + "/locked.jpg", "dan", {"If: (<" + token + ">)"});
    EXPECT_EQ(g.status, 200) << g.body;
    EXPECT_TRUE(Deleted(locked));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock WHERE token = ?", {token}), 0);
  }
}

TEST_P(WebDAVWrites, MkcolCreatesAndMoveRenamesFolders) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  StoredFile(950, "file.jpg", "a file");
  Push(shelf_, {Book("shelf", "file", {{950, true}})});
  // The folder has a name per language, so it answers to /Sub for carl and to /Unterordner for
  // bob.
  const int64_t sub = Collection(shelf_, R"({"en-US": "Sub", "de-DE": "Unterordner"})", "").first;
  Collection(shelf_, "Other", "");
  Collection(sub, "Inner", "");
  const std::string root = "/" + uuid_;
  // Counts direct children: Sub and Other make 2 under the shelf, and Inner counts under Sub.
  const auto children = [&](int64_t parent) {
    return Count("SELECT COUNT(*) FROM collection WHERE id_parent = ?", {parent});
  };
  // Parsed as JSON so that the comparison does not depend on spacing or on the order of the
  // languages.
  const auto name = [&](int64_t c) {
    return bj::parse(Column("SELECT displayname FROM collection WHERE id = ?", {c}));
  };

  {
    SCOPED_TRACE("MKCOL");
    // A file in the way and a missing parent both give 409. Bob and dan have just bag_read on the
    // shelf, and dan's right to delete books does not help him to create a folder.
    struct Case {
      std::string path, who;
      int status;
    } cases[] = {
        // An existing folder: nothing changes, no right is needed.
        {"/Other", "bob", 201}, {"/file.jpg", "carl", 409}, {"/Nope/New", "carl", 409},
        {"/New", "bob", 403},   {"/New", "dan", 403},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " as " + c.who);
      const Got g = Dav("MKCOL", root + c.path, c.who);
      EXPECT_EQ(g.status, c.status) << g.body;
    }
    EXPECT_EQ(children(shelf_), 2);
    // A first path part that names no collection is a missing parent too.
    EXPECT_EQ(Dav("MKCOL", "/00000000-0000-4000-8000-000000000000/New", "carl").status, 409);

    const Got made = Dav("MKCOL", root + "/New%20Folder", "carl");
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(children(shelf_), 3);
    // One query checks the whole new row: a first version of type workfolder that allows folders
    // and objects and belongs to the owner of the shelf, not to carl, who asked for it.
    const int64_t id = Count(
        "SELECT id FROM collection WHERE id_parent = ? AND type = 'workfolder' AND version = 1 "
        "AND owner_user_id = (SELECT owner_user_id FROM collection WHERE id = ?) "
        "AND children_allowed = ? AND objects_allowed = ?",
        {shelf_, shelf_, true, true});
    ASSERT_GT(id, 0);
    // Root, the shelf's owner, has the configured database languages.
    EXPECT_EQ(name(id), bj::parse(R"({"de-DE":"New Folder"})"));
    // The link carries the name percent-encoded again, while the database has it with a plain
    // space.
    EXPECT_NE(Listing(root).find("<D:href>/api/v1/WebDAV" + root + "/New%20Folder</D:href>"),
              std::string::npos);
    // Repeating the request succeeds without a second folder, so the count stays 3.
    EXPECT_EQ(Dav("MKCOL", root + "/New%20Folder", "carl").status, 201);
    EXPECT_EQ(children(shelf_), 3);
  }
  {
    SCOPED_TRACE("MOVE");
    const std::string dest = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV" + root;
    // MOVE renames a folder within its parent. Another parent, a file as the source, a name
    // already taken by a folder or file, and a missing source all give 409; the missing bag_write
    // right gives 403.
    struct Case {
      std::string from, to, who;
      int status;
    } cases[] = {
        // Bob, with the configured languages, sees the German name.
        {"/Unterordner", dest + "/Renamed", "bob", 403},
        {"/Sub/Inner", dest + "/Inner", "carl", 409},  // into another folder
        {"/Sub", dest + "/Sub/Deeper", "carl", 409},
        {"/file.jpg", dest + "/renamed.jpg", "carl", 409},
        {"/Sub", dest + "/Other", "carl", 409},  // onto an existing name
        {"/Sub", dest + "/file.jpg", "carl", 409},
        {"/Gone", dest + "/Renamed", "carl", 409},
        {"/Nope/Sub", dest + "/Renamed", "carl", 409},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.from + " to " + c.to + " as " + c.who);
      const Got g = Dav("MOVE", root + c.from, c.who, {"Destination: " + c.to});
      EXPECT_EQ(g.status, c.status) << g.body;
    }
    // None of the refused moves has touched either name.
    EXPECT_EQ(name(sub), bj::parse(R"({"en-US":"Sub","de-DE":"Unterordner"})"));

    // Carl's first database language is en-US: the German name stays.
    const Got moved = Dav("MOVE", root + "/Sub", "carl", {"Destination: " + dest + "/Sub%202"});
    EXPECT_EQ(moved.status, 201) << moved.body;
    EXPECT_EQ(name(sub), bj::parse(R"({"en-US":"Sub 2","de-DE":"Unterordner"})"));
    // The rename counts as one new version, from 1 to 2.
    EXPECT_EQ(Count("SELECT version FROM collection WHERE id = ?", {sub}), 2);
    // The subfolder is reached through the new name, so the content came along.
    EXPECT_NE(Listing(root + "/Sub%202").find("Inner"), std::string::npos);
    // A path without the external URL is taken as it is.
    const Got back =
        Dav("MOVE", root + "/Sub%202", "carl", {"Destination: /api/v1/WebDAV" + root + "/Sub"});
    EXPECT_EQ(back.status, 201) << back.body;
    EXPECT_EQ(name(sub), bj::parse(R"({"en-US":"Sub","de-DE":"Unterordner"})"));
  }
}

// Runs each test once per database driver, so the two tests make four runs.
INSTANTIATE_TEST_SUITE_P(Drivers, WebDAVWrites,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::webdav_test
