// Objects that hold uploaded files, over the object endpoint of the vyro
// program of this build on SQLite and PostgreSQL: files are uploaded into
// the local store and into s3rver, attached to books by id, read back with
// their records, queued for their versions, and refused where the saver may
// not link them.
#include <gtest/gtest.h>

#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend {
namespace {

// Puts "add" right behind the first occurrence of "after", so the anchor itself stays in the text.
// A missing anchor fails the test through EXPECT, as ASSERT cannot be used in a function that
// returns a value; the text then comes back unchanged. The anchors are matched byte for byte, so a
// change of spacing in kSchema or kMasks has to be repeated in SetUp.
std::string WithFiles(std::string text, const std::string& after, const std::string& add) {
  const size_t at = text.find(after);
  EXPECT_NE(at, std::string::npos) << after;
  if (at != std::string::npos) text.insert(at + after.size(), add);
  return text;
}

// Runs the server with a local and an S3 location, a book type extended by a "photo" column of
// files, and two users who differ in their download right. Tests talk to the server over HTTP and
// look into its database through db_, a connection of their own.
class ObjectFiles : public EndToEndBase {
 protected:
  // The order counts: the locations can be listed and added only once the server answers, and the
  // pool entries need the ids of the users, the book type and the mask, so the pool comes last.
  void SetUp() override {
    EndToEndBase::SetUp();
    // A failed ASSERT inside a helper returns from that helper only. The wrapper makes SetUp stop
    // here too, instead of going on without storage, server or model.
    ASSERT_NO_FATAL_FAILURE(UseS3());
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const std::string schema =
        WithFiles(kSchema, R"("name": "pages", "type": "number", "column_id": 24},)",
                  R"({"kind": "column", "name": "photo", "type": "files", "column_id": 27},)");
    // The anchor ends inside a field object that is still open. The inserted text therefore first
    // closes that object, then adds the whole field of column 27, and last opens an object with
    // the same beginning as the anchor, which the remaining mask text completes. "expert",
    // "fulltext" and "facet" on column 27 are what the search test relies on.
    const std::string masks =
        WithFiles(kMasks, R"({"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)",
                  R"( "search": {"expert": true, "facet": true}},
       {"kind": "field", "column_id": 27, "edit": {"mode": "edit"},
        "output": {"detail": true}, "search": {"expert": true, "fulltext": true, "facet": true}},
       {"kind": "field", "column_id": 24, "edit": {"mode": "edit"},)");
    ASSERT_NO_FATAL_FAILURE(BuildModel(schema, masks));
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    // Location ids start out as 0 in this fixture, so a 0 here means that the list has no location
    // named "local".
    ASSERT_GT(local_, 0);
    // The name of the run's directory becomes the key prefix, which keeps the objects of different
    // runs apart in one bucket.
    s3_ = NewS3Location("objects", "run-" + dir_.filename().string() + "/");
    ASSERT_GT(s3_, 0);
    // Tests that choose no location themselves upload into the local one.
    StoreFilesIn(local_);
    NewUser("bob", {});
    NewUser("cara", {});
    const std::string type = std::to_string(bookType_);
    const std::string mask = std::to_string(masks_.at("book_all"));
    // Builds one access entry of the pool as JSON. "more" is pasted in behind "asset_upload",
    // still inside "rights", so it has to be empty or begin with a comma, as cara's
    // "asset_download" does.
    const auto entry = [&](const std::string& login, const std::string& more) {
      return R"({"who": )" + Who("user", users_.at(login).id) +
             R"(, "rights": {"mask": {"mask_ids": {")" + type + R"(": [)" + mask +
             R"(]}}, "create": {"objecttype_ids": [)" + type +
             R"(]}, "write": {"objecttype_ids": [)" + type +
             R"(]}, "link": {}, "asset_upload": {})" + more + "}}";
    };
    // Both create and change books in "shelf" and upload into it; bob may
    // download only what he uploaded, cara every file a book there holds.
    NewPool("shelf", "system:standard",
            entry("bob", "") + "," + entry("cara", R"(, "asset_download": {})"));
  }
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
  }

