// WebDAV of the vyro program of this build on SQLite and PostgreSQL, asked
// by curl and by rclone: collections as folders, the preferred files of
// their objects as files, properties, delivery and locks, each limited to
// what the requester may see. File records are written into the database
// as the file store keeps them, their bytes into the local storage.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <thread>

#include "dav_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::webdav_test {
namespace {

// Runs the shown WebDAV tests against a server and database that the base suite's SetUp prepares.
// SetUp adds the users and the two pools with their rights, and each test then calls Shelf, which
// stores the files, books and collections and fills uuid_, the first segment of the request paths.
// Requests go through Dav as a named user, while db_ and Count change and read the lock table
// directly. The rights given in SetUp and the books pushed in Shelf together decide the statuses
// and names expected below, so a change to either moves many expectations.
class WebDAV : public DavSuite {
 protected:
  void SetUp() override {
    // The users and pools below build on what the base has set up. A fatal failure leaves only the
    // function it occurs in, so the macro is needed to stop here as well.
    ASSERT_NO_FATAL_FAILURE(DavSuite::SetUp());
    NewUser("bob", {});
    NewUser("carl", {});
    NewUser("dora", {});
    // Bob reads the books of "shelf" and sees their files; carl may also
    // download them; dora reads nothing. Nobody reads "closed".
    const std::string type = std::to_string(bookType_);
    const std::string mask = std::to_string(masks_.at("book_all"));
    // Builds one ACL entry as JSON: read on the book type, its mask, and one asset right if given.
    // With "asset_show" the rights end in "asset_show": {}, and with an empty asset that member is
    // left out together with its comma. The login is looked up when the lambda is called, so a
    // user must exist before the NewPool call that names it; gina is still created in time.
    const auto reader = [&](const std::string& login, const std::string& asset) {
      return R"({"who": )" + Who("user", users_.at(login).id) +
             R"(, "rights": {"read": {"objecttype_ids": [)" + type +
             R"(]}, "mask": {"mask_ids": {")" + type + R"(": [)" + mask + "]}}" +
             (asset.empty() ? "" : R"(, ")" + asset + R"(": {})") + "}}";
    };
    NewUser("gina", {});
    NewUser("hank", {});
    // Gina reads the books of "shelf" without any right on their files;
    // hank may read and download them but see them through no mask.
    NewPool("shelf", "system:standard",
            reader("bob", "asset_show") + "," + reader("carl", "asset_download") + "," +
                reader("gina", "") + "," + R"({"who": )" + Who("user", users_.at("hank").id) +
                R"(, "rights": {"read": {"objecttype_ids": [)" + type +
                R"(]}, "asset_download": {}}})");
    // The empty ACL names no reader, so the books of this pool appear for root and for none of the
    // users made here.
    NewPool("closed", "system:standard", "");
    files_ = dir_ / "files";
  }

  // The shelf: the collection "Shelf" (bob and carl read it; carl may
  // create in it) with a book of a preferred and a non-preferred photo, a
  // book of a PDF whose name holds a blank and an ampersand, a closed book
  // and a sub-collection "Sub" holding a third book; "Hidden" below it
  // with a private ACL.
  void Shelf() {
    // The numbers are the record ids by which the books below refer to their files, so they must
    // not repeat within one test. The text is the file's content, and its length is checked later:
    // "the photo's bytes" has 17 bytes and "inner bytes" has 11.
    ASSERT_NO_FATAL_FAILURE(StoredFile(901, "photo.jpg", "the photo's bytes"));
    ASSERT_NO_FATAL_FAILURE(StoredFile(902, "other.jpg", "not preferred"));
    ASSERT_NO_FATAL_FAILURE(StoredFile(903, "scans/a b&c.pdf", "%PDF-1.4 pdf"));
    ASSERT_NO_FATAL_FAILURE(StoredFile(904, "secret.jpg", "closed"));
    ASSERT_NO_FATAL_FAILURE(StoredFile(905, "inner.zzq", "inner bytes"));
    // Each pair is a file id and whether that file is the preferred one. File 902 is there to be
    // left out of listings although its book is readable.
    const std::string b1 = Book("shelf", "one", {{901, true}, {902, false}});
    const std::string b2 = Book("shelf", "two", {{903, true}});
    const std::string b3 = Book("closed", "three", {{904, true}});
    const std::string b4 = Book("shelf", "four", {{905, true}});
    // Parent 0 puts the collection at the top level, while Sub and Hidden below get the id
    // returned here as their parent.
    auto [shelf, uuid] =
        Collection(0, "Shelf",
                   BagEntry("bob", R"("bag_read": {})") + "," +
                       BagEntry("carl", R"("bag_read": {}, "create_in_collection": {})"));
    shelf_ = shelf;
    uuid_ = uuid;
    // Sub names no readers of its own, yet bob and carl are expected to see into it, so the
    // entries of Shelf have to reach it. Hidden, made with the private flag, must stay a 404 for
    // bob.
    sub_ = Collection(shelf_, "Sub", "").first;
    Collection(shelf_, "Hidden", "", true);
    // The closed book goes into the readable collection on purpose: its file must stay unseen
    // because of the pool's rights, not because it lies elsewhere. The order of the push is the
    // order in which listings are expected to show the files.
    Push(shelf_, {b1, b2, b3});
    Push(sub_, {b4});
  }

