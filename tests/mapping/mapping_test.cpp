// Objects made from the metadata of stored files by a mapping, through the
// file lookup's "mapping" parameter and the inspection pages of files, of
// the vyro program of this build on SQLite and PostgreSQL with its exec
// server: images carrying XMP and IPTC keywords, a title, a credit and a
// creation date written by exiftool at test time, read back by the shipped
// "exif_read" recipe. The inspection pages of files, deliveries, terms and
// publications are read as JSON and rendered in headless chromium.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "devtools_testing.h"
#include "execserver_testing.h"
#include "fixture_testing.h"
#include "rowsmith/rowsmith.h"

namespace vyro::endtoend::mapping_test {
namespace {

constexpr const char* kExecSecret = "secret-of-the-mapping-test";

// Photos with a title, a source, keywords, a file name, a creation date, a
// link to the person credited and a nested table of tags.
constexpr const char* kPhotoSchema = R"({
  "version": 1, "based_on_version": 0, "max_table_id": 3, "max_column_id": 39,
  "tables": [
    {"name": "person", "table_id": 1,
     "columns": [{"kind": "column", "name": "name", "type": "text_oneline", "column_id": 11}]},
    {"name": "photo", "table_id": 2, "pool_link": true,
     "columns": [
       {"kind": "column", "name": "title", "type": "text", "column_id": 21},
       {"kind": "column", "name": "source", "type": "text", "column_id": 22},
       {"kind": "column", "name": "keywords", "type": "text", "column_id": 23},
       {"kind": "column", "name": "filename", "type": "text", "column_id": 24},
       {"kind": "column", "name": "credit", "type": "link", "column_id": 25},
       {"kind": "link", "name": "tags", "column_id": 26, "other_table_id": 3}],
     "foreign_keys": [
       {"columns": [{"column_id": 25}],
        "referenced_table": {"table_id": 1, "columns": [{"auto_column_primary_key": true}]}}]},
    {"name": "photo__tags", "table_id": 3, "owned_by": {"other_table_name_hint": "photo"},
     "columns": [{"kind": "column", "name": "tag", "type": "text", "column_id": 31}]}]})";

constexpr const char* kPhotoMasks = R"({
  "max_mask_id": 0,
  "masks": [
    {"name": "person_all", "table_id": 1, "is_preferred": true,
     "fields": [{"kind": "field", "column_id": 11, "edit": {"mode": "edit"},
                 "output": {"detail": true, "standard": {"order": 1}}}]},
    {"name": "photo_all", "table_id": 2, "is_preferred": true,
     "system_fields": {"pool": {"output": {"mode": "show"}}},
     "fields": [
       {"kind": "field", "column_id": 21, "edit": {"mode": "edit"},
        "output": {"detail": true, "standard": {"order": 1}}},
       {"kind": "field", "column_id": 22, "edit": {"mode": "edit"}},
       {"kind": "field", "column_id": 23, "edit": {"mode": "edit"}},
       {"kind": "field", "column_id": 24, "edit": {"mode": "edit"}},
       {"kind": "link", "column_id": 25, "mask_id": "PREFERRED", "edit": {"mode": "edit"}},
       {"kind": "linked-table", "other_table_id": 3, "edit": {"mode": "edit"},
        "mask": {"table_id": 3, "fields": [
          {"kind": "field", "column_id": 31, "edit": {"mode": "edit"}}]}}]}]})";

// The searches of the mapping's fields.
constexpr const char* kTitle = "//XMP-dc:Title//et:prt";
constexpr const char* kCredit = "//XMP-photoshop:Credit//et:prt";
constexpr const char* kXmpKeywords = "//XMP-dc:Subject//rdf:li";
constexpr const char* kIptcKeywords = "//IPTC:Keywords//rdf:li";
constexpr const char* kBaseName = "/system/asset/original_filename_basename";

std::string Tool(const std::vector<std::string>& argv) {
  const base::test::Result r = base::test::Run(argv);
  EXPECT_EQ(r.exit, 0) << argv[0] << ": " << r.out;
  return r.out;
}

