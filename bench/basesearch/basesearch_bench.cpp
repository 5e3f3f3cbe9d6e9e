// The base-index searches of users, groups, pools, collections, messages
// and events: a page of 1,000 hits of each kind, at N records per kind
// (default 100,000; RECORDS=n), as root. The records are rows of the
// database with made-up but realistic texts (names, towns, companies,
// group and pool names in two languages, collection names, message texts,
// events of a dozen types with their users), and their documents are the
// ones the index builders write (loaded and rendered by the same
// functions), in the embedded engine's base read index with the shipped
// index settings and base mapping.
//   ours      the kind's search (SearchAcl, SearchPool, SearchCollection,
//             SearchMessage, SearchEvent) in a read transaction, the answer
//             written as JSON
//   baseline  the engine's own time for the identical request (target and
//             body captured from ours through the JSON request log of a
//             second client), the hits' ids read from its answer and the
//             same rows read by the raw driver (libpq or sqlite3) with
//             SELECTs by id list: the kind's table and, for users and
//             messages, their group rows
// Pages at offsets spread over the first 90,000 hits; ours and the
// baseline alternate which goes first. Printed per kind: p50 and p99 of
// each in milliseconds and ours over the baseline at each (target at most
// 3; above reads slower). On SQLite and, with VYRO_TEST_PG_DSN set
// (scripts/test-servers), on PostgreSQL. Run under taskset on the cores
// you were given.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/collection/collection_store.h"
#include "api/datamodel/mapping.h"
#include "api/group/group.h"
#include "api/group/group_api.h"
#include "api/indexer/bulk.h"
#include "api/indexer/client.h"
#include "api/indexer/elastic_config.h"
#include "api/indexer/indexer.h"
#include "api/indexer/worker.h"
#include "api/message/message.h"
#include "api/pool/pool_api.h"
#include "api/pool/pool_store.h"
#include "api/search/base_search.h"
#include "api/user/session.h"
#include "api/user/user_api.h"
#include "api/user/user_store.h"
#include "api/userevent/userevent.h"
#include "base/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/global/run.h"
#include "db/setup/schema_testing.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/language.h"
#include "embedded_engine.h"
#include "paired.h"
#include "raw_rows.h"
#include "sessions.h"