  fs::path files_;
  // Ids of Shelf and Sub, 0 until Shelf() has run.
  int64_t shelf_ = 0, sub_ = 0;
  std::string uuid_;
};

TEST_P(WebDAV, FoldersAndFilesShowWhatTheRequesterMaySee) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  const std::string root = "/" + uuid_;
  const std::vector<std::string> depth1 = {"Depth: 1"};

  {
    SCOPED_TRACE("the listing of the root: readable sub-collections, preferred visible files");
    const Got g = Dav("PROPFIND", root + "/", "bob", depth1);
    ASSERT_EQ(g.status, 207) << g.body;
    EXPECT_EQ(g.Header("content-type"), "text/xml; charset=utf-8");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // body begins with the declaration and the folder's own entry.
    EXPECT_EQ(g.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus "
                           "xmlns:D=\"DAV:\"><D:response><D:href>/api/v1/WebDAV" +
                               root + "/</D:href>",
                           0),
              0u)
        << g.body;
    EXPECT_TRUE(g.Has("<D:displayname>Shelf</D:displayname>")) << g.body;
    EXPECT_TRUE(g.Has("<D:href>/api/v1/WebDAV" + root + "/Sub</D:href>")) << g.body;
    EXPECT_TRUE(g.Has("<D:href>/api/v1/WebDAV" + root + "/photo.jpg</D:href>")) << g.body;
    EXPECT_TRUE(g.Has("<D:getcontentlength>17</D:getcontentlength>")) << g.body;
    EXPECT_TRUE(g.Has("<D:getcontenttype>image/jpeg</D:getcontenttype>")) << g.body;
    // The name passes through two encodings in the link: the blank becomes %20 for the URL and the
    // ampersand becomes an entity for the XML. The display name below gets only the second, so its
    // blank stays.
    EXPECT_TRUE(g.Has("<D:href>/api/v1/WebDAV" + root + "/a%20b&amp;c.pdf</D:href>")) << g.body;
    EXPECT_TRUE(g.Has("<D:displayname>a b&amp;c.pdf</D:displayname>")) << g.body;
    EXPECT_TRUE(g.Has("@")) << "global object ids: " << g.body;
    // Each name is absent for its own reason: a private collection, a file that is not preferred,
    // a book in the closed pool, and a file one level deeper than depth 1 reaches.
    for (const char* absent : {"Hidden", "other.jpg", "secret.jpg", "inner.zzq"}) {
      EXPECT_FALSE(g.Has(absent)) << absent << ": " << g.body;
    }
  }
  {
    SCOPED_TRACE("paths");
    // The cases tell two kinds of 404 apart for PROPFIND: if the parent folder cannot be found the
    // body is the plain "404 page not found" text, and if only the last segment is missing the
    // body is empty. GET answers both with an empty body. The unknown ending .zzq has to give an
    // empty content type and not an error.
    struct Case {
      std::string method, path, who;
      int status;
      std::string has;  // a text of the body; "-" for an empty body
    } cases[] = {
        {"PROPFIND", root, "bob", 207, "<D:displayname>Shelf</D:displayname>"},
        {"PROPFIND", root + "/Sub/inner.zzq", "bob", 207, "<D:getcontenttype></D:getcontenttype>"},
        {"PROPFIND", root + "/Sub", "bob", 207, "inner.zzq"},
        {"PROPFIND", root + "/Nope/inner.zzq", "bob", 404, "404 page not found\n"},
        {"PROPFIND", root + "/Sub/new.jpg", "bob", 404, "-"},
        {"PROPFIND", root + "/Hidden", "bob", 404, "-"},
        {"PROPFIND", root + "/Hidden/x", "bob", 404, "404 page not found\n"},
        {"PROPFIND", root + "/other.jpg", "bob", 404, "-"},
        {"PROPFIND", root + "/secret.jpg", "bob", 404, "-"},
        {"PROPFIND", "/00000000-0000-4000-8000-000000000000", "bob", 404, "-"},
        {"PROPFIND", "", "bob", 404, "-"},
        // A foreign collection is missing, as an unknown one.
        {"PROPFIND", root, "dora", 404, "-"},
        {"PROPFIND", root, "basic:bob", 207, "Shelf"},
        {"PROPFIND", root, "pw:bob", 207, "Shelf"},
        {"PROPFIND", root, "pw:bob", 207, "Shelf"},
        {"PROPFIND", root, "pw:nobody", 401, ""},
        {"PROPFIND", root, "", 401, ""},
        {"GET", root, "", 401, ""},
        {"GET", root + "/Sub/new.jpg", "bob", 404, "-"},
        {"GET", root + "/Nope/x", "bob", 404, "-"},
        {"COPY", root, "bob", 405, "-"},
        // A reader writes nothing.
        {"DELETE", root + "/photo.jpg", "bob", 403, "write"},
        {"PUT", root + "/new.jpg", "bob", 403, "asset_upload"},
        {"MKCOL", root + "/New", "bob", 403, "bag_create"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " as " + c.who);
      const Got g = Dav(c.method, c.path, c.who, depth1);
      EXPECT_EQ(g.status, c.status) << g.body;
      if (c.has == "-") {
        EXPECT_EQ(g.body, "");
      } else {
        EXPECT_TRUE(g.Has(c.has)) << g.body;
      }
      if (c.status == 401) {
        EXPECT_EQ(g.Header("www-authenticate"), "Basic realm=\"vyro WebDAV\"");
      }
    }
  }
  {
    SCOPED_TRACE("every object WebDAV shows, GET shows the requester");
    for (const std::string login : {"root", "bob", "carl", "dora", "gina", "hank"}) {
      SCOPED_TRACE(login);
      std::set<std::string> shown;
      for (const std::string& path : {root, root + "/Sub"}) {
        const std::string body = Dav("PROPFIND", path, login, depth1).body;
        // Collects the text between each opening tag and the next "<". The search resumes one
        // character after the last hit, so it moves on and ends at npos. The set counts a book
        // once even if several of its files are listed.
        for (size_t at = body.find("<D:global_object_id>"); at != std::string::npos;
             at = body.find("<D:global_object_id>", at + 1)) {
          const size_t from = at + std::string("<D:global_object_id>").size();
          shown.insert(body.substr(from, body.find('<', from) - from));
        }
      }
      for (const std::string& gid : shown) {
        ASSERT_EQ(bookIds_.count(gid), 1u) << gid;
        // Asks the ordinary object API for the same book with the same user's token, so a book
        // that WebDAV reveals beyond that user's rights fails here.
        const Answer a = api_->Do(
            "GET", "/api/v1/db/book/book_all/" + std::to_string(bookIds_.at(gid)), Token(login));
        EXPECT_EQ(a.status, 200) << gid << ": " << a.body;
        // A status of 200 alone would not prove it, because an empty list could come with it too.
        EXPECT_FALSE(Array(a.Json(), "").empty()) << gid << ": " << a.body;
      }
      // Root sees all four books, the closed one included. Bob and carl see three: "one" and "two"
      // in Shelf and "four" in Sub. The zero for the other three also keeps the loop above from
      // passing unnoticed with nothing to check.
      EXPECT_EQ(shown.size(), login == "dora" || login == "gina" || login == "hank" ? 0u
                              : login == "root"                                     ? 4u
                                                                                    : 3u);
    }
  }
  {
    SCOPED_TRACE("depth and PROPPATCH");
    // A request without a Depth header is refused just like one with infinity, so a client has to
    // ask for 0 or 1.
    EXPECT_EQ(Dav("PROPFIND", root, "bob").status, 400);
    EXPECT_EQ(Dav("PROPFIND", root, "bob", {"Depth: infinity"}).status, 400);
    // PROPPATCH has to answer exactly what a PROPFIND of depth 0 answers.
    const Got patch = Dav("PROPPATCH", root, "bob");
    EXPECT_EQ(patch.status, 207) << patch.body;
    EXPECT_EQ(patch.body, Dav("PROPFIND", root, "bob", {"Depth: 0"}).body);
  }
  {
    SCOPED_TRACE("OPTIONS");
    // OPTIONS is answered without a login. An anonymous caller gets the same methods for an
    // existing folder as bob gets for a missing path, so the answer does not tell whether the
    // folder exists.
    const Got anon = Dav("OPTIONS", root, "");
    EXPECT_EQ(anon.status, 200);
    EXPECT_EQ(anon.Header("allow"), "OPTIONS, LOCK, PUT, MKCOL");
    EXPECT_EQ(anon.Header("dav"), "1, 2");
    EXPECT_EQ(anon.Header("ms-author-via"), "DAV");
    EXPECT_EQ(Dav("OPTIONS", root, "bob").Header("allow"),
              "OPTIONS, DELETE, PROPPATCH, COPY, MOVE, PROPFIND");
    EXPECT_EQ(Dav("OPTIONS", root + "/photo.jpg", "bob").Header("allow"),
              "OPTIONS, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, PROPFIND, PUT");
    EXPECT_EQ(Dav("OPTIONS", root + "/Nope/x", "bob").Header("allow"), "OPTIONS, LOCK, PUT, MKCOL");
  }
  {
    SCOPED_TRACE("GET: the listing and the files with the download right");
    const Got list = Dav("GET", root, "bob");
    EXPECT_EQ(list.status, 200);
    // The whole page is compared, tabs and line breaks included, so any change to the server's
    // template shows up here. Sub-collections come before files, and the links are encoded as in
    // the XML listing.
    EXPECT_EQ(list.body,
              "\n\t\t      <html><body><ul>\n\t\t\t<li>/api/v1/WebDAV" + root +
                  "/Sub [dir]</li>\n<li>/api/v1/WebDAV" + root +
                  "/photo.jpg [file]</li>\n<li>/api/v1/WebDAV" + root +
                  "/a%20b&amp;c.pdf [file]</li>\n\n\t\t      </ul></body></html>\n\t\t\t");
    // Bob's right to see files puts the photo in his listing but does not let him fetch its bytes;
    // carl's download right does.
    EXPECT_EQ(Dav("GET", root + "/photo.jpg", "bob").status, 403);
    const Got carl = Dav("GET", root + "/photo.jpg", "carl");
    EXPECT_EQ(carl.status, 200);
    EXPECT_EQ(carl.body, "the photo's bytes");
    const Got head = Dav("HEAD", root + "/photo.jpg", "carl");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-size"), "17");
    EXPECT_EQ(head.body.find("the photo's bytes"), std::string::npos) << head.body;
    // Both ends of a byte range count, so 4-8 is five bytes: after "the " at 0 to 3 comes "photo".
    const Got range = Dav("GET", root + "/photo.jpg", "carl", {"Range: bytes=4-8"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "photo");
  }
}

