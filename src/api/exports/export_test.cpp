/*
 * Exercises exports from filter text to stored rows, starting with the parts that need no
 * database: filter parsing, content types, plugin options, the error catalogue and the JSON
 * record. The ExportStore tests then run against both database drivers. They build an export with
 * NewExport, write it with Save and read it back with Load, each in a transaction of its own, and
 * use Events to see what was recorded. Table-driven cases turn a throw into text through What, so
 * an empty error column means success. The storage tests share the process-wide state behind
 * global::G(), so a changed setting there has to be put back.
 */
#include "api/exports/export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/baseconfig/file.h"
#include "api/exports/errors.h"
#include "api/exports/export_api.h"
#include "api/user/user.h"
#include "core/config/config.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "core/verrors/api_error.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"

namespace vyro::exports {
namespace {

using database::testing::TestDB;
using global::Context;

// Returns the message of the exception, or an empty string when fn returns normally. An exception
// with an empty message would therefore look like success.
std::string What(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A comma separates groups, a plus joins conditions inside a group with AND, a pipe separates
// values and the first colon ends the column name. So
// "type:export|download+status:done,status:failed" gives two groups and three placeholders. In
// "status:a:b" the second colon belongs to the value, which stays "a:b".
TEST(ExportFilter, GroupsConditionsAndRefusals) {
  struct Case {
    std::string filter;
    std::vector<std::string> groups;
    std::string args;  // the placeholder values as JSON
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, "[]", ""},
      {"type:export|download+status:done,status:failed",
       {"(type IN ? AND status IN ?)", "(status IN ?)"},
       R"([["export","download"],["done"],["failed"]])",
       ""},
      // No values: one empty value.
      {"type:", {"(type IN ?)"}, R"([[""]])", ""},
      // An empty column is skipped, a group without conditions left out.
      {":x", {}, "[]", ""},
      {":x,status:a:b", {"(status IN ?)"}, R"([["a:b"]])", ""},
      {"color:red", {}, "", R"(Unknown column "color")"},
      {"type:x+color:red", {}, "", R"(Unknown column "color")"},
  };
  for (const Case& c : cases) {
    FilterWhere w;
    const std::string err = What([&] { w = ExportFilterWhere(c.filter); });
    EXPECT_EQ(err, c.error) << c.filter;
    // A refused filter leaves w at its default, so there are no groups or arguments to compare.
    if (!c.error.empty()) continue;
    EXPECT_EQ(w.Groups, c.groups) << c.filter;
    // Each IN placeholder takes one list argument, so the arguments are rebuilt as an array of
    // arrays, in placeholder order.
    boost::json::array args;
    for (const rowsmith::Value& v : w.Args) {
      boost::json::array values;
      for (const rowsmith::Value& s : v.AsList()) values.emplace_back(s.AsString());
      args.push_back(values);
    }
    EXPECT_EQ(json::Write(args), json::Write(json::ParseStrict(c.args))) << c.filter;
  }
}

// Covers the small helpers of the record: the content type of a producer, the fallback name and
// the field lookup. An empty producer gives an empty content type, and "iiif" shares the type of
// "json".
TEST(ExportRecord, ContentTypesNamesAndFields) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"", ""},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"iiif", "application/json; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
  };
  for (const auto& [p, want] : types) EXPECT_EQ(ContentType(p), want) << p;
  // These have no content type. "file" and "plugin" are producers whose type must come from
  // elsewhere, and "CSV" shows that the match is case-sensitive. The refusal is a base::Panic, so
  // a call that returns counts as a failure too.
  for (const char* p : {"file", "plugin", "CSV"}) {
    try {
      ContentType(p);
      ADD_FAILURE() << p;
    } catch (const base::Panic& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported type \"" + std::string(p) + "\"for content type");
    }
  }

  // Without a name the export is called vyro-, its type and its id, here "vyro-download-5". A set
  // name replaces the whole text.
  Export e;
  e.Id = 5;
  e.Type = "download";
  EXPECT_EQ(e.CompileName(), "vyro-download-5");
  e.Name = "mine";
  EXPECT_EQ(e.CompileName(), "mine");

  // The lookup needs both column and type to match, and the first match wins. The plain "field"
  // entry is passed over, and of the two "uxo_field" entries the one with Files set is returned
  // because it comes first.
  ExportFields fields;
  fields.push_back({.Type = "field", .ColumnApiName = "book.title"});
  fields.push_back({.Type = "uxo_field", .ColumnApiName = "book.title", .Files = true});
  fields.push_back({.Type = "uxo_field", .ColumnApiName = "book.title"});
  ASSERT_NE(fields.ByColumnApiName("book.title", "uxo_field"), nullptr);
  EXPECT_TRUE(fields.ByColumnApiName("book.title", "uxo_field")->Files);
  EXPECT_EQ(fields.ByColumnApiName("book.cover", "field"), nullptr);
}

