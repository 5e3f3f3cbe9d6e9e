// The file workers against the real databases: the claim's order and
// filters, what a run leaves on the file and in the queue for each kind of
// row, the reclaim of abandoned claims, and concurrent claims on
// PostgreSQL.
#include "api/fileworker/fileworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "base/error.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "json/codec.h"
#include "json/json.h"
#include "rowsmith/rowsmith.h"
#include "storage/location.h"
#include "url/url.h"

namespace vyro::fileworker {
namespace {

using baseconfig::File;
using database::testing::TestDB;
using std::chrono::minutes;

struct QueueRow {
  int64_t ID = 0;
  int64_t FileID = 0;
  std::string Action;
  int64_t Status = 0;
  rowsmith::Time StartAfter{};
  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(Field("ID", &QueueRow::ID).Column("id"),
                            Field("FileID", &QueueRow::FileID).Column("file_id"),
                            Field("Action", &QueueRow::Action).Column("action"),
                            Field("Status", &QueueRow::Status).Column("status"),
                            Field("StartAfter", &QueueRow::StartAfter).Column("start_after"));
  }
};

// Recipes resolved by the actions; no job reaches an exec server here.
constexpr const char* kBook = R"(Name: t
Recipes:
  orig:
    Class: image
    Execs:
      - service: imagemagick
        extension: jpg
        commands:
          - prog: convert
            args:
              - {type: file_in, file: {url: "%_source.url%", name: source}}
              - {type: file_out, file: {url: "%_target.url%", name: out.jpg}}
  resize:
    Class: image
    Params:
      size: {Type: int, DefaultInt: 100, IntRange: {Min: 16, Max: 5000}}
    Execs:
      - service: imagemagick
        extension: jpg
        commands:
          - prog: convert
            args:
              - {type: file_in, file: {url: "%_source.url%", name: source}}
              - -thumbnail
              - "%size%x%size%"
              - {type: file_out, file: {url: "%_target.url%", name: out.jpg}}
  nomatch:
    Class: image
    Execs:
      - service: imagemagick
        extension: jpg
        match: {all: [{type: regexp, value: "%_source.url%", regexp: "^never$"}]}
        commands:
          - {prog: convert, args: ["%_source.url%"]}
  bound:
    Class: image
    RequireObject: true
    Execs:
      - service: imagemagick
        extension: jpg
        commands:
          - {prog: convert, args: ["%_source.url%", "%_object_id%"]}
  marked:
    Class: image
    RequireWatermark: true
    Execs:
      - service: imagemagick
        extension: jpg
        commands:
          - {prog: convert, args: ["%_source.url%", "%_pool.watermark.url%"]}
)";

// Version names and recipes by class: "photo" has a chain (small from
// preview), a recipe that never matches, two that need an object, and a
// parameter the recipe refuses.
constexpr const char* kProduceConfig = R"({"Classes": {
    "image": {"UploadEnabledExtensions": ["jpg"],
              "Versions": [{"Name": "original", "Extensions": ["jpg"], "RecipeName": "t:orig"}]},
    "raw": {"UploadEnabledExtensions": ["tif"],
            "Versions": [{"Name": "original", "Extensions": ["tif"], "RecipeName": "t:gone"},
                         {"Name": "preview", "Extensions": ["tif"], "RecipeName": "t:gone"}]},
    "pdf": {"UploadEnabledExtensions": ["pdf"],
            "Versions": [{"Name": "preview", "Extensions": ["pdf"], "RecipeName": "b:r"}]},
    "photo": {"UploadEnabledExtensions": ["png"], "Versions": [
        {"Name": "preview", "Extensions": ["png"], "RecipeName": "t:resize", "Params": {"size": 250}},
        {"Name": "small", "SourceVersion": "preview", "Extensions": ["png"],
         "RecipeName": "t:resize", "Params": {"size": 100}},
        {"Name": "never", "Extensions": ["png"], "RecipeName": "t:nomatch"},
        {"Name": "bound", "Extensions": ["png"], "RecipeName": "t:bound"},
        {"Name": "marked", "Extensions": ["png"], "RecipeName": "t:marked"},
        {"Name": "broken", "Extensions": ["png"], "RecipeName": "t:resize", "Params": {"size": 1}}]}}})";