// The "<D:response>" elements of a multistatus document, in order.
std::vector<std::string> Responses(const std::string& doc) {
  std::vector<std::string> out;
  const std::string open = "<D:response>", close = "</D:response>";
  for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
    const size_t end = doc.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(doc.substr(at, end + close.size() - at));
  }
  return out;
}

// Returns the text between the first open and the next close after it: Between("[x]", "[", "]")
// gives "x". If open is missing the result is empty, just as for an empty element. If close is
// missing the length becomes huge and substr returns the rest of the text.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t from = text.find(open);
  if (from == std::string::npos) return "";
  const size_t start = from + open.size();
  return text.substr(start, text.find(close, start) - start);
}

// A file's path answers what the folder's listing shows of it, for files
// of every kind of field (an object's own, a nested table's, a
// reverse-nested object's); of two files of one name the path shows the
// last one listed; files the requester may not see are neither listed nor
// found by name.
TEST_P(WebDAV, AFileByItsPathIsItsEntryInTheListing) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  // The twins share a name but not a length, 10 and 15 bytes, so the answer shows which one was
  // picked.
  ASSERT_NO_FATAL_FAILURE(StoredFile(911, "twin.jpg", "first twin"));
  ASSERT_NO_FATAL_FAILURE(StoredFile(912, "twin.jpg", "the second twin"));
  ASSERT_NO_FATAL_FAILURE(StoredFile(913, "chapter.png", "a chapter's pic"));
  ASSERT_NO_FATAL_FAILURE(StoredFile(914, "notes/note.txt", "a note's attachment"));
  ASSERT_NO_FATAL_FAILURE(StoredFile(915, "aside.png", "not preferred"));
  ASSERT_NO_FATAL_FAILURE(StoredFile(916, "closed.png", "in a closed book"));
  // The first twin is in the first book pushed and the second in the last, with other files
  // between them. File 914 is stored under "notes/" but has to be listed by its last path segment
  // alone.
  Push(sub_, {Book("shelf", "five", {{911, true}}, {}, {}, {{{913, true}, {915, false}}}),
              Book("shelf", "six", {}, {}, {{{914, true}}}),
              Book("closed", "seven", {}, {}, {}, {{{916, true}}}),
              Book("shelf", "eight", {{912, true}})});
  const std::string sub = "/" + uuid_ + "/Sub";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const std::string login : {"bob", "root"}) {
    SCOPED_TRACE(login);
    const Got listing = Dav("PROPFIND", sub, login, {"Depth: 1"});
    ASSERT_EQ(listing.status, 207) << listing.body;
    std::vector<std::string> names;
    std::map<std::string, std::string> last;  // the last entry of each name
    const std::vector<std::string> entries = Responses(listing.body);
    // Entry 0 is the folder itself, so the files start at 1.
    for (size_t i = 1; i < entries.size(); ++i) {
      const std::string name = Between(entries[i], "<D:displayname>", "</D:displayname>");
      names.push_back(name);
      // A later entry overwrites an earlier one of the same name, which leaves the one that the
      // path is expected to show.
      last[name] = entries[i];
    }
    // The order matters: inner.zzq comes from Shelf(), and the rest follow in the order of the
    // push. The file of the closed book sits before the second twin and is there for root only,
    // hence the two steps.
    std::vector<std::string> wanted = {"inner.zzq", "twin.jpg", "chapter.png", "note.txt"};
    if (login == "root") wanted.push_back("closed.png");
    wanted.push_back("twin.jpg");
    EXPECT_EQ(names, wanted) << listing.body;
    EXPECT_TRUE(listing.Has("<D:creationdate>Wed, 05 Apr 2023 06:07:08 GMT</D:creationdate>"))
        << listing.body;
    for (const auto& [name, entry] : last) {
      SCOPED_TRACE(name);
      const Got one = Dav("PROPFIND", sub + "/" + name, login, {"Depth: 0"});
      EXPECT_EQ(one.status, 207);
      // The answer for one file must match its entry in the listing byte for byte, so both have to
      // render a file in the same way.
      EXPECT_EQ(one.body,
                declaration + "<D:multistatus xmlns:D=\"DAV:\">" + entry + "</D:multistatus>");
    }
    EXPECT_TRUE(last.at("twin.jpg").find("<D:getcontentlength>15</D:getcontentlength>") !=
                std::string::npos)
        << last.at("twin.jpg");
    // Root may see closed.png, so for root a name that no file has takes its place.
    for (const std::string& absent : {"aside.png", login == "root" ? "none.png" : "closed.png"}) {
      EXPECT_EQ(Dav("PROPFIND", sub + "/" + absent, login, {"Depth: 0"}).status, 404) << absent;
    }
  }
  // Fetching the name must pick the same twin as its properties describe.
  EXPECT_EQ(Dav("GET", sub + "/twin.jpg", "carl").body, "the second twin");
}

