// The export endpoints from outside: a real listener asked by curl, on both
// databases, over the test data model (table "book" with the text field
// "title" and the files field "cover").
#include "server/exportapi/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/datamodel/commit.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/exports/export_api.h"
#include "api/user/session.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/dblock/dblock.h"
#include "json/json.h"
#include "server/apiserver/blackbox_testing.h"

namespace vyro::exportapi {
namespace {

namespace dmt = datamodel::testing;

// A posted export record: the "export" object's extra keys (JSON members
// with a leading comma) and the record's own extra keys.
// A version 1 and a search of books unless the keys give their own.
std::string Record(const std::string& exportKeys, const std::string& recordKeys = "") {
  std::string keys = exportKeys;
  // The test is a plain text search, so any mention of the key in exportKeys, even with null as
  // its value, keeps the default out. That is how a case can post "search": null or its own
  // version.
  if (keys.find("\"search\"") == std::string::npos) {
    keys = R"(, "search": {"objecttypes": ["book"]})" + keys;
  }
  if (keys.find("\"_version\"") == std::string::npos) keys = R"(, "_version": 1)" + keys;
  // substr(2) cuts the comma and blank that lead the joined keys, so exportKeys has to begin with
  // exactly ", ". Record("") first gets the search, then the version in front of it, and ends as
  // {"export": {"_version": 1, "search": {"objecttypes": ["book"]}}}. recordKeys keep their comma
  // because they follow the closed "export" object.
  return R"({"export": {)" + keys.substr(2) + "}" + recordKeys + "}";
}

// Starts each test with the export routes served, a committed data model and three users with
// fixed ids: root 1, alice 2 and bobby 3. Only root is given "system.root", so alice and bobby
// stand for an owner and a stranger.
class ExportEndpoints : public apiserver::testing::ApiBlackBox {
 protected:
  void AddRoutes(apiserver::Server& s, http::Router& v1) override {
    // No render function is given; the tests here ask for no index page of the file routes.
    RegisterExportRoutes(v1);
    ApiBlackBox::AddRoutes(s, v1);
  }
  void SetUp() override {
    ApiBlackBox::SetUp();
    // The schema and the masks are saved to the head in one transaction, and the next one loads
    // that head again and commits it. The exports of the tests name "book.title" and "book.cover",
    // which are looked up in the model, so this comes before any post.
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      auto head = datamodel::LoadDatamodelHead(tx);
      dmt::ApplySchema(*head, dmt::ReadDoc("schema_post.json"));
      dmt::ApplyMasks(*head, dmt::ReadDoc("masks_post.json"));
      head->Save(tx);
    });
    database::ExecWriteTX(global::Context(), [](database::Tx& tx) {
      datamodel::CommitOpts opts;
      opts.Confirm = true;
      datamodel::LoadDatamodelHead(tx)->Commit(tx, opts);
    });
    // The tests rely on these ids: a recipient with "_id" 3 is bobby, and user_id = 2 in a query
    // means alice.
    AddUser("root", 1, R"({"system.root": {}})");
    alice_ = AddUser("alice", 2);
    AddUser("bobby", 3);
    db_->Exec(setup::testing::RootCollectionRow());
    // Group 7 serves as a group recipient, and mapping 12 below is the id that the "mapping" and
    // "metadata" cases post.
    db_->Exec(
        "INSERT INTO \"group\" (id, version, reference, type, created_at, owner_user_id) "
        "VALUES (7, 1, 'staff', 'custom', CURRENT_TIMESTAMP, 1)");
    db_->Exec("INSERT INTO mapping (id, displayname, profile) VALUES (12, '{}', 'dc')");
  }
  // Creates an export as the user and gives its id.
  int64_t Create(const std::string& token, const std::string& body) {
    auto a = Curl("POST", "/api/v1/export", token, body);
    // An EXPECT, since the ASSERT macros of GoogleTest need a function that returns void. After a
    // refusal the at() calls below throw, which ends the test anyway.
    EXPECT_EQ(a.status, 200) << body << "\n" << a.body;
    return a.Json().at("export").at("_id").as_int64();
  }
  // The text of a refusal's answer.
  static std::string ErrorText(const apiserver::testing::CurlAnswer& a) {
    const boost::json::value& j = a.Json();
    if (const auto* o = j.if_object()) {
      // "description" wins over "error", and an empty text counts as missing. If neither helps,
      // the whole body is returned, so a search for the expected words still has something to look
      // in and a failure shows what came.
      for (const char* key : {"description", "error"}) {
        if (const auto* v = o->if_contains(key); v && v->is_string() && !v->get_string().empty()) {
          return std::string(v->get_string());
        }
      }
    }
    return a.body;
  }

