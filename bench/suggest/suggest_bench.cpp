// Token suggestions and the term job over N term documents (default
// 500,000; TERMS=n) of a pool-managed type with three masks in 20 pools,
// in the embedded engine with the system's own index settings and base
// mapping. The words are made-up words of realistic lengths (2 to 24
// letters, most of 5 to 10) whose uses follow Zipf's law (the k-th most
// used word in about 1/k of the uses, the short words the common ones),
// spread over a text, a localized text (two languages) and a string
// column of objects in the 20 pools, so that a common word carries
// hundreds of contexts and most words a few.
//
// The term job (rows "term" and "object_term" in SQLite, or DB=postgres
// with VYRO_TEST_PG_DSN from scripts/test-servers):
//   ours      CreateTermIndexJobs over claims of 100 ids (the workers'
//             default), the documents carried and sent through the index
//             job in requests of 5 MB, as the index worker does
//   baseline  the engine's bulk of the same documents (captured from
//             ours) in requests of 5 MB, from as many threads as the
//             index job sends with
// on a sample of 20,000 ids across the vocabulary, alternately, in an
// index that holds all N documents; "of bare" is the baseline's time
// over ours, i.e. our terms/s as a share of the engine's (target at least
// 0.5). The time of the first fill of all N documents by the job is
// printed beside.
//
// The suggestions: a plain user whose groups may use two of the masks in
// 10 of the 20 pools types "<word> <beginning>" (a word drawn by use, its
// first 2 to 5 letters), default mode, limit 10.
//   ours      Suggest in a read transaction (best-mask and context
//             filter, field lookups, the token search with its hits read
//             and beside it the read filter's collection read-back, the
//             check that readable objects hold the words) and the answer
//             written as JSON
//   baseline  the engine's own time for the identical token search body
//             (captured from ours through the request log of a second
//             client: the request on the term documents that asks for the
//             highlighted token)
// alternately on each of 1 and 8 threads; p50 and p95 in milliseconds and
// ours over the baseline (target at most 1.3). Beside it, ours over the
// engine's time for every request ours sent (the token search, the read
// filter's collection read-back and the readability check, all captured),
// one after the other, and the engine's time for the read-back and for
// the check alone. Run under taskset on the
// cores you were given. PROFILE_JOB=<seconds> runs only the term job on
// its sample for that long, for a profiler; PROFILE_SUGGEST=<seconds> only
// our suggestions on one thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "api/acl/right_list.h"
#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/datamodel.h"
#include "api/datamodel/mapping.h"
#include "api/datamodel/test_support.h"
#include "api/group/group.h"
#include "api/indexer/bulk.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/indexer.h"
#include "api/indexer/worker.h"
#include "api/object/codec/index_document.h"
#include "api/object/codec/object_to_api.h"
#include "api/object/model/load_context.h"
#include "api/object/model/object.h"
#include "api/object/rights/object_rights.h"
#include "api/object/store/object_load.h"
#include "api/objecttype/objecttype.h"
#include "api/pool/pool.h"
#include "api/search/object_search.h"
#include "api/search/suggest.h"
#include "api/tag/tag.h"
#include "api/user/session.h"
#include "api/user/user.h"
#include "api/vcontext/output.h"
#include "base/test_support.h"
#include "cmd/index_builders.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "embedded_engine.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"
#include "paired.h"
#include "sessions.h"