TEST_P(WebDAV, LocksTakeRefreshAndReleaseOneName) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  const std::string name = "/" + uuid_ + "/new.jpg";
  // Bob may read the shelf but not create in it; dora does not see it.
  EXPECT_EQ(Dav("LOCK", name, "bob").status, 403);
  EXPECT_EQ(Dav("LOCK", name, "dora").status, 404);

  const Got taken = Dav("LOCK", name, "carl");
  ASSERT_EQ(taken.status, 201) << taken.body;
  const std::string token = taken.Header("lock-token");
  // The 9 characters of "urn:uuid:" and the 36 of a UUID make 45.
  EXPECT_EQ(token.size(), 45u);
  EXPECT_EQ(token.rfind("urn:uuid:", 0), 0u);
  EXPECT_TRUE(taken.Has("<D:href>" + token + "</D:href>")) << taken.body;
  EXPECT_TRUE(taken.Has("<D:timeout>Second-600</D:timeout>")) << taken.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock WHERE url = ?", {"/api/v1/WebDAV" + name}), 1);

  // Refreshed with the token in angle brackets within parentheses.
  db_->Exec(rowsmith::Context{}, "UPDATE webdav_lock SET expires_at = ? WHERE token = ?",
            {std::chrono::system_clock::now() + std::chrono::seconds(30), token});
  const Got refreshed = Dav("LOCK", name, "carl", {"If: (<" + token + ">)"});
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.Header("lock-token"), token);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock WHERE token = ? AND expires_at > ?",
                  {token, std::chrono::system_clock::now() + std::chrono::seconds(500)}),
            1);

  // The lock belongs to its token and not to its user: carl holds it, yet without the token he is
  // turned away like anyone else.
  EXPECT_EQ(Dav("LOCK", name, "carl").status, 423);
  EXPECT_EQ(Dav("UNLOCK", name, "carl", {"Lock-Token: <urn:uuid:other>"}).status, 423);
  EXPECT_EQ(Dav("UNLOCK", name, "carl", {"Lock-Token: <" + token + ">"}).status, 204);
  // The same token a second time gives 404 and not 423, because the lock is gone by then.
  EXPECT_EQ(Dav("UNLOCK", name, "carl", {"Lock-Token: " + token}).status, 404);

  // An expired lock blocks nothing; its row goes when the name is locked
  // again.
  const Got again = Dav("LOCK", name, "carl");
  ASSERT_EQ(again.status, 201);
  // Moves the end of the lock into the past, which spares the test a wait of ten minutes.
  db_->Exec(rowsmith::Context{}, "UPDATE webdav_lock SET expires_at = ? WHERE url = ?",
            {std::chrono::system_clock::now() - std::chrono::seconds(5), "/api/v1/WebDAV" + name});
  const Got fresh = Dav("LOCK", name, "carl");
  EXPECT_EQ(fresh.status, 201);
  // One row means that the new lock replaced the expired one; two would mean that old rows pile
  // up.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock WHERE url = ?", {"/api/v1/WebDAV" + name}), 1);
  // A token without angle brackets matches as well.
  EXPECT_EQ(Dav("UNLOCK", name, "carl", {"Lock-Token: " + fresh.Header("lock-token")}).status, 204);
  // A lock of the folder leaves its files unlocked.
  EXPECT_EQ(Dav("LOCK", "/" + uuid_, "root").status, 201);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock WHERE url = ?",
                  {"/api/v1/WebDAV/" + uuid_ + "/photo.jpg"}),
            0);
}