// A missing plugin option and a plain name without a colon are accepted and select no plugin
// callback. With a colon the callback format is checked before the plugin is looked up: "tool:Bad"
// fails on format, while "tool:export_x" passes that and fails because an empty Context knows no
// plugin.
TEST(ExportRecord, PluginOptions) {
  struct Case {
    std::string options;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"plugin": "name"})", ""},
      {R"({"plugin": 5})", "export.produce_options.plugin wrong type float64"},
      {R"({"plugin": ["a:b"]})", "export.produce_options.plugin wrong type []interface {}"},
      {R"({"plugin": "tool:export_x"})",
       R"(export.produce_options.plugin: plugin not found: "tool:export_x". expected plugin: "tool")"},
      {R"({"plugin": "tool:Bad"})",
       R"(export.produce_options.plugin: Wrong format for plugin callback "tool:Bad")"},
  };
  for (const Case& c : cases) {
    Export e;
    e.ProduceOptions = json::ParseStrict(c.options).as_object();
    EXPECT_EQ(What([&] { e.setPlugin(Context()); }), c.error) << c.options;
    EXPECT_EQ(e.pluginName, "");
  }
  // A transport is stricter than an export here: "mail" without a colon is refused, whereas the
  // export option accepts "name".
  ExportTransport t;
  t.Plugin = "mail";
  EXPECT_EQ(What([&] { t.setPlugin(Context()); }),
            R"(export transport plugin: Wrong format for plugin callback "mail")");
}