  // Kept for the test that opens a session for alice directly instead of going through a login.
  std::shared_ptr<user::User> alice_;
};

// The steps share one database and build on each other. Alice ends up with three exports, "daily",
// "mailed" and an unnamed one, bobby with one and root with none; the list counts further down
// depend on that, so a post added here changes them.
TEST_P(ExportEndpoints, CreateReadListUpdateAndDelete) {
  const std::string body = Record(
      R"(, "name": " daily ", "fields": {"book.title": {"display_name": "T"}},)"
      R"( "uxo_fields": {"book.cover": {"files": true}}, "flat": true, "batch_size": 0,)"
      R"( "classes": {"image": [{"type": "version", "version": "small"}]})",
      R"(, "_transports": [{"email": {"message": "Hi", "recipients": [)"
      R"({"_basetype": "user", "user": {"_id": 3}}, {"_basetype": "group", "group": {"_id": 7}}]}}],)"
      R"( "_schedules": [{"hours": [3], "minutes": [0], "timezone": "UTC"}])");
  auto a = Curl("POST", "/api/v1/export", "alice", body);
  ASSERT_EQ(a.status, 200) << a.body;
  const boost::json::value& j = a.Json();
  const int64_t id = j.at("export").at("_id").as_int64();
  EXPECT_EQ(j.at("export").at("_version"), 1);
  // The conversion normalizes what was posted: " daily " loses its blanks, "flat": true comes back
  // as false, and the "display_name" of the field is not echoed.
  EXPECT_EQ(j.at("export").at("name"), "daily");
  EXPECT_EQ(j.at("export").at("type"), "export");
  EXPECT_EQ(j.at("export").at("flat"), false);
  EXPECT_EQ(j.at("export").at("batch_size"), 0);
  EXPECT_EQ(j.at("export").at("csv"), false);
  // No mapping was posted, so this is the default.
  EXPECT_EQ(j.at("export").at("mapping"), "ambrel");
  EXPECT_EQ(json::Write(j.at("export").at("fields")), R"({"book.title":{}})");
  EXPECT_EQ(json::Write(j.at("export").at("uxo_fields")),
            R"({"book.cover":{"files":true,"data":[]}})");
  EXPECT_EQ(json::Write(j.at("export").at("classes")),
            R"({"image":[{"type":"version","version":"small"}]})");
  EXPECT_EQ(j.at("_state"), "new");
  // The schedule for 3:00 UTC yields a next run as soon as the export is created, while its state
  // is still "new".
  EXPECT_FALSE(j.at("_next_run_at").is_null());
  EXPECT_FALSE(j.as_object().contains("_log")) << "the answer is the short form";
  const auto& t = j.at("_transports").at(0);
  const std::string uuid(t.at("uuid").as_string());
  EXPECT_EQ(uuid.size(), 36u);
  // In the 36 character form the version digit follows two groups and two hyphens, 8 + 1 + 4 + 1 =
  // 14, so a '4' at index 14 marks a random uuid.
  EXPECT_EQ(uuid[14], '4');
  const std::string link(t.at("external_url").as_string());
  // The 6 is the length of "/uuid/", so the last 42 characters of the link are compared. The host
  // and path before them depend on the server's setup and are left out.
  EXPECT_EQ(link.substr(link.size() - uuid.size() - 6), "/uuid/" + uuid);
  // The recipients as resolved principals.
  EXPECT_EQ(json::Write(t.at("email")),
            R"({"message":"Hi","recipients":[{"_basetype":"user","user":{"_id":3,"_version":1,)"
            R"("type":"email","login":"bobby","_generated_displayname":"bobby","picture":null}},)"
            R"({"_basetype":"group","group":{"_id":7,"_version":1,"reference":"staff",)"
            R"("type":"custom"}}]})");
  // Checks the row itself: alice is the owner, a data model is recorded, and "flat" is false in
  // the table as well as in the answer.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export WHERE id = ? AND user_id = 2 AND "
                       "datamodel_id > 0 AND flat = FALSE",
                       {id}),
            1);

  // Recipients given as e-mail users: a known address names its user, a new
  // one is made once, however often it is named.
  global::G().DB->Exec(rowsmith::Context{}, "UPDATE \"user\" SET email = ? WHERE id = 2",
                       {"alice@example.org"});
  // Ends inside the open quote of the address, so each use below has to add the address and the
  // closing "}}.
  const std::string inlineUser = R"({"_basetype": "user", "user": {"type": "email", "email": ")";
  a = Curl("POST", "/api/v1/export", "alice",
           Record(R"(, "name": "mailed")",
                  R"(, "_transports": [{"email": {"message": "Hi", "recipients": [)" + inlineUser +
                      R"(alice@example.org"}}, )" + inlineUser + R"(new@example.org"}}, )" +
                      inlineUser + R"(new@example.org"}}]}}])"));
  ASSERT_EQ(a.status, 200) << a.body;
  // Ids 1 to 3 belong to the users of SetUp, so an id above 3 shows that a new user row was made.
  const int64_t made =
      db_->Count("SELECT id FROM \"user\" WHERE email = ? AND type = 'email'", {"new@example.org"});
  EXPECT_GT(made, 3);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM \"user\" WHERE email = ?", {"new@example.org"}), 1);
  std::vector<std::string> recipients;
  for (const auto& r : a.Json().at("_transports").at(0).at("email").at("recipients").as_array()) {
    recipients.push_back(json::Write(r.at("user").at("_id")) + " " +
                         std::string(r.at("user").at("_generated_displayname").as_string()));
  }
  // Order and repetition of the posted list survive: alice, new, new gives three entries, of which
  // the last two carry the same id. A user without a login is shown by its address.
  EXPECT_EQ(recipients,
            (std::vector<std::string>{"2 alice", std::to_string(made) + " new@example.org",
                                      std::to_string(made) + " new@example.org"}));
  // A recipient that names no stored user is refused.
  a = Curl("POST", "/api/v1/export", "alice",
           Record("", R"(, "_transports": [{"email": {"recipients": [{"_basetype": "user", )"
                      R"("user": {"_id": 999}}]}}])"));
  EXPECT_NE(a.status, 200);
  EXPECT_TRUE(a.BodyHas("Unable to read who list: user 999 not found")) << a.body;
  a = Curl("POST", "/api/v1/export", "alice",
           Record("", R"(, "_transports": [{"email": {"recipients": [{"_basetype": "user", )"
                      R"("user": {"type": "password", "login": "x"}}]}}])"));
  // A user given without an id is accepted in the e-mail form above, but not with the type
  // "password".
  EXPECT_NE(a.status, 200);
  EXPECT_TRUE(a.BodyHas("Unable to read who list")) << a.body;

  const std::string path = "/api/v1/export/" + std::to_string(id);
  // The three formats: the insert event only in the long form.
  struct Format {
    std::string query;
    bool log;
  };
  // A missing format answers like "long", so the first two cases have to agree.
  for (const Format& f : std::vector<Format>{{"", true},
                                             {"?format=long", true},
                                             {"?format=short", false},
                                             {"?format=standard", false}}) {
    a = Curl("GET", path + f.query, "alice");
    ASSERT_EQ(a.status, 200) << f.query << a.body;
    EXPECT_EQ(a.Json().as_object().contains("_log"), f.log) << f.query;
    if (f.log) {
      EXPECT_EQ(a.Json().at("_log").at(0).at("event").at("type"), "OBJECT_INSERT");
    }
  }
  a = Curl("GET", path + "?format=full", "alice");
  // An unknown format is an error and does not fall back to the default form.
  EXPECT_TRUE(ErrorText(a).find(R"(Unknown export format "full")") != std::string::npos);

  // Another user is refused; root may read and change it, the owner stays.
  a = Curl("GET", path, "bobby");
  // A stranger gets a plain refusal here, not an answer that the export is missing.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.Code(), "InsufficientRights");
  // The version posted is the one a permitted save would need (1 is stored, 2 comes next), so the
  // 403 can only come from the missing right.
  EXPECT_EQ(Curl("POST", path, "bobby",
                 Record(R"(, "_id": )" + std::to_string(id) + R"(, "_version": 2)"))
                .status,
            403);
  EXPECT_EQ(Curl("GET", path, "root").status, 200);
  // A post names the version it creates, not the stored one: 1 is stored, 2 is posted and 2 is
  // answered.
  a = Curl("POST", path, "root",
           R"({"export": {"_id": )" + std::to_string(id) +
               R"(, "_version": 2, "name": "daily", "search": {"objecttypes": ["book"]}}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json().at("export").at("_version"), 2);
  // A save by root does not take the export over; user_id still names alice.
  EXPECT_EQ(db_->Count("SELECT user_id FROM export WHERE id = ?", {id}), 2);
  EXPECT_EQ(Curl("GET", path, "alice").status, 200);
  // The same version again, and a path naming another export.
  a = Curl("POST", path, "alice",
           Record(R"(, "_id": )" + std::to_string(id) + R"(, "_version": 2)"));
  // Root's save has raised the stored version to 2, so posting 2 again is stale and 3 would be
  // next.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Code(), "VersionMismatch");
  a = Curl("POST", "/api/v1/export/999", "alice",
           Record(R"(, "_id": )" + std::to_string(id) + R"(, "_version": 3)"));
  // The body carries the correct id and next version, which leaves the 999 in the path as the one
  // thing wrong.
  EXPECT_TRUE(ErrorText(a).find("Export IDs mismatch") != std::string::npos);

  // The same name again for the owner; for another owner it is free.
  a = Curl("PUT", "/api/v1/export", "alice", Record(R"(, "name": "daily")"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Code(), "ExportDuplicateName");
  // Names are unique per owner, so bobby may use "daily" while alice still has hers.
  const int64_t other = Create("bobby", Record(R"(, "name": "daily", "type": "download")"));
  // Posted without a name, to see the generated one in the list below.
  const int64_t unnamed = Create("alice", Record(R"(, "type": "download")"));

  // The list: the caller's own exports, newest first, also for root.
  a = Curl("GET", "/api/v1/export?limit=0", "alice");
  ASSERT_EQ(a.status, 200) << a.body;
  // A limit of 0 does not mean an empty page; it falls back to 100.
  EXPECT_EQ(a.Json().at("limit"), 100);
  EXPECT_EQ(a.Json().at("count"), 3);
  ASSERT_EQ(a.Json().at("objects").as_array().size(), 3u);
  // The unnamed export is alice's newest and so comes first. Its name is built from its type and
  // id: id 5 would give "vyro-download-5".
  EXPECT_EQ(a.Json().at("objects").at(0).at("export").at("name"),
            boost::json::value("vyro-download-" + std::to_string(unnamed)));
  EXPECT_FALSE(a.Json().at("objects").at(0).as_object().contains("_log"));
  struct Filter {
    std::string query;
    int64_t count;
  };
  // A comma joins conditions as "or", a plus as "and". The plus is sent as %2B because a bare one
  // in a query stands for a blank. Only the unnamed export is both a download and new, hence 1.
  // The last two cases show that the count ignores limit and offset and that an unreadable limit
  // is no error.
  for (const Filter& f : std::vector<Filter>{{"filter=status:done", 0},
                                             {"filter=status:new", 3},
                                             {"filter=type:download%2Bstatus:new", 1},
                                             {"filter=type:export,type:download&limit=1", 3},
                                             {"limit=text&offset=1", 3}}) {
    a = Curl("GET", "/api/v1/export?" + f.query, "alice");
    ASSERT_EQ(a.status, 200) << f.query << a.body;
    EXPECT_EQ(a.Json().at("count"), f.count) << f.query;
  }
  // The limit cuts the objects of the page, in contrast to the count.
  EXPECT_EQ(Curl("GET", "/api/v1/export?limit=1", "alice").Json().at("objects").as_array().size(),
            1u);
  EXPECT_TRUE(ErrorText(Curl("GET", "/api/v1/export?filter=owner:5", "alice"))
                  .find(R"(Unknown column "owner")") != std::string::npos);
  // Root may open any export by its id, but the list holds only the caller's own, and root has
  // none.
  EXPECT_EQ(Curl("GET", "/api/v1/export", "root").Json().at("count"), 0);
  EXPECT_TRUE(ErrorText(Curl("GET", "/api/v1/export")).find("User not found to return exports") !=
              std::string::npos);
  a = Curl("POST", "/api/v1/export", "", Record(R"(, "name": "anonymous")"));
  EXPECT_EQ(a.status, 401) << a.body;

  // Deletion: only the owner or root; the event records the state.
  a = Curl("DELETE", "/api/v1/export/" + std::to_string(other), "alice");
  EXPECT_EQ(a.status, 403);
  // The refusal names the export it is about.
  EXPECT_TRUE(a.BodyHas("export-" + std::to_string(other))) << a.body;
  a = Curl("DELETE", path, "alice");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json::Write(a.Json()), R"({"status":{"acknowledged":"ok"}})");
  // Rows that hang on the export have to go with it, or they would point to an id that no longer
  // exists.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export_transport WHERE export_id = ?", {id}), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export_field WHERE export_id = ?", {id}), 0);
  // Version 2 is the state left by root's save; the refused posts after it raised nothing.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_DELETE' AND "
                       "basetype = 'export' AND object_id = ? AND object_version = 2",
                       {id}),
            1);
  EXPECT_NE(Curl("GET", path, "alice").status, 200);
  // A path id that is no number names no export.
  EXPECT_NE(Curl("GET", "/api/v1/export/abc", "alice").status, 200);
}

