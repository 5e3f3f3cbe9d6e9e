// Export file names, data files of a batch, runs and the scheduler on both
// databases. Runs here fail in their collection (the export names a plugin
// that is not loaded), which is what the scheduler and the run's failure
// road need; runs over real searches are in tests/endtoend.
#include "api/exports/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/types/types.h"
#include "api/exports/errors.h"
#include "api/exports/export.h"
#include "api/object/codec/files.h"
#include "api/object/model/crawl.h"
#include "api/object/model/value.h"
#include "api/objectexport/object_stream.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/dblock/dblock.h"
#include "db/event/catalogue.h"
#include "db/event/event.h"
#include "db/setup/schema_testing.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"

namespace vyro::exports {
namespace {

using database::testing::TestDB;
using global::Context;

// FirstIdx and LastIdx count from zero and both belong to the file, while names count from one: 0
// to 999 gives "1-1000.csv". When the two are equal the name has a single number, so 16 to 16
// gives "17.json".
TEST(ExportFileList, NamesAndSafePaths) {
  Export e;
  struct Name {
    int64_t first, last;
    std::string ext, want;
  };
  for (const Name& n : std::vector<Name>{{0, 999, "csv", "1-1000.csv"},
                                         {16, 16, "json", "17.json"},
                                         {1000, 1999, "xml", "1001-2000.xml"},
                                         {0, 0, "xml", "1.xml"}}) {
    ExportFile f;
    f.FirstIdx = n.first;
    f.LastIdx = n.last;
    EXPECT_EQ(e.buildPath(n.ext, f), n.want);
  }
  // Basename is whatever follows the last slash: the whole path when there is none, and an empty
  // string when the path ends in one.
  for (const auto& [path, base] : std::vector<std::pair<std::string, std::string>>{
           {"files/a/b.jpg", "b.jpg"}, {"1-10.csv", "1-10.csv"}, {"files/", ""}}) {
    ExportFile f;
    f.Path = path;
    EXPECT_EQ(f.Basename(), base) << path;
  }
  // Object texts and upload names become paths that archives unpack: no
  // segment may climb out, hide a control character or a backslash.
  for (const auto& [name, want] :
       std::vector<std::pair<std::string, std::string>>{{"photo.jpg", "photo.jpg"},
                                                        {"a/b/photo.jpg", "a/b/photo.jpg"},
                                                        {"/etc/passwd", "etc/passwd"},
                                                        {"../../x.jpg", "x.jpg"},
                                                        {"a/./../b.jpg", "a/b.jpg"},
                                                        {"..\\..\\evil.jpg", "....evil.jpg"},
                                                        {"we\tird\x01\x7f.png", "weird.png"},
                                                        {"a//b", "a/b"},
                                                        {"", "44"},
                                                        {"/../.", "44"},
                                                        {"\x01/\x02", "44"}}) {
    // The number is the fallback name. "/../." loses both of its segments and becomes "44", as
    // does a name made up of control characters. A backslash is dropped, not read as a separator,
    // so the dots around it stay as part of one longer segment.
    EXPECT_EQ(SafeAssetName(name, 44), want) << name;
  }
}

TEST(ExportFileList, OutputOptionsByProducer) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->DatabaseLanguages = baseconfig::DefaultLanguageConfigs();
  user::Session session;
  auto owner = std::make_shared<user::User>();
  owner->Id = 2;
  owner->DatabaseLanguages = {"en-US"};
  session.User = owner;
  // OutputContext takes the owner's languages from the session and the configured ones from the
  // base config, so both have to be in the context the transaction is built on.
  const Context ctx = session.Context(Context().With(baseconfig::kBaseConfigKey, bc));
  // The options are only built here: no statement runs.
  database::Tx tx(ctx, nullptr);

  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;  // kind, column
    std::vector<std::string> included;                        // none: all columns
  };
  // One entry of kind "field" is enough to restrict the columns, and the file column is then
  // listed beside it. Without such an entry the set stays empty, which stands for all columns.
  const std::vector<Case> cases = {
      {{{"field", "book.title"}, {"uxo_field", "book.cover"}}, {"book.title", "book.cover"}},
      // Only file fields: every column.
      {{{"uxo_field", "book.cover"}}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Export e;
    e.MergeLinkedObjects = "none";
    for (const auto& [kind, column] : c.fields) {
      e.FieldList.push_back({.Type = kind, .ColumnApiName = column});
    }
    ExportFile f;
    f.Export = &e;
    f.Producer = "csv";
    const vcontext::Output out = f.OutputContext(tx);
    // Comparing the sizes as well catches a column too many, which the lookups by name would miss.
    EXPECT_EQ(out.IncludeColumns.size(), c.included.size());
    for (const std::string& name : c.included) EXPECT_TRUE(out.IncludeColumns.IsSet(name)) << name;
  }

  Export e;
  e.FilenameOriginal = true;
  e.AllLanguages = false;
  e.JSONOneFilePerObject = true;
  e.MergeLinkedObjects = "sideways";  // unknown: logged, options kept
  ExportFile f;
  f.Export = &e;
  for (const std::string producer : {"csv", "xml", "json", "html", "iiif"}) {
    f.Producer = producer;
    const vcontext::Output out = f.OutputContext(tx);
    // The three producers that write object data get the callback for an object's files and the
    // map of file names. The html and iiif producers get neither, although the export's options
    // are the same.
    const bool data = producer == "csv" || producer == "xml" || producer == "json";
    EXPECT_EQ(static_cast<bool>(out.ExportFilesForObjectsFunc), data) << producer;
    EXPECT_EQ(out.FilenameInExportMap != nullptr, data) << producer;
    EXPECT_EQ(out.JSONSingleObject, producer == "json") << producer;
    EXPECT_TRUE(out.Inheritance) << producer;
    EXPECT_EQ(out.FilenameTemplate,
              "%_asset.original_filename_base%%_asset.append_version%%_asset.append_extension%");
    ASSERT_EQ(out.PrefLang.Data.size(), 1u) << "the owner's database languages";
    EXPECT_EQ(out.StandardLangs.size(), 1u);
  }
  // f still points at e and keeps "iiif", the last producer of the loop, so the changed options
  // take effect without building a new file. PrefLang now follows the configured languages and no
  // longer the owner's single one.
  e.AllLanguages = true;
  e.NoInheritance = true;
  const vcontext::Output all = f.OutputContext(tx);
  EXPECT_EQ(all.PrefLang.Data.size(), bc->DatabaseLanguages.size());
  EXPECT_FALSE(all.Inheritance);
}

// One template for a batch of 1000 objects expands to 1000 XML files, one per object, followed by
// a single JSON file for the whole batch: 1001 files.
TEST(ExportFileList, DataFilesOfABatch) {
  Export e;
  e.Id = 9;
  e.XML = e.XMLOneFilePerObject = true;
  e.JSON = true;
  ExportFile tmpl;
  tmpl.FirstIdx = 1000;
  tmpl.LastIdx = 1999;
  tmpl.Info.emplace();
  // Each object has one entry, whose second number is a mask id. The entry at offset 999 starts
  // with 500 + 999 = 1499. It belongs to index 1000 + 999 = 1999, hence the path "2000.xml"
  // checked below.
  for (int64_t i = 0; i < 1000; ++i) tmpl.Info->ObjectInfo.push_back({500 + i, 3});
  // Without CSV the expansion runs no statement.
  database::Tx none(Context(), nullptr);
  const ExportFiles files = e.ExpandDataFiles(none, tmpl);
  ASSERT_EQ(files.size(), 1001u);
  EXPECT_EQ(files.front().Path, "1001.xml");
  EXPECT_EQ(files[999].Path, "2000.xml");
  EXPECT_EQ(files[999].FirstIdx, 1999);
  EXPECT_EQ(files[999].Info->ObjectInfo, (std::vector<std::vector<int64_t>>{{1499, 3}}));
  EXPECT_EQ(files[999].ContentType, "text/xml; charset=utf-8");
  EXPECT_EQ(files.back().Path, "1001-2000.json");
  EXPECT_EQ(files.back().Producer, "json");
  EXPECT_EQ(files.back().Info->ObjectInfo.size(), 1000u);
  for (const ExportFile& f : files) EXPECT_EQ(f.ExportId, 9);
}

// ---- on both databases ---------------------------------------------------

class ExportRun : public ::testing::TestWithParam<std::string> {
 protected:
  // NewExport stores its exports for user 1 and data model 1, so these rows have to exist before a
  // test calls it. The context has a base config but no session; tests that act as an owner add
  // one themselves.
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(setup::testing::UserRows({1, 2}));
    db_->Exec(
        "INSERT INTO datamodel (id, version, based_on_version, max_mask_id, max_table_id, "
        "max_column_id, created_at, committed_at) VALUES (1, 1, 0, 0, 0, 0, "
        "'2020-01-01 00:00:00', '2020-01-01 00:00:00')");
    ctx_ = Context().With(baseconfig::kBaseConfigKey, std::make_shared<baseconfig::BaseConfig>());
  }