// Pins what clients see of each error: code, HTTP status, message and parameters. The parameters
// carry the realm and the status code beside the values set on the error.
TEST(ExportErrors, MessagesStatusesAndParameters) {
  struct Case {
    std::shared_ptr<verrors::HTTPError> err;
    std::string code;
    int64_t status;
    std::string message;
    std::string params;
  };
  // The message of this error ends in the text of its wrapped cause, so the cause has to be
  // attached before the table compares the message.
  auto path = std::make_shared<ErrApiObjectPathError>(ErrApiObjectPath().Path("/a/b"));
  path->Wrap(std::make_shared<base::Error>("no such column"));
  const std::vector<Case> cases = {
      {path, "ApiObjectPath", 400, "The path /a/b has a problem: no such column",
       R"({"path":"/a/b","realm":"api","statuscode":400})"},
      {std::make_shared<ErrDeepLinkAccessByIdDisabledError>(ErrDeepLinkAccessByIdDisabled()),
       "DeepLinkAccessByIdDisabled", 400,
       R"("The deep link access by ID needs to be enabled in the base config.")",
       R"({"realm":"api","statuscode":400})"},
      {std::make_shared<ErrDeepLinkAccessByColumnDisabledError>(
           ErrDeepLinkAccessByColumnDisabled()),
       "DeepLinkAccessByColumnDisabled", 400,
       R"("The deep link access by column needs to be enabled in the base config.")",
       R"({"realm":"api","statuscode":400})"},
      {std::make_shared<ErrExportDuplicateNameError>(ErrExportDuplicateName().Name("daily")),
       "ExportDuplicateName", 409, R"(Export name "daily" already exists)",
       R"({"name":"daily","realm":"api","statuscode":409})"},
      {std::make_shared<ErrFileGroupNotAvailableError>(
           ErrFileGroupNotAvailable().Group("g").Available("a,b")),
       "FileGroupNotAvailable", 400, R"(The file group "g" is not available. Have: "a,b".)",
       R"({"available":"a,b","group":"g","realm":"api","statuscode":400})"},
      {std::make_shared<ErrFileNotDoneError>(ErrFileNotDone().File(7).Status("pending")),
       "FileNotDone", 400,
       R"(The file 7 you are trying to export is not in status "done" but "pending". Unable to export.')",
       R"({"file":7,"realm":"api","status":"pending","statuscode":400})"},
      {std::make_shared<ErrFileNotFoundError>(ErrFileNotFound().File("img/a.jpg")), "FileNotFound",
       404, "The file img/a.jpg cannot be found",
       R"({"file":"img/a.jpg","realm":"api","statuscode":404})"},
      {std::make_shared<ErrFileVersionNotAvailableError>(
           ErrFileVersionNotAvailable().Version("small").Available("<none>")),
       "FileVersionNotAvailable", 400,
       R"(The file version "small" is not available. Have: "<none>".)",
       R"({"available":"<none>","realm":"api","statuscode":400,"version":"small"})"},
      {std::make_shared<ErrWarningExportFileError>(ErrWarningExportFile().ID(3).Name("a.jpg")),
       "WarningExportFile", 400,
       R"(The file "a.jpg" with ID 3 wasn't exported, you have not enough permissions.)",
       R"({"id":3,"name":"a.jpg","realm":"api","statuscode":400})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err->ErrorCode(), c.code);
    EXPECT_EQ(c.err->GetStatusCode(), c.status) << c.code;
    EXPECT_EQ(c.err->GetRealm(), "api") << c.code;
    EXPECT_EQ(std::string(c.err->what()), c.message) << c.code;
    EXPECT_EQ(json::Write(c.err->Params()), json::Write(json::ParseStrict(c.params))) << c.code;
  }
  // Codes alone decide Is; a second cause is a programming fault.
  EXPECT_TRUE(ErrFileNotDone().Is(ErrFileNotDone().File(1)));
  EXPECT_FALSE(ErrFileNotDone().Is(ErrFileNotFound()));
  // path already holds the cause wrapped above, so this second Wrap must panic instead of
  // replacing it.
  EXPECT_THROW(path->Wrap(std::make_shared<base::Error>("again")), base::Panic);
}

TEST(ExportApiForm, OutputRules) {
  Export e;
  e.Id = 3;
  e.Version = 2;
  e.Type = "export";
  e.Status = "done";
  // The second file is hidden, so the user form below lists one file and the plugin form two. The
  // first file leaves its date unset, which is written as year 1 and not as null.
  e.Files = {{.Path = "a.csv", .FileSize = 10, .Producer = "csv"},
             {.Path = "hidden.json", .Hidden = true, .Producer = "plugin"}};
  ExportTransport mail;
  mail.Email.Message = "Hi";
  // One transport has an email and no UUID, the other a UUID and no email. The expected JSON shows
  // that "email" and "uuid" are left out when empty, while "plugin" and "options" are still
  // written.
  e.Transports = {mail, ExportTransport{.Plugin = "p:send", .UUID = "k"}};
  const boost::json::value user = ObjectToApi(e, false);
  EXPECT_EQ(json::Write(user.at("_files")),
            R"([{"path":"a.csv","size":10,"date_created":"0001-01-01T00:00:00Z"}])");
  // Three kinds of empty are kept apart: a list without entries is [], an unset value is null, and
  // some keys such as "_log" are missing altogether. Clients can tell these apart, so a change
  // from one to another changes the API.
  EXPECT_EQ(json::Write(user.at("_schedules")), "[]");
  EXPECT_FALSE(user.as_object().contains("_log"));
  EXPECT_TRUE(user.at("_plugin_log").is_null());
  EXPECT_TRUE(user.at("_last_run_at").is_null());
  const boost::json::object& d = user.at("export").as_object();
  // The export has no name, so the record shows the compiled one, built from type "export" and id
  // 3.
  EXPECT_EQ(d.at("name"), "vyro-export-3");
  EXPECT_EQ(d.at("csv"), false);
  EXPECT_TRUE(d.at("mapping").is_null());
  EXPECT_TRUE(d.at("filename_template").is_null());
  EXPECT_TRUE(d.at("xslt_xml_post_processing").is_null());
  EXPECT_FALSE(d.contains("merge_linked_objects"));
  EXPECT_EQ(json::Write(user.at("_transports")),
            R"([{"plugin":"","options":{},"email":{"message":"Hi","recipients":[]}},)"
            R"({"plugin":"p:send","options":{},"uuid":"k"}])");
  // The plugin form adds the hidden file and, under "export_file_internal", a record keyed by
  // member names such as "Path" instead of the API names.
  const boost::json::value plugin = ObjectToApi(e, true);
  ASSERT_EQ(plugin.at("_files").as_array().size(), 2u);
  EXPECT_EQ(plugin.at("_files").at(1).at("export_file_internal").at("Path"), "hidden.json");
}

// ---- storage on both databases ------------------------------------------

class ExportStore : public ::testing::TestWithParam<std::string> {
 protected:
  // Creates a fresh database of the driver under test and seeds what the exports refer to: users 1
  // and 2, files 40 and 41 and data model 1. User 99 is missing on purpose in a later test.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2}));
    db_->Exec(setup::testing::FileRows({40, 41}));
    db_->Exec(
        "INSERT INTO datamodel (id, version, based_on_version, max_mask_id, max_table_id, "
        "max_column_id, created_at, committed_at) VALUES (1, 1, 0, 0, 0, 0, "
        "'2020-01-01 00:00:00', '2020-01-01 00:00:00')");
  }

  // Builds an export that Save accepts as new, with version 1 and no id. An empty name leaves Name
  // unset, which differs from a name that is the empty string.
  static std::shared_ptr<Export> NewExport(int64_t owner, const std::string& name) {
    auto e = std::make_shared<Export>();
    e->Version = 1;
    e->DatamodelId = 1;
    e->UserId = owner;
    e->Status = "new";
    e->Type = "export";
    if (!name.empty()) e->Name = name;
    e->Search = boost::json::object{{"type", "object"}};
    e->XMLFormat = "ambrel";
    return e;
  }

  // Takes the list by reference because Save writes the reserved ids back into its exports, and
  // the tests read them afterwards.
  void Save(ExportList& list) {
    database::ExecWriteTX(Context(), [&](database::Tx& tx) { list.Save(tx); });
  }

  // Hands ExportList::Load one stub per requested id, holding just the id, and lets it fill them
  // in. Repeated ids give separate stubs. With no ids the LoadContext condition alone decides what
  // is read.
  ExportList Load(std::vector<int64_t> ids, const LoadContext& lc = {}) {
    ExportList list;
    for (int64_t id : ids) {
      auto e = std::make_shared<Export>();
      e->Id = id;
      list.push_back(e);
    }
    database::ExecReadTX(Context(), [&](database::Tx& tx) { list.Load(tx, lc); });
    return list;
  }

  // The stored events of exports: type, object id, version and state.
  std::vector<std::string> Events() {
    struct Row {
      std::string Type;
      int64_t ObjectId = 0;
      int64_t ObjectVersion = 0;
      std::string Info;
      static constexpr auto Fields() {
        using record::Field;
        return record::Describe(Field("Type", &Row::Type).Column("type"),
                                Field("ObjectId", &Row::ObjectId).Column("object_id"),
                                Field("ObjectVersion", &Row::ObjectVersion).Column("object_version"),
                                Field("Info", &Row::Info).Column("info"));
      }
    };
    std::vector<Row> rows;
    // Ordering by id gives the events in the order they were stored, so back() in the tests is the
    // latest one.
    global::G().DB->Query(rowsmith::Context{}, rows,
                          "SELECT type, object_id, object_version, info FROM event WHERE "
                          "basetype = 'export' ORDER BY id");
    std::vector<std::string> out;
    for (const Row& r : rows) {
      out.push_back(r.Type + " " + std::to_string(r.ObjectId) + "/" +
                    std::to_string(r.ObjectVersion) + " " + r.Info);
    }
    return out;
  }

  std::unique_ptr<TestDB> db_;
};