// Each case posts one fragment and compares one key of the answer. None gives a name, so the
// exports cannot clash although all belong to alice.
TEST_P(ExportEndpoints, ConversionsAcceptedAsStored) {
  struct Case {
    std::string exportKeys;
    std::string key;   // of the answer's "export"
    std::string want;  // its JSON
  };
  // Pairs worth noting: "csv": null gives a full object with default settings while false stays
  // false, an empty hierarchy becomes null, and an empty filename_template becomes null. In
  // "assets" an export_type of "dont_export" is dropped from the answer. A crop with only a
  // rotation about z gets the other two rotations as 0.
  const std::vector<Case> cases = {
      {R"(, "mapping": 12)", "mapping", "12"},
      {R"(, "mapping": "ambrel_flat")", "mapping", R"("ambrel_flat")"},
      {R"(, "assets": {"7": {"export_type": "dont_export", "versions": []}})", "assets",
       R"({"7":{"versions":[]}})"},
      {R"(, "assets": {"7": true, "8": false})", "assets", R"({"7":true,"8":false})"},
      {R"(, "csv": null)", "csv",
       R"({"delimiter":"","quote":"","escape":"","use_bom":false,"localized_column_names":false,"hierarchy":null})"},
      {R"(, "csv": {"hierarchy": ""})", "csv",
       R"({"delimiter":"","quote":"","escape":"","use_bom":false,"localized_column_names":false,"hierarchy":null})"},
      {R"(, "csv": false)", "csv", "false"},
      {R"(, "batch_size": 10000)", "batch_size", "10000"},
      {R"(, "classes": {"image": [{"metadata": 12}, {"metadata": "keep"}, {}]})", "classes",
       R"({"image":[{"metadata":12},{"metadata":"keep"},{}]})"},
      {R"(, "classes": {"image": [{"type": "custom", "custom": {"format": "png", "size": "custom", "custom_size": "width", "custom_size_pixel": 800, "jpeg_quality": "85", "transform": {"rotate-z": 90, "crop": {"top": 0, "left": 5, "width": 100, "height": 50}}}}]})",
       "classes",
       R"({"image":[{"type":"custom","custom":{"jpeg_quality":"85","format":"png","size":"custom","custom_size":"width","custom_size_pixel":800,"transform":{"rotate-x":0,"rotate-y":0,"rotate-z":90,"crop":{"top":0,"left":5,"width":100,"height":50}}}}]})"},
      {R"(, "produce_options": {"plugin": "name"})", "produce_options", R"({"plugin":"name"})"},
      {R"(, "xslt_xml_post_processing": null, "filename_template": "")", "filename_template",
       "null"},
  };
  for (const Case& c : cases) {
    auto a = Curl("POST", "/api/v1/export", "alice", Record(c.exportKeys));
    ASSERT_EQ(a.status, 200) << c.exportKeys << "\n" << a.body;
    EXPECT_EQ(json::Write(a.Json().at("export").at(c.key)), c.want) << c.exportKeys;
  }
  // The stored classes keep the derived metadata keys.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export WHERE classes LIKE "
                       "'%\"metadata_mapping_id\":12%' AND classes LIKE "
                       "'%\"metadata_format\":\"standard\"%'"),
            1);
}