class FileMetadata : public EndToEndBase {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    execPort_ = base::test::FreePort();
    extraExecserverConfig_ = "    addresses: [\"http://127.0.0.1:" + std::to_string(execPort_) +
                             "\"]\n    secret: \"" + kExecSecret + "\"\n    parallel: 4\n";
    extraServicesConfig_ = ShippedExecserverSection(execPort_, kExecSecret, dir_);
    startedLine_ = "VYRO started [ execserver@127.0.0.1:";
    ASSERT_NE(extraServicesConfig_, "") << "vyro.example.yml has no exec-server section";
    ASSERT_NO_FATAL_FAILURE(StartServer());
    db_ = rowsmith::Open(GetParam().driver, dsn_);
    const bj::value locations = Json("GET", "/system/location/list", root_);
    for (const bj::value& l : Array(locations, "")) {
      if (Text(l, "name") == "local") local_ = Int(l, "id");
    }
    ASSERT_GT(local_, 0);
    files_ = dir_ / "files";
    fs::create_directories(files_);
    backend_ = std::make_unique<Api>("http://127.0.0.1:" + std::to_string(port_ + 1));

    Call("POST", "/schema/user/HEAD", root_, kPhotoSchema);
    Call("POST", "/mask/HEAD", root_, kPhotoMasks);
    Call("POST", "/schema/commit?confirm=yes", root_);
    const bj::value types = Json("GET", "/objecttype", root_);
    for (const auto& t : Array(types, "")) {
      if (Text(t, "objecttype.name") == "photo") photoType_ = Int(t, "objecttype._id");
    }
    ASSERT_GT(photoType_, 0);
    const bj::value ada = Json("POST", "/db/person", root_,
                               R"([{"_objecttype": "person", "_mask": "person_all",
                                    "person": {"_version": 1, "name": "Ada"}}])");
    ada_ = Int(ada, "0._system_object_id");

    // The profile of the base configuration and the stored mapping: a
    // title taken from the first search that yields one, a source from
    // every search, keywords from XMP and IPTC into a text column and the
    // nested tags, the credited person looked up by name, the file's base
    // name from its technical metadata, and a target the mask lacks.
    Call("POST", "/config/system/config/xmlmapping", root_,
         R"({"value": {"profiles": [{"profile": "images", "displayname": {"en-US": "Images"},
             "profile_type": {"exiftool_import": true}, "xml_base": "",
             "tabs": [{"tab": "main", "fields": [{"_id": "title", "type": "Text"}]}]}]}})");
    mapping_ =
        SaveMapping(Field("title", "first", {kTitle, kCredit}, {"photo.title"}) + "," +
                    Field("source", "", {kTitle, kCredit}, {"photo.source"}) + "," +
                    Field("keywords", "", {kXmpKeywords, kIptcKeywords},
                          {"photo.keywords", "photo._nested:photo__tags.tag", "photo.nope"}) +
                    "," + Field("credit", "", {kCredit}, {CreditTarget()}) + "," +
                    Field("file", "", {kBaseName}, {"photo.filename"}));
    ASSERT_GT(mapping_, 0);
  }
  void TearDown() override {
    db_.reset();
    EndToEndBase::TearDown();
    if (!redirectDir_.empty()) fs::remove_all(redirectDir_);
  }

  // The mapping API name of the person's name reached through the credit
  // link, as the data model page lists it.
  std::string CreditTarget() {
    const Answer a = Inspect("/datamodel/-1/photo/photo_all/");
    std::smatch m;
    if (std::regex_search(a.body, m, std::regex(R"re("(photo\.credit[^"]*\.name)")re")))
      return m[1];
    ADD_FAILURE() << "no mapping name of the credit's name in " << a.body;
    return "photo.credit.name";
  }

  static std::string Field(const std::string& id, const std::string& strategy,
                           const std::vector<std::string>& searches,
                           const std::vector<std::string>& targets) {
    std::string s = R"({"_id": ")" + id + R"(", "type": "Text", "strategy_import": ")" + strategy +
                    R"(", "xml_import": [)";
    for (size_t i = 0; i < searches.size(); ++i) {
      s += (i ? "," : "") + std::string(R"({"search": ")") + searches[i] + "\"}";
    }
    s += R"(], "ambrel": [)";
    for (size_t i = 0; i < targets.size(); ++i) {
      s += (i ? "," : "") + std::string(R"({"field": ")") + targets[i] + "\"}";
    }
    return s + "]}";
  }
  int64_t SaveMapping(const std::string& fields) {
    const bj::value m = Json("PUT", "/xmlmapping/mapping", root_,
                             R"({"id": 0, "idTable": )" + std::to_string(photoType_) +
                                 R"(, "displayname": {"en-US": "photos"}, "profile": "images",
                  "profile_type": {"exiftool_import": true}, "xml_base": "", "fields": [)" +
                                 fields + "]}");
    return Int(m, "id");
  }

  // A stored file record with its bytes in the local storage (or in the
  // redirecting location); the setters return the record for chaining.
  struct Stored {
    int64_t id = 0;
    std::optional<int64_t> parent;
    std::string name, extension, mimetype, status = "done", version;
    std::string bytes;  // from the path when empty
    fs::path path;
    std::string message;
    bool redirecting = false;

    Stored(int64_t i, std::string n, std::string mime, std::string content = "x")
        : id(i), name(std::move(n)), mimetype(std::move(mime)), bytes(std::move(content)) {
      const size_t dot = name.rfind('.');
      extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    }
    Stored& Ext(std::string e) { return extension = std::move(e), *this; }
    Stored& Version(int64_t p, std::string v) { return parent = p, version = std::move(v), *this; }
    Stored& Status(std::string st, std::string m = "") {
      return status = std::move(st), message = std::move(m), *this;
    }
    Stored& From(fs::path p) { return path = std::move(p), bytes.clear(), *this; }
    Stored& Redirecting() { return redirecting = true, *this; }
  };
  void Store(const Stored& s) {
    const std::string key = "originals/f" + std::to_string(s.id) + "." + s.extension;
    const fs::path root = s.redirecting ? redirectDir_ : dir_ / "storage";
    fs::create_directories((root / key).parent_path());
    if (s.bytes.empty() && !s.path.empty()) {
      fs::copy_file(s.path, root / key, fs::copy_options::overwrite_existing);
    } else {
      base::test::WriteFile(root / key, s.bytes);
    }
    const int64_t size = static_cast<int64_t>(fs::file_size(root / key));
    db_->Exec(rowsmith::Context{},
              "INSERT INTO file (id, id_parent, created_at, upload_user_id, filename, filesize, "
              "extension, mimetype, hash, version_name, produce_hash, status, status_message, "
              "object_ids, metadata, is_original, location_id, location_key, remote_url) VALUES "
              "(?, ?, '2023-04-05 06:07:08', NULL, ?, ?, ?, ?, ?, ?, '', ?, ?, '', ?, ?, ?, ?, "
              "NULL)",
              {s.id, s.parent ? rowsmith::Value(*s.parent) : rowsmith::Value(nullptr), s.name, size,
               s.extension, s.mimetype, "h" + std::to_string(s.id), s.version, s.status, s.message,
               R"({"_technical_metadata":{"width":40,"height":30}})", !s.parent.has_value(),
               s.redirecting ? redirecting_ : local_, key});
  }
  // A JPEG with the tags (exiftool arguments) as file id.
  void Photo(int64_t id, const std::string& status, const std::vector<std::string>& tags) {
    const fs::path p = files_ / ("f" + std::to_string(id) + ".jpg");
    Tool({"convert", "-size", "40x30", "gradient:red-blue", p.string()});
    std::vector<std::string> argv = {"exiftool", "-q", "-overwrite_original"};
    argv.insert(argv.end(), tags.begin(), tags.end());
    argv.push_back(p.string());
    Tool(argv);
    Store(Stored(id, "f" + std::to_string(id) + ".jpg", "image/jpeg").Status(status).From(p));
  }
  static std::vector<std::string> FullTags() {
    return {"-XMP-dc:Title=Sunset",
            "-XMP-photoshop:Credit=Ada",
            "-XMP-dc:Subject=alpha",
            "-XMP-dc:Subject=beta",
            "-XMP-dc:Subject=gamma",
            "-IPTC:Keywords=alpha",
            "-IPTC:Keywords=beta",
            "-IPTC:Keywords=gamma",
            "-XMP-xmp:CreateDate=2021-05-06T07:08:09"};
  }

  Answer Uxo(const std::string& query) { return api_->Do("GET", "/api/v1/uxo" + query, root_); }
  // The inspection page as root (JSON unless the path asks for HTML).
  Answer Inspect(const std::string& path, const std::string& method = "GET",
                 const std::string& body = "") {
    const bool html = path.find("html=1") != std::string::npos;
    std::string p = "/inspect" + path;
    if (!html)
      p += std::string(p.find('?') == std::string::npos ? "?" : "&") + "accept=application/json";
    return backend_->Do(method, p, root_, body);
  }
  // The anti-forgery token of root's forms, from the files page.
  std::string Csrf() {
    const Answer a = Inspect("/files/?html=1");
    std::smatch m;
    if (!std::regex_search(a.body, m, std::regex(R"(csrf=([0-9a-f]+))"))) {
      ADD_FAILURE() << a.body;
      return "";
    }
    return m[1];
  }

  // A second file location whose deliveries redirect to signed URLs.
  void RedirectingLocation() {
    // Locations made over the API lie outside the temporary folder, and the
    // build folder may lie inside it.
    redirectDir_ = fs::path("/var/tmp") / ("vyro-mapping-redirect-" + dir_.filename().string());
    fs::create_directories(redirectDir_);
    const bj::value made =
        Json("POST", "/system/location/new", root_,
             R"({"name": "redirecting", "kind": "file", "config": {"file": {"dir": ")" +
                 redirectDir_.string() + R"("}}})");
    redirecting_ = Int(made, "id");
    ASSERT_GT(redirecting_, 0) << json::Write(made);
    bj::value loc = Json("GET", "/system/location/" + std::to_string(redirecting_), root_);
    loc.as_object()["allow_redirect"] = true;
    Call("PUT", "/system/location/" + std::to_string(redirecting_), root_, json::Write(loc));
  }
  std::string Column(int64_t id, const std::string& column) {
    std::vector<std::string> out;
    db_->Query(rowsmith::Context{}, out, "SELECT " + column + " FROM file WHERE id = ?", {id});
    return out.empty() ? "<none>" : out[0];
  }
  static std::vector<int64_t> FileIds(const bj::value& page) {
    std::vector<int64_t> ids;
    for (const auto& f : Array(page, "Files")) ids.push_back(Int(f, "Id"));
    return ids;
  }

  uint16_t execPort_ = 0;
  std::shared_ptr<rowsmith::DB> db_;
  std::unique_ptr<Api> backend_;
  fs::path files_, redirectDir_;
  int64_t local_ = 0, redirecting_ = 0, photoType_ = 0, ada_ = 0, mapping_ = 0;
};