// With the export_file table renamed away, a load that touched it would throw, so the first check
// proves that the empty list returns before that query. The name is restored before the other
// loads.
TEST_P(ExportStore, LoadRefusalsAndRepeatedIds) {
  // An empty list without condition reads nothing: not even a missing table.
  db_->Exec("ALTER TABLE export_file RENAME TO export_file_gone");
  EXPECT_EQ(Load({}).size(), 0u);
  db_->Exec("ALTER TABLE export_file_gone RENAME TO export_file");

  ExportList saved{NewExport(1, "a")};
  Save(saved);
  const int64_t id = saved[0]->Id;
  // The number after # is the position in the list counted from 0, so the second id is reported as
  // #1.
  EXPECT_EQ(What([&] { Load({id, 0}); }), "Unable to load export #1 with ID 0.");
  EXPECT_EQ(What([&] { Load({id, id + 100}); }), "ExportList.Load: Not all exports found in DB.");
  // Ids and a condition exclude each other: a condition may fill an empty list but may not narrow
  // a given one.
  EXPECT_EQ(What([&] { Load({id}, {.Where = "1=1"}); }),
            "ExportList.Load: Unable to use LoadContext.Where on non-empty list");
  EXPECT_EQ(What([&] {
              database::ExecReadTX(Context(), [&](database::Tx& tx) { LoadById(tx, 999, {}); });
            }),
            "LoadById: ExportList.Load: Not all exports found in DB.");
  // The same id twice must fill both stubs, although the database holds a single row for it. An
  // equal number of rows and list entries can't be assumed.
  const ExportList twice = Load({id, id});
  ASSERT_EQ(twice.size(), 2u);
  for (const auto& e : twice) {
    EXPECT_EQ(e->Name.value_or(""), "a");
    EXPECT_EQ(e->user->Id, 1);
    EXPECT_EQ(e->user->Login, "login1");
  }
  const ExportList where = Load({}, {.Where = "user_id = ?", .WhereArgs = {int64_t{1}}});
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(where[0]->Id, id);
}