namespace suggest_bench {

using namespace vyro;
using global::Context;
namespace bj = boost::json;

constexpr int kPools = 20;
constexpr int kUsablePools = 10;
constexpr int kGroups = 5;
constexpr int kObjects = 200'000;
constexpr int kClaim = 100;           // ids per claim of the index worker
constexpr size_t kFlush = 5'000'000;  // bytes per bulk request
constexpr int kSampleEvery = 25;      // the term job's sample: every 25th id
constexpr int kQueries = 400;
constexpr int kRounds = 40;  // per thread and side
const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";

// Made-up words: syllables of a consonant cluster and a vowel, cut to a
// length drawn around 8 letters; N distinct ones, the shorter ones first
// (with some noise), since the common words of a language are short.
std::vector<std::string> Vocabulary(int n, std::mt19937& rng) {
  static const char* onsets[] = {"b",   "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",
                                 "n",   "p",  "r",  "s",  "t",  "v",  "w",  "z",  "st",
                                 "sch", "br", "tr", "kl", "gr", "pf", "sp", "ch", "fr"};
  static const char* nuclei[] = {"a", "e", "i", "o", "u", "ei", "au", "ie", "ä", "ö", "ü", "en"};
  static const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "ng", "ck", "ch"};
  std::lognormal_distribution<double> len(std::log(7.5), 0.38);
  std::uniform_int_distribution<size_t> o(0, std::size(onsets) - 1), v(0, std::size(nuclei) - 1),
      c(0, std::size(codas) - 1);
  std::unordered_set<std::string> seen;
  std::vector<std::pair<double, std::string>> ranked;
  std::normal_distribution<double> noise(0, 2.0);
  while (static_cast<int>(ranked.size()) < n) {
    const size_t target = std::clamp<size_t>(static_cast<size_t>(len(rng)), 2, 24);
    std::string w;
    while (w.size() < target) {
      w += onsets[o(rng)];
      w += nuclei[v(rng)];
      if (rng() % 3 == 0) w += codas[c(rng)];
    }
    if (w.size() > target + 2) w.resize(target + 2);
    while (!w.empty() && (static_cast<unsigned char>(w.back()) & 0xC0) == 0xC0) w.pop_back();
    if (w.size() < 2 || !seen.insert(w).second) continue;
    ranked.emplace_back(static_cast<double>(w.size()) + noise(rng), std::move(w));
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& [rank, w] : ranked) out.push_back(std::move(w));
  return out;
}

struct World {
  std::shared_ptr<datamodel::Datamodel> model = std::make_shared<datamodel::Datamodel>();
  Context root, user;
};

// The row of a usable pool: "read" on items, the use of two masks.
std::shared_ptr<acl::Right> Row(std::shared_ptr<const acl::Who> who) {
  return bench::ReadAndMaskRow(std::move(who), 1, {101, 102});
}

// item (1, in pools): title text (11), summary localized text (12),
// keyword string (13). Masks (each holds every column): "item" (101)
// shows the title and searches all three, "short" (102) shows the title
// only, "full" (103) shows and searches all.
World Build(const Context& base) {
  World w;
  w.model->Id = 9;
  datamodel::Table& t = datamodel::testing::AddTable(*w.model, "item", 1);
  t.Pool = true;
  datamodel::testing::AddColumn(t, "title", "text", 11);
  datamodel::testing::AddColumn(t, "summary", "text_l10n", 12);
  datamodel::testing::AddColumn(t, "keyword", "string", 13);
  const auto field = [&](datamodel::Mask& m, int64_t col, int order, bool search) {
    datamodel::Field& f = datamodel::testing::AddField(m, *t.ColumnByApiId(col));
    f.StandardOrder = order;
    f.SearchExpert = f.SearchFulltext = search;
  };
  datamodel::Mask& item = datamodel::testing::AddMask(t, "item", 101, true);
  field(item, 11, 1, true);
  field(item, 12, 0, true);
  field(item, 13, 0, true);
  datamodel::Mask& shortMask = datamodel::testing::AddMask(t, "short", 102);
  field(shortMask, 11, 1, false);
  field(shortMask, 12, 0, false);
  field(shortMask, 13, 0, false);
  datamodel::Mask& full = datamodel::testing::AddMask(t, "full", 103);
  field(full, 11, 1, true);
  field(full, 12, 2, true);
  field(full, 13, 3, true);
  w.model->Enrich(Context());

  auto ot = std::make_shared<objecttype::Objecttype>();
  ot->ApiId = 1;
  ot->Table = &t;
  objecttype::ObjecttypeList types{ot};
  pool::PoolList pools;
  for (int i = 1; i <= kPools; ++i) {
    auto p = std::make_shared<pool::Pool>();
    p->Id = i;
    p->CompiledRightList.push_back(
        Row(acl::Who::NewWhoFromId({}, i <= kUsablePools ? 101 + i % kGroups : 900)));
    pools.push_back(p);
  }
  const Context ctx = types.Context(datamodel::ContextCurrent(base, w.model))
                          .WithValue(pool::kPoolListKey, pools)
                          .WithValue(tag::kTagListKey, tag::TagList{});
  w.user = ctx.WithValue(user::kSessionKey, bench::GroupMemberSession(kGroups));
  w.root = ctx.WithValue(user::kSessionKey, bench::RootSession());
  return w;
}