TEST_P(FileMetadata, MappingBuildsTheObjectFromTheFilesMetadata) {
  ASSERT_NO_FATAL_FAILURE(Photo(901, "done", FullTags()));
  ASSERT_NO_FATAL_FAILURE(Photo(902, "processing", FullTags()));
  const std::string ask =
      "&mapping=" + std::to_string(mapping_) + "&objecttype=photo&mask=photo_all";
  const Answer a = Uxo("?ids=%5B901,902%5D" + ask);
  ASSERT_EQ(a.status, 200) << a.body;
  const bj::value v = a.Json();
  for (const std::string id : {"901", "902"}) {
    SCOPED_TRACE(id);
    const bj::value& m = At(v, id + "._mapped_metadata");
    ASSERT_TRUE(m.is_object()) << a.body;
    // "first" stops at the title; any other strategy takes both searches.
    EXPECT_EQ(Text(m, "photo.title"), "Sunset") << json::Write(m);
    EXPECT_EQ(Text(m, "photo.source"), "Sunset, Ada") << json::Write(m);
    // The IPTC keywords equal the XMP ones and count once.
    EXPECT_EQ(Text(m, "photo.keywords"), "alpha, beta, gamma") << json::Write(m);
    const bj::value& rows = At(m, "photo._nested:photo__tags");
    ASSERT_TRUE(rows.is_array()) << json::Write(m);
    ASSERT_EQ(rows.as_array().size(), 3u) << json::Write(m);
    EXPECT_EQ(Text(rows, "0.tag"), "alpha");
    EXPECT_EQ(Text(rows, "2.tag"), "gamma");
    // The credited person is the stored one, found by its name.
    EXPECT_EQ(Int(m, "photo.credit._system_object_id"), ada_) << json::Write(m);
    EXPECT_FALSE(m.as_object().at("photo").as_object().contains("_id")) << json::Write(m);
  }
  // Only a finished file has technical metadata to map.
  EXPECT_EQ(Text(v, "901._mapped_metadata.photo.filename"), "f901") << a.body;
  EXPECT_FALSE(At(v, "902._mapped_metadata.photo").as_object().contains("filename")) << a.body;
  ASSERT_TRUE(server_->WaitFor("Unsupported in mapping: \"photo.nope\"", std::chrono::seconds(10)))
      << server_->Err();
  EXPECT_TRUE(
      server_->WaitFor("file not in status \"done\" but \"processing\"", std::chrono::seconds(10)))
      << server_->Err();

  // A file without any of the tags, and an empty mapping: objects without
  // values.
  ASSERT_NO_FATAL_FAILURE(Photo(903, "done", {"-XMP-dc:Rights=none"}));
  const int64_t empty = SaveMapping("");
  for (const auto& [query, id] : std::vector<std::pair<std::string, std::string>>{
           {"?ids=%5B903%5D" + ask, "903"},
           {"?ids=%5B901%5D&mapping=" + std::to_string(empty) + "&objecttype=photo&mask=photo_all",
            "901"}}) {
    const Answer e = Uxo(query);
    ASSERT_EQ(e.status, 200) << query << ": " << e.body;
    const bj::value got = e.Json();
    const bj::object& photo = At(got, id + "._mapped_metadata.photo").as_object();
    for (const char* key : {"title", "source", "keywords", "credit", "_nested:photo__tags"}) {
      EXPECT_FALSE(photo.contains(key)) << query << ": " << key << " in " << e.body;
    }
  }
}