// Version and id decide between insert and update: version 1 must come without an id and a higher
// version needs one. Mixed forms are refused, and the count below shows that nothing was stored
// for them.
TEST_P(ExportStore, SaveChecksIdsAndWritesEventsAfterCommit) {
  ExportList bad{NewExport(1, "x")};
  bad[0]->Id = 77;
  EXPECT_EQ(What([&] { Save(bad); }),
            "ExportList.Save: Unable to save export with version 1 and set id 77.");
  ExportList noId{NewExport(1, "y")};
  noId[0]->Version = 3;
  EXPECT_EQ(What([&] { Save(noId); }),
            "ExportList.Save: Unable to save export with version 3 and no id.");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export"), 0);

  // Two new exports: ids reserved together, the lower to the first.
  ExportList two{NewExport(1, "first"), NewExport(2, "")};
  // Gives the two exports different child rows, so the counts below prove that fields and
  // transports land under the right export id.
  two[0]->FieldList.push_back({.Type = "field", .ColumnApiName = "book.title"});
  two[1]->Transports.push_back({.Plugin = "", .UUID = "u-1"});
  Save(two);
  EXPECT_EQ(two[1]->Id, two[0]->Id + 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export_field WHERE export_id = ?", {two[0]->Id}), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export_transport WHERE export_id = ?", {two[1]->Id}),
            1);
  const std::string a = std::to_string(two[0]->Id), b = std::to_string(two[1]->Id);
  EXPECT_EQ(Events(), (std::vector<std::string>{"OBJECT_INSERT " + a + "/1 {\"state\":\"new\"}",
                                                "OBJECT_INSERT " + b + "/1 {\"state\":\"new\"}"}));

  // A rolled-back save stores no event.
  ExportList rolled{NewExport(1, "gone")};
  // The save itself succeeds and the later throw rolls it back. The two events counted afterwards
  // are those of the earlier save, so an event must not outlive a transaction that failed.
  EXPECT_ANY_THROW(database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    rolled.Save(tx);
    throw base::Error("abort");
  }));
  EXPECT_EQ(Events().size(), 2u);

  // An update: the stored next run stays when unset, fields and
  // transports are replaced, the loaded transport keeps its id.
  db_->Exec("UPDATE export SET next_run_at = '2031-05-01 10:00:00', last_run_at = "
            "'2030-01-01 00:00:00' WHERE id = " + a);
  ExportList loaded = Load({two[0]->Id, two[1]->Id});
  const int64_t transportId = loaded[1]->Transports.at(0).ID;
  // The caller raises the version before Save, here from 1 to 2, and that marks the export as an
  // update. Export::Update differs, since it raises the version itself.
  for (auto& e : loaded) {
    e->Version++;
    // Both run times are cleared in memory to show that Save keeps the stored values and does not
    // overwrite them with null.
    e->NextRunAt.reset();
    e->LastRunAt.reset();
    e->Status = "pending";
    e->FieldList = ExportFields{};
    e->FieldList.push_back({.Type = "uxo_field", .ColumnApiName = "book.cover", .Files = true});
  }
  Save(loaded);
  ExportList again = Load({two[0]->Id, two[1]->Id});
  ASSERT_TRUE(again[0]->NextRunAt);
  EXPECT_EQ(json::Write(json::Encode(*again[0]->NextRunAt)), "\"2031-05-01T10:00:00Z\"");
  EXPECT_TRUE(again[0]->LastRunAt);
  // The first export was saved with "book.title" and now has "book.cover". One remaining field
  // shows that the list was replaced and not appended to.
  ASSERT_EQ(again[0]->FieldList.size(), 1u);
  EXPECT_EQ(again[0]->FieldList[0].Type, "uxo_field");
  EXPECT_EQ(again[1]->Transports.at(0).ID, transportId);
  EXPECT_EQ(again[0]->Version, 2);
  EXPECT_EQ(Events().back(), "OBJECT_UPDATE " + b + "/2 {\"state\":\"pending\"}");
}