// The rows of the words and their uses: word k (by rank) used about
// kObjects*8/(k*H) times (at least once), each use in a random object with
// its pool, in one of the columns (the localized one in one of two
// languages). Returns the number of use rows.
int64_t Fill(database::testing::TestDB& db, const std::vector<std::string>& words,
             std::mt19937& rng, std::vector<std::string>& texts) {
  texts.assign(kObjects + 1, std::string());
  const int n = static_cast<int>(words.size());
  // Statements of 1,000 rows, 100 statements per transaction.
  std::string batch;
  int statements = 0;
  auto exec = [&](std::string sql, bool last) {
    if (!sql.empty()) {
      batch += sql + ";";
      ++statements;
    }
    if ((last || statements == 100) && statements > 0) {
      db.Exec("BEGIN;" + batch + "COMMIT;");
      batch.clear();
      statements = 0;
    }
  };
  for (int from = 0; from < n; from += 1000) {
    std::string sql = "INSERT INTO term (id, term) VALUES ";
    for (int i = from; i < std::min(n, from + 1000); ++i) {
      sql +=
          std::string(i == from ? "" : ",") + "(" + std::to_string(i + 1) + ", '" + words[i] + "')";
    }
    exec(std::move(sql), false);
  }
  exec("", true);
  double h = 0;
  for (int k = 1; k <= n; ++k) h += 1.0 / k;
  const double total = 8.0 * kObjects;
  std::uniform_int_distribution<int> object(1, kObjects), column(0, 3);
  std::unordered_set<std::string> seen;
  std::string sql;
  int rows = 0, inStatement = 0;
  int64_t all = 0;
  auto flush = [&] {
    if (inStatement == 0) return;
    exec(std::move(sql), false);
    sql.clear();
    inStatement = 0;
  };
  for (int k = 1; k <= n; ++k) {
    const int uses = std::max(1, static_cast<int>(total / (k * h)));
    for (int u = 0; u < uses; ++u) {
      const int sid = object(rng);
      const int c = column(rng);
      const int64_t col = c == 0 ? 11 : c == 3 ? 13 : 12;
      const std::string lang = c == 1 ? "de-DE" : c == 2 ? "en-US" : "";
      const std::string key =
          std::to_string(sid) + "." + std::to_string(col) + "." + std::to_string(k) + "." + lang;
      if (!seen.insert(key).second) continue;
      std::string& text = texts[sid];
      if (text.find(words[k - 1]) == std::string::npos) {
        if (!text.empty()) text += ' ';
        text += words[k - 1];
      }
      if (inStatement == 0) {
        sql =
            "INSERT INTO object_term (system_object_id, column_api_id, term_id, pool_id, lang) "
            "VALUES ";
      }
      sql += std::string(inStatement == 0 ? "" : ",") + "(" + std::to_string(sid) + ", " +
             std::to_string(col) + ", " + std::to_string(k) + ", " +
             std::to_string(sid % kPools + 1) + ", '" + lang + "')";
      ++rows, ++all;
      if (++inStatement == 1000) flush();
    }
    if (seen.size() > 4'000'000) seen.clear();  // the uses of a word are drawn together
  }
  flush();
  exec("", true);
  (void)rows;
  return all;
}