// Requests of four users racing for one name: one lock, the others 423,
// on every round; the server lives on.
TEST_P(WebDAV, RacingLocksOfOneNameGiveOneLock) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  NewUser("erin", {});
  NewUser("fred", {});
  std::string acl;
  // All four get the right to create, bob too, who only reads in Shelf. Without it a racer would
  // get 403 and the counts below would not add up.
  for (const char* login : {"bob", "carl", "erin", "fred"}) {
    acl +=
        (acl.empty() ? "" : ",") + BagEntry(login, R"("bag_read": {}, "create_in_collection": {})");
  }
  const auto [col, uuid] = Collection(0, "Race", acl);
  (void)col;
  // Each round takes a new name, because the lock of the round before is still held and would turn
  // all four away.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "/" + uuid + "/race" + std::to_string(round) + ".jpg";
    std::vector<std::future<int>> racers;
    for (const char* login : {"bob", "carl", "erin", "fred"}) {
      // The async policy gives each request its own thread. A deferred one would run only when its
      // result is fetched, one after another, and there would be no race.
      racers.push_back(std::async(std::launch::async,
                                  [this, name, login] { return Dav("LOCK", name, login).status; }));
    }
    std::map<int, int> statuses;
    // Waits for each racer in turn. A status that did not occur counts as 0 in the map, and 1 and
    // 3 make up all four requests, so no other status can slip through.
    for (auto& r : racers) ++statuses[r.get()];
    EXPECT_EQ(statuses[201], 1);
    EXPECT_EQ(statuses[423], 3);
  }
  EXPECT_EQ(Dav("PROPFIND", "/" + uuid, "bob", {"Depth: 0"}).status, 207);
}