TEST_P(ExportStore, FilesTransportsAndEventFormats) {
  // The setting is global and outlives this test's database, so the end of the test clears it
  // again. Its trailing slash checks how the transport URL is joined.
  global::G().Config.Vyro.ExternalURL = "https://vyro.example.org/base/";
  ExportList list{NewExport(1, "files")};
  list[0]->Transports.push_back({.Plugin = "", .UUID = "k-1"});
  // A recipient user that is gone keeps its bare record.
  for (int64_t uid : {2, 99}) {
    list[0]->Transports[0].Email.Recipient.push_back(
        boost::json::object{{"_basetype", "user"}, {"user", {{"_id", uid}}}});
  }
  // Saving does not reject this recipient of an unknown base type. It is the load that drops the
  // transport, so two are stored and one returns.
  ExportTransport broken;
  broken.Email.Recipient.push_back(boost::json::object{{"_basetype", "nothing"}});
  list[0]->Transports.push_back(broken);
  Save(list);
  Export& e = *list[0];
  // The pair names object 9 and mask 3. The object id becomes the outer key of filenameInExport
  // after loading.
  ExportInfo info{.ObjectInfo = {{9, 3}}, .CSVColumns = {"a"}};
  e.Files = {
      {.DateCreated = Time{}, .Path = "data.csv", .ContentType = "text/csv", .Producer = "csv",
       .Info = info},
      {.DateCreated = Time{}, .Path = "img/a.png", .ContentType = "image/png", .FileID = 40,
       .Producer = "file", .Info = info},
  };
  // As a run does: the status through Update, then the file list.
  database::ExecWriteTX(Context(), [&](database::Tx& tx) {
    // Update raises the version to 2 and SaveWithFiles leaves it there, yet both record an event.
    // That is why the lists below start with one OBJECT_INSERT and two OBJECT_UPDATE.
    e.Update(tx);
    e.SaveWithFiles(tx);
  });
  EXPECT_EQ(e.Version, 2);

  // Events: an EXPORT_ one before and after the last run, another type.
  const std::string id = std::to_string(e.Id);
  // The last run lies between EXPORT_START in May and EXPORT_DONE in July, so the "standard"
  // format should return just the latter. The OBJECT_UPDATE of July is newer but has the wrong
  // kind of type.
  db_->Exec("UPDATE export SET last_run_at = '2024-06-01 00:00:00' WHERE id = " + id);
  for (const auto& [type, at] : std::vector<std::pair<std::string, std::string>>{
           {"EXPORT_START", "2024-05-01 00:00:00"},
           {"EXPORT_DONE", "2024-07-01 00:00:00"},
           {"EXPORT_FILE_DOWNLOAD", "1999-01-01 00:00:00"},
           {"OBJECT_UPDATE", "2024-07-02 00:00:00"}}) {
    db_->Exec("INSERT INTO event (type, schema, basetype, timestamp, pollable, object_id, "
              "object_version) VALUES ('" + type + "', 'BASE', 'export', '" + at + "', FALSE, " +
              id + ", 1)");
  }
  // Another export's event stays with it.
  db_->Exec("INSERT INTO event (type, schema, basetype, timestamp, pollable, object_id) VALUES "
            "('EXPORT_DONE', 'BASE', 'export', '2024-07-01 00:00:00', FALSE, " + id + "0)");
  struct Case {
    std::string format;
    std::vector<std::string> types;
  };
  // "short" and an unknown format load no events, an empty format behaves like "long", and
  // "standard" filters by type and last run.
  const std::vector<Case> cases = {
      {"short", {}},
      {"", {"OBJECT_INSERT", "OBJECT_UPDATE", "OBJECT_UPDATE", "EXPORT_START", "EXPORT_DONE",
            "EXPORT_FILE_DOWNLOAD", "OBJECT_UPDATE"}},
      {"long", {"OBJECT_INSERT", "OBJECT_UPDATE", "OBJECT_UPDATE", "EXPORT_START", "EXPORT_DONE",
                "EXPORT_FILE_DOWNLOAD", "OBJECT_UPDATE"}},
      {"standard", {"EXPORT_DONE"}},
      {"other", {}},
  };
  for (const Case& c : cases) {
    const ExportList got = Load({e.Id}, {.Format = c.format});
    std::vector<std::string> types;
    for (const auto& ev : got[0]->Events) types.push_back(ev.Row->TypeDB);
    EXPECT_EQ(types, c.types) << c.format;
  }
  // Without a last run, "standard" counts from 2000-01-01.
  db_->Exec("UPDATE export SET last_run_at = NULL WHERE id = " + id);
  // EXPORT_START and EXPORT_DONE of 2024 now both count, while the download of 1999 is still too
  // old, which makes two.
  EXPECT_EQ(Load({e.Id}, {.Format = "standard"})[0]->Events.size(), 2u);

  const ExportList plain = Load({e.Id}, {.Format = "short"});
  const Export& p = *plain[0];
  ASSERT_EQ(p.Files.size(), 2u);
  EXPECT_EQ(p.Files[0].Path, "data.csv");
  EXPECT_FALSE(p.Files[0].Info) << "only files of stored files carry their info";
  ASSERT_TRUE(p.Files[1].Info);
  EXPECT_EQ(p.Files[1].File->Id, 40);
  // The back pointer must refer to the loaded export itself, since OutputContext reads its options
  // through it.
  EXPECT_EQ(p.Files[1].Export, plain[0].get());
  EXPECT_EQ(p.filenameInExport.at(9).at(40), "img/a.png");
  // FullFiles lifts the restriction, so the data file without a stored file carries its info as
  // well.
  EXPECT_TRUE(Load({e.Id}, {.FullFiles = true})[0]->Files[0].Info);
  // The transport whose recipient cannot be read is dropped.
  ASSERT_EQ(p.Transports.size(), 1u);
  ASSERT_EQ(p.Transports[0].Email.Recipient.size(), 2u);
  EXPECT_EQ(p.Transports[0].Email.Recipient[0].at("user").at("_generated_displayname"), "login2");
  EXPECT_EQ(json::Write(p.Transports[0].Email.Recipient[1]),
            R"({"_basetype":"user","user":{"_id":99}})");
  // The URL joins the base without a doubled slash and ends in the transport's UUID.
  EXPECT_EQ(p.Transports[0].externalURL,
            "https://vyro.example.org/base/api/v1/export/" + id + "/uuid/k-1");
  global::G().Config.Vyro.ExternalURL.clear();
}