  // A stored export; "gone:export_x" names a plugin that is not loaded, so
  // that its runs fail in the collection.
  int64_t NewExport(const std::string& type, const std::string& status,
                    std::optional<Time> nextRunAt, bool failing = true) {
    auto e = std::make_shared<Export>();
    e->Version = 1;
    e->DatamodelId = 1;
    e->UserId = 1;
    // Saved as "new" and moved to the wanted status by the plain UPDATE below. That statement
    // bypasses Save and so records no event: a fresh export's log holds just OBJECT_INSERT,
    // whatever status it was given.
    e->Status = "new";
    e->Type = type;
    e->Search = boost::json::object{{"type", "object"}};
    e->XMLFormat = "ambrel";
    if (failing)
      e->ProduceOptions = json::ParseStrict(R"({"plugin": "gone:export_x"})").as_object();
    ExportList list{e};
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { list.Save(tx); });
    // Status and next run time as a run or the scheduler left them.
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      tx.Exec("UPDATE \"export\" SET status = ? WHERE id = ?", {status, e->Id});
      // Without a time the column stays as Save left it, which the scheduler test uses for an
      // export that has no next run.
      if (nextRunAt) {
        tx.Exec("UPDATE \"export\" SET next_run_at = ? WHERE id = ?", {*nextRunAt, e->Id});
      }
    });
    return e->Id;
  }

  // Reads the stored state in a transaction of its own. Tests check a run through this and not
  // through the object given to StartBackground, which does not follow the run to its end.
  std::shared_ptr<Export> Load(int64_t id) {
    return database::ExecReadTX(
        ctx_, [&](database::Tx& tx) { return LoadById(tx, id, LoadContext{.Format = "long"}); });
  }

  // The export's events in order: type names, with the "state" of updates.
  std::vector<std::string> Events(int64_t id) {
    std::vector<std::string> out;
    const std::shared_ptr<Export> e = Load(id);
    for (const auto& ev : e->Events) {
      std::string text = ev.Row->TypeDB;
      if (text == "OBJECT_UPDATE" && ev.Row->Info) {
        // The state is written as JSON and therefore keeps its quotes: the text is OBJECT_UPDATE
        // "pending", quotes included. An update without a state stays a bare OBJECT_UPDATE.
        auto it = ev.Row->Info->Entries().find("state");
        if (it != ev.Row->Info->Entries().end()) text += " " + json::Write(it->second);
      }
      out.push_back(text);
    }
    return out;
  }

  std::unique_ptr<TestDB> db_;
  Context ctx_;
};