  // Uploads a file of that name as the user; its id.
  int64_t UploadFile(const std::string& name, const std::string& token) {
    const fs::path p = dir_ / name;
    // The stream is a temporary and is closed at the end of this statement, so the bytes are on
    // disk before curl opens the file. The content follows from the name: "cover.jpg" gets
    // "content of cover.jpg", 11 + 9 = 20 bytes.
    std::ofstream(p, std::ios::binary) << "content of " << name;
    const fs::path out = dir_ / "curl.out";
    // curl writes the body to curl.out and, through -w, the bare status code to its standard
    // output, so r.out is the code alone.
    const base::test::Result r =
        base::test::Run({"curl", "-s", "-o", out.string(), "-w", "%{http_code}", "-H",
                         "Authorization: Bearer " + token, "-F", "file=@" + p.string(),
                         "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/uxo/put"});
    EXPECT_EQ(r.out, "200") << base::test::ReadFile(out);
    boost::system::error_code ec;
    const bj::value v = bj::parse(base::test::ReadFile(out), ec);
    // An answer that is not JSON yields 0, which the callers' ASSERT_GT on the id turns into a
    // failure.
    return ec ? 0 : Int(v, "0._id");
  }

  // The body of a save that creates a book: version 1 and no "_id". "photo" is pasted in as raw
  // JSON, so callers pass a whole array with its brackets, while "title" is put between quotes
  // without escaping.
  std::string Book(const std::string& title, const std::string& photo) {
    return R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_version": 1, )"
           R"("_pool": {"pool": {"_id": )" +
           std::to_string(PoolId("shelf")) + R"(}}, "title": ")" + title + R"(", "photo": )" +
           photo + "}}]";
  }
  // One element of a "photo" array. The display name is derived from the id, so file 7 is posted
  // as "shown 7".
  static std::string Entry(int64_t id, bool preferred) {
    return R"({"_id": )" + std::to_string(id) + R"(, "name": "shown )" + std::to_string(id) +
           R"(", "preferred": )" + (preferred ? "true" : "false") + "}";
  }
  int64_t Count(const std::string& sql, const rowsmith::Args& args = {}) {
    // COUNT never returns a negative number, so a -1 in a failure message says that the query
    // delivered no value.
    int64_t n = -1;
    db_->Query(rowsmith::Context{}, n, sql, args);
    return n;
  }

  std::shared_ptr<rowsmith::DB> db_;
  int64_t local_ = 0;
  int64_t s3_ = 0;
};

