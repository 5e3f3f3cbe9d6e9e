// Draining 100,000 queued rows into the embedded engine with 1, 4 and 8
// index workers on SQLite and PostgreSQL, against one worker that indexes
// the same documents with the batch sender directly (no queue). Claim
// collisions of the workers (PostgreSQL's NOWAIT locks) are counted.
//
// The documents are object index documents as the object renderer writes
// them for the smallest object of the index_document bench: a book with
// one title and an empty nested table, about 900 bytes each (real objects
// carry more fields and linked objects, so their documents are larger and
// the queue's share of the time smaller); 1,000 distinct ones (the titles
// differ), used in turn. The small pool documents of earlier runs of this
// bench (about 160 bytes) are kept for comparison ("small documents").
#include <atomic>
#include <thread>

#include "api/baseconfig/base_config.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/indexer/client.h"
#include "api/indexer/worker.h"
#include "api/object/codec/index_document.h"
#include "api/object/model/object.h"
#include "api/object/model/value.h"
#include "api/vcontext/output.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/queue/queue.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "db_env.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "paired.h"

namespace indexer_queue_bench {

using vyro::global::Context;
namespace ix = vyro::indexer;

constexpr int kRows = 100'000;
constexpr int kDistinctDocs = 1000;

// Object index documents rendered by the object renderer.
std::vector<std::string> ObjectDocs() {
  using namespace vyro::datamodel::testing;
  namespace object = vyro::object;
  auto bc = std::make_shared<vyro::baseconfig::BaseConfig>();
  for (const char* tag : {"de-DE", "en-US"}) {
    vyro::baseconfig::LanguageConfig lang;
    lang.Language = loca::LanguageTag::Make(tag);
    bc->DatabaseLanguages.push_back(std::move(lang));
  }
  bc->FrontendLanguages = {loca::LanguageTag::Make("de-DE")};
  const Context ctx = Context().With(vyro::baseconfig::kBaseConfigKey, bc);
  auto dm = std::make_shared<vyro::datamodel::Datamodel>();
  dm->Id = 1;
  vyro::datamodel::Table& b = AddTable(*dm, "book", 1);
  vyro::datamodel::Table& p = AddTable(*dm, "person", 2);
  AddColumn(b, "title", "text", 11);
  vyro::datamodel::Table& r = AddNested(b, "refs", 12, 3);
  AddLink(r, "who", p, 31);
  AddColumn(p, "name", "text", 21);
  vyro::datamodel::Mask& book = AddMask(b, "book", 101, true);
  vyro::datamodel::Field& title = AddField(book, *b.ColumnByApiId(11));
  title.StandardOrder = 1;
  title.SearchFulltext = true;
  vyro::datamodel::Field& refs = AddField(book, *b.ColumnByApiId(12));
  refs.SearchExpert = true;
  vyro::datamodel::Field& ref = AddField(AddSubMask(refs), *r.ColumnByApiId(31));
  ref.SearchFulltext = true;
  vyro::datamodel::Mask& person = AddMask(p, "person", 201, true);
  vyro::datamodel::Field& name = AddField(person, *p.ColumnByApiId(21));
  name.StandardOrder = 1;
  name.SearchFulltext = true;
  ref.LinkMask = &person;
  dm->Enrich(ctx);
  auto base = [&](const vyro::datamodel::Mask& m, int64_t sid) {
    auto o = std::make_shared<object::Object>();
    o->Id = o->SystemObjectId = o->ObjectId = sid;
    o->Version = 1;
    o->LatestVersion = true;
    o->Uuid = "uuid-" + std::to_string(sid);
    o->GlobalObjectId = std::to_string(sid) + "@bench";
    o->CreatedAt = object::Time(std::chrono::seconds(1700000000 + sid));
    o->TableApiId = m.Table->ApiId;
    o->context_.datamodel = dm;
    o->SetMask(&m);
    o->Record = std::make_shared<object::Record>();
    return o;
  };
  vyro::vcontext::Output out = vyro::vcontext::OutputIndex(ctx);
  out.StandardLangs = bc->DatabaseLanguages;
  out.PrefLang.Data = out.StandardLangs;
  out.PrefLang.Search = out.StandardLangs;
  std::vector<std::string> docs;
  for (int i = 0; i < kDistinctDocs; ++i) {
    auto o = base(book, kRows + 1 + i);
    auto t = object::NewValue(&book, title);
    t->ValueText = "Book " + std::to_string(i) + " of the archive, volume " + std::to_string(i % 7);
    o->Record->push_back(t);
    o->Record->push_back(object::NewValue(&book, refs));
    docs.push_back(json::Write(object::IndexDocument(ctx, *o, out)));
  }
  return docs;
}

const std::vector<std::string>& Docs() {
  static const std::vector<std::string> docs = ObjectDocs();
  return docs;
}

std::string PoolDoc(int64_t i) {
  const std::string n = std::to_string(i);
  return R"({"_id":)" + n + R"(,"_version":3,"reference":"pool-)" + n +
         R"(","name":{"en-US":"Pool )" + n +
         R"( of the archive"},"_id_parent":1,)"
         R"("__who_read":["u:1","g:2"],"tags":[1,2,3]})";
}

// Which documents the builder hands over: the object documents, or the
// small pool documents.
std::atomic<bool> smallDocs{false};

