// WebDAV PUT of the vyro program of this build on SQLite and PostgreSQL,
// sent by curl: files dropped into folders whose upload settings insert,
// update or upsert books, with version and series recognition, an upload
// field behind a link, replacements of existing files, locks, and the
// requester's rights on every write.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::webdav_test {
namespace {

// Drives PUT uploads over HTTP and checks the outcome in two ways, through the JSON API and by SQL
// on the same database. The fixture's SetUp starts the server, extends the schema with file fields
// and creates users with graded rights in the pool "drop". Tests then make folders with upload
// settings, send files through curl and get back status, body and object ids. Later blocks of a
// test build on objects and locks left by earlier ones, so their order matters. The last test
// repeats the uploads with real WebDAV clients.
struct Put {
  int status = 0;
  std::vector<std::string> ids;  // the X-Vyro-System-Object-Id values
  std::string body;
  // An empty text is found at position 0, so a case that expects no particular message passes this
  // check with "".
  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

// Books with a photo, chapters with a scan, authors with a portrait.
std::string Model(std::string text, const std::vector<std::pair<std::string, std::string>>& adds) {
  // The adds run in order on the growing text, so a later anchor may match what an earlier one
  // inserted: the note table is hung behind the scan column that the add before it put in. Only
  // the first match of an anchor is used.
  for (const auto& [after, add] : adds) {
    const size_t at = text.find(after);
    // Not an ASSERT, since the function returns a value; a missing anchor fails the test and
    // leaves the text as it was.
    EXPECT_NE(at, std::string::npos) << after;
    if (at != std::string::npos) text.insert(at + after.size(), add);
  }
  // The text was taken by value, so the shared constants kSchema and kMasks stay unchanged for the
  // next test.
  return text;
}

// Each test gets a server, model, pool and tag of its own through SetUp. Helpers that write go
// through the API as root, apart from StoredFile; helpers that check read the tables directly, so
// a wrong answer of the API can't hide a wrong row.
class WebDAVPut : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    // A fatal failure inside a helper only leaves that helper; the wrapper makes SetUp stop too
    // rather than go on without a server.
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    // local_ starts at 0, so this catches a list without a location named "local" before files are
    // directed to it.
    ASSERT_GT(local_, 0);
    StoreFilesIn(local_);
    std::string schema = Model(
        kSchema,
        {{R"("type": "text_oneline", "column_id": 11})",
          R"(, {"kind": "column", "name": "portrait", "type": "files", "column_id": 12})"},
         {R"("name": "pages", "type": "number", "column_id": 24},)",
          R"({"kind": "column", "name": "photo", "type": "files", "column_id": 27},)"},
         {R"("name": "heading", "type": "text", "column_id": 31})",
          R"(, {"kind": "column", "name": "scan", "type": "files", "column_id": 32})"},
         {R"("other_table_id": 3})",
          R"(, {"kind": "reverse_link", "other_table_name_hint": "note",
                "other_column_name_hint": "book"})"},
         {R"({"kind": "column", "name": "scan", "type": "files", "column_id": 32}]})",
          R"(,
    {"name": "note", "table_id": 4,
     "columns": [{"kind": "column", "name": "book", "type": "link", "column_id": 41,
                  "reverse_edit": true},
                 {"kind": "column", "name": "att", "type": "files", "column_id": 42},
                 {"kind": "link", "name": "parts", "column_id": 43, "other_table_id": 5}],
     "foreign_keys": [{"columns": [{"column_id": 41}], "referenced_table": {"table_id": 2,
       "columns": [{"auto_column_primary_key": true}]}}]},
    {"name": "note__parts", "table_id": 5, "owned_by": {"other_table_name_hint": "note"},
     "columns": [{"kind": "column", "name": "part", "type": "files", "column_id": 51}]})"}});
    // The maxima are replaced, not extended, and have to cover the highest ids added above: column
    // 51 (part) and table 5 (note__parts). Adding a column or table to the model means raising
    // them here as well.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{R"("max_column_id": 31)",
                                                                       R"("max_column_id": 51)"},
                                   {R"("max_table_id": 3)", R"("max_table_id": 5)"}}) {
      const size_t at = schema.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      schema.replace(at, from.size(), to);
    }
    // The masks follow the schema's additions: each new file column gets an editable field, and
    // the notes with their parts are nested below the book. As in the schema, the last anchor
    // contains the field for column 32 that the add before it inserted.
    const std::string masks = Model(
        kMasks,
        {{R"("search": {"expert": true, "fulltext": true, "facet": true}})",
          R"(, {"kind": "field", "column_id": 12, "edit": {"mode": "edit"}})"},
         {R"({"kind": "field", "column_id": 23, "edit": {"mode": "edit"}, "search": {"expert": true}},)",
          R"({"kind": "field", "column_id": 27, "edit": {"mode": "edit"}},)"},
         {R"({"kind": "field", "column_id": 31, "edit": {"mode": "edit"},
           "search": {"expert": true, "fulltext": true}})",
          R"(, {"kind": "field", "column_id": 32, "edit": {"mode": "edit"}})"},
         {R"({"kind": "field", "column_id": 32, "edit": {"mode": "edit"}}]}})",
          R"(, {"kind": "reverse-linked-table", "other_table_id": 4, "other_column_id": 41,
        "edit": {"mode": "edit"}, "mask": {"table_id": 4, "fields": [
         {"kind": "field", "column_id": 42, "edit": {"mode": "edit"}},
         {"kind": "linked-table", "other_table_id": 5, "edit": {"mode": "edit"},
          "mask": {"table_id": 5, "fields": [
           {"kind": "field", "column_id": 51, "edit": {"mode": "edit"}}]}}]}})"}});
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
    // Everybody sees the books' files; carl may create in the folders and
    // delete books; dora may only write them and not create in the
    // folders; erin may not upload; fred may not change books.
    for (const char* login : {"carl", "dora", "erin", "fred"}) NewUser(login, {});
    // The pool's rights name object types and masks by id, and these ids exist only once
    // BuildModel has run.
    const std::string type = std::to_string(bookType_);
    const std::string types = R"({"objecttype_ids": [)" + type + "]}";
    // One entry of the pool's access list. The mask and asset_download are common to the four
    // users; the rights argument is pasted inside the same object, so it has to start with a
    // comma.
    const auto entry = [&](const std::string& login, const std::string& rights) {
      return R"({"who": )" + Who("user", users_.at(login).id) + R"(, "rights": {"mask": )" +
             R"({"mask_ids": {")" + type + R"(": [)" + std::to_string(masks_.at("book_all")) +
             R"(]}}, "asset_download": {})" + rights + "}}";
    };
    // The differences between the users carry the tests: carl's upload limit of 100000 is below
    // the 200000 bytes sent later, dora has write but no delete, erin has no asset_upload, and
    // fred has asset_upload but only read on books.
    NewPool("drop", "system:standard",
            entry("carl", R"(, "delete": )" + types + R"(, "asset_upload": {"limit": 100000})") +
                "," + entry("dora", R"(, "write": )" + types + R"(, "asset_upload": {})") + "," +
                entry("erin", R"(, "read": )" + types) + "," +
                entry("fred", R"(, "read": )" + types + R"(, "asset_upload": {})"));
    const bj::value tags = Json(
        "POST", "/tags", root_,
        R"([{"taggroup": {"type": "checkbox", "reference": "drops"}, "_tags": [)"
        R"({"tag": {"reference": "dropped", "displayname": {"en-US": "dropped"}}}]}])");
    // The answer nests the tag in its group, so the id is read from the first tag of the first
    // group. Settings puts it into the upload settings, and Tags later counts it on the created
    // books.
    tag_ = Int(tags, "0._tags.0.tag._id");
    ASSERT_GT(tag_, 0) << json::Write(tags);
  }
  // The fixture's own database handle is dropped first, so that it isn't still held while the base
  // class takes down what SetUp built.
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
  }

  std::string Bag(const std::string& login, bool create) const {
    // An entry of a folder's access list: reading is granted to whoever is named,
    // create_in_collection only on request. These rights stand apart from the pool's, so a user
    // may be allowed to upload and still be refused in a folder.
    return R"({"who": )" + Who("user", users_.at(login).id) +
           R"(, "rights": {"bag_read": {})" + (create ? R"(, "create_in_collection": {})" : "") +
           "}}";
  }
  // A folder below the parent (0: root's own collection) with the upload
  // settings (a JSON object, or "" for none); its id and path.
  std::pair<int64_t, std::string> Folder(int64_t parent, const std::string& name,
                                         const std::string& settings) {
    std::string path;
    // Without a parent the collection with the lowest id in root's list is taken. The first round
    // sets parent from 0 to some id, and later rounds only lower it.
    if (parent == 0) {
      const bj::value all = Json("GET", "/collection/list", root_);
      for (const bj::value& c : Array(all, "")) {
        if (parent == 0 || Int(c, "collection._id") < parent) parent = Int(c, "collection._id");
      }
    }
    // dora is the one user without create_in_collection; her refusals for new files rest on this
    // line.
    const std::string acl = Bag("carl", true) + "," + Bag("dora", false) + "," +
                            Bag("erin", true) + "," + Bag("fred", true);
    // With empty settings the create_object key is left out altogether, which is how a test gets a
    // folder that has to inherit its settings or has none.
    const bj::value c = Json(
        "POST", "/collection", root_,
        R"({"collection": {"_version": 1, "_id_parent": )" + std::to_string(parent) +
            R"(, "displayname": {"en-US": ")" + name + R"("})" +
            (settings.empty() ? "" : R"(, "create_object": )" + settings) + R"(}, "_acl": [)" +
            acl + "]}");
    const int64_t id = Int(c, "collection._id");
    // A folder directly below the top is addressed by its uuid, a deeper one by its parent's path
    // and its name: "Drop" gives "/<uuid>" and "Inner" in it "/<uuid>/Inner". A parent passed by
    // id must have been made by this method, since only then is its path known.
    if (paths_.count(parent) != 0) {
      path = paths_.at(parent) + "/" + name;
    } else {
      path = "/" + Text(c, "collection.uuid");
    }
    paths_[id] = path;
    return {id, path};
  }
  // Upload settings of books in the pool "drop".
  std::string Settings(const std::string& mode, const std::string& policy,
                       const std::string& field = "photo", const std::string& more = "") const {
    // The more argument goes in after the tags, inside the object, so it has to begin with a
    // comma. Books are searched by title for the update modes; in insert mode the tests pass an
    // empty policy. The field may be a plain column or a path through nested tables and links.
    return R"({"objecttype": "book", "mask_id": )" + std::to_string(masks_.at("book_all")) +
           R"(, "pool_id": )" + std::to_string(PoolId("drop")) + R"(, "uxo_field": ")" + field +
           R"(", "mapping": "none", "update_mode": ")" + mode + R"(", "update_policy": ")" +
           policy + R"(", "update_search_field": "book.title", "tags": [{"_id": )" +
           std::to_string(tag_) + "}]" + more + "}";
  }

  // A stored original, uploaded by root.
  void StoredFile(int64_t id, const std::string& filename) {
    // File and row are written without an upload, so the test can choose the id. The same key
    // names the file on disk and fills location_key; if the two differed, the row would point to
    // nothing.
    const std::string key = "originals/f" + std::to_string(id);
    base::test::WriteFile(dir_ / "storage" / key, "bytes of " + filename);
    db_->Exec(rowsmith::Context{},
              "INSERT INTO file (id, created_at, filename, filesize, extension, mimetype, hash, "
              "version_name, produce_hash, status, status_message, object_ids, metadata, "
              "is_original, location_id, location_key) VALUES (?, '2023-04-05 06:07:08', ?, 9, "
              "'jpg', 'image/jpeg', ?, '', '', 'done', '', '', '{}', ?, ?, ?)",
              {id, filename, "h" + std::to_string(id), true, local_, key});
  }
  // A book of the pool "drop" with the photos (file id, preferred); its
  // system object id.
  int64_t Book(const std::string& title, const std::vector<std::pair<int64_t, bool>>& photos,
               int64_t folder = 0) {
    // Builds the photo list as JSON: the photos {902, true} and {903, false} become two objects
    // with "_id" and "preferred", separated by a comma. No photos give an empty list, and so a
    // book without a file.
    std::string list;
    for (const auto& [id, preferred] : photos) {
      list += (list.empty() ? "" : ", ") + std::string(R"({"_id": )") + std::to_string(id) +
              R"(, "preferred": )" + (preferred ? "true" : "false") + "}";
    }
    const bj::value saved =
        Json("POST", "/db/book", root_,
             R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
             R"("_pool": {"pool": {"_id": )" +
                 std::to_string(PoolId("drop")) + R"(}}, "title": ")" + title +
                 R"(", "photo": [)" + list + "]}}]");
    const int64_t sid = Int(saved, "0._system_object_id");
    if (folder != 0) {
      Call("POST", "/collection/push/" + std::to_string(folder), root_,
           R"({"objects": [{"_global_object_id": ")" + Text(saved, "0._global_object_id") +
               "\"}]}");
    }
    return sid;
  }

  // curl PUT of the bytes to the folder path and name as the user, with
  // the headers.
  Put Send(const std::string& path, const std::string& login, const std::string& bytes,
           const std::vector<std::string>& headers = {}, const std::string& method = "PUT") {
    // The counter lives across calls, so each request has its own in, out and hd files and an
    // answer can't be mistaken for one left by an earlier request.
    static int n = 0;
    const std::string stem = (dir_ / ("put" + std::to_string(n++))).string();
    base::test::WriteFile(stem + ".in", bytes);
    // The body goes to one file and the headers to another, which leaves the status code from -w
    // alone on standard output.
    std::vector<std::string> argv = {"curl", "-s", "-o", stem + ".out", "-D", stem + ".hd",
                                     "-w", "%{http_code}", "-X", method,
                                     "-H", "Authorization: Bearer " + users_.at(login).token};
    // Other methods, such as LOCK, go out without a body. --data-binary sends the bytes unchanged,
    // where --data would drop line breaks from the file.
    if (method == "PUT") {
      argv.push_back("--data-binary");
      argv.push_back("@" + stem + ".in");
    }
    for (const std::string& h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV" + path);
    const base::test::Result r = base::test::Run(argv);
    Put p;
    // If curl gets no answer it prints 000, which becomes status 0 and matches none of the
    // expected codes.
    p.status = std::atoi(r.out.c_str());
    // curl may not create the output file for an empty body, so a missing file reads as an empty
    // string.
    p.body = fs::exists(stem + ".out") ? base::test::ReadFile(stem + ".out") : "";
    // Header lines end in a carriage return and a line feed; getline takes the line feed and the
    // return is cut below, or it would end up in ids and tokens. Names are compared without regard
    // to case, as HTTP asks.
    std::istringstream lines(base::test::ReadFile(stem + ".hd"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string name = "X-Vyro-System-Object-Id: ";
      if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
        // The header may come more than once, as when an upload creates a book and its author; the
        // order of the answer is kept, and tests rely on the first id.
        p.ids.push_back(line.substr(name.size()));
      }
      // For a LOCK the token takes the place of the body, so a test reads it from lock.body. 12 is
      // the length of "Lock-Token: ".
      if (strncasecmp(line.c_str(), "Lock-Token: ", 12) == 0) p.body = line.substr(12);
    }
    return p;
  }
  int64_t Count(const std::string& sql, const rowsmith::Args& args) {
    // Starts at -1, a value no count of rows can have, so a query that delivers nothing doesn't
    // pass for a count of 0.
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }
  int64_t Version(int64_t sid) {
    // The object table holds a row per version, starting at 1. An update therefore shows as the
    // highest version going up by one, and a refused one as no change.
    return Count("SELECT MAX(version) FROM object WHERE system_object_id = ?", {sid});
  }
  bool Deleted(int64_t sid) {
    // Looks at the row of the latest version only; the book's rows stay in the table after a
    // delete, marked by deleted_at.
    return Count("SELECT COUNT(*) FROM object WHERE system_object_id = ? AND version = ? AND "
                 "deleted_at IS NOT NULL",
                 {sid, Version(sid)}) == 1;
  }
  int64_t Files() { return Count("SELECT COUNT(*) FROM file", {}); }
  // The tags of the book's latest version.
  int64_t Tags(int64_t sid) {
    // Tags hang on the row of one version, not on the book as a whole, so tags that a new version
    // did not carry over are not counted.
    return Count("SELECT COUNT(*) FROM object_tag t JOIN object o ON o.id = t.object_id WHERE "
                 "o.system_object_id = ? AND o.version = ?",
                 {sid, Version(sid)});
  }
  int64_t FileNamed(const std::string& name) {
    // Several files may share a name after a replacement; the highest id is the newest. An id
    // needed later has to be fetched before the next upload of that name.
    return Count("SELECT MAX(id) FROM file WHERE filename = ?", {name});
  }
  int64_t Members(int64_t folder) {
    // Counts objects linked to this folder itself; those in folders below it are not included.
    return Count("SELECT COUNT(*) FROM collection_object WHERE collection_id = ?", {folder});
  }
  // The latest version of the book as root reads it.
  bj::value Read(int64_t sid) {
    // The API address takes the object_id, while the tests keep the system object id. Asking for
    // version 1 picks a single row however many versions the book has by now.
    const int64_t id =
        Count("SELECT object_id FROM object WHERE system_object_id = ? AND version = 1", {sid});
    return Json("GET", "/db/book/book_all/" + std::to_string(id), root_);
  }
  // The photos of the book: file id and preferred flag, in order.
  std::vector<std::pair<int64_t, bool>> Photos(int64_t sid, const std::string& field = "photo") {
    std::vector<std::pair<int64_t, bool>> out;
    const bj::value book = Read(sid);
    for (const bj::value& f : Array(book, "0.book." + field)) {
      // A missing or non-boolean preferred flag reads as false, so expected lists can be written
      // with plain true and false.
      out.push_back({Int(f, "_id"), At(f, "preferred").is_bool() && At(f, "preferred").as_bool()});
    }
    return out;
  }
  // Gives -1 unless the answer named exactly one object. Tests of uploads that touch two objects
  // read ids themselves.
  static int64_t Sid(const Put& p) { return p.ids.size() == 1 ? std::stoll(p.ids[0]) : -1; }

  std::shared_ptr<rowsmith::DB> db_;
  int64_t local_ = 0;
  int64_t tag_ = 0;  // the tag of every folder's settings
  // Folder id to WebDAV path, filled by Folder and used by it to build the paths of subfolders.
  std::map<int64_t, std::string> paths_;
};