namespace basesearch_bench {

using namespace vyro;
using global::Context;
namespace bj = boost::json;

const std::string kResources = std::string(VYRO_SOURCE_DIR) + "/resources";
// Limit of each request, step between offsets and the exact hit count both sides must return. A
// run therefore needs at least this many records per kind.
constexpr int kPage = 1000;
constexpr int kRequests = 12;  // distinct pages per kind
constexpr int kRounds = 60;    // per kind and side

const char* const kFirst[] = {"Anna",   "Ben",    "Clara", "David", "Elif",     "Felix",
                              "Greta",  "Hannes", "Ida",   "Jonas", "Katarina", "Lukas",
                              "Mara",   "Nils",   "Olga",  "Paul",  "Rosa",     "Sven",
                              "Tomasz", "Ulla",   "Vera",  "Wanda", "Yusuf",    "Zoe"};
const char* const kLast[] = {
    "Albers",  "Brandt",  "Castillo", "Dietrich",  "Engel",   "Fischer", "Graf",   "Hoffmann",
    "Ivanova", "Jansen",  "Kowalski", "Lindqvist", "Meyer",   "Nowak",   "Okafor", "Petersen",
    "Quast",   "Richter", "Schulz",   "Tanaka",    "Ullrich", "Vogel",   "Weber",  "Zimmermann"};
const char* const kTowns[] = {"Berlin",  "Bremen", "Dresden", "Freiburg", "Hamburg", "Kassel",
                              "Leipzig", "Mainz",  "München", "Rostock",  "Trier",   "Wien"};
const char* const kCompanies[] = {"Stadtarchiv",
                                  "Landesmuseum",
                                  "Bildagentur Nord",
                                  "Verlag am Fluss",
                                  "Universitätsbibliothek",
                                  "Kunsthalle",
                                  "Fotostudio Licht",
                                  "Denkmalamt"};
const char* const kTopics[] = {"Fotografie", "Grafik",      "Handschriften", "Karten",
                               "Plakate",    "Archäologie", "Skulptur",      "Textilien",
                               "Münzen",     "Architektur", "Theater",       "Musik",
                               "Film",       "Design",      "Zeitgeschichte"};
const char* const kEventTypes[] = {"USER_LOGIN",   "USER_LOGOUT",   "SEARCH",
                                   "DETAIL_VIEW",  "FILE_DOWNLOAD", "OBJECT_DOWNLOAD",
                                   "EXPORT_START", "EXPORT_FINISH", "FRONTEND_ERROR",
                                   "EMAIL_SENT",   "OBJECT_INDEX",  "FILE_METADATA"};

// N is deduced from the array, so a text table can grow or shrink without a bound to adjust. Each
// call advances rng, so adding or removing a call changes the texts of all rows made after it.
template <class T, size_t N>
const char* Pick(const T (&a)[N], std::mt19937& rng) {
  return a[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// Doubles single quotes, so O'Neil becomes 'O''Neil'. The inserts below are built as plain SQL
// text, and values such as the JSON from Loca go through here.
std::string Q(const std::string& s) {  // an SQL text literal
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A localized text as a JSON object keyed by language. The two keys are the languages main puts
// into the base config.
std::string Loca(const std::string& de, const std::string& en) {
  return json::Write(bj::object{{"de-DE", de}, {"en-US", en}});
}

// Rows of every kind: ids 1..n each (user 1 is root, who owns all).
void FillRows(database::testing::TestDB& db, int n, std::mt19937& rng) {
  // Root goes in first because the rows below name user 1 as owner. Groups come before users, so
  // that the user_group rows point at groups that exist.
  db.Exec(
      "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, login, "
      "owner_user_id) VALUES (1, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, 'system', 'u-1', "
      "'root', 1)");
  const int groups = n;
  // One INSERT carries up to 500 rows, here and in the loops below. With n = 1200 the batches
  // start at 1, 501 and 1001, and min cuts the last one at 1200.
  for (int from = 1; from <= groups; from += 500) {
    std::string v;
    for (int id = from; id < std::min(groups + 1, from + 500); ++id) {
      const std::string topic = Pick(kTopics, rng), town = Pick(kTowns, rng);
      v += std::string(v.empty() ? "" : ",") + "(" + std::to_string(id) + ", 1, " +
           Q(Loca("Redaktion " + topic + " " + town, "Editors " + topic + " " + town)) + ", " +
           Q("Team " + std::to_string(id) + ", " + Pick(kCompanies, rng)) + ", " +
           Q("redaktion-" + std::to_string(id)) + ", 'custom', CURRENT_TIMESTAMP, 1)";
    }
    db.Exec(
        "INSERT INTO \"group\" (id, version, displayname, comment, name, type, created_at, "
        "owner_user_id) VALUES " +
        v);
  }
  const char* const types[] = {"email", "ambrel", "collection"};
  // Id 1 is taken by root, so the made-up users run from 2 to n + 1. That still makes n of them,
  // and Index starts its user ids at 2 to match.
  for (int from = 2; from <= n + 1; from += 500) {
    std::string v, m;
    for (int id = from; id < std::min(n + 2, from + 500); ++id) {
      const std::string first = Pick(kFirst, rng), last = Pick(kLast, rng);
      const std::string s = std::to_string(id);
      const std::string login = first + "." + last + "." + s;
      v += std::string(v.empty() ? "" : ",") + "(" + s +
           ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 1, " + Q(types[id % 3]) + ", " + Q("u-" + s) +
           ", " + Q(first + " " + last) + ", " + Q(first) + ", " + Q(last) + ", " + Q(login) +
           ", " + Q(login + "@example.org") + ", " + Q(Pick(kCompanies, rng)) + ", " +
           Q(Pick(kTowns, rng)) + ", 1)";
      // One group per user. With n = 100,000, user 2 joins group 3, user 100,000 wraps round to
      // group 1 and user 100,001 gets group 2, so every group ends up with exactly one of these
      // users.
      m += std::string(m.empty() ? "" : ",") + "(CURRENT_TIMESTAMP, " + s + ", " +
           std::to_string(1 + id % groups) + ", 'direct')";
    }
    db.Exec(
        "INSERT INTO \"user\" (id, created_at, updated_at, version, type, uuid, displayname, "
        "first_name, last_name, login, email, company, town, owner_user_id) VALUES " +
        v);
    db.Exec("INSERT INTO user_group (created_at, user_id, group_id, type) VALUES " + m);
  }
  for (int from = 1; from <= n; from += 500) {
    std::string v;
    for (int id = from; id < std::min(n + 1, from + 500); ++id) {
      const std::string topic = Pick(kTopics, rng), s = std::to_string(id);
      // A tree: pool 1 the root, 100 below it, the rest below those.
      const std::string parent = id == 1 ? "NULL" : std::to_string(id <= 101 ? 1 : 2 + id % 100);
      // Pool 250, for instance, hangs below pool 52 (2 + 250 % 100). Every parent lies in 1 to 101
      // and so is in the first batch, which means later batches refer only to pools already
      // inserted.
      v += std::string(v.empty() ? "" : ",") + "(" + s + ", " + parent + ", 1, " + Q("pool-" + s) +
           ", CURRENT_TIMESTAMP, " +
           Q(Loca(topic + " " + s + " (" + Pick(kTowns, rng) + ")", topic + " " + s)) + ", " +
           Q(Loca("Bestand " + topic, "Holdings " + topic)) +
           ", '{}', FALSE, 1, FALSE, FALSE, FALSE)";
    }
    db.Exec(
        "INSERT INTO pool (id, id_parent, version, shortname, created_at, name, comment, "
        "custom_data, is_system_pool, owner_user_id, private_transitions, private_tags, "
        "private_acl) VALUES " +
        v);
  }
  for (int from = 1; from <= n; from += 500) {
    std::string v;
    for (int id = from; id < std::min(n + 1, from + 500); ++id) {
      const std::string topic = Pick(kTopics, rng), s = std::to_string(id);
      // Collections are flat, unlike pools: each has a NULL parent and belongs to root.
      v += std::string(v.empty() ? "" : ",") + "(" + s +
           ", NULL, CURRENT_TIMESTAMP, 1, TRUE, TRUE, FALSE, FALSE, '', " + Q("c-" + s) + ", 1, " +
           Q(Loca("Mappe " + topic + " " + s, "Folder " + topic + " " + s)) + ", " +
           Q(Loca("Auswahl für " + std::string(Pick(kCompanies, rng)),
                  "Selection for " + std::string(Pick(kCompanies, rng)))) +
           ", '{}', '', 0)";
    }
    db.Exec(
        "INSERT INTO collection (id, id_parent, created_at, version, children_allowed, "
        "objects_allowed, is_system_collection, private_acl, pin_code, uuid, owner_user_id, "
        "displayname, description, webfrontend_props, type, object_count) VALUES " +
        v);
  }
  for (int from = 1; from <= n; from += 500) {
    std::string v, g;
    for (int id = from; id < std::min(n + 1, from + 500); ++id) {
      const std::string topic = Pick(kTopics, rng), s = std::to_string(id);
      // Days stay within 1 to 28, so the date is valid in every month. The month below is a single
      // digit from 1 to 9, which is why its leading zero is fixed while the day's is added on
      // demand: message 30 starts on 2026-04-03.
      const std::string day = std::to_string(1 + id % 28);
      v += std::string(v.empty() ? "" : ",") + "(" + s + ", CURRENT_TIMESTAMP, 1, FALSE, " +
           Q(Loca("Hinweis " + topic, "Notice " + topic)) + ", " +
           Q(Loca("Die Sammlung " + topic + " ist am " + day + ". wegen Wartung geschlossen.",
                  "The " + topic + " collection closes on the " + day + " for maintenance.")) +
           ", " + Q(Loca("Gelesen", "Read")) + ", " +
           Q("2026-0" + std::to_string(1 + id % 9) + "-" + (day.size() < 2 ? "0" : "") + day +
             "T08:00:00Z") +
           ")";
      // One group per message by the same wrap as for users, so a page of 1,000 messages has 1,000
      // group rows to read.
      g += std::string(g.empty() ? "" : ",") + "(" + s + ", " + std::to_string(1 + id % groups) +
           ", CURRENT_TIMESTAMP)";
    }
    db.Exec(
        "INSERT INTO message (id, created_at, version, confirm_every_version, title, message, "
        "confirmation, start_time) VALUES " +
        v);
    db.Exec("INSERT INTO message_group (message_id, group_id, created_at) VALUES " + g);
  }
  for (int from = 1; from <= n; from += 500) {
    std::string v;
    for (int id = from; id < std::min(n + 1, from + 500); ++id) {
      // Ranges over 2 to n + 1, the made-up users; root gets no events. Event n wraps round to
      // user 2.
      const std::string user = std::to_string(2 + id % n);
      v += std::string(v.empty() ? "" : ",") + "(" + std::to_string(id) + ", " +
           Q(Pick(kEventTypes, rng)) + ", CURRENT_TIMESTAMP, TRUE, " + user + ", " +
           Q(json::Write(bj::object{{"query", Pick(kTopics, rng)}, {"town", Pick(kTowns, rng)}})) +
           ", '192.0.2.7')";
    }
    db.Exec(
        "INSERT INTO event (id, type, timestamp, pollable, user_id, info, remote_addr) VALUES " +
        v);
  }
}

void Bulk(const indexer::ESClient& es, const std::string& body) {
  const elastic::Reply r = es.Transport().Send("POST", "/_bulk", body);
  // A bulk request can answer 200 although single documents were rejected, so the errors flag in
  // the body is checked too. A document lost here would leave the index smaller than the tables.
  if (r.status != 200 || r.body.find("\"errors\":true") != std::string::npos) {
    std::fprintf(stderr, "bulk failed: %s\n", r.body.substr(0, 500).c_str());
    std::exit(1);
  }
}

// The first line of a bulk pair: it names the index and document id, and the document must follow
// on the next line. Documents puts exactly one after each.
std::string Action(const std::string& index, const std::string& id) {
  return json::Write(bj::object{{"index", bj::object{{"_index", index}, {"_id", id}}}}) + "\n";
}

// The documents of the ids of one kind, as the index builders make them.
std::string Documents(const Context& root, const std::string& kind, const std::string& index,
                      const std::vector<int64_t>& ids) {
  std::string body;
  // Gives a document an id such as pool:17. Baseline relies on this form when it cuts the row id
  // out of a hit.
  auto add = [&](int64_t id, const std::string& doc) {
    body += Action(index, kind + ":" + std::to_string(id)) + doc + "\n";
  };
  if (kind == "user" || kind == "group" || kind == "pool") {
    // Users, groups and pools are loaded as objects and rendered here, all inside one read
    // transaction.
    database::ExecReadTX(root, [&](database::Tx& tx) {
      if (kind == "user") {
        for (const auto& u : user::LoadUsersByIds(tx, ids)) {
          add(u->Id, json::Write(user::ObjectToApiIndex(*u)));
        }
      } else if (kind == "group") {
        group::GroupList list;
        list.Load(tx,
                  group::LoadContext{.RightList = true, .Where = "id IN ?", .WhereArgs = {ids}});
        for (const auto& g : list)
          add(g->Id, json::Write(json::Encode(group::ObjectToApiIndex(*g))));
      } else {
        pool::PoolList list;
        pool::Load(tx, list,
                   pool::LoadContext{.Where = pool::Condition("a.id IN ?"), .WhereArgs = {ids}});
        for (const auto& p : list)
          add(p->Id, json::Write(json::Encode(pool::ObjectToApiIndex(*p))));
      }
    });
  } else if (kind == "collection") {
    // From here on the builders take the context and hand finished documents to a callback. The
    // callbacks append to the local body, which is returned right after the builder call, so they
    // must have run by then.
    collection::CreateColIndexJobs(root, ids,
                                   [&](int64_t id, int64_t, std::string doc) { add(id, doc); });
  } else {
    // These documents bring their own id through CompileDocID, so add, which composes one from
    // kind and number, is bypassed.
    const indexer::IndexJobFunc job = [&](const Context&, int, const indexer::IndexDocList& docs) {
      for (const auto& d : docs) body += Action(index, d->CompileDocID()) + d->Doc + "\n";
    };
    if (kind == "message") {
      message::CreateMsgIndexJobs(root, ids, -1, job);
    } else {
      // The fallback branch: any kind not named above is treated as events, and Ours has the same
      // fallback. A new kind needs a branch in both places.
      userevent::CreateEventIndexJobs(root, ids, -1, job);
    }
  }
  return body;
}

// Puts the documents of all six kinds into the one index, 1,000 ids per bulk request. FillRows
// must have run before, since the documents are made from the rows.
void Index(const Context& root, const indexer::ESClient& es, const std::string& index, int n) {
  for (const std::string kind : {"user", "group", "pool", "collection", "message", "event"}) {
    const int64_t first = kind == "user" ? 2 : 1;
    for (int64_t from = first; from < first + n; from += 1000) {
      std::vector<int64_t> ids;
      for (int64_t id = from; id < std::min<int64_t>(first + n, from + 1000); ++id)
        ids.push_back(id);
      const std::string body = Documents(root, kind, index, ids);
      // Each record takes two lines, action and document, so 1,000 ids must give 2,000 newlines. A
      // record the loader skipped makes the count too low, and a raw line break inside a document,
      // which would break the bulk format, makes it too high.
      if (std::count(body.begin(), body.end(), '\n') != 2 * static_cast<long>(ids.size())) {
        std::fprintf(stderr, "%s: %zu records, not every one has its document\n", kind.c_str(),
                     ids.size());
        std::exit(1);
      }
      Bulk(es, body);
    }
  }
  // Bulk documents become visible to searches only after a refresh. Without it Capture could find
  // short pages and end the run.
  if (es.Request(root, "POST", "/_refresh", "").status != 200) std::exit(1);
}

// What both sides need to know of a kind: the type that goes into the search request and selects
// the search in Ours, and the tables Baseline reads.
struct Kind {
  std::string type;
  // The rows a page reads: table and key column, first the kind's own.
  std::vector<std::pair<std::string, std::string>> rows;
};

// The order is that of the printed lines. Users and messages read a second table by its foreign
// key with the same id list; as FillRows adds one group row for each, their pages cost 2,000 rows,
// the others 1,000.
const Kind kKinds[] = {
    {"user", {{"user", "id"}, {"user_group", "user_id"}}},
    {"group", {{"group", "id"}}},
    {"pool", {{"pool", "id"}}},
    {"collection", {{"collection", "id"}}},
    {"message", {{"message", "id"}, {"message_group", "message_id"}}},
    {"event", {{"event", "id"}}},
};

// Ours: the kind's search in a read transaction, the answer written.
size_t Ours(const Context& root, const std::string& type, const std::string& request) {
  // The request is decoded from its JSON text on every call, so the decoding is part of the
  // measured time.
  search::SearchRequest req;
  json::Decode(json::ParseStrict(request), req);
  size_t found = 0;
  database::ExecReadTX(global::WithTimers(root), [&](database::Tx& tx) {
    std::unique_ptr<search::SearchResponse> res;
    // Users and groups share one search; the request itself says which of the two is wanted.
    if (type == "user" || type == "group") {
      res = search::SearchAcl(tx, req);
    } else if (type == "pool") {
      res = search::SearchPool(tx, req);
    } else if (type == "collection") {
      res = search::SearchCollection(tx, req);
    } else if (type == "message") {
      res = search::SearchMessage(tx, req);
    } else {
      res = search::SearchEvent(tx, req);
    }
    const bj::value answer = res->ToJson();
    // The text is dropped, but writing it belongs to the work being timed. The hit count is taken
    // from the JSON value, which saves parsing the text again.
    const std::string text = json::Write(answer);
    found = answer.at("objects").as_array().size();
    (void)text;
  });
  return found;
}

// One page as both sides need it: request goes to Ours, target and body go to Baseline. Keeping
// them together ensures that a round compares the same page.
struct Captured {
  std::string request, target, body;
};

// The pages of a kind, and the engine request each sent, read back from the
// JSON request log of a second client of the same engine.
std::vector<Captured> Capture(const Context& root, const std::string& type, const std::string& dir,
                              const std::shared_ptr<indexer::ESClient>& es, int n) {
  // The logging client writes into this local stream, so that client must not stay in use after
  // the function returns.
  std::ostringstream log;
  indexer::ElasticClientSettings settings;
  settings.Addresses = {"embedded:" + dir};
  settings.RequestLogger = indexer::ElasticRequestLogger::kJSON;
  indexer::ClientOptions options;
  options.RequestLogTo = &log;
  const std::shared_ptr<indexer::ESClient> logged =
      indexer::NewClient(global::Context(), settings, options);
  // The searches in Ours are handed no client, so the logging one is put in the global slot for
  // the captures to go through it.
  global::G().Set(indexer::kElasticKey, logged);
  std::vector<Captured> out;
  // With n = 100,000 this is min(90, 99) = 90 pages, so offsets end at 89,000. With n = 5,000 it
  // is 4, and at n = 1,000 max keeps one page at offset 0.
  const int pages = std::max(1, std::min(90, n / kPage - 1));
  // Steps of 37 scatter the offsets: with 90 pages they visit pages 0, 37, 74, 21, 58 and so on.
  // 37 and 90 share no factor, so all 12 differ; with fewer than 12 pages some repeat.
  for (int i = 0; i < kRequests; ++i) {
    Captured c;
    c.request = json::Write(
        bj::object{{"type", type}, {"limit", kPage}, {"offset", ((i * 37) % pages) * kPage}});
    // Emptied before each request, so that the lines read below belong to this page alone.
    log.str("");
    if (Ours(root, type, c.request) != kPage) {
      std::fprintf(stderr, "%s: fewer than %d hits for %s\n", type.c_str(), kPage,
                   c.request.c_str());
      std::exit(1);
    }
    std::istringstream lines(log.str());
    for (std::string line; std::getline(lines, line);) {
      const bj::value entry = json::ParseStrict(line);
      const std::string url(entry.at("url").at("full").as_string());
      // The log holds one JSON entry per line for whatever was sent; only searches matter here.
      if (url.find("/_search") == std::string::npos) continue;
      // A body already set means a second search for the same page. The baseline replays a single
      // request, so it would no longer match the work of ours and the run stops.
      if (!c.body.empty()) {
        std::fprintf(stderr, "%s: more than one engine search\n", type.c_str());
        std::exit(1);
      }
      // The logged address is the prefix, the directory and then the target. The directory may
      // contain slashes itself, so the search for the slash starts behind it: for directory
      // /tmp/x, embedded:/tmp/x/base/_search gives /base/_search.
      c.target = url.substr(url.find("/", std::string("embedded:").size() + dir.size()));
      c.body = std::string(entry.at("http").at("request").at("body").as_string());
    }
    if (c.body.empty()) {
      std::fprintf(stderr, "%s: no engine search captured\n", type.c_str());
      std::exit(1);
    }
    out.push_back(std::move(c));
  }
  // Puts the plain client back, so the timed searches run without logging and nothing global still
  // leads to the local log stream.
  global::G().Set(indexer::kElasticKey, es);
  return out;
}

// The baseline: the captured request sent to the engine, the ids of its
// hits, the same rows read with the raw driver.
size_t Baseline(const indexer::ESClient& es, bench::Raw& raw, const Kind& kind, const Captured& c) {
  // The engine is called directly through the transport, past the search code that ours goes
  // through.
  const elastic::Reply r = es.Transport().Send("POST", c.target, c.body);
  if (r.status != 200) std::exit(1);
  const bj::value answer = bj::parse(r.body);
  std::string list;
  size_t hits = 0;
  for (const auto& h : answer.at("hits").at("hits").as_array()) {
    const std::string id(h.at("_id").as_string());
    // Turns user:17 into 17 and joins the numbers with commas for the IN list. In an id without a
    // colon, find gives npos, npos + 1 is 0 and the whole id is kept.
    list += (list.empty() ? "" : ",") + id.substr(id.find(':') + 1);
    ++hits;
  }
  size_t rows = 0;
  // Needs at least one hit, since an empty list would leave IN () in the SQL. Capture has already
  // made sure that the page is full.
  for (const auto& [table, key] : kind.rows) {
    rows +=
        raw.Query(table, "SELECT * FROM \"" + table + "\" WHERE \"" + key + "\" IN (" + list + ")")
            .rows.size();
  }
  // The sum covers all tables of the kind, so for users and messages it exceeds the number of
  // hits; hence a lower bound and not an equality.
  if (rows < hits) std::exit(1);
  return hits;
}

struct Stat {
  double p50, p99;
};
// Sorts its own copy, so the caller's times keep their order. With 60 times p50 is element 30 and
// p99 is element 59 (60 * 99 / 100), the slowest one; the list must not be empty.
Stat Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void Measure(const Context& root, const std::shared_ptr<indexer::ESClient>& es,
             const std::string& dir, bench::Raw& raw, int n) {
  std::printf("%-11s %9s %9s %9s %9s %8s %8s  %s\n", "kind", "ours p50", "ours p99", "base p50",
              "base p99", "x p50", "x p99", "(ms; ours over baseline, target <= 3)");
  for (const Kind& kind : kKinds) {
    // Captured before the clock starts, so neither the logging nor the parsing of the log counts
    // towards a side.
    const std::vector<Captured> pages = Capture(root, kind.type, dir, es, n);
    std::vector<double> ours, base;
    for (int i = 0; i < kRounds; ++i) {
      // 60 rounds over 12 pages run each page five times per side.
      const Captured& c = pages[i % pages.size()];
      // Both sides must return a full page in every round; a short one would be cheaper and
      // distort the ratio, so it ends the run.
      auto o = [&] {
        if (Ours(root, kind.type, c.request) != kPage) std::exit(1);
      };
      auto b = [&] {
        if (Baseline(*es, raw, kind, c) != kPage) std::exit(1);
      };
      // Even rounds start with ours, odd ones with the baseline, 30 each. Whatever the first call
      // leaves warm for the second thus helps both sides equally often.
      if (i % 2 == 0) {
        ours.push_back(bench::SecondsOfCall(o) * 1e3);
        base.push_back(bench::SecondsOfCall(b) * 1e3);
      } else {
        base.push_back(bench::SecondsOfCall(b) * 1e3);
        ours.push_back(bench::SecondsOfCall(o) * 1e3);
      }
    }
    const Stat so = Of(ours), sb = Of(base);
    // These are ratios of the percentiles, not percentiles of the ratios per round. A kind counts
    // as met only if both are at most 3; a miss is printed but doesn't change the exit code.
    const double x50 = so.p50 / sb.p50, x99 = so.p99 / sb.p99;
    std::printf("%-11s %9.2f %9.2f %9.2f %9.2f %8.2f %8.2f  %s\n", kind.type.c_str(), so.p50,
                so.p99, sb.p50, sb.p99, x50, x99, x50 <= 3 && x99 <= 3 ? "met" : "MISSED");
    // Shows each line as soon as its kind is done, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
}

}  // namespace basesearch_bench

int main() {
  using namespace basesearch_bench;
  global::G().Logger = logging::Logger();  // quiet
  global::G().Config.Vyro.Name = "vyro";
  global::G().Config.Vyro.Resources = kResources;
  const char* env = std::getenv("RECORDS");
  const int n = env != nullptr ? std::atoi(env) : 100'000;
  std::printf("load before: %s\n", bench::LoadAverage().c_str());
  std::vector<std::string> drivers{"sqlite3"};
  // A variable that is set but empty counts as not set, and only SQLite is measured.
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != 0) {
    drivers.push_back("postgres");
  }
  // Each driver gets its own database and its own engine, both gone at the end of the pass, so no
  // records carry over to the next.
  for (const std::string& driver : drivers) {
    database::testing::TestDB db(driver);
    db.Exec(setup::testing::SchemaScript(db.pg()));
    const bench::EmbeddedEngine engine;
    const std::shared_ptr<indexer::ESClient>& es = engine.Es();
    const systemconfig::Config& sc = engine.Config();
    auto bc = bench::BaseConfigWithLanguages({"de-DE", "en-US"});
    // Takes the first two database languages, so the list above must have at least two entries.
    bc->FrontendLanguages = {bc->DatabaseLanguages[0].Language, bc->DatabaseLanguages[1].Language};
    // The searches and index builders receive this context: system config, base config and the
    // session of root.
    const Context root = sc.Context(Context())
                             .With(baseconfig::kBaseConfigKey, bc)
                             .WithValue(user::kSessionKey, bench::RootSession());
    // The read index has to be set up before Index sends documents to it.
    engine.SetupReadIndexes(root, false);
    // Seeded anew with a fixed number in each pass, so every driver starts from the same random
    // sequence and repeated runs of the same build get the same texts.
    std::mt19937 rng(17);
    const double rows = bench::SecondsOfCall([&] { FillRows(db, n, rng); });
    const double indexed =
        bench::SecondsOfCall([&] { Index(root, *es, sc.IndexNames.BaseRead, n); });
    std::printf("%s: %d records of each kind; rows in %.0f s, documents in %.0f s\n",
                driver.c_str(), n, rows, indexed);
    std::unique_ptr<bench::Raw> raw;
    if (db.pg()) {
      raw = std::make_unique<bench::RawPg>(db.dsn());
    } else {
      // Keeps only what stands before the question mark, dropping any parameters. Without one,
      // find gives npos and the whole string is kept.
      raw = std::make_unique<bench::RawSqlite>(db.dsn().substr(0, db.dsn().find('?')));
    }
    Measure(root, es, engine.Dir(), *raw, n);
    // Capture left this pass's client in the global slot. Clearing it drops that reference before
    // the engine is destroyed at the end of the loop body.
    global::G().Set(indexer::kElasticKey, std::shared_ptr<indexer::ESClient>());
  }
  std::printf("load after:  %s\n", bench::LoadAverage().c_str());
  return 0;
}