TEST_P(ExportRun, FailingCollectionRecordsTheFailureAndItsEvents) {
  const int64_t id = NewExport("export", "done", std::nullopt);
  std::shared_ptr<Export> e = Load(id);
  // The same context serves as request and run context here. The preparation is complete when the
  // call returns, so "pending" can be checked at once; the final status is settled only after
  // Wait.
  std::shared_ptr<RunWait> wait = StartBackground(*e, ctx_, ctx_);
  EXPECT_EQ(e->Status, "pending");
  wait->Wait();
  std::shared_ptr<Export> after = Load(id);
  EXPECT_EQ(after->Status, "failed");
  ASSERT_TRUE(after->LastRunAt);
  // A failed run counts as a relevant run too, with an object count of 0 and not the -1 that
  // Collected starts from.
  EXPECT_EQ(after->LastRelevantRunAt, after->LastRunAt);
  EXPECT_EQ(after->LastRelevantObjectCount, 0);
  // The order matters to readers of the log: EXPORT_START comes before the change to "processing",
  // and EXPORT_FAILED before the change to "failed". Index 4, used below, is the EXPORT_FAILED
  // event.
  EXPECT_EQ(Events(id), (std::vector<std::string>{"OBJECT_INSERT", "OBJECT_UPDATE \"pending\"",
                                                  "EXPORT_START", "OBJECT_UPDATE \"processing\"",
                                                  "EXPORT_FAILED", "OBJECT_UPDATE \"failed\""}));
  ASSERT_TRUE(after->Events[4].Row->Info);
  const auto& failed = after->Events[4].Row->Info->Entries();
  ASSERT_TRUE(failed.contains("error"));
  // The plugin's name is the part of "gone:export_x" before the colon.
  EXPECT_EQ(failed.at("error"), R"(Unable to execute export plugin "gone". Plugin not loaded)");
  EXPECT_FALSE(failed.contains("job_receipt"));
}