// Runs the same steps against both stores, since records, queue rows and value rows must not
// depend on where the bytes lie.
TEST_P(ObjectFiles, SavedFilesRenderTheirStoredRecordsAndQueueTheirVersions) {
  for (const int64_t location : {local_, s3_}) {
    SCOPED_TRACE(location == local_ ? "local" : "s3");
    StoreFilesIn(location);
    const int64_t a = UploadFile("cover.jpg", root_);
    const int64_t b = UploadFile("back.jpg", root_);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(
        Count("SELECT COUNT(*) FROM file WHERE id IN (?, ?) AND location_id = ?", {a, b, location}),
        2);
    // Both passes of the loop use one database, so the second pass finds the "sync" rows of the
    // first. Counting before the save lets the check below compare the increase alone.
    const int64_t syncBefore = Count("SELECT COUNT(*) FROM file_queue WHERE action = 'sync'");
    // The posted record claims another file name and size: only the id counts.
    const std::string posted = R"([{"_id": )" + std::to_string(a) +
                               R"(, "name": "front", "preferred": true, "filesize": 1,
                                   "original_filename": "forged.exe"}, )" +
                               Entry(b, false) + "]";
    const bj::value saved = Json("POST", "/db/book", root_, Book("with photos", posted));
    const int64_t id = Int(saved, "0.book._id");
    ASSERT_GT(id, 0) << json::Write(saved);
    const bj::value got = Json("GET", "/db/book/book_all/" + std::to_string(id), root_);
    const bj::array& photo = Array(got, "0.book.photo");
    ASSERT_EQ(photo.size(), 2u) << json::Write(got);
    EXPECT_EQ(Int(photo[0], "_id"), a);
    EXPECT_EQ(Text(photo[0], "name"), "front");
    EXPECT_EQ(Text(photo[0], "original_filename"), "cover.jpg");
    // The stored size of 20 bytes must win over the 1 that was posted, just as "cover.jpg" wins
    // over the posted original name. The display name "front" and the preferred flag, in contrast,
    // are taken from the post.
    EXPECT_EQ(Int(photo[0], "filesize"),
              static_cast<int64_t>(std::string("content of cover.jpg").size()));
    EXPECT_TRUE(photo[0].as_object().at("preferred").as_bool());
    EXPECT_EQ(Int(photo[1], "_id"), b);
    EXPECT_TRUE(photo[0].as_object().contains("versions")) << json::Write(photo[0]);
    // One "sync" row per holder and file that produces versions.
    const int64_t producing = Count(
        "SELECT COUNT(*) FROM file WHERE id IN (?, ?) AND produce_versions = ?", {a, b, true});
    EXPECT_EQ(producing, 2);
    // Two files that produce versions, held by one book, must add exactly two rows.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM file_queue WHERE action = 'sync'") - syncBefore,
              producing);
    // The stored rows: one FILE row per entry, in order.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM value_latest WHERE file_id IN (?, ?)", {a, b}), 2);
  }
}

TEST_P(ObjectFiles, PostedFileListsAreRefused) {
  const int64_t a = UploadFile("a.jpg", root_);
  const int64_t b = UploadFile("b.jpg", root_);
  // The texts with a preferred count show the rule: a list with files needs exactly one preferred
  // entry. The last row is the exception that is accepted, since an empty list has no entry to
  // prefer. The id a + b + 1000 is larger than both uploaded ids and so names neither of them.
  struct Case {
    std::string name;
    std::string photo;
    int status;
    std::string text;  // in the answer
  } cases[] = {
      {"two preferred", "[" + Entry(a, true) + "," + Entry(b, true) + "]", 400,
       "Found 2 preferred, but exactly one expected"},
      {"none preferred", "[" + Entry(a, false) + "]", 400,
       "Found 0 preferred, but exactly one expected"},
      {"unknown file", "[" + Entry(a + b + 1000, true) + "]", 400, "not found"},
      {"no id", R"([{"preferred": true}])", 400, "names no stored file"},
      {"empty list", "[]", 200, ""},
  };
  for (const Case& c : cases) {
    const Answer r = api_->Do("POST", "/api/v1/db/book", root_, Book(c.name, c.photo));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.name << ": " << r.body;
  }
}