// Each case breaks one rule and expects a part of the error text; an expected text ending in ": "
// is the start of a longer message.
TEST_P(ExportEndpoints, ConversionRefusals) {
  struct Case {
    std::string exportKeys;
    std::string recordKeys;
    std::string error;
  };
  // Several values sit just outside a range: a batch_size of -1 and 10001 are refused, while the
  // tests above accept 0 and 10000. A jpeg_quality of "101" and a rotation of 45 fail where "85"
  // and 90 pass. The cases with their own "search" or "_version" work because Record then adds no
  // default.
  const std::vector<Case> cases = {
      {R"(, "type": "Export")", "", R"(Unknown export type "Export")"},
      {R"(, "name": "  ")", R"(, "_schedules": [{"hours": [1]}])",
       R"(export with "_schedules" requires "name")"},
      {R"(, "mapping": 12.5)", "",
       R"(export.mapping needs to be "ambrel" or "ambrel_flat" or <mapping-id>. 12.5[float64])"},
      {R"(, "mapping": "xml")", "",
       R"(export.mapping needs to be "ambrel" or "ambrel_flat" or <mapping-id>. xml[string])"},
      {R"(, "assets": {"7": 3})", "", R"(export.assets does not match spec: "3": )"},
      {R"(, "search": null)", "", "export needs search parameter to be set."},
      {R"(, "search": {"objecttypes": ["nobook"]})", "", "export.search cannot be read.: "},
      {R"(, "produce_options": {"plugin": 5})", "",
       "export.produce_options.plugin wrong type float64"},
      {R"(, "filename_original": true, "filename_template": "%_id%")", "",
       "export.filename_original cannot be set together with export.filename_template"},
      {R"(, "merge_linked_objects": "some")", "",
       R"(export.merge_vcontext.linked_objects cannot be set to "some")"},
      {R"(, "csv": 5)", "", "Unable to read CSV paramater.: "},
      {R"(, "csv": {"hierarchy": "-"})", "",
       R"(csv.hierarchy must be "column", ">" or "/", not "-")"},
      {R"(, "batch_size": -1)", "", "Batch size needs to between 0 and 10000 or null."},
      {R"(, "batch_size": 10001)", "", "Batch size needs to between 0 and 10000 or null."},
      {R"(, "classes": {"image": [{"metadata": "strip"}]})", "",
       R"(Unable to parse classes.versions.Metadata: "strip". Allowed are "keep", "remove", "standard", <profile-id>)"},
      {R"(, "fields": {"book.nothing": {}})", "", R"(Field "book.nothing" not found)"},
      {R"(, "uxo_fields": {"book.title": {}})", "",
       R"(export.uxo_fields "book.title" is not type "files")"},
      {"", R"(, "_transports": [{"plugin": "mailer"}])",
       R"(export transport plugin: Wrong format for plugin callback "mailer")"},
      {"", R"(, "_transports": [{"email": {"recipients": [{"_basetype": "pool"}]}}])",
       "Unable to read who list: "},
      {R"(, "_version": 0)", "", "Unable to load Export #0 with version <= 0."},
      {R"(, "_version": 2)", "", "Unable to load Export with version 2 and id 0."},
      {R"(, "xslt_xml_post_processing": {"_id": 40})", "",
       R"(Files in exports must have the .xslt extension. Found: "png")"},
      // The values that reach the image production's command lines.
      {R"(, "classes": {"image": [{"custom": {"format": "png;rm"}}]})", "",
       R"(export.classes.versions.custom.format: "png;rm" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"colorspace": "-x"}}]})", "",
       R"(export.classes.versions.custom.colorspace: "-x" is not allowed)"},
      {R"(, "assets": {"7": {"versions": [{"custom": {"size": "100x100"}}]}})", "",
       R"(export.classes.versions.custom.size: "100x100" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"custom_size": "huge"}}]})", "",
       R"(export.classes.versions.custom.custom_size: "huge" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"jpeg_quality": "101"}}]})", "",
       R"(export.classes.versions.custom.jpeg_quality: "101" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"jpeg_quality": "9 -x"}}]})", "",
       R"(export.classes.versions.custom.jpeg_quality: "9 -x" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"custom_width_pixel": 20001}}]})", "",
       R"(export.classes.versions.custom.custom_width_pixel: "20001" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"custom_size_pixel": -3}}]})", "",
       R"(export.classes.versions.custom.custom_size_pixel: "-3" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"transform": {"rotate-z": 45}}}]})", "",
       R"(export.classes.versions.custom.transform.rotate-z: "45" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"transform": {"crop": {"top": -1, "width": 5, "height": 5}}}}]})",
       "", R"(export.classes.versions.custom.transform.crop.top: "-1" is not allowed)"},
      {R"(, "classes": {"image": [{"custom": {"transform": {"crop": {"width": 0, "height": 5}}}}]})",
       "", R"(export.classes.versions.custom.transform.crop.width: "0" is not allowed)"},
  };
  // File 40 has to exist, so that the stylesheet case fails on its "png" extension and not on a
  // missing file.
  db_->Exec(setup::testing::FileRows({40}));
  for (const Case& c : cases) {
    auto a = Curl("POST", "/api/v1/export", "alice", Record(c.exportKeys, c.recordKeys));
    // The statuses differ between the cases, so only success is ruled out here and the text
    // decides.
    EXPECT_NE(a.status, 200) << c.exportKeys << c.recordKeys;
    const std::string text = ErrorText(a);
    EXPECT_NE(text.find(c.error), std::string::npos)
        << c.exportKeys << c.recordKeys << "\n got: " << text;
  }
  // A refusal at any step of the conversion must leave no export behind, not even a half-saved
  // one.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export"), 0);
}