TEST_P(WebDAV, RcloneListsAndReads) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  // rclone expects the password on its command line in its own obscured form, so carl's token is
  // converted first.
  const base::test::Result obscured =
      base::test::Run({"rclone", "obscure", users_.at("carl").token});
  ASSERT_EQ(obscured.exit, 0) << obscured.out;
  // The command ends its output with a line break, which must not become part of the password.
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  const auto rclone = [&](std::vector<std::string> args) {
    // The empty configuration keeps settings of the machine's user out of the test. The remote is
    // described by the options alone, which is why it is addressed as ":webdav:" without a name.
    std::vector<std::string> argv = {
        "rclone",
        "--config",
        "/dev/null",
        "--webdav-url",
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV/" + uuid_,
        "--webdav-user",
        "carl",
        "--webdav-pass",
        pass};
    // The subcommand and its arguments go right behind the program name, ahead of the shared
    // options.
    argv.insert(argv.begin() + 1, args.begin(), args.end());
    return base::test::Run(argv);
  };
  const base::test::Result lsf = rclone({"lsf", ":webdav:"});
  EXPECT_EQ(lsf.exit, 0) << lsf.out;
  // The name with the blank and the ampersand must come back decoded, so rclone has to undo both
  // encodings of the listing.
  EXPECT_EQ(lsf.out, "Sub/\na b&c.pdf\nphoto.jpg\n");
  const base::test::Result json = rclone({"lsjson", "--recursive", ":webdav:"});
  ASSERT_EQ(json.exit, 0) << json.out;
  // The file lies in Sub, so this shows that rclone can walk into a sub-collection. Size 11 is the
  // length of "inner bytes".
  EXPECT_NE(json.out.find(R"("Path":"Sub/inner.zzq","Name":"inner.zzq","Size":11)"),
            std::string::npos)
      << json.out;
  const base::test::Result cat = rclone({"cat", ":webdav:photo.jpg"});
  EXPECT_EQ(cat.exit, 0) << cat.out;
  EXPECT_EQ(cat.out, "the photo's bytes");
}