TEST_P(ExportRun, SecondStartWhileRunningIsRefused) {
  const int64_t id = NewExport("export", "done", std::nullopt);
  // Has to be spelled exactly as the run spells its lock name; with another name the lock taken
  // here would not stand in the way of StartBackground.
  const std::string name = "export_run:" + std::to_string(id);
  // A run of this process holds the export.
  std::optional<dblock::ReleaseFunc> held = dblock::TryLock(ctx_, global::G().DB.get(), name);
  ASSERT_TRUE(held);
  std::shared_ptr<Export> e = Load(id);
  try {
    StartBackground(*e, ctx_, ctx_);
    ADD_FAILURE() << "a second run started";
  } catch (const ErrExportRunningError& err) {
    EXPECT_EQ(err.GetStatusCode(), 409);
    EXPECT_EQ(std::string(err.what()), "Export " + std::to_string(id) + " is already running");
  }
  // Refused before anything changed.
  EXPECT_EQ(Load(id)->Status, "done");
  (*held)();
  // The temporary handle lives until the end of the full expression, so waiting on it directly is
  // fine. This start also shows that the refusal above left no lock behind.
  StartBackground(*e, ctx_, ctx_)->Wait();
  EXPECT_EQ(Load(id)->Status, "failed");

  // On SQLite the lock belongs to this process, so a run in another process can be acted out on
  // Postgres only.
  if (GetParam() != "postgres") return;
  // Another process's run holds the lock row on its own connection; once
  // that process is gone (its connection closed) the export starts again,
  // although it was left "processing".
  db_->Exec("UPDATE \"export\" SET status = 'processing' WHERE id = " + std::to_string(id));
  std::shared_ptr<rowsmith::DB> other = rowsmith::Open("postgres", db_->dsn());
  // FOR UPDATE holds the row until its transaction ends, so the transaction has to stay open
  // across the refused start. The query finds a row because the runs above left theirs in the lock
  // table after releasing it.
  std::shared_ptr<rowsmith::DB> otherTx = other->Begin(rowsmith::Context{});
  std::string got;
  otherTx->Query(rowsmith::Context{}, got,
                 "SELECT \"name\" FROM \"lock\" WHERE \"name\" = ? FOR UPDATE", {name});
  ASSERT_EQ(got, name);
  e = Load(id);
  EXPECT_THROW(StartBackground(*e, ctx_, ctx_), ErrExportRunningError);
  // Dropping the transaction and closing its connection ends the row lock. The status is still
  // "processing" at this point, which shows that the lock decides whether a run is going on, not
  // the status.
  otherTx.reset();
  other->Close();
  other.reset();
  StartBackground(*e, ctx_, ctx_)->Wait();
  EXPECT_EQ(Load(id)->Status, "failed");
}