TEST_P(ExportEndpoints, OneNameTwiceInOnePostAndARenameToItsOwnName) {
  // The conversion is called directly in this test, so the session that the server would set up
  // for alice is built by hand.
  const global::Context ctx =
      user::SessionWithUser(server_->cacheContext(global::Context()), alice_);
  const boost::json::value two = json::ParseStrict("[" + Record(R"(, "name": "same")") + "," +
                                                   Record(R"(, "name": "same")") + "]");
  try {
    // Neither export is stored before the call, so the clash is between the two posted records.
    // The exception leaves the write transaction and nothing is kept; otherwise the Create below,
    // with the same name, would be refused.
    database::ExecWriteTX(ctx, [&](database::Tx& tx) { exports::ApiToObjectList(tx, two); });
    // Reached only if nothing was thrown.
    ADD_FAILURE() << "two exports of one name were accepted";
  } catch (const verrors::HTTPError& e) {
    EXPECT_EQ(e.ErrorCode(), "ExportDuplicateName");
    EXPECT_EQ(e.GetStatusCode(), 409);
    EXPECT_EQ(std::string(e.what()), R"(Export name "same" already exists)");
  }
  const int64_t id = Create("alice", Record(R"(, "name": "same")"));
  auto a = Curl("POST", "/api/v1/export/" + std::to_string(id), "alice",
                Record(R"(, "_id": )" + std::to_string(id) + R"(, "_version": 2, "name": "same")"));
  // The name check must not count the export being saved, or no named export could be saved a
  // second time.
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_P(ExportEndpoints, StartAndStop) {
  const int64_t id = Create("alice", Record(R"(, "name": "started", "xml": true)"));
  const std::string path = "/api/v1/export/" + std::to_string(id);
  // Starting and stopping need the same right as changing the export, so bobby is refused both.
  EXPECT_EQ(Curl("POST", path + "/start", "bobby").status, 403);
  EXPECT_EQ(Curl("POST", path + "/stop", "bobby").status, 403);

  // A run of the export goes on: a start is refused.
  std::optional<dblock::ReleaseFunc> held =
      dblock::TryLock(global::Context(), global::G().DB.get(), "export_run:" + std::to_string(id));
  // The test holds the lock "export_run:" plus the id and so plays a run in progress. An ASSERT,
  // because the optional is called below to release the lock.
  ASSERT_TRUE(held);
  auto a = Curl("POST", path + "/start", "alice");
  // The refused start must leave the export startable: the same request succeeds once the lock is
  // free.
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_TRUE(a.BodyHas("ExportRunning")) << a.body;
  (*held)();

  a = Curl("POST", path + "/start", "alice");
  ASSERT_EQ(a.status, 200) << a.body;
  // The start answers before the run has ended, so the state is still "pending".
  EXPECT_EQ(a.Json().at("_state"), "pending");
  EXPECT_EQ(a.Json().at("export").at("_version"), 2) << "the preparation's update";
  // The run ends in the background (here without a search engine).
  std::string state;
  // Asks for at most 300 rounds with 100 ms between them, about 30 seconds plus the requests. Stop
  // is sent every time and has to answer 200 whether the run is waiting, working or already over.
  for (int i = 0; i < 300; ++i) {
    a = Curl("POST", path + "/stop?format=short", "alice");
    ASSERT_EQ(a.status, 200) << a.body;
    state = std::string(a.Json().at("_state").as_string());
    if (state != "pending" && state != "processing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Which end is reached depends on how far the run got, so both pass. If the rounds ran out, the
  // state is still "pending" or "processing" and this fails.
  EXPECT_TRUE(state == "done" || state == "failed") << state;
  EXPECT_FALSE(a.Json().as_object().contains("_log")) << "stop answers as GET, format short";
}

// The record's answers list the stored rows of the last run, asset rows
// with their sizes, without reading the stored files the assets name: a
// large export's record costs its rows, not its files.
TEST_P(ExportEndpoints, RecordAnswersListTheStoredRowsWithoutTheirFiles) {
  const int64_t id = Create("alice", Record(R"(, "name": "rows", "xml": true)"));
  // The file row has no location and no content behind it, so an answer that tried to open the
  // file could not succeed.
  db_->Exec(
      "INSERT INTO file (id, created_at, upload_user_id, filename, filesize, extension, mimetype, "
      "hash, version_name, produce_hash, status, status_message, object_ids, metadata, "
      "is_original, location_id, location_key) VALUES (900001, '2026-01-01 00:00:00', 2, "
      "'a.jpg', 1234, 'jpg', 'image/jpeg', 'h1', '', '', 'done', '', '', '{}', TRUE, NULL, NULL)");
  // One row is a produced document without a file_id and with size 0, the other an asset bound to
  // file 900001 with 1234 bytes.
  db_->Exec("INSERT INTO export_file (export_id, date_created, path, content_type, first_idx, "
            "last_idx, file_id, file_size, hidden, producer, export_info) VALUES (" +
            std::to_string(id) +
            ", '2026-01-02 03:04:05', 'export.xml', 'text/xml', 0, 1, NULL, 0, FALSE, 'xml', "
            "'{\"ObjectInfo\": [[41, 1], [42, 1]]}'), (" +
            std::to_string(id) +
            ", '2026-01-02 03:04:05', 'files/a.jpg', 'image/jpeg', 0, 0, 900001, 1234, FALSE, "
            "'file', '{\"ObjectInfo\": [[41, 1]]}')");
  // Only the asset row shows a "size"; the document row, with size 0, leaves the key out. The
  // stored times carry no zone and are answered as UTC.
  const std::string want =
      R"([{"path":"export.xml","date_created":"2026-01-02T03:04:05Z"},)"
      R"({"path":"files/a.jpg","size":1234,"date_created":"2026-01-02T03:04:05Z"}])";
  const std::string path = "/api/v1/export/" + std::to_string(id);
  for (const std::string& query : {"", "?format=short", "?format=standard"}) {
    auto a = Curl("GET", path + query, "alice");
    ASSERT_EQ(a.status, 200) << query << "\n" << a.body;
    // The file list is the same in the long and the short forms.
    EXPECT_EQ(json::Write(a.Json().at("_files")), want) << query;
  }
  auto list = Curl("GET", "/api/v1/export", "alice");
  ASSERT_EQ(list.status, 200) << list.body;
  // Alice has a single export in this test, so it is entry 0 of the list.
  EXPECT_EQ(json::Write(list.Json().at("objects").at(0).at("_files")), want);
}

// Runs every test once per database; the driver's name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Drivers, ExportEndpoints, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::exportapi