// cadaver, logged in from a netrc file with carl's password: the listing of
// the collection and of a sub-collection, a file compared with its stored
// bytes, its properties, and a lock and unlock of a new name.
TEST_P(WebDAV, CadaverListsReadsAndLocks) {
  ASSERT_NO_FATAL_FAILURE(Shelf());
  // A home folder of its own lets cadaver find this login and leaves the real user's netrc
  // untouched.
  const fs::path home = dir_ / "cadaver-home";
  fs::create_directories(home);
  base::test::WriteFile(home / ".netrc", "machine 127.0.0.1 login carl password carl-pw-1\n");
  // Replaces the permissions, so that only the owner can read the password.
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path got = dir_ / "got.jpg";
  // HOME is changed for the child process alone. The second argument holds cadaver's commands, one
  // per line, and the final quit ends the session.
  const base::test::Result r = base::test::Run(
      {"env", "HOME=" + home.string(), "cadaver",
       "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV/" + uuid_ + "/"},
      "ls\ncd Sub\nls\ncd ..\nget photo.jpg " + got.string() +
          "\npropget photo.jpg\nlock new.jpg\nunlock new.jpg\nquit\n");
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_NE(r.out.find("Coll:   Sub"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("photo.jpg"), std::string::npos) << r.out;
  // This name lies only in Sub, so it proves that the change of folder and the second listing
  // worked.
  EXPECT_NE(r.out.find("inner.zzq"), std::string::npos) << r.out;
  EXPECT_EQ(base::test::ReadFile(got), "the photo's bytes") << r.out;
  EXPECT_NE(r.out.find("getcontentlength = 17"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Locking `new.jpg': succeeded."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Unlocking `new.jpg': succeeded."), std::string::npos) << r.out;
  // Counts the whole table, so a lock that cadaver left under any other URL would show up too.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock", {}), 0);
}

// Runs each of the six tests once per database, twelve runs in all, and VariantName supplies the
// names that tell them apart.
INSTANTIATE_TEST_SUITE_P(Drivers, WebDAV,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::webdav_test