// The objects the term rows count, stored and indexed as the index worker
// indexes them: a suggestion is offered to a user only when a search as
// that user finds a readable object holding the word. Each object's title
// holds every word of its uses (whatever column the use names), so that
// the check finds what the term documents count; pool as in the term rows.
void FillObjects(database::testing::TestDB& db, const indexer::ESClient& es, const World& w,
                 const systemconfig::IndexNames& names, const std::vector<std::string>& texts) {
  std::string sql;
  for (int p = 1; p <= kPools; ++p) {
    sql +=
        "INSERT INTO pool (id, version, created_at, name, comment, custom_data, is_system_pool, "
        "owner_user_id, private_transitions, private_tags, private_acl) VALUES (" +
        std::to_string(p) +
        ", 1, CURRENT_TIMESTAMP, '{}', '', '{}', FALSE, 900001, FALSE, FALSE, FALSE);";
  }
  // The first row brings the owner and the table rows the others refer to.
  db.Exec(setup::testing::ObjectRows({{1, 1, 1}}) + sql);
  db.Exec("UPDATE object SET pool_id = 2 WHERE id = 1");
  int64_t valueId = 0;
  for (int from = 1; from <= kObjects; from += 1000) {
    std::string objects, values;
    for (int sid = from; sid < std::min(kObjects + 1, from + 1000); ++sid) {
      const std::string id = std::to_string(sid);
      if (sid > 1) {
        objects += std::string(objects.empty() ? "" : ",") + "(" + id + ", 900001, 1, " + id +
                   ", 1, FALSE, TRUE, " + id + ", 900001, CURRENT_TIMESTAMP, '', '', 'u" + id +
                   "', " + std::to_string(sid % kPools + 1) + ")";
      }
      if (texts[sid].empty()) continue;
      values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(++valueId) + ", " +
                id + ", 900001, 11, 1, NULL, '" + texts[sid] + "')";
    }
    std::string batch = "BEGIN;";
    if (!objects.empty()) {
      batch +=
          "INSERT INTO object (id, datamodel_id, table_api_id, system_object_id, version, "
          "private_acl, latest_version, object_id, owner_user_id, created_at, comment, "
          "comment_deleted, uuid, pool_id) VALUES " +
          objects + ";";
    }
    if (!values.empty()) {
      batch +=
          "INSERT INTO value (id, object_id, datamodel_id, column_api_id, type, \"int\", text) "
          "VALUES " +
          values + ";";
    }
    db.Exec(batch + "COMMIT;");
  }
  const datamodel::Mask* mask = w.model->MaskByApiId(101);
  vcontext::Output out = vcontext::OutputIndex(w.root);
  out.Mask = mask;
  out.StandardLangs = w.root.Get(baseconfig::kBaseConfigKey).DatabaseLanguages;
  for (int from = 1; from <= kObjects; from += 1000) {
    object::ObjectList list;
    for (int sid = from; sid < std::min(kObjects + 1, from + 1000); ++sid) {
      auto o = std::make_shared<object::Object>();
      o->SystemObjectId = sid;
      list.push_back(o);
    }
    std::string body;
    database::ExecReadTX(w.root, [&](database::Tx& tx) {
      object::LoadContext lc = object::LoadContextByFormat("index");
      lc.Mask = mask;
      object::Load(tx, list, lc);
      auto cache = object::NewRenderCache();
      for (auto& o : list) {
        o->CompiledRightList = object::CompileRightList(tx.Ctx(), *o);
        body +=
            json::Write(bj::object{
                {"index",
                 bj::object{{"_index", names.ObjectRead},
                            {"_id", "object:item:item:" + std::to_string(o->SystemObjectId)}}}}) +
            "\n" + json::Write(object::IndexDocument(tx.Ctx(), *o, out, cache)) + "\n";
      }
    });
    const elastic::Reply r = es.Transport().Send("POST", "/_bulk", body);
    if (r.status != 200 || r.body.find("\"errors\":true") != std::string::npos) {
      std::fprintf(stderr, "object bulk failed: %s\n", r.body.substr(0, 300).c_str());
      std::exit(1);
    }
  }
}

// The index worker's hand-over: the documents of successive claims are
// carried and sent through the index job once 5 MB are pending, and at
// the end.
struct CarriedJob {
  indexer::IndexDocList pending;
  size_t bytes = 0;
  indexer::IndexDocList* capture = nullptr;

  indexer::IndexJobFunc Func() {
    return [this](const Context&, int, const indexer::IndexDocList& docs) {
      for (const auto& d : docs) {
        bytes += d->Doc.size();
        pending.push_back(d);
        if (capture != nullptr) capture->push_back(d);
      }
    };
  }
  void SendIfDue(const Context& ctx, bool end) {
    if (pending.empty() || (!end && bytes < kFlush)) return;
    indexer::IndexJob(ctx, indexer::kBaseIndex, pending);
    pending.clear();
    bytes = 0;
  }
};

void RunTermJob(const Context& ctx, const std::vector<int64_t>& ids,
                indexer::IndexDocList* capture = nullptr) {
  CarriedJob carry;
  carry.capture = capture;
  const indexer::IndexJobFunc job = carry.Func();
  for (size_t at = 0; at < ids.size(); at += kClaim) {
    const std::span<const int64_t> claim(ids.data() + at,
                                         std::min<size_t>(kClaim, ids.size() - at));
    cmd::CreateTermIndexJobs(ctx, claim, 0, job);
    carry.SendIfDue(ctx, false);
  }
  carry.SendIfDue(ctx, true);
}

