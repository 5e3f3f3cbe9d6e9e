// Saving object lists: 1,000 new objects of 50 text values each, whose
// texts hold 100 words per object drawn from a vocabulary of 5,000 known
// words, saved in one transaction (object, value, term-link, unique,
// index-queue and event rows), against a bulk insert of the same object,
// value and term-link rows through the row mapping in one transaction.
// Both roll back, so every call meets the same database. The target: at
// most 2.5 times the baseline's time. Also prints the term lookups per
// 1,000 words and the index-queue rows per save.
//
// PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/datamodel/datamodel.h"
#include "api/datamodel/test_support.h"
#include "api/object/codec/terms.h"
#include "api/object/model/object.h"
#include "api/object/store/object_save.h"
#include "api/object/store/value_rows.h"
#include "api/objecttype/objecttype.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/sequence/sequence.h"
#include "db/setup/schema_testing.h"
#include "db_env.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"

namespace object_save_bench {

using vyro::global::Context;
using vyro::global::G;
namespace object = vyro::object;

constexpr int kObjects = 1000;
constexpr int kValues = 50;
constexpr int kWordsPerValue = 2;  // 100 words per object
constexpr int kVocabulary = 5000;

// mask and ot->Table are plain pointers into the model that dm owns, so they are valid only while
// dm lives. Keeping them in one struct ties their lifetimes together.
struct Model {
  std::shared_ptr<vyro::datamodel::Datamodel> dm = std::make_shared<vyro::datamodel::Datamodel>();
  const vyro::datamodel::Mask* mask = nullptr;
  std::shared_ptr<vyro::objecttype::Objecttype> ot =
      std::make_shared<vyro::objecttype::Objecttype>();
  Model() {
    using namespace vyro::datamodel::testing;
    dm->Id = 900001;
    auto& t = AddTable(*dm, "item", 1);
    auto& m = AddMask(t, "all", 101, true);
    // The columns c0 to c49 get the API ids 11 to 60.
    for (int i = 0; i < kValues; ++i)
      AddField(m, AddColumn(t, "c" + std::to_string(i), "text", 11 + i));
    // Enrich runs after the last table, mask and field is added; anything added below this call
    // would not be covered by it.
    dm->Enrich(Context());
    mask = &m;
    ot->ApiId = 1;
    ot->Table = &t;
  }
};

std::string Word(int i) { return "word" + std::to_string(i); }

// Builds the objects in memory without setting any id on them. MakeBaseRows assigns ids itself on
// a set of its own.
std::vector<std::shared_ptr<object::Object>> Objects(const Model& m) {
  std::vector<std::shared_ptr<object::Object>> out;
  // Runs on across values and objects instead of restarting, so it ends at 100,000.
  int w = 0;
  for (int i = 0; i < kObjects; ++i) {
    auto o = std::make_shared<object::Object>();
    o->SetMask(m.mask);
    o->Objecttype = m.ot;
    o->TableApiId = 1;
    o->DatamodelId = 900001;
    o->Version = 1;
    o->Owner = vyro::acl::Who::NewWhoFromId(900001, std::nullopt);
    o->Record = std::make_shared<object::Record>();
    for (const auto& f : m.mask->Fields) {
      auto v = object::NewValue(m.mask, *f);
      std::string text;
      for (int k = 0; k < kWordsPerValue; ++k) {
        // 7919 shares no factor with 5,000, so any 5,000 consecutive values of w give each word
        // exactly once. The 100 words of an object are therefore distinct, and the whole list uses
        // every word 20 times. The first value is "word0 word2919", the second "word838 word3757".
        // The largest product, 99,999 * 7919, still fits a 32-bit int.
        text += (k > 0 ? " " : "") + Word((w * 7919) % kVocabulary);
        ++w;
      }
      v->ValueText = text;
      o->Record->push_back(v);
    }
    out.push_back(o);
  }
  return out;
}

// The base class is constructed before model, so the callbacks handed to DbEnv must not touch
// model; they capture nothing.
struct Env : vyro::bench::DbEnv {
  Model model;
  Env()
      : DbEnv(
            "vyro_os_bench", [](vyro::database::ConfigDB&, bool) {},
            [](rowsmith::DB& db, bool pg) {
              db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
              db.Exec(rowsmith::Context{}, vyro::setup::testing::ObjectRows({{1, 1, 1}}));
              // Seeds the whole vocabulary: i runs from 0 to 4999 and the word "word<i>" gets the
              // id i + 1. MakeBaseRows computes term ids by the same rule, so the two must change
              // together.
              db.Exec(rowsmith::Context{},
                      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(kVocabulary - 1) +
                          ") INSERT INTO term (id, term) SELECT i + 1, 'word' || i FROM n");
              if (pg) db.Exec(rowsmith::Context{}, "ANALYZE");
            }) {}
};

// Points at the Env local to main and must be set before Ctx, Prepare, Counts or MakeBaseRows
// runs.
Env* env = nullptr;

Context Ctx() {
  vyro::objecttype::ObjecttypeList ots;
  ots.push_back(env->model.ot);
  return ots.Context(vyro::datamodel::ContextCurrent(Context(), env->model.dm));
}

// The seeded rows carry explicit ids, terms up to 5000, which 100000 clears; the baseline's own
// ids start far higher, at 50000001. Unlike the measured calls, this transaction is not rolled
// back.
void Prepare() {
  vyro::database::ExecWriteTX(Ctx(), [](vyro::database::Tx& tx) {
    for (const char* s :
         {"object.id", "object.system_object_id", "object.table_id.1", "value.id", "term.id"}) {
      vyro::sequence::SetMaxId(tx, s, 100000);
    }
  });
}

// Runs fn in a write transaction that is rolled back afterwards.
template <class Fn>
void RolledBack(Fn&& fn) {
  const Context ctx = vyro::database::WriteTX(Ctx());
  {
    // The inner block ends the life of tx before the transaction is rolled back.
    vyro::database::Tx tx = vyro::database::TX(ctx);
    fn(tx);
  }
  vyro::database::RollbackTX(ctx);
}

// Input of OursSave, filled beforehand so that building the objects is not part of the save call.
std::vector<std::shared_ptr<object::Object>> pending;

void OursSave() {
  RolledBack([](vyro::database::Tx& tx) {
    object::ObjectList list;
    for (auto& o : pending) list.push_back(o);
    object::Save(tx, list, {});
  });
}

// The rows the save writes for objects, values and term links, made ahead.
struct BaseRows {
  // These pointers refer to objects and values owned by baseObjects, which must stay unchanged in
  // size and alive while they are used.
  std::vector<object::Object*> objects;
  std::vector<object::Value*> values;
  std::vector<object::ObjectTerm> links;
};
BaseRows baseRows;
std::vector<std::shared_ptr<object::Object>> baseObjects;

void MakeBaseRows() {
  // The pointers are dropped before baseObjects is replaced, so none is left pointing at a freed
  // object.
  baseRows = {};
  baseObjects = Objects(env->model);
  // One counter numbers objects and values alike: the first object is 50000001, its values
  // 50000002 to 50000051, the next object 50000052.
  int64_t id = 50000000;
  for (auto& o : baseObjects) {
    o->Id = ++id;
    o->SystemObjectId = id;
    o->ObjectId = id;
    o->OwnerUserId = 900001;
    o->LatestVersion = true;
    o->CreatedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    o->Uuid = "bench-" + std::to_string(id);
    baseRows.objects.push_back(o.get());
    // Kept per object: a word repeated within one column gives one link, while the same word in
    // another column or object gives its own.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (auto& v : *o->Record) {
      v->Id = ++id;
      v->ObjectId = o->Id;
      v->DatamodelId = 900001;
      baseRows.values.push_back(v.get());
      for (const auto& w : object::splitTerms(*v->ValueText)) {
        // Drops the four letters of "word" and applies the seeding rule: "word838" becomes term id
        // 839. A vocabulary word of another shape would break this.
        const int64_t term = std::stoll(w.substr(4)) + 1;
        if (!seen.insert({*v->ColumnApiId, term}).second) continue;
        object::ObjectTerm t;
        t.SystemObjectID = o->SystemObjectId;
        t.TermID = term;
        t.ColumnApiID = *v->ColumnApiId;
        baseRows.links.push_back(t);
      }
    }
  }
}