// Each form of "mapping": none, the standard image-import mapping of the
// object type (switched off by a pool), a stored mapping by id, and the
// failures of each part named.
TEST_P(FileMetadata, MappingParameterNamesTheMapping) {
  ASSERT_NO_FATAL_FAILURE(Photo(901, "done", FullTags()));
  // A file whose bytes are gone: its metadata job fails.
  Store(Stored(904, "gone.jpg", "image/jpeg"));
  fs::remove(dir_ / "storage" / "originals/f904.jpg");
  // The object type imports with the mapping; one pool switches it off.
  const bj::value ot = Json("GET", "/objecttype/" + std::to_string(photoType_), root_);
  Call("POST", "/objecttype", root_,
       R"([{"_basetype": "objecttype", "objecttype": {"_id": )" + std::to_string(photoType_) +
           R"(, "_version": )" + std::to_string(Int(ot, "0.objecttype._version") + 1) +
           R"(, "mapping_image_import": )" + std::to_string(mapping_) + "}}]");
  NewPool("inherits", "system:standard", "");
  const bj::value off =
      Json("POST", "/pool", root_,
           R"([{"pool": {"_version": 1, "reference": "off", "name": {"en-US": "off"},
                                  "lookup:_id_parent": {"reference": "system:standard"},
                                  "mapping_image_import": "none"}, "_acl": []}])");
  const std::string offId = std::to_string(Int(off, "0.pool._id"));
  const std::string inheritsId = std::to_string(PoolId("inherits"));
  const std::string mask = "&objecttype=photo&mask=photo_all";
  struct Case {
    std::string name, query;
    int status;  // 0: an error answer
    bool mapped;
    std::string error;  // in the answer
  } cases[] = {
      {"absent", "", 200, false, ""},
      {"empty", "&mapping=" + mask, 200, false, ""},
      {"another text", "&mapping=other" + mask, 200, false, ""},
      {"by id", "&mapping=" + std::to_string(mapping_) + mask, 200, true, ""},
      {"standard of the object type", "&mapping=standard" + mask, 200, true, ""},
      {"standard in a pool that inherits", "&mapping=standard&pool_id=" + inheritsId + mask, 200,
       true, ""},
      {"standard in a pool that switches it off", "&mapping=standard&pool_id=" + offId + mask, 200,
       false, ""},
      {"pool not cached", "&mapping=standard&pool_id=99999" + mask, 0, false,
       "Pool 99999 not found"},
      {"mapping not stored", "&mapping=99999" + mask, 0, false, "mapping.LoadById"},
      {"mask not found", "&mapping=standard&objecttype=photo&mask=nope", 0, false, "nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Uxo("?ids=%5B901%5D" + c.query);
    if (c.status == 0) {
      EXPECT_GE(a.status, 400) << a.body;
      EXPECT_NE(a.body.find(c.error), std::string::npos) << a.body;
      continue;
    }
    ASSERT_EQ(a.status, 200) << a.body;
    const bj::value got = a.Json();
    const bj::object& rec = At(got, "901").as_object();
    EXPECT_EQ(rec.contains("_mapped_metadata"), c.mapped) << a.body;
    if (c.mapped) {
      EXPECT_EQ(Text(got, "901._mapped_metadata.photo.title"), "Sunset") << a.body;
    }
  }
  // A file whose metadata cannot be read fails the lookup with the cause.
  const Answer broken = Uxo("?ids=%5B904%5D&mapping=" + std::to_string(mapping_) + mask);
  EXPECT_GE(broken.status, 400) << broken.body;
  EXPECT_NE(broken.body.find("ObjectFromMetadata failed.: Files: Unable to get XML Metadata"),
            std::string::npos)
      << broken.body;
}

