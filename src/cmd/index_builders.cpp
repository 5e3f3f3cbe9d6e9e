/*
 * Turns database records into JSON documents for the base search index and connects these builders
 * to the indexer. For users, groups, pools and collections, a loader fills a list of finished
 * texts, and Send then wraps them in index documents and passes them to the job function through a
 * batch sender. Terms take a path of their own that keeps memory low and attaches no events, and
 * objects are built by the object package. InstallIndexWorkers registers the builders by type name
 * and sets the hook that runs an index worker, which needs the process configuration to be loaded
 * by the time it runs.
 */
#include "cmd/index_builders.h"

#include <span>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/collection/collection_store.h"
#include "api/collection/contents/validity.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/worker.h"
#include "api/object/index/index_job.h"
#include "api/object/index/term_index.h"
#include "api/object/store/unique.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_store.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/event/event.h"
#include "json/codec.h"
#include "json/encode_to.h"
#include "json/json.h"
#include "server/apiserver/server.h"
#include "server/apiserver/workers.h"

namespace vyro::cmd {
namespace {

using global::Context;

// One record on its way from a loader to Send. It owns its JSON text, so nothing in it points back
// to row objects once the transaction is over.
struct Built {
  int64_t id;
  int64_t version;
  std::string json;
};

// Sends the loaded documents of one type to the base write index, each with
// its OBJECT_INDEX event, in batches bounded by maxMem. Documents are
// loaded first, in a read transaction, and sent after it closed.
indexer::IndexDocsStat Send(const Context& ctx, const std::string& type,
                            const std::vector<Built>& built, int64_t priority,
                            const indexer::IndexJobFunc& job) {
  // Read from the process configuration on each call, so a builder call uses the limit in force at
  // that moment.
  const uint64_t maxMem = global::G().Config.Section(indexer::kElasticSection).MaxMem.Bytes();
  indexer::BatchSender sender(indexer::kBaseIndex, maxMem, job);
  for (const Built& b : built) {
    // Each record gets a fresh document, because ownership passes to the sender at Append.
    auto d = std::make_shared<indexer::IndexDoc>();
    d->Table = type;
    d->ID = b.id;
    // A copy, since the list is const: until the list goes away, a text can exist both there and
    // in the sender.
    d->Doc = b.json;
    d->Event = std::make_shared<event::Event>();
    d->Event->Type = event::OBJECT_INDEX;
    d->Event->Basetype = type;
    d->Event->ObjectId = b.id;
    d->Event->ObjectVersion = b.version;
    // The sign of the priority decides whether the event can be polled: 0 and 5 give true, -1
    // gives false. The number itself is kept in Info in either case.
    d->Event->Pollable = priority >= 0;
    d->Event->Info = event::Info{{"Priority", priority}};
    sender.Append(ctx, std::move(d));
  }
  // Sends what the last batch still holds, so the statistics are read after it. It also runs when
  // no record was loaded, for instance when the ids have been deleted meanwhile.
  sender.SendAndInit(ctx, true);
  return sender.Stat();
}

// Makes a builder out of a type name and a loader called as load(ctx, ids, out). Both are captured
// by value because the returned function stays in the indexer's table long after this call. An
// exception from the loader leaves before Send, so nothing of that call is sent.
template <class Load>
indexer::BuilderFunc Builder(std::string type, Load load) {
  return [type, load](const Context& ctx, std::span<const int64_t> ids, int64_t priority,
                      const indexer::IndexJobFunc& job) {
    std::vector<Built> built;
    // The loaders pass the ids on as a query argument and take a vector, while the indexer hands
    // over a span.
    std::vector<int64_t> list(ids.begin(), ids.end());
    load(ctx, list, built);
    return Send(ctx, type, built, priority, job);
  };
}

}  // namespace

indexer::IndexDocsStat CreateTermIndexJobs(const Context& ctx, std::span<const int64_t> ids,
                                           int64_t /*priority*/, const indexer::IndexJobFunc& job) {
  // Declared outside the lambda so that the terms outlive the read transaction that loads them.
  std::vector<object::DumpTerm> terms;
  database::ExecReadTX(
      ctx, [&](database::Tx& tx) { terms = object::loadTermsByIds(tx, ids, true, false); });
  const uint64_t maxMem = global::G().Config.Section(indexer::kElasticSection).MaxMem.Bytes();
  indexer::BatchSender sender(indexer::kBaseIndex, maxMem, job);
  for (object::DumpTerm& t : terms) {
    auto d = std::make_shared<indexer::IndexDoc>();
    d->Table = "term";
    d->ID = t.Term.ID;
    // Covers the building of one document. Errors from Append and from the final send are thrown
    // outside it and keep their own text.
    try {
      // The contexts of a common word run to thousands of texts: they move
      // into the document instead of being copied.
      std::vector<std::string> contexts = std::move(t.Context);
      // The contexts have already been moved out, so this conversion sees an empty list and copies
      // none of them; the next line attaches them to the result.
      object::TermApi doc = object::ObjectToApiIndex(t);
      doc.Term.Context = std::move(contexts);
      // Estimates the length of the JSON so that the string rarely has to grow. A word of 5 bytes
      // with contexts of 10 and 20 bytes gives 64 + 5 + 13 + 23 = 105. It is no limit: a longer
      // text, for example one with many escapes, still fits by reallocating.
      size_t size = 64 + doc.Term.Term.size();
      for (const std::string& c : doc.Term.Context) size += c.size() + 3;
      d->Doc.reserve(size);
      json::EncodeTo(d->Doc, doc, false);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Marshal failedd");
    }
    sender.Append(ctx, std::move(d));
    t = {};  // its document is built; the contexts may be long
  }
  sender.SendAndInit(ctx, true);
  return sender.Stat();
}

// The type name appears twice in the calls below: the first is the key of the indexer's table, the
// second goes into the document's Table and the event's Basetype. The two have to agree.
void InstallIndexWorkers() {
  indexer::RegisterBuilder(
      "user", Builder("user", [](const Context& ctx, const std::vector<int64_t>& ids,
                                 std::vector<Built>& out) {
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          for (const auto& u : user::LoadUsersByIds(tx, ids)) {
            // The JSON is written while the transaction is open, and what leaves the lambda is
            // plain text with its id and version.
            out.push_back({u->Id, u->Version, json::Write(user::ObjectToApiIndex(*u))});
          }
        });
      }));
  indexer::RegisterBuilder(
      "group", Builder("group", [](const Context& ctx, const std::vector<int64_t>& ids,
                                   std::vector<Built>& out) {
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          group::GroupList list;
          list.Load(tx,
                    group::LoadContext{.RightList = true, .Where = "id IN ?", .WhereArgs = {ids}});
          // The list holds just what the query matched, so an id without a row yields no document
          // and no event.
          for (const auto& g : list) {
            out.push_back(
                {g->Id, g->Version, json::Write(json::Encode(group::ObjectToApiIndex(*g)))});
          }
        });
      }));
  indexer::RegisterBuilder(
      "pool", Builder("pool", [](const Context& ctx, const std::vector<int64_t>& ids,
                                 std::vector<Built>& out) {
        database::ExecReadTX(ctx, [&](database::Tx& tx) {
          pool::PoolList list;
          // The column carries the alias a of the pool loader's query.
          pool::Load(tx, list,
                     pool::LoadContext{.Where = pool::Condition("a.id IN ?"), .WhereArgs = {ids}});
          for (const auto& p : list) {
            out.push_back(
                {p->Id, p->Version, json::Write(json::Encode(pool::ObjectToApiIndex(*p)))});
          }
        });
      }));
  indexer::RegisterBuilder(
      "collection", Builder("collection", [](const Context& ctx, const std::vector<int64_t>& ids,
                                             std::vector<Built>& out) {
        // No transaction is opened here; the collection package gets the context and calls back
        // once per document. The text is moved into the list, and sending starts after the last
        // callback.
        collection::CreateColIndexJobs(ctx, ids,
                                       [&](int64_t id, int64_t version, std::string json) {
                                         out.push_back({id, version, std::move(json)});
                                       });
      }));

  // These two have the full builder signature and use the job function themselves, so they bypass
  // Builder and Send.
  indexer::RegisterBuilder("object", object::CreateObjIndexJobs);
  indexer::RegisterBuilder("term", CreateTermIndexJobs);

  // The constraint rows of a save that let unique-key violations pass.
  indexer::RegisterConstraintCheck([](database::Tx& tx, std::span<const int64_t> ids) {
    object::ConstraintCheck(tx, std::vector<int64_t>(ids.begin(), ids.end()));
  });

  // The queued grant-rights checks of collections: flag, never refuse.
  indexer::RegisterCollectionGrantCheck([](database::Tx& tx, std::span<const int64_t> ids) {
    collection::contents::CheckCollectionObjectsGrantRights(tx, ids, false);
  });

  // The worker number is ignored, so index workers all run with the same settings. The lambdas
  // hold the server by reference and env is local, so both must last until RunIndexer returns.
  apiserver::Hooks().IndexWorker = [](const Context& ctx, apiserver::Server& s, int) {
    indexer::WorkerEnv env;
    env.CacheContext = [&s](const Context& c) { return s.cacheContext(c); };
    env.CompileStatus = [&s](const Context& c) { return s.CompileStatus(c); };
    // Read once when the worker starts; a worker already running keeps its value.
    env.ObjectsPerJob = global::G().Config.Section(indexer::kElasticSection).ObjectsPerJob;
    env.IdleWait = std::chrono::seconds(10);
    indexer::RunIndexer(ctx, env);
  };
}

}  // namespace vyro::cmd