class FileWorker : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDB>(GetParam(), setup::testing::DriverSchema(GetParam()));
    db_->Exec(
        "INSERT INTO location (id, created_at, name, kind, prefix, config, allow_purge, "
        "allow_redirect) VALUES (3, CURRENT_TIMESTAMP, 'local', 'file', '', '{}', TRUE, FALSE)");
    auto& cfg = global::G().Config;
    cfg.Vyro.URLSigningKey = "file-worker-test-signing-key";
    auto& client = cfg.Section(config::kExecserverClientSection);
    oldClient_ = client;
    client.Addresses.clear();
    client.CallbackBackendInternalURLParsed = config::URL::Parse("http://127.0.0.1:9/backend");
    // Produced files get keys in a local directory; no exec server is
    // configured, so jobs that get as far as being sent are put back.
    loc_ = std::make_shared<storage::Location>();
    loc_->ID = 3;
    loc_->Kind = "file";
    loc_->Name = "local";
    dir_ = std::filesystem::temp_directory_path() / ("vyro-file-worker-" + crypto::RandStr(8));
    loc_->Config.File = storage::FileConfig{dir_.string()};
    storage::ConnectLocation(global::Context(), *loc_);
    ASSERT_EQ(loc_->Status, storage::kStatusConnected);
    storage::StorageLocations().Replace({loc_});

    bc_ = std::make_shared<baseconfig::BaseConfig>();
    bc_->DefaultLocations = {{"originals", 3}, {"versions", 3}};
    auto books = std::make_shared<baseconfig::Cookbooks>();
    books->push_back(baseconfig::unmarshalRecipe(kBook));
    books->CheckAndSetDefaults();
    bc_->Cookbooks = books;
    SetProduceConfig(kProduceConfig);
    env_.CacheContext = [](const global::Context& c) { return c; };
  }
  void TearDown() override {
    storage::StorageLocations().Replace({});
    global::G().Config.Section(config::kExecserverClientSection) = oldClient_;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetProduceConfig(const std::string& text) {
    baseconfig::ProduceConfig pc;
    json::Decode(json::ParseStrict(text), pc);
    pc.Check();
    bc_->ProduceConfigCompiled = std::make_shared<const baseconfig::ProduceConfig>(pc);
    systemconfig::Config sc;
    sc.UUID = "file-worker-test-instance";
    ctx_ = bc_->Context(sc.Context(global::Context()));
  }

  std::shared_ptr<File> NewFile(const std::string& name, bool original = true,
                                std::optional<int64_t> parent = std::nullopt,
                                bool producedMetadata = false) {
    auto f = std::make_shared<File>();
    f->Filename = name;
    f->Extension = name.substr(name.rfind('.') + 1);
    f->Status = "pending_metadata_internal";
    f->RemoteUrl = url::URL::Parse("http://files.example/" + name);
    f->IsOriginal = original;
    if (!original) {
      f->VersionName = "small";
      f->IdParent = parent;
    }
    f->Metadata.Group("_technical_metadata").Set("filesize", 1234);
    f->Metadata.Group("_technical_metadata").Set("sha256_hash", "abc");
    if (producedMetadata) {
      f->Metadata.Group("_technical_metadata").Set("_version_produced_metadata", true);
    }
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, f); });
    return f;
  }
  // An original of class "photo" that produces versions, in status
  // "sync", read from a remote address.
  std::shared_ptr<File> Original(const std::string& name) {
    auto f = std::make_shared<File>();
    f->Filename = name;
    f->Extension = name.substr(name.rfind('.') + 1);
    f->Status = "sync";
    f->ProduceVersions = true;
    f->Filesize = 500;
    f->Hash = "hash-of-" + name;
    f->RemoteUrl = url::URL::Parse("http://files.example/" + name);
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, f); });
    return f;
  }
  // A finished version of the original as the produce action leaves it.
  void Finish(const std::shared_ptr<File>& v) {
    v->Status = "done";
    v->Hash = "hash-of-" + v->VersionName;
    v->Filesize = 50;
    v->RemoteUrl = url::URL::Parse("http://files.example/v" + std::to_string(v->Id));
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, v); });
  }
  // The file as the worker loads it for its action.
  std::shared_ptr<File> ForAction(int64_t id) {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      return baseconfig::LoadByIdContext(tx, id,
                                         {.Children = true, .Source = true, .Parent = true});
    });
  }
  void Sync(int64_t id, filequeue::Priority priority = filequeue::kPriorityNormal) {
    actionSync(ctx_, ForAction(id), priority);
  }
  // The versions of the original by name.
  std::map<std::string, std::shared_ptr<File>> Versions(int64_t id) {
    std::shared_ptr<File> f = database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      return baseconfig::LoadByIdContext(tx, id, {.Children = true});
    });
    std::map<std::string, std::shared_ptr<File>> out;
    for (const auto& v : f->Versions) {
      EXPECT_TRUE(out.emplace(v->VersionName, v).second) << "two of " << v->VersionName;
    }
    return out;
  }
  void ClearQueue() { db_->Exec("DELETE FROM file_queue"); }

  // The stored record; Loaded false when there is none.
  std::shared_ptr<File> Stored(int64_t id) {
    return database::ExecReadTX(ctx_, [&](database::Tx& tx) {
      return baseconfig::LoadByIdContext(tx, id, {.IgnoreMissing = true});
    });
  }
  // Queues rows (priority, start after now + offset).
  void Queue(int64_t fileId, const std::string& action, int64_t priority,
             minutes offset = minutes(-1)) {
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
      filequeue::FileQueues q;
      q.AddIDs({fileId}, action, static_cast<filequeue::Priority>(priority));
      q.Rows().back().StartAfter =
          std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now() + offset);
      q.Save(tx);
    });
  }
  std::vector<QueueRow> Rows() {
    std::vector<QueueRow> rows;
    global::G().DB->Query(rowsmith::Context{}, rows,
                          "SELECT id, file_id, action, status, start_after FROM file_queue "
                          "ORDER BY id");
    return rows;
  }

  std::unique_ptr<TestDB> db_;
  std::shared_ptr<baseconfig::BaseConfig> bc_;
  std::shared_ptr<storage::Location> loc_;
  std::filesystem::path dir_;
  config::ConfigExecserverClient oldClient_;
  global::Context ctx_;
  WorkerEnv env_;
};