// The file list: originals newest first and paged, the filter by id or by
// name, parent name and extension, versions by name, and the resync
// actions, which only a POST of the page's form with its token runs.
TEST_P(FileMetadata, FileListFiltersPagesAndResyncsOnPost) {
  for (int64_t id = 1000; id <= 1100; ++id) {
    Store(Stored(id, "bulk" + std::to_string(id) + ".txt", "text/plain"));
  }
  Store(Stored(17, "seventeen.txt", "text/plain"));
  Store(Stored(20, "Shot.PNG", "image/png").Ext("png"));
  Store(Stored(22, "orig.jpg", "image/jpeg"));
  Store(Stored(21, "orig-small.png", "image/png").Version(22, "small"));
  Store(Stored(23, "raw", "image/png").Ext("png"));
  Store(Stored(24, "photo.jpg", "image/jpeg"));
  for (int64_t id : {4, 5, 9}) {
    Store(Stored(id, "e" + std::to_string(id) + ".txt", "text/plain").Status("error", "broken"));
  }

  const bj::value first = Inspect("/files/").Json();
  const std::vector<int64_t> ids = FileIds(first);
  ASSERT_EQ(ids.size(), 100u) << json::Write(first);
  EXPECT_EQ(ids.front(), 1100);
  EXPECT_EQ(ids.back(), 1001);
  EXPECT_EQ(Int(first, "Next"), 100);
  EXPECT_EQ(Int(first, "Prev"), -1);
  EXPECT_TRUE(At(first, "FilesWithErrors").as_bool());
  const bj::value second = Inspect("/files/?offset=100").Json();
  EXPECT_EQ(Int(second, "Next"), -1);
  EXPECT_EQ(Int(second, "Prev"), 0);
  EXPECT_EQ(FileIds(second).size(), 9u)
      << json::Write(second);  // 1000, 24, 23, 22, 20, 17, 9, 5, 4

  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"?filter=17&limit=1", {17}},
      {"?filter=png", {23, 22, 21, 20}},
      // The extension is compared as typed.
      {"?filter=pNg&parents=1", {22, 21, 20}},
      {"?version=small", {21}},
      {"?filter=21&parents=1", {22, 21}},
      {"?filter=%27%20OR%201%3D1%20--", {}},
  };
  for (const auto& c : cases) {
    const Answer a = Inspect("/files/" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(FileIds(a.Json()), c.ids) << c.query << ": " << a.body;
  }
  EXPECT_EQ(Int(Inspect("/files/?filter=17&limit=1").Json(), "Limit"), 100);

  // A GET carrying the action only shows the page; a POST without the
  // token is refused; with it files 4 and 9 are put back into processing.
  const Answer shown = Inspect("/files/?resync=%5B4,9%5D");
  EXPECT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(Column(4, "status_message"), "broken");
  EXPECT_EQ(Inspect("/files/?resync=%5B4,9%5D", "POST").status, 403);
  EXPECT_EQ(Column(4, "status_message"), "broken");
  const std::string csrf = Csrf();
  const Answer done = Inspect("/files/?csrf=" + csrf + "&resync=%5B4,9%5D", "POST");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Text(done.Json(), "ErrorMessage"), "") << done.body;
  EXPECT_NE(Column(4, "status_message"), "broken");
  EXPECT_NE(Column(9, "status_message"), "broken");
  EXPECT_EQ(Column(5, "status_message"), "broken");
  const Answer bad = Inspect("/files/?csrf=" + csrf + "&resync=abc", "POST");
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_NE(Text(bad.Json(), "ErrorMessage")
                .find("Resync failed: \"Could not unmarshall ids from query: "),
            std::string::npos)
      << bad.body;
  EXPECT_EQ(FileIds(bad.Json()).size(), 100u);
}