// The bulk bodies of the documents, about 5 MB each.
std::vector<std::string> BulkBodies(const indexer::IndexDocList& docs) {
  std::vector<std::string> out(1);
  for (const auto& d : docs) {
    if (out.back().size() >= kFlush) out.emplace_back();
    std::string& b = out.back();
    b += R"({"index":{"_id":")" + (d->DocID.empty() ? d->CompileDocID() : d->DocID) + "\"}}\n";
    b += d->Doc;
    b += '\n';
  }
  return out;
}

// The bodies sent from `threads` threads, each taking the next body.
void SendBodies(const elastic::Transport& t, const std::string& index,
                const std::vector<std::string>& bodies, unsigned threads) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < std::min<size_t>(threads, bodies.size()); ++i) {
    pool.emplace_back([&] {
      for (size_t b; (b = next++) < bodies.size();) {
        const elastic::Reply r = t.Send("POST", "/" + index + "/_bulk", bodies[b]);
        if (r.status != 200 || r.body.find("\"errors\":true") != std::string::npos) {
          std::fprintf(stderr, "bulk failed: %s\n", r.body.substr(0, 300).c_str());
          std::exit(1);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
}

struct Stat {
  double p50, p95;
};
Stat Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

struct Query {
  std::string request;  // the suggest request
  std::string target;   // of the token search, as ours sent it
  std::string body;
  // The other engine requests of the read rule, in the order sent: the
  // collection read-back of the read filter and, when the token search
  // found words, the readability check on the object index.
  std::vector<std::pair<std::string, std::string>> checks;  // target, body
  std::vector<bool> onObjects;  // per check: whether on the object index
};

// The requests, and the token search each sent, read back from the JSON
// request log of a second client of the same engine.
std::vector<Query> Queries(const World& w, const std::vector<std::string>& words,
                           const std::string& dir, const std::shared_ptr<indexer::ESClient>& es,
                           const std::string& baseIndex, const std::string& objectIndex,
                           std::mt19937& rng) {
  std::vector<double> weights;
  weights.reserve(words.size());
  for (size_t k = 1; k <= words.size(); ++k) weights.push_back(1.0 / static_cast<double>(k));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  std::uniform_int_distribution<size_t> cut(2, 5);
  std::ostringstream log;
  indexer::ElasticClientSettings settings;
  settings.Addresses = {"embedded:" + dir};
  settings.RequestLogger = indexer::ElasticRequestLogger::kJSON;
  indexer::ClientOptions options;
  options.RequestLogTo = &log;
  const std::shared_ptr<indexer::ESClient> logged =
      indexer::NewClient(global::Context(), settings, options);
  global::G().Set(indexer::kElasticKey, logged);
  std::vector<Query> out;
  for (int i = 0; i < kQueries; ++i) {
    const std::string& first = words[zipf(rng)];
    const std::string& last = words[zipf(rng)];
    std::string begin = last.substr(0, std::min(last.size(), cut(rng)));
    while (!begin.empty() && (static_cast<unsigned char>(begin.back()) & 0xC0) == 0xC0) {
      begin.pop_back();
    }
    Query q;
    q.request = json::Write(bj::object{{"query", first + " " + begin}});
    search::SuggestReq req;
    json::Decode(json::ParseStrict(q.request), req);
    search::SuggestRes res;
    log.str("");
    database::ExecReadTX(global::WithTimers(w.user),
                         [&](database::Tx& tx) { search::Suggest(tx, req, res); });
    std::istringstream lines(log.str());
    for (std::string line; std::getline(lines, line);) {
      const bj::value entry = json::ParseStrict(line);
      const std::string url(entry.at("url").at("full").as_string());
      if (url.find("/_search") == std::string::npos) continue;
      const std::string target =
          url.substr(url.find("/", std::string("embedded:").size() + dir.size()));
      std::string body(entry.at("http").at("request").at("body").as_string());
      // The token search is the one on the term documents that asks for
      // the highlighted token.
      if (q.body.empty() && target.find(baseIndex) != std::string::npos &&
          body.find("\"highlight\"") != std::string::npos) {
        q.target = target;
        q.body = std::move(body);
      } else {
        q.onObjects.push_back(target.find(objectIndex) != std::string::npos);
        q.checks.emplace_back(target, std::move(body));
      }
    }
    if (q.body.empty()) {
      std::fprintf(stderr, "no token search captured for %s\n", q.request.c_str());
      std::exit(1);
    }
    out.push_back(std::move(q));
  }
  global::G().Set(indexer::kElasticKey, es);
  return out;
}

void MeasureSuggest(const World& w, const indexer::ESClient& es, const std::vector<Query>& queries,
                    int threads) {
  std::vector<std::vector<double>> ours(threads), base(threads), both(threads);
  // The engine's time for the read-back pages and for the readability
  // check of each round, taken within the all-requests call.
  std::vector<std::vector<double>> readBack(threads), check(threads);
  std::vector<size_t> tokens(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Query& q = queries[(t * kRounds + i) % queries.size()];
        auto oursCall = [&] {
          search::SuggestReq req;
          json::Decode(json::ParseStrict(q.request), req);
          search::SuggestRes res;
          database::ExecReadTX(global::WithTimers(w.user),
                               [&](database::Tx& tx) { search::Suggest(tx, req, res); });
          const std::string answer = json::Write(json::Encode(res));
          tokens[t] += res.Suggestions.Tokens ? res.Suggestions.Tokens->size() : 0;
          (void)answer;
        };
        auto baseCall = [&] {
          const elastic::Reply r = es.Transport().Send("POST", q.target, q.body);
          if (r.status != 200) std::exit(1);
        };
        double onBase = 0, onObjects = 0;
        auto bothCall = [&] {
          baseCall();
          onBase = onObjects = 0;
          for (size_t k = 0; k < q.checks.size(); ++k) {
            const auto& [target, body] = q.checks[k];
            const double took = bench::SecondsOfCall([&] {
              if (es.Transport().Send("POST", target, body).status != 200) std::exit(1);
            });
            (q.onObjects[k] ? onObjects : onBase) += took;
          }
        };
        double a, b, c;
        if ((i + t) % 2 == 0) {
          a = bench::SecondsOfCall(oursCall);
          b = bench::SecondsOfCall(baseCall);
          c = bench::SecondsOfCall(bothCall);
        } else {
          c = bench::SecondsOfCall(bothCall);
          b = bench::SecondsOfCall(baseCall);
          a = bench::SecondsOfCall(oursCall);
        }
        ours[t].push_back(a * 1e3);
        base[t].push_back(b * 1e3);
        both[t].push_back(c * 1e3);
        readBack[t].push_back(onBase * 1e3);
        check[t].push_back(onObjects * 1e3);
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<double> o, b, c, r, k;
  size_t found = 0;
  for (int t = 0; t < threads; ++t) {
    o.insert(o.end(), ours[t].begin(), ours[t].end());
    b.insert(b.end(), base[t].begin(), base[t].end());
    c.insert(c.end(), both[t].begin(), both[t].end());
    r.insert(r.end(), readBack[t].begin(), readBack[t].end());
    k.insert(k.end(), check[t].begin(), check[t].end());
    found += tokens[t];
  }
  const Stat so = Of(o), sb = Of(b), sc = Of(c), sr = Of(r), sk = Of(k);
  std::printf(
      "  %d client(s): ours p50 %7.2f ms p95 %7.2f ms | engine p50 %7.2f ms p95 %7.2f ms | "
      "ours/engine p50 %.2f p95 %.2f (target <= 1.3) | %.1f tokens per answer\n"
      "               engine, all requests of ours p50 %7.2f ms p95 %7.2f ms | "
      "ours/that p50 %.2f p95 %.2f\n"
      "               of them collection read-back p50 %7.2f ms, readability check p50 %7.2f "
      "ms\n",
      threads, so.p50, so.p95, sb.p50, sb.p95, so.p50 / sb.p50, so.p95 / sb.p95,
      static_cast<double>(found) / static_cast<double>(o.size()), sc.p50, sc.p95, so.p50 / sc.p50,
      so.p95 / sc.p95, sr.p50, sk.p50);
}

}  // namespace suggest_bench

int main(int argc, char** argv) {
  using namespace suggest_bench;
  benchmark::Initialize(&argc, argv);
  global::G().Logger = logging::Logger();  // quiet
  global::G().Config.Vyro.Name = "vyro";
  global::G().Config.Vyro.Resources = kResources;
  global::G().Config.Section(indexer::kElasticSection).MaxMem = datasize::ByteSize(64 << 20);
  const char* env = std::getenv("TERMS");
  const int n = env != nullptr ? std::atoi(env) : 500'000;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  // As many idle connections as clients, as the shipped configuration
  // keeps one per listener thread.
  const char* driver = std::getenv("DB");
  const std::string dbName = driver != nullptr && *driver ? driver : "sqlite3";
  database::testing::TestDB db(dbName, 0, 16);
  db.Exec(setup::testing::SchemaScript(db.pg()));
  const bench::EmbeddedEngine engine;
  const std::shared_ptr<indexer::ESClient>& es = engine.Es();
  const systemconfig::Config& sc = engine.Config();
  auto bc = bench::BaseConfigWithLanguages({"de-DE", "en-US"});
  const Context base = sc.Context(Context()).With(baseconfig::kBaseConfigKey, bc);
  const World w = Build(base);
  engine.SetupReadIndexes(w.root, true);

  std::mt19937 rng(11);
  std::vector<std::string> words;
  int64_t uses = 0;
  std::vector<std::string> texts;
  const double filled = bench::SecondsOfCall([&] {
    words = Vocabulary(n, rng);
    uses = Fill(db, words, rng, texts);
    FillObjects(db, *es, w, sc.IndexNames, texts);
    // The statistics and visibility map that autovacuum keeps on a server
    // in use.
    if (db.pg()) {
      db.Exec("VACUUM ANALYZE term");
      db.Exec("VACUUM ANALYZE object_term");
    }
  });
  size_t letters = 0;
  for (const auto& word : words) letters += word.size();
  std::printf(
      "%s: %d words (%.1f bytes each on average), %lld uses; rows and %d indexed objects in %.0f "
      "s\n",
      dbName.c_str(), n, static_cast<double>(letters) / n, static_cast<long long>(uses), kObjects,
      filled);

  std::vector<int64_t> all(n);
  for (int i = 0; i < n; ++i) all[i] = i + 1;
  const double first = bench::SecondsOfCall([&] { RunTermJob(w.root, all); });
  if (es->Request(w.root, "POST", "/_refresh", "").status != 200) std::exit(1);
  std::printf("first fill by the term job: %d documents in %.1f s, %.0f terms/s\n", n, first,
              n / first);

  std::vector<int64_t> sample;
  for (int i = 1; i <= n; i += kSampleEvery) sample.push_back(i);
  indexer::IndexDocList captured;
  RunTermJob(w.root, sample, &captured);
  const std::vector<std::string> bodies = BulkBodies(captured);
  size_t bytes = 0;
  for (const auto& b : bodies) bytes += b.size();
  const unsigned senders = std::max(1u, std::thread::hardware_concurrency());
  std::printf(
      "term job sample: %zu documents, %.1f MB of bulk bodies in %zu requests, %u senders\n",
      captured.size(), static_cast<double>(bytes) / 1e6, bodies.size(), senders);
  if (const char* p = std::getenv("PROFILE_JOB"); p != nullptr && *p) {
    // Only the term job, over and over, for a profiler to watch.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(p));
    while (std::chrono::steady_clock::now() < until) RunTermJob(w.root, sample);
    return 0;
  }
  bench::Paired paired;
  paired.Add(
      "term job, " + std::to_string(sample.size()) + " terms", static_cast<double>(sample.size()),
      "tm", 0.5, [&] { RunTermJob(w.root, sample); },
      [&] { SendBodies(es->Transport(), sc.IndexNames.BaseWrite, bodies, senders); });
  paired.Run();
  if (es->Request(w.root, "POST", "/_refresh", "").status != 200) std::exit(1);

  const std::vector<Query> queries =
      Queries(w, words, engine.Dir(), es, sc.IndexNames.BaseRead, sc.IndexNames.ObjectRead, rng);
  if (const char* p = std::getenv("PROFILE_SUGGEST"); p != nullptr && *p) {
    // Only our suggestions, over and over on one thread, for a profiler.
    std::printf("profiling\n");
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(p));
    for (size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
      search::SuggestReq req;
      json::Decode(json::ParseStrict(queries[i % queries.size()].request), req);
      search::SuggestRes res;
      database::ExecReadTX(global::WithTimers(w.user),
                           [&](database::Tx& tx) { search::Suggest(tx, req, res); });
      (void)json::Write(json::Encode(res));
    }
    return 0;
  }
  std::printf("suggestions (default mode, limit 10) over %d term documents:\n", n);
  MeasureSuggest(w, *es, queries, 1);
  MeasureSuggest(w, *es, queries, 8);
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
  return 0;
}