ix::IndexDocsStat Build(const Context& ctx, std::span<const int64_t> ids,
                        const ix::IndexJobFunc& job) {
  const bool small = smallDocs;
  ix::BatchSender sender(small ? ix::kBaseIndex : ix::kObjectIndex, 16 << 20, job);
  for (int64_t id : ids) {
    auto d = std::make_shared<ix::IndexDoc>();
    d->ID = id;
    if (small) {
      d->Table = "pool";
      d->Doc = PoolDoc(id);
    } else {
      d->Table = "object";
      d->DocID = "object:book:book:" + std::to_string(id);
      d->Doc = Docs()[id % kDistinctDocs];
    }
    sender.Append(ctx, std::move(d));
  }
  sender.SendAndInit(ctx, true);
  return sender.Stat();
}

// The queue of the last drain is empty; before the next reindex fills it
// again, autovacuum has long cleared what the last drain left (PostgreSQL).
void FillQueue(const std::string& type) {
  if (vyro::global::G().DB->Driver == "postgres") {
    vyro::global::G().DB->Exec(rowsmith::Context{}, "VACUUM index_queue");
  }
  vyro::database::ExecWriteTX(Context(), [&](vyro::database::Tx& tx) {
    tx.Exec("DELETE FROM index_queue");
    for (int start = 1; start <= kRows; start += 1000) {
      vyro::queue::IndexQueuer q = vyro::queue::NewIndexQueuer();
      std::vector<int64_t> ids;
      for (int i = start; i < start + 1000; ++i) ids.push_back(i);
      q.AddIDs(type, ids, "index");
      q.Save(tx);
    }
  });
}

}  // namespace indexer_queue_bench

int main(int argc, char** argv) {
  using namespace indexer_queue_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::DbEnv env(
      "vyro_ixqueue_bench", [](vyro::database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) {
        db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
        vyro::database::ExecWriteTX(Context(), [](vyro::database::Tx& tx) {
          vyro::systemconfig::UpdateUUID(tx, "bench");
          vyro::systemconfig::UpdateIndexVersions(tx, {1, 1, 1, 1});
        });
      });
  vyro::global::G().Config.Vyro.Name = "bench";
  const auto dir =
      std::filesystem::temp_directory_path() / ("vyro_ixq_" + std::to_string(getpid()));
  elastic::TransportOptions t;
  t.addresses = {"embedded:" + dir.string()};
  auto es = std::make_shared<ix::ESClient>(std::make_shared<elastic::Transport>(t));
  vyro::global::G().Set(ix::kElasticKey, es);
  for (const char* type : {"object", "pool"}) {
    ix::RegisterBuilder(type, [](const Context& ctx, std::span<const int64_t> ids, int64_t,
                                 const ix::IndexJobFunc& job) { return Build(ctx, ids, job); });
  }
  std::printf(
      "object documents: %zu distinct, %zu bytes on average; small documents %zu bytes\n",
      Docs().size(),
      [] {
        std::size_t n = 0;
        for (const auto& d : Docs()) n += d.size();
        return n / Docs().size();
      }(),
      PoolDoc(kRows).size());
  std::atomic<int64_t> collisions{0};
  ix::WorkerEnv wenv;
  wenv.ObjectsPerJob = 100;
  wenv.CacheContext = [](const Context& ctx) {
    vyro::systemconfig::Config sc;
    vyro::database::ExecReadTX(ctx,
                               [&](vyro::database::Tx& tx) { vyro::systemconfig::Load(tx, sc); });
    return sc.Context(ctx);
  };
  auto drain = [&](int workers) {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        // A worker whose claim collided tries again at once here (its
        // period in the server), until the queue is empty.
        for (;;) {
          const ix::RunReport r = ix::RunIndexer(Context(), wenv);
          if (r.LockConflict) {
            ++collisions;
            continue;
          }
          if (!r.Claims.empty() && r.Claims.back() == 0) return;
        }
      });
    }
  };
  auto direct = [&] {
    const Context ctx = wenv.CacheContext(Context());
    std::vector<int64_t> ids;
    for (int i = 1; i <= kRows; ++i) ids.push_back(i);
    Build(ctx, ids, [](const Context& c, int kind, const ix::IndexDocList& docs) {
      ix::IndexJob(c, kind, docs);
    });
  };
  vyro::bench::Paired paired;
  std::vector<std::pair<std::string, std::function<void()>>> dbs{
      {"sqlite", [&] { env.UseSqlite(); }}};
  if (env.pgDB) dbs.emplace_back("postgres", [&] { env.UsePg(); });
  for (const auto& [name, use] : dbs) {
    // The default claim of 100 rows (the limit applies to it), and, for
    // comparison only, claims of 1000 rows and the small documents.
    struct Case {
      int workers, perJob;
      bool small;
    };
    for (const Case c : {Case{1, 100, false}, Case{4, 100, false}, Case{8, 100, false},
                         Case{1, 1000, false}, Case{1, 100, true}}) {
      paired.Add(
          name + " drain 100000 rows, " + std::to_string(c.workers) + " workers" +
              (c.perJob == 100 ? "" : ", claims of " + std::to_string(c.perJob)) +
              (c.small ? ", small documents" : ""),
          kRows, "row", c.workers == 1 && c.perJob == 100 && !c.small ? 0.7 : 0,
          [&, c, use = use] {
            use();
            wenv.ObjectsPerJob = c.perJob;
            drain(c.workers);
          },
          [&, use = use] {
            use();
            direct();
          },
          [&, c, use = use] {
            use();
            smallDocs = c.small;
            FillQueue(c.small ? "pool" : "object");
          });
    }
  }
  paired.Run();
  std::printf("claim collisions: %lld\n", static_cast<long long>(collisions.load()));
  vyro::global::G().Set(ix::kElasticKey, std::shared_ptr<ix::ESClient>());
  std::filesystem::remove_all(dir);
  return 0;
}