// One file with its versions and the mapped metadata chosen on the page,
// and the delivery checks: an image with its metadata, a CSV as a table, a
// binary body, a redirect shown and followed.
TEST_P(FileMetadata, FilePageAndDeliveryChecks) {
  ASSERT_NO_FATAL_FAILURE(RedirectingLocation());
  ASSERT_NO_FATAL_FAILURE(Photo(901, "done", FullTags()));
  Store(Stored(905, "f901-small.jpg", "image/jpeg").Version(901, "small"));
  Store(Stored(30, "list.csv", "text/csv", "name,count\n\"a, b\",2\nc\n"));
  Store(Stored(31, "blob.bin", "application/octet-stream", std::string(2048, '\xff')));
  Store(Stored(32, "note.txt", "text/plain", "hello from the other side").Redirecting());

  const Answer plain = Inspect("/files/901/");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const bj::value p = plain.Json();
  EXPECT_EQ(Int(p, "Versions.0.Id"), 905) << plain.body;
  EXPECT_TRUE(At(p, "MappedMetadata").is_null()) << plain.body;
  EXPECT_EQ(Text(p, "DownloadURL"), "/inspect/files/file/901");
  EXPECT_TRUE(At(p, "API").as_object().contains("versions")) << plain.body;
  bool offered = false;
  for (const auto& o : Array(p, "Select.OtMasks")) offered = offered || o == "photo / photo_all";
  EXPECT_TRUE(offered) << plain.body;
  const Answer mapped = Inspect("/files/901/?mappingId=" + std::to_string(mapping_) +
                                "&otMask=photo%20%2F%20photo_all");
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_EQ(Text(mapped.Json(), "MappedMetadata.photo.keywords"), "alpha, beta, gamma")
      << mapped.body;
  EXPECT_EQ(Inspect("/files/99999/").status, 500);

  const bj::value image = Inspect("/files/dumpfile/901").Json();
  EXPECT_EQ(Int(image, "StatusCode"), 200) << json::Write(image);
  EXPECT_EQ(Text(image, "ContentType"), "image/jpeg");
  EXPECT_TRUE(At(image, "Metadata").is_object()) << json::Write(image);
  const bj::value csv = Inspect("/files/dumpfile/30").Json();
  EXPECT_EQ(json::Write(At(csv, "Header")), R"(["name","count"])") << json::Write(csv);
  EXPECT_EQ(json::Write(At(csv, "Rows")), R"([["a, b","2"],["c"]])") << json::Write(csv);
  const bj::value binary = Inspect("/files/dumpfile/31").Json();
  EXPECT_EQ(Text(binary, "Body"), "Binary data not displayed. 2048 bytes.") << json::Write(binary);
  const bj::value redirect = Inspect("/files/dumpfile/32").Json();
  EXPECT_EQ(Int(redirect, "StatusCode"), 308) << json::Write(redirect);
  EXPECT_NE(Text(redirect, "Location"), "") << json::Write(redirect);
  const bj::value followed = Inspect("/files/dumpfile/32?follow=1").Json();
  EXPECT_EQ(Int(followed, "StatusCode"), 200) << json::Write(followed);
  EXPECT_EQ(Text(followed, "Location"), "") << json::Write(followed);
  EXPECT_EQ(Text(followed, "Body"), "hello from the other side") << json::Write(followed);
  EXPECT_EQ(Inspect("/files/dumpfile/99999").status, 500);

  // The stored bytes by id, only behind the root check.
  EXPECT_EQ(Inspect("/files/file/30").body, "name,count\n\"a, b\",2\nc\n");
  EXPECT_EQ(backend_->Do("GET", "/inspect/files/file/30", "").status, 403);
  EXPECT_NE(api_->Do("GET", "/api/v1/inspect/files/file/30", root_).status, 200);
}