TEST_P(FileWorker, ClaimsByPriorityThenIdAndOnlyDueRows) {
  const std::string suffix =
      ClaimSuffix(db_->pg() ? database::Dialect::kPostgres : database::Dialect::kSqlite);
  EXPECT_EQ(suffix, db_->pg() ? " FOR UPDATE NOWAIT" : "");
  Queue(11, "sync", 0);
  Queue(12, "sync", 2);
  Queue(13, "sync", 2);
  Queue(14, "sync", 5, minutes(5));  // not yet due
  Queue(15, "sync", -1);
  std::vector<int64_t> order;
  while (std::optional<ClaimedRow> row = Claim(ctx_, suffix)) {
    EXPECT_EQ(row->Status, filequeue::kStatusProcessing);
    order.push_back(row->FileID);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{12, 13, 11, 15}));
  for (const QueueRow& r : Rows()) {
    EXPECT_EQ(r.Status, r.FileID == 14 ? 0 : 1) << r.FileID;
  }
}

TEST_P(FileWorker, RunLeavesFileAndQueueByOutcome) {
  auto unknown = NewFile("a.jpg");
  auto requeued = NewFile("b.jpg");
  auto synced = NewFile("c.jpg");
  // Versions wanted, but the class configures none besides "original".
  auto noVersions = NewFile("g.jpg");
  auto versions = NewFile("h.pdf");
  synced->Status = "sync";
  for (const auto& f : {noVersions, versions}) {
    f->ProduceVersions = true;
    f->Filesize = 10;
    f->Status = "sync";
  }
  for (const auto& f : {synced, noVersions, versions}) {
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, f); });
  }
  auto noCopy = NewFile("e.jpg");
  auto badClass = NewFile("f.xyz");
  Queue(unknown->Id, "resize", 0);
  Queue(requeued->Id, "produce", 1);
  Queue(synced->Id, "sync", 0);
  Queue(noVersions->Id, "sync", 0);
  Queue(versions->Id, "sync", 0);
  Queue(999999, "metadata", 0);  // the file is gone
  Queue(noCopy->Id, "copy", 0);
  Queue(badClass->Id, "copy", 0);
  const auto before = rowsmith::Clock::now();
  WorkFileQueue(ctx_, env_);

  struct Case {
    std::shared_ptr<File> file;
    std::string status;
    std::string message;  // its beginning
  } cases[] = {
      {unknown, "error", "file_queue unknown action \"resize\", skipping"},
      // No exec server is configured: the job is put back.
      {requeued, "error", "Error producing file: Requeueable error: ["},
      {synced, "done", ""},
      {noVersions, "done", ""},
      {versions, "error", "no source hash found"},
      {noCopy, "error", "No copy config found"},
      {badClass, "error", "Copy error: Filetype \"xyz\" is unknown and not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file->Filename);
    auto f = Stored(c.file->Id);
    EXPECT_EQ(f->Status, c.status);
    EXPECT_EQ(f->StatusMessage.substr(0, c.message.size()), c.message) << f->StatusMessage;
  }
  // Left: only the put-back row, due in 10 minutes.
  std::vector<QueueRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, requeued->Id);
  EXPECT_EQ(rows[0].Status, 0);
  EXPECT_GE(rows[0].StartAfter, std::chrono::floor<std::chrono::seconds>(before + minutes(10)));
  EXPECT_LE(rows[0].StartAfter, rowsmith::Clock::now() + minutes(11));
}

// Files whose metadata came with their production need no metadata job:
// the stored technical metadata is compiled again, an original moves on
// to its sync, a version is done and its parent synced, each row with the
// priority given.
TEST_P(FileWorker, MetadataActionQueuesTheSyncOfTheOriginal) {
  auto original = NewFile("d.jpg", true, std::nullopt, true);
  auto version = NewFile("d-small.jpg", false, original->Id, true);
  actionMetadata(ctx_, original, filequeue::kPriorityInteractive);
  actionMetadata(ctx_, version, filequeue::kPrioritySynchronous);
  EXPECT_EQ(Stored(original->Id)->Status, "sync");
  EXPECT_EQ(Stored(version->Id)->Status, "done");
  EXPECT_EQ(Stored(original->Id)->Filesize, 1234);
  EXPECT_EQ(Stored(original->Id)->Hash, "abc");
  std::vector<int64_t> priorities;
  global::G().DB->Query(rowsmith::Context{}, priorities,
                        "SELECT priority FROM file_queue WHERE action = 'sync' AND file_id = ? "
                        "ORDER BY id",
                        {original->Id});
  EXPECT_EQ(priorities, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Rows().size(), 2u);
}

// The versions of an original follow the configuration through the
// syncs that its finished versions queue: created and queued where their
// source is done, kept while their produce hash stays, replaced when it
// changes; a sync that meets a version still being produced comes back a
// second later and changes nothing.
TEST_P(FileWorker, SyncCreatesKeepsAndReplacesVersionsByProduceHash) {
  auto h = Original("p.png");
  // A version of a recipe that needs an object, from an earlier holder.
  auto stale = std::make_shared<File>();
  stale->IdParent = h->Id;
  stale->IsOriginal = false;
  stale->VersionName = "bound";
  stale->VersionAutoGenerated = true;
  stale->IdSource = h->Id;
  stale->Status = "done";
  stale->ProduceHash = "bound:0123";
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, stale); });

  Sync(h->Id, filequeue::kPriorityInteractive);
  auto v = Versions(h->Id);
  // Not made: "small" (its source is missing), "never" (no exec matches),
  // "bound" and "marked" (no object holds the original), the stale one.
  ASSERT_EQ(v.size(), 2u);
  ASSERT_TRUE(v.count("preview"));
  ASSERT_TRUE(v.count("broken"));
  EXPECT_EQ(v["preview"]->Status, "pending_produce_internal");
  EXPECT_TRUE(v["preview"]->VersionAutoGenerated);
  EXPECT_EQ(v["preview"]->IdSource, std::optional<int64_t>(h->Id));
  EXPECT_EQ(v["preview"]->ProduceHash.rfind("preview:", 0), 0u) << v["preview"]->ProduceHash;
  EXPECT_EQ(v["preview"]->ProduceHash.size(), std::string("preview:").size() + 32);
  // A parameter the recipe refuses: an error record without hash or row.
  EXPECT_EQ(v["broken"]->Status, "error");
  EXPECT_EQ(v["broken"]->ProduceHash, "");
  EXPECT_EQ(v["broken"]->StatusMessage.rfind("sync error: ", 0), 0u) << v["broken"]->StatusMessage;
  std::vector<QueueRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, v["preview"]->Id);
  EXPECT_EQ(rows[0].Action, "produce");
  std::vector<int64_t> priorities;
  global::G().DB->Query(rowsmith::Context{}, priorities, "SELECT priority FROM file_queue");
  EXPECT_EQ(priorities, (std::vector<int64_t>{filequeue::kPriorityInteractive}));
  EXPECT_EQ(Stored(h->Id)->Status, "sync");
  ClearQueue();

  // The preview is still being produced: only a "sync" due a second later.
  const auto before = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now());
  Sync(h->Id);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, h->Id);
  EXPECT_EQ(rows[0].Action, "sync");
  EXPECT_GT(rows[0].StartAfter, before);
  EXPECT_LE(rows[0].StartAfter, before + std::chrono::seconds(2));
  auto busy = Versions(h->Id);
  EXPECT_EQ(busy["preview"]->Id, v["preview"]->Id);
  EXPECT_EQ(busy["broken"]->Id, v["broken"]->Id);
  ClearQueue();

  // The preview is done: "small" is made from it, the error record is
  // replaced by a new one.
  Finish(v["preview"]);
  Sync(h->Id);
  auto v2 = Versions(h->Id);
  ASSERT_EQ(v2.size(), 3u);
  EXPECT_EQ(v2["preview"]->Id, v["preview"]->Id);
  EXPECT_EQ(v2["small"]->Status, "pending_produce_internal");
  EXPECT_EQ(v2["small"]->IdSource, std::optional<int64_t>(v["preview"]->Id));
  EXPECT_NE(v2["broken"]->Id, v["broken"]->Id);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, v2["small"]->Id);
  ClearQueue();

  // Everything done: nothing is queued and the original is done.
  Finish(v2["small"]);
  Sync(h->Id);
  auto v3 = Versions(h->Id);
  EXPECT_EQ(v3["preview"]->Id, v["preview"]->Id);
  EXPECT_EQ(v3["small"]->Id, v2["small"]->Id);
  EXPECT_EQ(v3["small"]->ProduceHash, v2["small"]->ProduceHash);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Stored(h->Id)->Status, "done");
  // Again, as after a restart: the same hashes, nothing queued.
  Sync(h->Id);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Versions(h->Id)["small"]->Id, v2["small"]->Id);

  // A changed parameter: a new preview replaces the old one, and "small",
  // made from the old one, goes with it.
  SetProduceConfig(
      std::string(kProduceConfig)
          .replace(std::string(kProduceConfig).find(R"({"size": 250})"), 13, R"({"size": 300})"));
  Sync(h->Id);
  auto v4 = Versions(h->Id);
  ASSERT_TRUE(v4.count("preview"));
  EXPECT_NE(v4["preview"]->Id, v["preview"]->Id);
  EXPECT_NE(v4["preview"]->ProduceHash, v["preview"]->ProduceHash);
  EXPECT_EQ(v4["preview"]->Status, "pending_produce_internal");
  EXPECT_FALSE(v4.count("small"));
  EXPECT_FALSE(Stored(v["preview"]->Id)->Loaded);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, v4["preview"]->Id);
}

// Two workers syncing one original at once: the original's row lock (the
// exclusive writer on SQLite) puts one after the other, and the second
// finds the first one's versions.
TEST_P(FileWorker, ConcurrentSyncsMakeOneSetOfVersions) {
  auto h = Original("twice.png");
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      try {
        Sync(h->Id);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : workers) t.join();
  auto v = Versions(h->Id);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(v.count("preview"));
  EXPECT_TRUE(v.count("broken"));
  int64_t produce = -1;
  global::G().DB->Query(rowsmith::Context{}, produce,
                        "SELECT COUNT(*) FROM file_queue WHERE action = 'produce'");
  EXPECT_EQ(produce, 1);
}

// Originals that produce no versions, or whose class is unknown, only
// move from "sync" to "done"; an unknown class loses its generated
// versions; an original that is still being processed is left alone.
TEST_P(FileWorker, SyncWithoutVersionsOnlyFinishes) {
  struct Case {
    std::string name;
    bool produceVersions;
    std::string status;
    std::string after;
  } cases[] = {
      {"n.png", false, "sync", "done"},
      {"u.xyz", true, "sync", "done"},
      {"w.png", true, "pending_metadata_internal", "pending_metadata_internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Original(c.name);
    h->ProduceVersions = c.produceVersions;
    h->Status = c.status;
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, h); });
    auto generated = NewFile("gen.jpg", false, h->Id);
    generated->VersionAutoGenerated = true;
    generated->IdSource = h->Id;
    generated->ProduceHash = "small:" + c.name;
    generated->Status = "done";
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, generated); });
    Sync(h->Id);
    EXPECT_EQ(Stored(h->Id)->Status, c.after);
    EXPECT_EQ(Stored(generated->Id)->Loaded, c.name != "u.xyz");
    EXPECT_TRUE(Rows().empty());
  }
}

// The produce action's failures that it records: a version whose job
// fails ends in "error" and syncs its original with the row's priority;
// an original whose job fails keeps "error" and queues nothing. A version
// whose configuration is gone fails the action.
TEST_P(FileWorker, ProduceFailuresLeaveTheFileInError) {
  auto original = Original("r.tif");
  const auto versionOf = [&](const std::string& name) {
    auto f = std::make_shared<File>();
    f->IdParent = original->Id;
    f->IdSource = original->Id;
    f->IsOriginal = false;
    f->VersionName = name;
    f->VersionAutoGenerated = true;
    f->ProduceHash = name + ":" + std::to_string(original->Id);
    f->Status = "pending_produce_internal";
    database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, f); });
    return f;
  };
  auto version = versionOf("preview");
  auto orphan = versionOf("gone");
  actionProduce(ctx_, ForAction(version->Id), filequeue::kPrioritySynchronous);
  actionProduce(ctx_, ForAction(original->Id), filequeue::kPriorityNormal);
  // Files the action cannot choose a configuration for.
  auto unknown = Original("u.xyz");
  auto requested = std::make_shared<File>();
  requested->Filename = "r-produced.png";
  requested->IdSource = original->Id;
  requested->Status = "pending_manual_produce_internal";
  requested->ProduceOpts = file::types::FileProduceOpts{.UxoParentID = original->Id};
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) { baseconfig::Save(tx, requested); });
  struct Refused {
    std::shared_ptr<File> file;
    std::string error;
  } refused[] = {
      {orphan, "Version not found class: \"raw\" ext: \"tif\""},
      {unknown, "Unable to produce original from unknown file class"},
      // The configuration has no entry for files produced on request.
      {requested, "No produce config found"},
  };
  for (const Refused& r : refused) {
    try {
      actionProduce(ctx_, ForAction(r.file->Id), filequeue::kPriorityNormal);
      ADD_FAILURE() << r.file->Filename << " was produced";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), r.error) << r.file->Filename;
    }
  }

  const std::string gone = "couldn't be produced: Recipe not found \"t:gone\"";
  auto v = Stored(version->Id);
  EXPECT_EQ(v->Status, "error");
  EXPECT_NE(v->StatusMessage.find(gone), std::string::npos) << v->StatusMessage;
  auto o = Stored(original->Id);
  EXPECT_EQ(o->Status, "error");
  EXPECT_NE(o->StatusMessage.find(gone), std::string::npos) << o->StatusMessage;
  std::vector<QueueRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, original->Id);
  EXPECT_EQ(rows[0].Action, "sync");
  std::vector<int64_t> priorities;
  global::G().DB->Query(rowsmith::Context{}, priorities, "SELECT priority FROM file_queue");
  EXPECT_EQ(priorities, (std::vector<int64_t>{2}));
}

// When the error cannot be written onto the file, a row worth retrying
// still goes back to the queue; any other row is removed.
TEST_P(FileWorker, FailedErrorWriteKeepsARetryableRow) {
  auto retry = NewFile("r.jpg");
  auto unknown = NewFile("u.jpg");
  Queue(retry->Id, "produce", 0);
  Queue(unknown->Id, "resize", 0);
  if (db_->pg()) {
    db_->Exec(
        "CREATE FUNCTION refuse_file_write() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
        "'file writes refused'; END $$ LANGUAGE plpgsql");
    db_->Exec(
        "CREATE TRIGGER refuse_file_write BEFORE INSERT OR UPDATE ON \"file\" FOR EACH ROW "
        "EXECUTE FUNCTION refuse_file_write()");
  } else {
    for (const char* op : {"INSERT", "UPDATE"}) {
      db_->Exec(std::string("CREATE TRIGGER refuse_file_") + op + " BEFORE " + op +
                " ON \"file\" BEGIN SELECT RAISE(ABORT, 'file writes refused'); END");
    }
  }
  const auto before = rowsmith::Clock::now();
  WorkFileQueue(ctx_, env_);
  std::vector<QueueRow> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].FileID, retry->Id);
  EXPECT_EQ(rows[0].Status, 0);
  EXPECT_GE(rows[0].StartAfter, std::chrono::floor<std::chrono::seconds>(before + minutes(10)));
  for (const auto& f : {retry, unknown}) {
    EXPECT_EQ(Stored(f->Id)->Status, "pending_metadata_internal") << f->Filename;
  }
}