TEST_P(ExportStore, UpdateAndDelete) {
  ExportList list{NewExport(1, "run")};
  list[0]->Transports.push_back({.Plugin = "", .UUID = "k"});
  Save(list);
  Export& e = *list[0];
  e.Status = "processing";
  database::ExecWriteTX(Context(), [&](database::Tx& tx) { e.Update(tx); });
  EXPECT_EQ(e.Version, 2);
  const std::string id = std::to_string(e.Id);
  EXPECT_EQ(Events().back(), "OBJECT_UPDATE " + id + "/2 {\"state\":\"processing\"}");
  EXPECT_EQ(db_->Count("SELECT version FROM export WHERE id = ?", {e.Id}), 2);
  database::ExecWriteTX(Context(), [&](database::Tx& tx) { e.Delete(tx); });
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export_transport"), 0);
  // The delete event still carries the id, version 2 and the last state, although the row and its
  // transports are gone by then.
  EXPECT_EQ(Events().back(), "OBJECT_DELETE " + id + "/2 {\"state\":\"processing\"}");
  // The owner's deletion takes the owner's exports with it.
  ExportList other{NewExport(2, "")};
  Save(other);
  // The table name is quoted because user is a reserved word in PostgreSQL. The export is expected
  // to vanish through the database's own cascade, as no export code runs here.
  db_->Exec("DELETE FROM \"user\" WHERE id = 2");
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM export"), 0);
}

// Runs each ExportStore test once per driver and uses the driver name as the test suffix, which
// GoogleTest allows because it is alphanumeric.
INSTANTIATE_TEST_SUITE_P(Drivers, ExportStore, ::testing::Values("sqlite3", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::exports