void BaseInsert() {
  RolledBack([](vyro::database::Tx& tx) {
    tx.InsertBulk("object", baseRows.objects);
    tx.InsertBulk("value", baseRows.values);
    tx.InsertBulk("object_term", baseRows.links);
  });
}

// Term lookups per 1,000 words and index-queue rows of one save.
void Counts(const char* db) {
  int lookups = 0;
  int64_t queued = 0;
  auto& h = *G().DB;
  h.DebugExec = h.DebugQuery = true;
  // The callback captures locals of this function by reference, so it has to be removed before the
  // function returns.
  h.DebugLog = [&](std::string_view line) {
    // The statement is searched for only behind the SQL marker, so log lines without the marker
    // are not counted.
    const auto at = line.find(" SQL:\n ");
    if (at != std::string_view::npos &&
        line.find("FROM term WHERE term IN", at) != std::string_view::npos) {
      ++lookups;
    }
  };
  pending = Objects(env->model);
  RolledBack([&](vyro::database::Tx& tx) {
    object::ObjectList list;
    for (auto& o : pending) list.push_back(o);
    object::Save(tx, list, {});
    // Logging stops before the count below, which keeps that query out of the log.
    h.DebugExec = h.DebugQuery = false;
    h.DebugLog = nullptr;
    // Must be read inside the transaction, since the rollback removes the queue rows of the save.
    queued = tx.Get<int64_t>("SELECT COUNT(*) FROM index_queue").value_or(0);
  });
  // 100,000 words in all. Five lookups, for example, would print as 0.05 per 1,000 words and 1.00
  // per 1,000 distinct words.
  const double words = double(kObjects) * kValues * kWordsPerValue;
  std::printf(
      "%s: %d term lookups for %.0f words (%d distinct): %.2f per 1,000 words, %.2f per 1,000 "
      "distinct words; %lld index-queue rows per save of %d objects\n",
      db, lookups, words, kVocabulary, lookups / (words / 1000.0), lookups / (kVocabulary / 1000.0),
      static_cast<long long>(queued), kObjects);
}

}  // namespace object_save_bench

int main(int argc, char** argv) {
  using namespace object_save_bench;
  benchmark::Initialize(&argc, argv);
  Env e;
  env = &e;
  vyro::bench::Paired paired;
  auto add = [&](const char* name, bool pg) {
    // Each timed callback selects its database again, because both databases are registered before
    // paired.Run starts and the last one added would otherwise stay selected.
    auto use = [&e, pg] { pg ? e.UsePg() : e.UseSqlite(); };
    use();
    Prepare();
    Counts(name);
    // At most 2.5 times the baseline's time equals at least 0.4 of its rate, hence the reciprocal.
    paired.Add(
        std::string("object_save/") + name + "/1000 objects x 50 values x 100 words", kObjects,
        "object", 1.0 / 2.5,
        [use] {
          use();
          OursSave();
        },
        [use] {
          use();
          BaseInsert();
        },
        [] {
          // Prepares separate object sets for the two sides, so the ids set for the baseline never
          // reach the objects that are saved.
          pending = Objects(env->model);
          MakeBaseRows();
        });
  };
  if (!e.pgDsn.empty()) add("pg", true);
  add("sqlite", false);
  paired.Run();
  benchmark::Shutdown();
  return 0;
}