// The steps build on each other: the same file is refused or accepted depending on which book
// holds it at that moment, so they cannot be reordered.
TEST_P(ObjectFiles, LinkingNeedsTheRightToDownloadTheFile) {
  const std::string& bob = users_.at("bob").token;
  const std::string& cara = users_.at("cara").token;
  const int64_t foreign = UploadFile("root.jpg", root_);
  const int64_t own = UploadFile("bob.jpg", bob);
  ASSERT_GT(own, 0);
  const auto post = [&](const std::string& token, const std::string& body) {
    return api_->Do("POST", "/api/v1/db/book", token, body);
  };
  // bob may not download root's file: no book holds it yet.
  const Answer refused = post(bob, Book("foreign", "[" + Entry(foreign, true) + "]"));
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The refusal has to name the right and the id of the file, not just answer 403.
  EXPECT_NE(refused.body.find("asset_download file: " + std::to_string(foreign)), std::string::npos)
      << refused.body;
  EXPECT_EQ(post(bob, Book("own", "[" + Entry(own, true) + "]")).status, 200);

  // Once root's book in the shelf holds it, cara's download right on that
  // book lets her link it; bob still may not.
  const bj::value held =
      Json("POST", "/db/book", root_, Book("held", "[" + Entry(foreign, true) + "]"));
  const int64_t id = Int(held, "0.book._id");
  ASSERT_GT(id, 0) << json::Write(held);
  EXPECT_EQ(post(cara, Book("cara's", "[" + Entry(foreign, true) + "]")).status, 200);
  EXPECT_EQ(post(bob, Book("again", "[" + Entry(foreign, true) + "]")).status, 403);

  // Saving the held book again with its file needs no file right; taking
  // the file away needs "asset_upload" with update and remove.
  const auto next = [&](int version, const std::string& photo) {
    return R"([{"_objecttype": "book", "_mask": "book_all", "book": {"_id": )" +
           std::to_string(id) + R"(, "_version": )" + std::to_string(version) +
           R"(, "title": "held", "photo": )" + photo + "}}]";
  };
  const Answer same = post(bob, next(2, "[" + Entry(foreign, true) + "]"));
  EXPECT_EQ(same.status, 200) << same.body;
  const Answer removed = post(bob, next(3, "[]"));
  EXPECT_EQ(removed.status, 403) << removed.body;
  // The backslashes belong to the expected text: the message is itself a JSON string in the body,
  // where its quotes are escaped.
  EXPECT_NE(removed.body.find(R"(\"asset_upload\")"), std::string::npos) << removed.body;

  // Only latest versions hold files: a file that only an older version
  // of a book holds is no longer reached through it.
  const int64_t older = UploadFile("older.jpg", root_);
  // Version 3 now holds "older.jpg", and it is the latest version, so cara may link that file
  // through it.
  Call("POST", "/db/book", root_, next(3, "[" + Entry(older, true) + "]"));
  EXPECT_EQ(post(cara, Book("older", "[" + Entry(older, true) + "]")).status, 200);
  const int64_t oldest = UploadFile("oldest.jpg", root_);
  Call("POST", "/db/book", root_, next(4, "[" + Entry(oldest, true) + "]"));
  // Version 4 held "oldest.jpg" and version 5 holds nothing. The file is still stored, but cara's
  // right on the book no longer leads to it, hence the 403.
  Call("POST", "/db/book", root_, next(5, "[]"));
  EXPECT_EQ(post(cara, Book("oldest", "[" + Entry(oldest, true) + "]")).status, 403);
}

TEST_P(ObjectFiles, ProducedFilesComeWithTheirOriginals) {
  const int64_t original = UploadFile("scan.tif", root_);
  const int64_t version = UploadFile("scan-preview.jpg", root_);
  const int64_t produced = UploadFile("scan.pdf", root_);
  // A version of the scan, and an original produced from it.
  db_->Exec(rowsmith::Context{},
            "UPDATE file SET id_parent = ?, version_name = 'preview', is_original = ?, "
            "produce_versions = ? WHERE id = ?",
            {original, false, false, version});
  // This sets the parent alone and leaves the original flag from the upload as it is. That flag is
  // what separates this file from the version above, which has a parent too but is no original.
  db_->Exec(rowsmith::Context{}, "UPDATE file SET id_parent = ? WHERE id = ?",
            {original, produced});
  // The version is refused even for root, and even as the sole preferred entry. The produced
  // original is accepted once its source stands in the same list; there the source is the
  // preferred one, to keep to one preferred entry.
  struct Case {
    const char* name;
    std::string photo;
    int status;
    std::string text;
  } cases[] = {
      {"a version", "[" + Entry(version, true) + "]", 403, "link version not allowed"},
      {"a produced original alone", "[" + Entry(produced, true) + "]", 400,
       R"(Produced original \"scan.pdf\" must be saved with the original it is produced from.)"},
      {"with its original", "[" + Entry(original, true) + "," + Entry(produced, false) + "]", 200,
       ""},
  };
  for (const Case& c : cases) {
    const Answer r = api_->Do("POST", "/api/v1/db/book", root_, Book(c.name, c.photo));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.name << ": " << r.body;
  }
}