// Terms by id and by pattern, and publications.
TEST_P(FileMetadata, TermAndPublicationPages) {
  // Saved objects bring terms of their own; these words are the test's.
  for (const auto& [id, term] : std::vector<std::pair<int64_t, std::string>>{
           {9001, "mqabcdef"}, {9002, "mqabcx"}, {9003, "xmqabc"}, {9004, "mqzzz"}}) {
    db_->Exec(rowsmith::Context{}, "INSERT INTO term (id, term) VALUES (?, ?)", {id, term});
  }
  db_->Exec(rowsmith::Context{},
            "INSERT INTO object_publish (id, system_object_id, version, created_at, exact_version, "
            "collector, publish_uri, ambrel_uri) VALUES (7, ?, 1, '2024-03-05 14:07:09', ?, "
            "'press', 'https://example.org/p/1', '')",
            {ada_, false});
  const auto terms = [&](const std::string& q) {
    std::vector<std::string> out;
    const bj::value page = Inspect("/terms/" + q).Json();
    for (const auto& t : Array(page, "Terms")) out.push_back(Text(t, "term.term"));
    return out;
  };
  EXPECT_EQ(terms("?filter=mq%25"), (std::vector<std::string>{"mqabcdef", "mqabcx", "mqzzz"}));
  EXPECT_EQ(terms("?filter=mqabc%25"), (std::vector<std::string>{"mqabcdef", "mqabcx"}));
  EXPECT_EQ(terms("?filter=9003"), (std::vector<std::string>{"xmqabc"}));
  const bj::value paged = Inspect("/terms/?filter=mq%25&limit=2").Json();
  EXPECT_EQ(Int(paged, "Next"), 2);
  EXPECT_EQ(Int(paged, "Prev"), -1);
  EXPECT_EQ(Text(Inspect("/terms/9002/").Json(), "Term.Api.term.term"), "mqabcx");
  const Answer unknown = Inspect("/terms/8999/");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_NE(unknown.body.find("Term could not be loaded: 8999"), std::string::npos) << unknown.body;

  const bj::value pubs = Inspect("/publish/").Json();
  EXPECT_EQ(Int(pubs, "Pubs.0.publish._id"), 7) << json::Write(pubs);
  EXPECT_EQ(Text(Inspect("/publish/7/").Json(), "Pub.publish.collector"), "press");
  EXPECT_NE(Inspect("/publish/8/").body.find("pubs: publication could not be loaded: 8"),
            std::string::npos);
}