TEST_P(ExportRun, SchedulerStartsDueExportsOneAPeriod) {
  // Whole seconds come back from the database unchanged, however many fraction digits the column
  // keeps. dueB depends on that, since its next run time has to equal now exactly.
  const Time now = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  const Time past = now - std::chrono::hours(2);
  const int64_t dueA = NewExport("export", "done", past);
  // The boundary case: the condition uses >=, so an export whose next run time is now is already
  // due.
  const int64_t dueB = NewExport("export_incremental", "new", now);
  // Each of these misses the due condition in one point: the type, the status "failed", the status
  // "pending", a time one hour ahead, and no time at all, where the comparison with NULL is not
  // true.
  const std::vector<int64_t> never = {
      NewExport("download", "done", past),
      NewExport("export", "failed", past),
      NewExport("export", "pending", past),
      NewExport("export", "done", now + std::chrono::hours(1)),
      NewExport("export", "done", std::nullopt),
  };
  ExportScheduler scheduler;
  std::vector<int64_t> ran;
  // Two exports are due and each call runs one, so the count goes 1, 2, 2. The third call finds
  // nothing due and has to return normally. Which export goes first is left open.
  for (int period = 0; period < 3; ++period) {
    // A run that fails still returns once it has ended.
    scheduler.RunExport(ctx_, kDueCondition, DueArgs(now));
    for (int64_t id : {dueA, dueB}) {
      if (std::find(ran.begin(), ran.end(), id) == ran.end() && Load(id)->Status == "failed") {
        ran.push_back(id);
      }
    }
    EXPECT_EQ(ran.size(), std::min<size_t>(period + 1, 2)) << "period " << period;
  }
  for (int64_t id : {dueA, dueB}) {
    std::shared_ptr<Export> e = Load(id);
    // The claim cleared the next run time; a failed run sets none.
    EXPECT_FALSE(e->NextRunAt) << id;
    // Index 0 is the insert, so "pending" is the first thing recorded after it: clearing the next
    // run time adds no event ahead of it.
    EXPECT_EQ(Events(id)[1], "OBJECT_UPDATE \"pending\"") << id;
  }
  // NewExport never sets a last run time, so its absence shows that no run took place, even for
  // the export that was stored as "failed".
  for (int64_t id : never) EXPECT_FALSE(Load(id)->LastRunAt) << id;

  // Two schedulers claiming at once take different exports, each once.
  const int64_t c = NewExport("export", "done", past);
  const int64_t d = NewExport("export", "done", past);
  // This thread uses a scheduler object of its own, so keeping the claims apart cannot depend on
  // state inside one scheduler.
  std::thread other([&] { ExportScheduler{}.RunExport(ctx_, kDueCondition, DueArgs(now)); });
  scheduler.RunExport(ctx_, kDueCondition, DueArgs(now));
  other.join();
  for (int64_t id : {c, d}) {
    const std::vector<std::string> log = Events(id);
    EXPECT_EQ(std::count(log.begin(), log.end(), "EXPORT_START"), 1) << id;
    EXPECT_EQ(Load(id)->Status, "failed") << id;
  }
}