TEST_P(ObjectFiles, SearchesFindBooksByTheirPreferredFiles) {
  // The documents hold the files from either store.
  const int64_t pdf = UploadFile("manual.pdf", root_);
  // SetUp left uploads going to the local store, so the manual lies there, while the two files
  // uploaded from here on go to S3.
  StoreFilesIn(s3_);
  const int64_t jpg = UploadFile("photo.jpg", root_);
  const int64_t other = UploadFile("notes.pdf", root_);
  // What the metadata worker would have read from the files.
  const auto metadata = [&](int64_t id, const std::string& json) {
    db_->Exec(rowsmith::Context{}, "UPDATE file SET metadata = ? WHERE id = ?", {json, id});
  };
  metadata(pdf, R"({"_fulltext": {"text": ["zebracorn"]}})");
  metadata(jpg, R"({"_technical_metadata": {"width": 4000, "height": 3000}})");
  metadata(other, R"({"_fulltext": {"text": ["quokkamoon"]}})");
  const bj::value a = Json("POST", "/db/book", root_, Book("manual", "[" + Entry(pdf, true) + "]"));
  // The second book's PDF is not its preferred file: not indexed.
  const bj::value b = Json("POST", "/db/book", root_,
                           Book("photo", "[" + Entry(jpg, true) + "," + Entry(other, false) + "]"));
  const int64_t withPdf = Int(a, "0.book._id"), withJpg = Int(b, "0.book._id");
  ASSERT_GT(withPdf, 0);
  ASSERT_GT(withJpg, 0);
  const auto text = [&](const std::string& word) {
    return SearchIds(root_, R"("search": [{"type": "match", "string": ")" + word + R"("}])");
  };
  // Books reach the index some time after the save. Waiting for both books, and not just for the
  // first word, matters for the check of "quokkamoon": finding nothing proves something only when
  // the second book is already searchable.
  WaitIndexed([&] { return text("zebracorn").size() == 1 && SearchIds(root_).size() == 2; });

  EXPECT_EQ(text("zebracorn"), std::set<int64_t>{withPdf});
  EXPECT_TRUE(text("quokkamoon").empty());
  EXPECT_EQ(text("manual.pdf"), std::set<int64_t>{withPdf});
  // The lower bound lies one below the stored width: 4000 >= 3999 finds the second book, and the
  // manual has no width at all.
  EXPECT_EQ(SearchIds(root_, R"("search": [{"type": "range",
                "field": "book.photo.technical_metadata.width", "from": 3999}])"),
            std::set<int64_t>{withJpg});

  const bj::value got = Json("GET", "/db/book/book_all/" + std::to_string(withPdf), root_);
  // The class of the PDF is read from the saved record, so the facet check does not depend on how
  // the configuration names it.
  const std::string pdfClass = Text(got, "0.book.photo.0.class");
  const bj::value facets = Json("POST", "/search", root_, R"({"objecttypes": ["book"], "limit": 0,
      "aggregations": {"classes": {"type": "term", "field": "book.photo.class", "limit": 10}}})");
  std::map<std::string, int64_t> counts;
  for (const auto& t : Array(facets, "aggregations.classes.terms")) {
    counts[Text(t, "term")] = Int(t, "count");
  }
  // Had the second book's "notes.pdf" been indexed, the PDF class would count 2 instead of 1.
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"image", 1}, {pdfClass, 1}}))
      << json::Write(facets);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ObjectFiles,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend
