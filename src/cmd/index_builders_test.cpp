// Saved users, groups, pools and collections reach the search index through
// the installed index workers, and leave it again when deleted.
#include "cmd/index_builders.h"

#include "cmd/index_workers_testing.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/datamodel/commit.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/model_api_testing.h"
#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/forwarder_testing.h"
#include "api/object/model/object_api.h"
#include "api/object/store/expand_save.h"
#include "api/object/store/object_api_list.h"
#include "api/object/store/object_delete.h"
#include "api/object/store/object_save.h"
#include "api/pool/pool_store.h"
#include "api/user/session.h"
#include "base/test_support.h"
#include "cmd/base_data.h"
#include "cmd/hooks.h"
#include "cmd/routes.h"
#include "core/database/db_config.h"
#include "core/database/tx.h"
#include "core/tasks/tasks.h"
#include "db/queue/queue.h"
#include "db/setup/setup.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "server/apiserver/blackbox_testing.h"
#include "server/apiserver/workers.h"

namespace vyro::cmd {
namespace {

using indextest::IndexWorkers;
using indextest::IndexWorkersOverHttp;

// The body is a fixture member, so that this suite and the HTTP one below run the same steps.
TEST_P(IndexWorkers, SavedRecordsAreIndexedAndDeletedOnesLeave) {
  SavedRecordsAreIndexedAndDeletedOnesLeave();
}
TEST_P(IndexWorkersOverHttp, SavedRecordsAreIndexedAndDeletedOnesLeave) {
  SavedRecordsAreIndexedAndDeletedOnesLeave();
}

}  // namespace

namespace indextest {

// Follows records through the whole cycle: they are created over the API, found in the queue,
// indexed by one run and, for the pool, removed again. The queue is read before the run, because
// the run empties it.
void IndexWorkers::SavedRecordsAreIndexedAndDeletedOnesLeave() {
  global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
  // The pool posted below hangs under "system:standard", which comes with the base data, so this
  // has to go first.
  InsertBaseData(global::Context(), global::G());
  AddUser("admin", 1000, R"({"system.root": {}})");
  ASSERT_EQ(Curl("POST", "/api/v1/pool", "admin",
                 R"([{"pool": {"_version": 1, "reference": "p1", "name": {"en-US": "x"},)"
                 R"( "lookup:_id_parent": {"reference": "system:standard"}}, "_acl": []}])")
                .status,
            200);
  const auto user = Curl("POST", "/api/v1/user", "admin",
                         R"([{"user": {"_version": 1, "login": "u1", "type": "email"}}])");
  ASSERT_EQ(user.status, 200) << user.body;
  const auto group =
      Curl("POST", "/api/v1/group", "admin", R"([{"group": {"_version": 1, "name": "g1"}}])");
  ASSERT_EQ(group.status, 200) << group.body;

  // Event rows are left out here and in the count after the run, so that the comparison concerns
  // records alone.
  std::vector<queue::IndexQueue> rows;
  db_->db().Query(rowsmith::Context{}, rows,
                  "SELECT * FROM index_queue WHERE action = 'index' AND type <> 'event'");
  // A set, because a record may be queued more than once. Rows (pool, 5), (pool, 5) and (user, 7)
  // leave two entries, so the event count further down would have to be 2.
  std::set<std::pair<std::string, int64_t>> queued;
  for (const auto& r : rows) queued.emplace(r.Type, r.ObjectID);
  std::set<std::string> types;
  for (const auto& [type, id] : queued) types.insert(type);
  // No collection is posted above; the collection rows come from the base data and the user
  // records. The exact comparison also fails when an unexpected type is queued.
  EXPECT_EQ(types, (std::set<std::string>{"collection", "group", "pool", "user"}));
  Work();
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type <> 'event'"), 0);
  // Documents of the base index are addressed as "type:id", for example "pool:5", which keeps
  // equal ids of different types apart.
  for (const auto& [type, id] : queued) {
    EXPECT_TRUE(Indexed(type + ":" + std::to_string(id))) << type << " " << id;
  }
  // Send attaches one OBJECT_INDEX event to each document, so this also shows that no record was
  // indexed twice.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX'"),
            static_cast<int64_t>(queued.size()));

  // Applies just to a fixture with a forwarder, which records the requests that pass through it.
  // It proves that the documents went out as bulk requests over HTTP.
  if (forwarder_) {
    const std::vector<std::string> sent = forwarder_->Requests();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& r) {
      return r.starts_with("POST ") && r.ends_with("/_bulk");
    }));
  }

  // Count returns the number in the first column, so it serves here to read an id.
  const int64_t p1 = db_->Count("SELECT id FROM pool WHERE reference = 'p1'");
  ASSERT_EQ(Curl("DELETE", "/api/v1/pool/" + std::to_string(p1), "admin").status, 200);
  // The delete request only queues the removal; the document leaves the index in this run.
  Work();
  EXPECT_FALSE(Indexed("pool:" + std::to_string(p1)));
}

}  // namespace indextest

namespace {

// Posted events and saved messages become documents of the base index with
// the fields their searches read, and leave it when deleted.
TEST_P(IndexWorkers, EventsAndMessagesReachTheBaseIndex) {
  global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
  InsertBaseData(global::Context(), global::G());
  AddUser("admin", 1000, R"({"system.root": {}})");
  // The indexes with their mappings, before any document makes one up.
  const auto sc = server_->cacheContext(global::Context()).Get(systemconfig::kSystemConfigKey);
  // Called through the hook table, so the test also covers the installed hook. The names are the
  // ones the server itself has in its cached system configuration.
  setup::SetupHooks().SetupIndex(server_->cacheContext(global::Context()), global::G(),
                                 sc.IndexNames.BaseRead, sc.IndexNames.BaseWrite,
                                 sc.IndexNames.ObjectRead, sc.IndexNames.ObjectWrite);
  // Works off what the base data and the new user have queued, so that the next run deals with the
  // event and the message.
  Work();
  // Any existing group will do as the recipient. The table name is quoted because GROUP is a
  // reserved word in SQL.
  const int64_t group = db_->Count("SELECT MIN(id) FROM \"group\"");
  auto a = Curl("POST", "/api/v1/event", "admin", R"({"event": {"type": "SEARCH"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t eventId = a.Json().at("event").at("_id").as_int64();
  const std::string event = "event:" + std::to_string(eventId);
  a = Curl("POST", "/api/v1/message", "admin",
           R"([{"_groups": [{"group": {"_id": )" + std::to_string(group) +
               R"(}}], "message": {"_version": 1, "start_time": {"value": "2030-01-01"}}}])");
  ASSERT_EQ(a.status, 200) << a.body;
  const int64_t msgId = a.Json().at(0).at("message").at("_id").as_int64();
  const std::string message = "message:" + std::to_string(msgId);
  Work();
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type IN ('event', 'message')"), 0);
  // The message's document logs its indexing; an event's does not.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX' AND "
                       "basetype = 'message'"),
            1);

  const std::string index = sc.IndexNames.BaseWrite;
  // Each case pairs a document with a query that it matches only if the field is indexed in the
  // right way. A term query is not analysed: on a text field with the standard analyser the stored
  // token would be "search", and looking for "SEARCH" would find nothing.
  struct Case {
    std::string id;
    std::string query;  // a term query on a field the searches read
  } cases[] = {
      {event, R"({"term": {"event.type": "SEARCH"}})"},
      {event, R"({"range": {"event.timestamp": {"gte": "2020-01-01"}}})"},
      {message, R"({"exists": {"field": "message.start_time.value"}})"},
      {message, R"({"term": {"_groups.group._id": )" + std::to_string(group) + "}}"},
  };
  // Newly written documents become visible to a search after a refresh; without it the counts
  // below could still be 0.
  es_->Request(global::Context(), "POST", indexer::IndexPath(index) + "/_refresh", "");
  for (const Case& c : cases) {
    indexer::SearchSource search;
    // The filter on _id narrows the search to the one document, so a total of 1 means that this
    // document matches the field query, and 0 that it does not.
    search.AddCustom("query", json::ParseStrict(R"({"bool": {"filter": [{"term": {"_id": ")" +
                                                c.id + R"("}}, )" + c.query + "]}}"));
    // Asks for the exact number of hits instead of a lower bound.
    search.AddCustom("track_total_hits", true);
    // The streamed request runs only on failure and then shows the document as it was stored.
    EXPECT_EQ(es_->Search(global::Context(), index, search).TotalHits(), 1)
        << c.id << c.query
        << es_->Request(global::Context(), "GET", indexer::IndexPath(index) + "/_doc/" + c.id, "")
               .body;
  }

  ASSERT_EQ(Curl("DELETE", "/api/v1/event/" + std::to_string(eventId), "admin").status, 200);
  ASSERT_EQ(Curl("DELETE", "/api/v1/message/" + std::to_string(msgId), "admin").status, 200);
  Work();
  EXPECT_FALSE(Indexed(event));
  EXPECT_FALSE(Indexed(message));
}

// A queued grant-rights check reaches the collection package: an empty
// collection flagged invalid comes out valid.
TEST_P(IndexWorkers, QueuedCollectionAclChecksRun) {
  global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
  InsertBaseData(global::Context(), global::G());
  // The flag is set by hand on a collection without objects, so the check has no reason to keep
  // it.
  const int64_t root = db_->Count("SELECT id FROM collection WHERE reference = 'system:root'");
  db_->Exec("UPDATE collection SET invalid_acl = TRUE WHERE id = " + std::to_string(root));
  // Empties the queue so that the run has just the check to do.
  db_->Exec("DELETE FROM index_queue");
  // The old last_status_at matters: a run leaves rows younger than its own start for the next one,
  // and a date in 2020 is older than any run. The object_id holds the id of the collection to
  // check.
  db_->Exec("INSERT INTO index_queue (type, object_id, action, last_status_at) VALUES ('system', " +
            std::to_string(root) + ", 'collection_acl_check', '2020-01-01 00:00:00')");
  Work();
  // Counts over the whole table, so it also fails if the run flags some other collection.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM collection WHERE invalid_acl"), 0);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE action = 'collection_acl_check'"),
            0);
}

// An object saved through the save road is found in the object read index
// after one worker run; once deleted, its document carries the deletion
// time by which searches leave it out.
TEST_P(IndexWorkers, SavedObjectIsFoundAfterOneRun) {
  namespace dmt = datamodel::testing;
  global::G().Config.Section(database::kDBSection).Init.RootPassword = "root-secret-1";
  InsertBaseData(global::Context(), global::G());
  // The schema and masks are saved to the head in one transaction and committed in a second one,
  // which loads the head anew. What gets committed is therefore what was stored.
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
  auto root = AddUser("admin", 1000, R"({"system.root": {}})");
  Work();  // what the set-up queued
  // Taken after the commit, so it carries the committed model. Both the index mappings and the
  // number of masks expected below come from it.
  const global::Context cache = server_->cacheContext(global::Context());
  const auto sc = cache.Get(systemconfig::kSystemConfigKey);
  setup::SetupHooks().SetupIndex(cache, global::G(), sc.IndexNames.BaseRead,
                                 sc.IndexNames.BaseWrite, sc.IndexNames.ObjectRead,
                                 sc.IndexNames.ObjectWrite);

  // Saving and deleting run with the user's session in the context, unlike the index queries
  // further down, which use a bare one.
  const global::Context asRoot =
      server_->cacheContext(user::SessionWithUser(global::Context(), root));
  std::shared_ptr<object::Object> saved;
  database::ExecWriteTX(asRoot, [&](database::Tx& tx) {
    object::ObjectApi api;
    api.UnmarshalJSON(std::string(
        R"({"_objecttype":"person","_mask":"person","person":{"_version":1,"name":"Ada"}})"));
    object::ObjectApiList posted;
    posted.push_back(std::move(api));
    // The posted form is converted to objects and then expanded, and the expansion decides which
    // objects are saved. The loop below therefore goes over the whole list.
    object::ObjectList list = object::ExpandForSave(tx, posted.ApiToObject(tx, {}), {});
    auto owner = std::make_shared<acl::Who>();
    owner->UserId = root->Id;
    for (const auto& o : list) {
      // Fills in an owner where none is set; one that the expansion has already assigned is kept.
      if (o->Owner == nullptr) o->Owner = owner;
    }
    object::Save(tx, list, {});
    // Kept outside the transaction: the later checks and the deletion need the ids that Save has
    // filled in.
    saved = *list.begin();
  });
  // An assertion that stops the test, since the searches below would otherwise look for an object
  // id that was never assigned.
  ASSERT_GT(saved->SystemObjectId, 0);
  Work();
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue WHERE type = 'object'"), 0);
  // Counts the documents of the saved object in the read index. With nullptr it counts all of
  // them; with a field name it counts those that have the field. It refreshes the index first, so
  // it sees the effect of the latest run.
  auto found = [&](const char* deletedAt) -> int64_t {
    const std::string index = sc.IndexNames.ObjectRead;
    const elastic::Reply r =
        es_->Request(global::Context(), "POST", indexer::IndexPath(index) + "/_refresh", "");
    EXPECT_LT(r.status, 300) << r.body;
    boost::json::array must{
        boost::json::object{{"term", {{"_system_object_id", saved->SystemObjectId}}}}};
    if (deletedAt != nullptr) {
      must.push_back(boost::json::object{{"exists", {{"field", deletedAt}}}});
    }
    indexer::SearchSource search;
    search.AddCustom("query", boost::json::object{{"bool", {{"must", must}}}});
    search.AddCustom("track_total_hits", true);
    return es_->Search(global::Context(), index, search).TotalHits();
  };
  // One document per mask of person.
  const int64_t masks =
      static_cast<int64_t>(cache.Get(datamodel::kCurrentKey).Tables.ByName("person")->Masks.size());
  // With three masks, for example, the object has 3 documents, none of which carries a deletion
  // time yet.
  EXPECT_EQ(found(nullptr), masks);
  EXPECT_EQ(found("_latest_version_deleted_at"), 0);
  // Indexing is logged once per object, however many documents its masks produce.
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'OBJECT_INDEX' AND "
                       "object_db_id = ?",
                       {saved->Id}),
            1);

  // Deletes the object in a transaction of its own; the index learns of it through the queue and
  // the run that follows.
  database::ExecWriteTX(asRoot, [&](database::Tx& tx) {
    object::DeleteOpts opts;
    opts.DeletePolicy = "remove";
    object::Delete(tx, {saved}, opts);
  });
  Work();
  // The documents stay in the index, but now each of them has the deletion time: with three masks
  // this count goes from 0 to 3.
  EXPECT_EQ(found("_latest_version_deleted_at"), masks);
}