// One object runs through most of this test: a.jpg is created, survives a series of refused
// uploads, and is then replaced. sid stands for it until the replacement, after which it is a
// deleted object.
TEST_P(WebDAVPut, InsertReplacesAndRefusesBeforeStoring) {
  const auto [drop, path] = Folder(0, "Drop", Settings("insert", ""));
  const auto [inner, innerPath] = Folder(drop, "Inner", "");
  const auto [plain, plainPath] = Folder(0, "Plain", "");

  const Put a = Send(path + "/a.jpg", "carl", "first bytes");
  // ASSERT rather than EXPECT, since the rest of the test would only compare against an id of -1.
  ASSERT_EQ(a.status, 201) << a.body;
  ASSERT_EQ(a.ids.size(), 1u);
  const int64_t sid = Sid(a);
  EXPECT_EQ(Version(sid), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_object WHERE collection_id = ? AND "
                  "system_object_id = ?",
                  {drop, sid}),
            1);
  EXPECT_EQ(Count("SELECT pool_id FROM object WHERE system_object_id = ?", {sid}), PoolId("drop"));
  // The folder's owner owns the object and the file.
  const int64_t rootId = Count("SELECT id FROM \"user\" WHERE login = 'root'", {});
  EXPECT_EQ(Count("SELECT owner_user_id FROM object WHERE system_object_id = ?", {sid}), rootId);
  // Kept now, because a later PUT of a.jpg makes FileNamed return another file; the blocks below
  // compare with this first one.
  const int64_t first = FileNamed("a.jpg");
  EXPECT_EQ(Count("SELECT upload_user_id FROM file WHERE id = ?", {first}), rootId);
  EXPECT_EQ(Photos(sid), (std::vector<std::pair<int64_t, bool>>{{first, true}}));

  {
    SCOPED_TRACE("inherited settings, and none anywhere");
    // Inner has no settings of its own and takes those of Drop. The book still becomes a member of
    // Inner, the folder it was sent to.
    const Put in = Send(innerPath + "/b.jpg", "carl", "b");
    EXPECT_EQ(in.status, 201) << in.body;
    EXPECT_EQ(Members(inner), 1);
    const Put none = Send(plainPath + "/c.jpg", "carl", "c");
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_TRUE(none.Has("Upload for collection not configured")) << none.body;
    EXPECT_EQ(Members(plain), 0);
  }
  {
    SCOPED_TRACE("refusals before the body is stored");
    // Taken before the loop and compared after it: not one of the seven refusals may leave a row
    // in the file table.
    const int64_t files = Files();
    // The 409 answers cover a name that is already a folder, a missing folder on the way and an
    // unknown top uuid. An empty has means that only the status is checked.
    struct Case {
      std::string path, login;
      int status;
      std::string has;
    } cases[] = {
        {path + "/.a.jpg", "carl", 400, "Filenames starting with . are not allowed"},
        {path + "/._a.jpg", "carl", 400, "Filenames starting with . are not allowed"},
        {path + "/Inner", "carl", 409, ""},
        {path + "/Nope/x.jpg", "carl", 409, ""},
        {"/00000000-0000-4000-8000-000000000000/x.jpg", "carl", 409, ""},
        {path + "/noext", "carl", 400, ""},
        {path + "/x.jpg", "erin", 403, "asset_upload"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " as " + c.login);
      const Put p = Send(c.path, c.login, "bytes");
      EXPECT_EQ(p.status, c.status) << p.body;
      EXPECT_TRUE(p.Has(c.has)) << p.body;
      EXPECT_TRUE(p.ids.empty());
    }
    EXPECT_EQ(Files(), files);
  }
  {
    SCOPED_TRACE("a new object needs create_in_collection");
    const int64_t members = Members(drop);
    // dora passes the upload right of the pool, which erin lacks, and is stopped by the folder's
    // right instead; the message has to name that one.
    const Put p = Send(path + "/d.jpg", "dora", "d");
    EXPECT_EQ(p.status, 403) << p.body;
    EXPECT_TRUE(p.Has("create_in_collection")) << p.body;
    EXPECT_EQ(Members(drop), members);
  }
  {
    SCOPED_TRACE("an upload that fails over a file keeps the file and its object");
    // 200000 bytes against carl's limit of 100000. If the old object were removed before the new
    // file was accepted, the failed upload would lose a.jpg; version, delete mark and photo show
    // it untouched.
    const Put big = Send(path + "/a.jpg", "carl", std::string(200000, 'x'));
    EXPECT_NE(big.status, 201) << big.body;
    EXPECT_EQ(Version(sid), 1);
    EXPECT_FALSE(Deleted(sid));
    EXPECT_EQ(Photos(sid), (std::vector<std::pair<int64_t, bool>>{{first, true}}));
  }
  {
    SCOPED_TRACE("removing the only file of an object needs delete on it");
    // In insert mode a PUT over a.jpg gives a new object and removes the old one, whose only file
    // it was. That asks for delete, while dora's pool entry grants write.
    const Put p = Send(path + "/a.jpg", "dora", "dora's bytes");
    EXPECT_EQ(p.status, 403) << p.body;
    EXPECT_TRUE(p.Has("delete")) << p.body;
    EXPECT_FALSE(Deleted(sid));
    EXPECT_EQ(Photos(sid), (std::vector<std::pair<int64_t, bool>>{{first, true}}));
  }
  {
    SCOPED_TRACE("PUT over the file replaces its object");
    const Put again = Send(path + "/a.jpg", "carl", "second bytes");
    ASSERT_EQ(again.status, 201) << again.body;
    // The replacement is a new object, not a new version: the old one is marked deleted and leaves
    // the folder, and the new one holds the newest file named a.jpg as its preferred photo.
    const int64_t next = Sid(again);
    EXPECT_NE(next, sid);
    EXPECT_TRUE(Deleted(sid));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM collection_object WHERE system_object_id = ?", {sid}), 0);
    EXPECT_EQ(Photos(next), (std::vector<std::pair<int64_t, bool>>{{FileNamed("a.jpg"), true}}));
  }
  {
    SCOPED_TRACE("locks: a locked file and a locked new name answer 423, the token passes");
    // The lock is taken on the a.jpg just created above. Without the token even the user who holds
    // the lock is refused, and no file row is added.
    const Put lock = Send(path + "/a.jpg", "carl", "", {}, "LOCK");
    ASSERT_EQ(lock.status, 201);
    const std::string token = lock.body;
    const int64_t files = Files();
    EXPECT_EQ(Send(path + "/a.jpg", "carl", "x").status, 423);
    EXPECT_EQ(Files(), files);
    // The token goes in an untagged If list, which applies to the requested address. The lock ends
    // together with the file it was on, so the table is empty before the next step.
    const Put with = Send(path + "/a.jpg", "carl", "third bytes", {"If: (<" + token + ">)"});
    EXPECT_EQ(with.status, 201) << with.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock", {}), 0);
    // e.jpg doesn't exist yet, so this lock reserves the name. It blocks a plain PUT, and the
    // token then lets the file be created.
    const Put lockNew = Send(path + "/e.jpg", "carl", "", {}, "LOCK");
    ASSERT_EQ(lockNew.status, 201);
    EXPECT_EQ(Send(path + "/e.jpg", "carl", "e").status, 423);
    EXPECT_EQ(Send(path + "/e.jpg", "carl", "e", {"If: (<" + lockNew.body + ">)"}).status, 201);
  }
}