// The asset entries of the three files of one file column: which files and
// versions are exported, their names and metadata arguments, and the files
// left out with or without a warning.
TEST_P(ExportRun, AssetEntriesOfAFileValue) {
  // Builds a finished image that the owner may download. The cases below each change one of these
  // properties to see its effect.
  auto file = [](int64_t id, bool original = true) {
    auto f = std::make_shared<baseconfig::File>();
    f->Id = id;
    f->Status = "done";
    f->Class = "image";
    f->Extension = "jpg";
    f->Filename = "photo.jpg";
    f->Filesize = 100 + id;
    f->UploadUserId = 1;  // the owner uploaded it: downloads are allowed
    f->IsOriginal = original;
    return f;
  };
  object::Value column;
  column.Type = datamodel::types::ValueType::kFiles;
  for (int64_t id : {41, 42, 43}) {
    auto vf = std::make_shared<object::ValueFile>();
    vf->Id = id;
    vf->File = file(id);
    // Only file 41 is preferred. Without an asset choice just the preferred file is exported; 42
    // needs an explicit "export_default", and 43 is never exported here.
    vf->Preferred = id == 41;
    column.Files.push_back(vf);
  }
  // The version is linked both ways, to its parent and in the parent's list. Its name becomes a
  // suffix of the file name: "photo-small.jpg".
  auto small = file(51, false);
  small->VersionName = "small";
  small->Parent.SetHolder(column.Files[0]->File);
  column.Files[0]->File->Versions.push_back(small);
  std::vector<object::Value> values(3);
  // Each value stands for one file of the column, chosen by its position, because
  // CompileExportFiles works on one file at a time.
  for (size_t i = 0; i < 3; ++i) object::FillFileValue(values[i], column, i);

  user::Session session;
  auto owner = std::make_shared<user::User>();
  owner->Id = 1;
  session.User = owner;
  const Context ctx = session.Context(ctx_);

  // Per case: the versions of the class, the asset choices, and per file
  // the paths of its entries.
  struct Case {
    std::string classes, assets;
    std::vector<std::vector<std::string>> paths;
  };
  const std::string original = R"({"image": [{"type": "original"}]})";
  // The keys of the asset choices are file ids as text. The version "big" does not exist and is
  // left out without a warning. A custom format replaces the extension, while "keep" retains
  // "jpg".
  const std::vector<Case> cases = {
      {original, "{}", {{"files/photo.jpg"}, {}, {}}},
      {original,
       R"({"42": {"export_type": "export_default"}})",
       {{"files/photo.jpg"}, {"files/photo.jpg"}, {}}},
      {original, R"({"41": {"export_type": "dont_export"}})", {{}, {}, {}}},
      {R"({"image": [{"type": "version", "version": "small"}, {"type": "version", "version": "big"}]})",
       "{}",
       {{"files/photo-small.jpg"}, {}, {}}},
      {R"({"image": [{"type": "custom", "custom": {"format": "png"}},
                     {"type": "custom", "custom": {"format": "keep"}}, {"type": "current"}]})",
       "{}",
       {{"files/photo-custom.png", "files/photo-custom.jpg", "files/photo.jpg"}, {}, {}}},
  };
  for (const Case& c : cases) {
    // A new export for each case, so that no classes or asset choices carry over from the case
    // before.
    Export e;
    e.FieldList.push_back({.Type = "uxo_field", .Files = true});
    json::Decode(json::ParseStrict(c.classes), e.Classes);
    json::Decode(json::ParseStrict(c.assets), e.Assets);
    for (size_t i = 0; i < 3; ++i) {
      auto [warnings, entries] = database::ExecReadTX(ctx, [&](database::Tx& tx) {
        return e.CompileExportFiles(tx, values[i], vcontext::Output{});
      });
      std::vector<std::string> paths;
      for (const auto& entry : entries) paths.push_back(entry->Path);
      EXPECT_EQ(paths, c.paths[i]) << c.classes << " " << c.assets << " file " << i;
      EXPECT_TRUE(warnings.empty());
    }
  }

  auto compile = [&](Export& e, const object::Value& v) {
    return database::ExecReadTX(
        ctx, [&](database::Tx& tx) { return e.CompileExportFiles(tx, v, vcontext::Output{}); });
  };
  Export e;
  e.FieldList.push_back({.Type = "uxo_field", .Files = true});
  json::Decode(json::ParseStrict(R"({"image": [{"type": "original", "metadata_format": "remove"},
                                               {"type": "version", "version": "small"}]})"),
               e.Classes);
  // Metadata stripped; a version produced only for another object is left
  // out without a warning.
  small->ObjectIds = {999};
  auto [warnings, entries] = compile(e, values[0]);
  ASSERT_EQ(entries.size(), 1u);
  // "remove" turns into three exiftool arguments, each of which empties one metadata group.
  EXPECT_EQ(entries[0]->ExiftoolArgs,
            (std::vector<std::string>{"-IPTC:all=", "-XMP:all=", "-Photoshop:all="}));
  EXPECT_TRUE(warnings.empty());
  // A file the owner may not download: a warning, no entry.
  column.Files[0]->File->UploadUserId = 2;
  std::tie(warnings, entries) = compile(e, values[0]);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(
      warnings,
      std::vector<std::string>{
          R"(The file "photo.jpg" with ID 41 wasn't exported, you have not enough permissions.)"});
  // An unfinished file fails the whole call.
  column.Files[0]->File->UploadUserId = 1;
  column.Files[0]->File->Status = "processing";
  try {
    compile(e, values[0]);
    ADD_FAILURE() << "an unfinished file was exported";
  } catch (const base::Error& err) {
    const auto* notDone = base::As<ErrFileNotDoneError>(err);
    ASSERT_NE(notDone, nullptr) << err.what();
    EXPECT_EQ(notDone->GetFile(), 41);
    EXPECT_EQ(notDone->GetStatus(), "processing");
  }
}