// A commit that asks for a reindex moves the search to new indexes that map
// the committed model: link columns as its mapping says, not as the engine
// guesses from the first document.
TEST_P(IndexWorkers, CommitWithReindexMapsTheCommittedModel) {
  // The returned configuration keeps the index names and versions from before the commit, which
  // the checks at the end compare with the new ones.
  const systemconfig::Config before = ModelToCommit();
  // The fields of the book's link column "sequel" as the index maps them.
  auto sequel = [](const indexer::FieldMapping& root) {
    std::map<std::string, std::string> out;
    // Visits the mapping tree and collects the matching nodes into a map, so that two mappings can
    // be compared whatever the order of their fields.
    indexer::Crawl(root.Properties,
                   [&](const indexer::FieldMappingPath& path, const indexer::FieldMapping& node) {
                     std::string name;
                     // Joins the path with dots and puts none in front of the first part: a, b, c
                     // becomes "a.b.c".
                     for (const auto& p : path) name += (name.empty() ? "" : ".") + p.Name;
                     // An object node may read back without its type.
                     if (name.find("sequel") != std::string::npos) {
                       out[name] = node.Type == "object" ? "" : node.Type;
                     }
                   });
    return out;
  };
  // The old index must not know the column yet; otherwise the comparison after the switch would
  // prove nothing.
  EXPECT_TRUE(sequel(es_->GetMapping(before.IndexNames.ObjectRead)).empty());

  const auto commit = Curl("POST", "/api/v1/schema/commit?confirm=yes&reindex=reindex", "admin");
  ASSERT_EQ(commit.status, 200) << commit.body;
  // The reindex runs in the background after the commit has answered. The queue may be watched for
  // emptiness only after this event, because before it the queue could be empty simply for lack of
  // work.
  ASSERT_EQ(waitFor("REINDEX_QUEUED"), 1);
  // Every record again, then the switch; a run leaves rows younger than
  // its start for the next one.
  for (int i = 0; i < 30 && db_->Count("SELECT COUNT(*) FROM index_queue") > 0; ++i) {
    Work();
    // The pause lets the remaining rows become older than the start of the next run. The loop
    // gives up after 30 turns, about 6 seconds of pauses plus the runs, and the check on the queue
    // below then reports what is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A new context is needed, because the index names have changed since the one read before the
  // commit.
  const global::Context cache = server_->cacheContext(global::Context());
  const auto after = cache.Get(systemconfig::kSystemConfigKey);
  // The version goes up by exactly one, for example from 1 to 2; a second reindex started by the
  // same commit would show here.
  EXPECT_EQ(after.IndexVersions.ObjectRead, before.IndexVersions.ObjectRead + 1);
  // Reading and writing use the same version again once the switch is done, for the object index
  // here and for the base index in the next check.
  EXPECT_EQ(after.IndexVersions.ObjectWrite, after.IndexVersions.ObjectRead);
  EXPECT_EQ(after.IndexVersions.BaseRead, after.IndexVersions.BaseWrite);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
  const std::map<std::string, std::string> want = sequel(datamodel::ObjectMappings(cache));
  // Without this, two empty maps would compare as equal and the mapping check would pass with no
  // field tested.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(sequel(es_->GetMapping(after.IndexNames.ObjectRead)), want);
  // The old read indexes are gone; the reindex records that it is done.
  EXPECT_EQ(
      es_->Request(global::Context(), "HEAD", indexer::IndexPath(before.IndexNames.ObjectRead), "")
          .status,
      404);
  // The task records its end on its own thread, possibly a little after the queue has run empty,
  // so the test waits for it.
  EXPECT_EQ(waitFor("REINDEX_DONE"), 1);
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'REINDEX_START'"), 1);
}

// A server that shuts down ends the reindex task waiting for its switch
// before its database closes; the task records nothing after that.
TEST_P(IndexWorkers, ShutdownEndsTheWaitingReindex) {
  ModelToCommit();
  const auto commit = Curl("POST", "/api/v1/schema/commit?confirm=yes&reindex=reindex", "admin");
  ASSERT_EQ(commit.status, 200) << commit.body;
  // Makes sure that the task has queued its records and reached its wait before it is stopped.
  ASSERT_EQ(waitFor("REINDEX_QUEUED"), 1);
  const auto start = std::chrono::steady_clock::now();
  tasks::StopAll();
  // The bound shows that StopAll interrupts the waiting task; at this point the queue is still
  // full, so waiting for the switch would not end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Drains the queue after the stop. That removes what the task was waiting for, so a task still
  // alive would now go on to switch and record its end.
  for (int i = 0; i < 30 && db_->Count("SELECT COUNT(*) FROM index_queue") > 0; ++i) {
    Work();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM index_queue"), 0);
  // Leaves such a task time to write its event, so that the count of 0 below means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(db_->Count("SELECT COUNT(*) FROM event WHERE type = 'REINDEX_DONE'"), 0);
}

// Runs each test of the suite once per database driver, with the driver's name in the test name.
INSTANTIATE_TEST_SUITE_P(Drivers, IndexWorkers, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);
INSTANTIATE_TEST_SUITE_P(Drivers, IndexWorkersOverHttp, ::testing::Values("sqlite3", "postgres"),
                         database::testing::DriverName);

}  // namespace
}  // namespace vyro::cmd