// Books are prepared first, one per rule, so the cases don't disturb each other; each case then
// sends one file into a folder with its mode and policy, and the file name decides which book is
// meant.
TEST_P(WebDAVPut, UpdatesFollowModeAndPolicy) {
  for (int64_t id = 901; id <= 906; ++id) StoredFile(id, "old" + std::to_string(id) + ".jpg");
  const int64_t cv = Book("cv", {{901, true}});
  // This title includes the extension while "cv" and the others don't, so the search has to find a
  // book by the full file name as well as by the name without its extension.
  const int64_t cvp = Book("cvp.jpg", {{902, true}, {903, false}});
  const int64_t rep = Book("rep", {{904, true}});
  const int64_t ref = Book("ref", {{905, true}});
  const int64_t bare = Book("bare", {});
  // Two books share this title on purpose, one with a file and one without, so the search can't
  // settle on one.
  Book("twin", {{906, true}});
  Book("twin", {});
  // Makes a new folder on each call. Several cases use the same mode and policy and so the same
  // name, which does no harm: folders at this level are addressed by uuid.
  const auto folder = [&](const std::string& mode, const std::string& policy) {
    return Folder(0, mode + "-" + policy, Settings(mode, policy)).second;
  };
  struct Case {
    std::string mode, policy, name;
    int64_t sid;  // the book that receives the file; 0: a new one; -1: none
    std::vector<std::pair<int64_t, bool>> photos;  // 0 names the new file
    std::string error;
  } cases[] = {
      {"update", "create_version", "cv.jpg", cv, {{901, true}, {0, false}}, ""},
      {"update", "create_version_preferred", "cvp.jpg", cvp,
       {{902, false}, {903, false}, {0, true}}, ""},
      {"update", "replace", "rep.jpg", rep, {{0, true}}, ""},
      {"update", "refuse", "ref.jpg", -1, {}, "Updates are not allowed"},
      {"update", "replace", "none.jpg", -1, {}, "Unable to insert file"},
      {"upsert", "replace", "fresh.jpg", 0, {{0, true}}, ""},
      // Two books of one title are no match.
      {"update", "create_version", "twin.jpg", -1, {}, "Unable to insert file"},
      // A book without a file takes it into its record.
      {"update", "create_version", "bare.jpg", bare, {{0, true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.policy + " " + c.name);
    const std::string path = folder(c.mode, c.policy) + "/" + c.name;
    // Only an existing book has a version to compare with; for the markers 0 and -1 nothing is
    // looked up.
    const int64_t before = c.sid > 0 ? Version(c.sid) : 0;
    // Counted anew for each case. Here the body is stored before a book is searched, so even the
    // refused cases add one file, unlike the early refusals of the insert test.
    const int64_t files = Files();
    const Put p = Send(path, "carl", "new bytes of " + c.name);
    // The stored body stays whatever the decision says.
    EXPECT_EQ(Files(), files + 1);
    if (!c.error.empty()) {
      EXPECT_EQ(p.status, 400) << p.body;
      EXPECT_TRUE(p.Has(c.error)) << p.body;
      if (c.name == "ref.jpg") {
        EXPECT_EQ(Version(ref), 1);
      }
      // A refused upload has no object to read, so the checks below are for accepted files only.
      continue;
    }
    ASSERT_EQ(p.status, 201) << p.body;
    const int64_t sid = Sid(p);
    // An update must hit the very book and add exactly one version. For 0 the book is new and
    // there is nothing to compare.
    if (c.sid > 0) {
      EXPECT_EQ(sid, c.sid);
      EXPECT_EQ(Version(sid), before + 1);
    }
    std::vector<std::pair<int64_t, bool>> want = c.photos;
    // The new file's id is unknown until after the upload, so 0 is filled in here. For cvp.jpg the
    // expected list {902, false}, {903, false}, {0, true} shows that the earlier preferred photo
    // gives up its flag.
    for (auto& [id, preferred] : want) {
      if (id == 0) id = FileNamed(c.name);
    }
    EXPECT_EQ(Photos(sid), want);
    if (c.sid > 0) {
      // Guards against an update that writes only the photo field and empties the rest of the
      // record.
      EXPECT_NE(Text(Read(sid), "0.book.title"), "") << "the title is kept";
    }
    // The prepared books were saved without tags, so an update leaves them at 0; only fresh.jpg,
    // which creates its book, gets the folder's tag.
    EXPECT_EQ(Tags(sid), c.sid > 0 ? 0 : 1) << "tags go on new objects only";
  }
  {
    SCOPED_TRACE("changing a book needs write on it");
    const std::string path = folder("update", "create_version") + "/cv.jpg";
    // The first case already raised cv from version 1 to 2, so the check is against the current
    // value and not against 1.
    const int64_t before = Version(cv);
    // fred may upload and create in the folder, so the refusal can only come from the book itself,
    // on which he has no write.
    const Put p = Send(path, "fred", "fred's bytes");
    EXPECT_EQ(p.status, 403) << p.body;
    EXPECT_TRUE(p.Has("write")) << p.body;
    EXPECT_EQ(Version(cv), before);
  }
}

// Covers the ways an upload touches more than one record or joins an existing one; each block
// works in a folder of its own, so recognition has no files of other blocks to compare with.
TEST_P(WebDAVPut, VersionsSeriesAndLinks) {
  {
    SCOPED_TRACE("a.tif beside a.jpg joins its object; a folder named a is never compared");
    const auto [id, path] =
        Folder(0, "Versions", Settings("insert", "", "photo", R"(, "recognize_version": true)"));
    // A decoy made before the uploads: its name equals a.jpg without the extension, and taking it
    // for a version of the file would go wrong.
    Folder(id, "a", "");
    const Put jpg = Send(path + "/a.jpg", "carl", "jpg");
    ASSERT_EQ(jpg.status, 201) << jpg.body;
    const Put tif = Send(path + "/a.tif", "carl", "tif");
    ASSERT_EQ(tif.status, 201) << tif.body;
    // Same ids means the second file went into the first one's book. It is appended after a.jpg
    // and not preferred, so the first upload stays the main photo.
    EXPECT_EQ(tif.ids, jpg.ids);
    EXPECT_EQ(Photos(Sid(jpg)), (std::vector<std::pair<int64_t, bool>>{
                                    {FileNamed("a.jpg"), true}, {FileNamed("a.tif"), false}}));
    // The counter-check: the same extension as a.tif but another name, so it must become a book of
    // its own.
    const Put b = Send(path + "/b.tif", "carl", "b");
    ASSERT_EQ(b.status, 201) << b.body;
    EXPECT_NE(b.ids, jpg.ids);
  }
  {
    SCOPED_TRACE("scan_002.tif joins scan_001.tif's book as a chapter; photo.tif is new");
    // The upload field lies in the nested table of chapters, so a file becomes a chapter's scan
    // and a series fills one book with several chapters.
    const auto [id, path] = Folder(0, "Series",
                                   Settings("insert", "", "_nested:book__chapters.scan",
                                            R"(, "recognize_series": true)"));
    const Put one = Send(path + "/scan_001.tif", "carl", "1");
    ASSERT_EQ(one.status, 201) << one.body;
    const Put two = Send(path + "/scan_002.tif", "carl", "2");
    ASSERT_EQ(two.status, 201) << two.body;
    EXPECT_EQ(two.ids, one.ids);
    // The first file creates version 1 and the second adds its chapter as version 2, leaving two
    // chapters in one record.
    EXPECT_EQ(Version(Sid(one)), 2);
    EXPECT_EQ(Tags(Sid(one)), 1) << "joining a series keeps the tags";
    EXPECT_EQ(Array(Read(Sid(one)), "0.book._nested:book__chapters").size(), 2u)
        << json::Write(Read(Sid(one)));
    const Put other = Send(path + "/photo.tif", "carl", "p");
    ASSERT_EQ(other.status, 201) << other.body;
    EXPECT_NE(other.ids, one.ids);
    // Three files but two members: both scans share a book, and photo.tif has its own.
    EXPECT_EQ(Members(id), 2);
  }
  {
    SCOPED_TRACE("an upload field behind a link gives the book and its author");
    const auto [id, path] = Folder(0, "Linked", Settings("insert", "", "author.author.portrait"));
    const Put p = Send(path + "/portrait.jpg", "carl", "face");
    ASSERT_EQ(p.status, 201) << p.body;
    // Both created objects are reported, but only the book is put into the folder, hence one
    // member.
    ASSERT_EQ(p.ids.size(), 2u);
    EXPECT_EQ(Members(id), 1);
    // Counts which of the two new objects are of the first one's table. The first matches itself,
    // so 1 means the other is of a different table; two books would give 2.
    const int64_t authors =
        Count("SELECT COUNT(*) FROM object WHERE system_object_id IN (?, ?) AND table_api_id = "
              "(SELECT table_api_id FROM object WHERE system_object_id = ? AND version = 1)",
              {std::stoll(p.ids[0]), std::stoll(p.ids[1]), std::stoll(p.ids[0])});
    EXPECT_EQ(authors, 1) << "one book and one author";
  }
  {
    SCOPED_TRACE("behind a reverse link: the book and its note; with a nested table too, none");
    const auto [id, path] = Folder(0, "Notes", Settings("insert", "", "_reverse_nested:note:book.att"));
    const Put p = Send(path + "/note.jpg", "carl", "note");
    ASSERT_EQ(p.status, 201) << p.body;
    ASSERT_EQ(p.ids.size(), 2u);
    EXPECT_EQ(Members(id), 1);
    // The book comes first in the answer, before the note that points to it, and reading it must
    // show that one note.
    const int64_t book = std::stoll(p.ids[0]);
    EXPECT_EQ(Array(Read(book), "0.book._reverse_nested:note:book").size(), 1u)
        << json::Write(Read(book));
    // This field goes through the reverse link and then a nested table of the note, a path that is
    // refused with 400; the folder must stay empty.
    const auto [both, bothPath] =
        Folder(0, "Parts", Settings("insert", "", "_reverse_nested:note:book._nested:note__parts.part"));
    const Put refused = Send(bothPath + "/part.jpg", "carl", "part");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(refused.Has("Unsupported path to create object")) << refused.body;
    EXPECT_EQ(Members(both), 0);
  }
}

// rclone copies 50 files into an insert folder and lists them with their
// sizes; cadaver puts a file, locks it and puts it again with the lock
// (its "If" header is a tagged list).
TEST_P(WebDAVPut, RcloneAndCadaverUpload) {
  const auto [id, path] = Folder(0, "Clients", Settings("insert", ""));
  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree);
  std::map<std::string, int64_t> sizes;
  // The sizes run from 10 to 1823 bytes and no two are equal, so a listing that mixes up files
  // can't match.
  for (int i = 0; i < 50; ++i) {
    const std::string name = "file" + std::to_string(100 + i) + ".txt";
    base::test::WriteFile(tree / name, std::string(static_cast<size_t>(10 + 37 * i), 'a' + i % 26));
    sizes[name] = 10 + 37 * i;
  }
  // rclone expects --webdav-pass in its own obscured form, so carl's token is converted first.
  const base::test::Result obscured =
      base::test::Run({"rclone", "obscure", users_.at("carl").token});
  ASSERT_EQ(obscured.exit, 0) << obscured.out;
  // The output ends in a line break, which would otherwise become part of the password argument.
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  // The command and its arguments go in right behind the program name, before the options. The
  // null config keeps settings of the machine out of the test, and ":webdav:" is a remote defined
  // only by these options.
  const auto rclone = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "rclone", "--config", "/dev/null", "--webdav-url",
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV" + path, "--webdav-user",
        "carl", "--webdav-pass", pass};
    argv.insert(argv.begin() + 1, args.begin(), args.end());
    return base::test::Run(argv);
  };
  const base::test::Result copy = rclone({"copy", tree.string(), ":webdav:"});
  ASSERT_EQ(copy.exit, 0) << copy.out;
  EXPECT_EQ(Members(id), 50);
  const base::test::Result json = rclone({"lsjson", ":webdav:"});
  ASSERT_EQ(json.exit, 0) << json.out;
  // Comparing the whole maps finds missing and extra names as well as wrong sizes.
  std::map<std::string, int64_t> listed;
  const bj::value entries = bj::parse(json.out);
  for (const bj::value& f : Array(entries, "")) listed[Text(f, "Name")] = Int(f, "Size");
  EXPECT_EQ(listed, sizes);

  // With HOME pointing here, cadaver finds its login in .netrc and needn't ask for it; the machine
  // entry has to match the host of the address below.
  const fs::path home = dir_ / "cadaver-home";
  fs::create_directories(home);
  base::test::WriteFile(home / ".netrc", "machine 127.0.0.1 login carl password carl-pw-1\n");
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  base::test::WriteFile(dir_ / "note.txt", "a note");
  // The second argument holds cadaver's commands, one per line: put, lock, put again and quit. The
  // second put reaches a file that cadaver itself has locked, so it succeeds only if the lock
  // token is sent and accepted.
  const base::test::Result r = base::test::Run(
      {"env", "HOME=" + home.string(), "cadaver",
       "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/WebDAV" + path + "/"},
      "put " + (dir_ / "note.txt").string() + " note.txt\nlock note.txt\nput " +
          (dir_ / "note.txt").string() + " note.txt\nquit\n");
  EXPECT_EQ(r.exit, 0) << r.out;
  // The exit code alone need not tell of a single command that went wrong, so the output is
  // searched as well.
  EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
  // The 50 files of rclone and one note: the second put replaced the first note's object instead
  // of adding another.
  EXPECT_EQ(Members(id), 51) << r.out;
  // The replaced file's lock went with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM webdav_lock", {}), 0) << r.out;
}

// Runs each test on both databases. SetUp opens its own connection with the driver given here, so
// the SQL in the helpers has to be valid for SQLite and PostgreSQL alike.
INSTANTIATE_TEST_SUITE_P(Drivers, WebDAVPut,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::webdav_test