// A stream that ends early (a mask the data model does not know) is no
// complete stream: its reader, and the CSV columns of a batch, fail with
// its error.
TEST_P(ExportRun, StreamEndingEarlyFailsItsWriters) {
  // The data model is empty, so no mask id can be found in it, 999 included.
  const Context ctx = datamodel::ContextCurrent(ctx_, std::make_shared<datamodel::Datamodel>());
  Export e;
  e.Id = 4;
  // Switching CSV on makes the expansion read the objects for their columns; without it the stream
  // would not be opened and nothing would fail.
  e.CSV.emplace();
  ExportFile tmpl;
  tmpl.Info.emplace();
  tmpl.Info->ObjectInfo = {{7, 999}};
  ExportFile f = tmpl;
  f.Export = &e;
  database::ExecReadTX(ctx, [&](database::Tx& tx) {
    std::shared_ptr<objectexport::ObjectStream> stream = f.loadObjectStream(tx);
    try {
      // Loading the stream succeeds and the error arrives with the first Pop, so a reader must not
      // take a successful load for a complete stream.
      stream->Pop();
      ADD_FAILURE() << "the stream ended as if complete";
    } catch (const base::Error& err) {
      EXPECT_EQ(std::string(err.what()), "Export: Not found mask with id: 999");
    }
  });
  user::Session session;
  auto owner = std::make_shared<user::User>();
  owner->Id = 1;
  session.User = owner;
  try {
    database::ExecReadTX(session.Context(ctx),
                         [&](database::Tx& tx) { e.ExpandDataFiles(tx, tmpl); });
    ADD_FAILURE() << "CSV columns from a cut-off stream";
  } catch (const base::Error& err) {
    // Both texts are looked for: the outer one tells which step failed, the inner one keeps the
    // stream's own error as the cause.
    EXPECT_NE(std::string(err.what()).find("Unable to load columns for csv export: "),
              std::string::npos)
        << err.what();
    EXPECT_NE(std::string(err.what()).find("Export: Not found mask with id: 999"),
              std::string::npos)
        << err.what();
  }
}

// Runs each TEST_P once per driver. The value selects the database and schema in SetUp, and
// SecondStartWhileRunningIsRefused compares it with "postgres".
INSTANTIATE_TEST_SUITE_P(Drivers, ExportRun, ::testing::Values("sqlite3", "postgres"));

}  // namespace
}  // namespace vyro::exports