// The pages as a browser shows them.
TEST_P(FileMetadata, PagesRenderInAHeadlessBrowser) {
  ASSERT_NO_FATAL_FAILURE(Photo(901, "done", FullTags()));
  Store(Stored(905, "f901-small.jpg", "image/jpeg").Version(901, "small"));
  Store(Stored(30, "list.csv", "text/csv", "name,count\nalpha,2\n"));
  db_->Exec(rowsmith::Context{}, "INSERT INTO term (id, term) VALUES (9001, 'mqabcdef')");
  const std::string backend = "http://127.0.0.1:" + std::to_string(port_ + 1) + "/inspect/";
  struct Case {
    std::string page;
    std::vector<std::string> want;
  } cases[] = {
      {"files/", {"f901.jpg", "list.csv", "Resync"}},
      {"files/?children=1", {"f901.jpg", "f901-small.jpg"}},
      {"files/901/?mappingId=" + std::to_string(mapping_) + "&otMask=photo%20%2F%20photo_all",
       {"f901-small.jpg", "alpha, beta, gamma", "photo / photo_all"}},
      {"files/dumpfile/901", {"image/jpeg", "Metadata"}},
      {"files/dumpfile/30",
       {"text/csv", "<th>name</th><th>count</th>", "<td>alpha</td><td>2</td>"}},
      {"terms/?filter=mq%25", {"mqabcdef"}},
      {"publish/", {"Publications"}},
  };
  Browser browser(dir_ / "devtools");
  ASSERT_TRUE(browser.Up());
  browser.SetCookie("vyro-access-token-inspect", root_, backend);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    browser.Open(backend + c.page);
    const std::string dom = browser.Dom();
    for (const std::string& w : c.want)
      EXPECT_NE(dom.find(w), std::string::npos) << w << " in " << dom;
    EXPECT_NE(dom.find("<nav class=\"top\">"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("Template render failed"), std::string::npos) << dom;
    const std::vector<std::string> errors = browser.TakeErrors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  // The page's resync form sends the token: the action runs. The form posts
  // with the inspector's cookie, so the backend's origin must be one the
  // API allows.
  StopServer();
  std::string cfg = base::test::ReadFile(dir_ / "vyro.yml");
  const std::string api = "    api:\n      addr: 127.0.0.1:" + std::to_string(port_) + "\n";
  ASSERT_NE(cfg.find(api), std::string::npos) << cfg;
  cfg.insert(cfg.find(api) + api.size(),
             "      allowedOrigins: ['http://127.0.0.1:" + std::to_string(port_ + 1) + "']\n");
  std::ofstream(dir_ / "vyro.yml") << cfg;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  browser.SetCookie("vyro-access-token-inspect", root_, backend);
  Store(Stored(4, "e4.txt", "text/plain").Status("error", "broken"));
  browser.Open(backend + "files/4/");
  browser.Evaluate("document.getElementById('resync').click()");
  EXPECT_TRUE(Eventually([&] { return Column(4, "status_message") != "broken"; })) << browser.Dom();
  EXPECT_TRUE(browser.TakeErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Drivers, FileMetadata,
                         testing::Values(Variant{"sqlite3", Road::kInProcess},
                                         Variant{"postgres", Road::kInProcess}),
                         VariantName);

}  // namespace
}  // namespace vyro::endtoend::mapping_test