TEST_P(FileWorker, AbandonedClaimsAreReclaimedAfterTheLease) {
  Queue(21, "sync", 0);
  Queue(22, "sync", 0);
  const std::string suffix =
      ClaimSuffix(db_->pg() ? database::Dialect::kPostgres : database::Dialect::kSqlite);
  ASSERT_TRUE(Claim(ctx_, suffix));
  ASSERT_TRUE(Claim(ctx_, suffix));
  // The first claim was made two hours ago; the second is recent.
  global::G().DB->Exec(rowsmith::Context{},
                       "UPDATE file_queue SET last_status_at = ? WHERE file_id = 21",
                       {rowsmith::Time(std::chrono::floor<std::chrono::seconds>(
                           rowsmith::Clock::now() - std::chrono::hours(2)))});
  EXPECT_FALSE(Claim(ctx_, suffix));
  EXPECT_EQ(ReclaimStale(ctx_, std::chrono::seconds(1800)), 1);
  std::optional<ClaimedRow> again = Claim(ctx_, suffix);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FileID, 21);
  EXPECT_EQ(ReclaimStale(ctx_, std::chrono::seconds(1800)), 0);
}

// Many workers claiming at once never get the same row; every row is
// claimed once.
TEST_P(FileWorker, ConcurrentClaimsTakeEachRowOnce) {
  constexpr int kRows = 120;
  database::ExecWriteTX(ctx_, [&](database::Tx& tx) {
    filequeue::FileQueues q;
    for (int i = 1; i <= kRows; ++i) q.AddIDs({i}, "sync", filequeue::kPriorityNormal);
    for (auto& r : q.Rows()) {
      r.StartAfter = std::chrono::floor<std::chrono::seconds>(rowsmith::Clock::now() - minutes(1));
    }
    q.Save(tx);
  });
  const std::string suffix =
      ClaimSuffix(db_->pg() ? database::Dialect::kPostgres : database::Dialect::kSqlite);
  std::mutex mu;
  std::multiset<int64_t> claimed;
  std::atomic<int> lockRefusals{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::optional<ClaimedRow> row;
        try {
          row = Claim(ctx_, suffix);
        } catch (const std::exception& e) {
          // Only the row lock of another worker may refuse a claim.
          const std::string what = e.what();
          if (what.find("could not obtain lock") == std::string::npos &&
              what.find("database is locked") == std::string::npos) {
            ADD_FAILURE() << what;
            return;
          }
          ++lockRefusals;
          continue;
        }
        if (!row) return;
        std::lock_guard<std::mutex> lock(mu);
        claimed.insert(row->FileID);
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(claimed.size(), static_cast<size_t>(kRows));
  for (int i = 1; i <= kRows; ++i) EXPECT_EQ(claimed.count(i), 1u) << i;
}

// Row locks are PostgreSQL's: there a claim can meet a row that another
// worker is claiming.
class FileWorkerPg : public FileWorker {};

// A claim refused by a row lock is tried again within the run, so the row
// is worked once the lock goes, not a period later; a lock that stays ends
// the run with the row left waiting.
TEST_P(FileWorkerPg, LockedRowIsClaimedAgainWithinTheRun) {
  auto f = NewFile("l.jpg");
  Queue(f->Id, "resize", 0);
  auto lockRow = [] {
    std::shared_ptr<rowsmith::DB> tx = global::G().DB->Begin(rowsmith::Context{});
    std::vector<int64_t> ids;
    tx->Query(rowsmith::Context{}, ids, "SELECT id FROM file_queue FOR UPDATE");
    return tx;
  };
  {
    std::shared_ptr<rowsmith::DB> holder = lockRow();
    WorkFileQueue(ctx_, env_);
    holder->Rollback();
  }
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Status, 0);

  std::shared_ptr<rowsmith::DB> holder = lockRow();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder->Rollback();
  });
  WorkFileQueue(ctx_, env_);
  release.join();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(Stored(f->Id)->StatusMessage, "file_queue unknown action \"resize\", skipping");
}

INSTANTIATE_TEST_SUITE_P(Drivers, FileWorkerPg, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Drivers, FileWorker, ::testing::Values("postgres", "sqlite3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vyro::fileworker
