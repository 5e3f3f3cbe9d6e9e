// Storing and loading a data model version of 50 object types with 40
// columns each (one nested table of 5 columns, two links) and 5 masks each
// (every column a field, the nested one with a sub-mask), on SQLite and, with
// VYRO_TEST_PG_DSN (scripts/test-servers), on PostgreSQL:
//   save new      a never stored version: every row inserted
//   save again    the stored HEAD written back: every row updated in place
//   load HEAD     the version read back into the tree
// Prints the median wall time of each (lower is better) and the commands the
// save sends, counted from the driver's statement log in a separate run (a
// bulk update is one batch holding one UPDATE per row). No baseline: the
// figures are absolute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/datamodel/store.h"
#include "api/datamodel/test_support.h"
#include "core/database/db_testing.h"
#include "core/database/tx.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"

namespace datamodel_store_bench {

using namespace vyro;
using namespace vyro::datamodel;
using namespace vyro::datamodel::testing;
using global::Context;
using global::G;

constexpr int kTables = 50;
constexpr int kColumns = 40;
constexpr int kMasks = 5;
constexpr int kRuns = 7;

const char* kTypes[] = {"text",     "string",    "number",    "boolean",      "date",
                        "datetime", "daterange", "integer.2", "text_oneline", "text_l10n"};

std::shared_ptr<Datamodel> BuildModel() {
  auto dm = std::make_shared<Datamodel>();
  dm->Version = 1;
  int64_t id = 1;
  for (int t = 0; t < kTables; ++t) AddTable(*dm, "type" + std::to_string(t), id++);
  for (int t = 0; t < kTables; ++t) {
    Table& table = *dm->Tables[t];
    for (int c = 0; c < kColumns - 3; ++c) {
      AddColumn(table, "col" + std::to_string(c), kTypes[c % 10], id++);
    }
    AddLink(table, "link_a", *dm->Tables[(t + 1) % kTables], id++);
    AddLink(table, "link_b", *dm->Tables[(t + 7) % kTables], id++);
    Table& rows = AddNested(table, "rows", id, id + 1);
    id += 2;
    for (int c = 0; c < 5; ++c) AddColumn(rows, "n" + std::to_string(c), "text", id++);
  }
  int64_t maskId = 1;
  for (int t = 0; t < kTables; ++t) {
    Table& table = *dm->Tables[t];
    for (int k = 0; k < kMasks; ++k) {
      Mask& m = AddMask(table, "mask" + std::to_string(k), maskId++, k == 0);
      for (const auto& col : table.Columns) {
        Field& f = AddField(m, *col);
        if (col->IsNested()) {
          Mask& sub = AddSubMask(f);
          for (const auto& nc : col->OtherTable->Columns) AddField(sub, *nc);
        } else if (col->Type == "link") {
          f.LinkMaskString = "PREFERRED";
        }
      }
    }
  }
  dm->MaxTableId = id;
  dm->MaxColumnId = id;
  dm->MaxMaskId = maskId;
  dm->Enrich(Context());
  for (const auto& t : dm->Tables) {
    for (const auto& m : t->Masks) {
      for (const auto& f : m->Fields) {
        if (f->Column->Type == "link") f->LinkMask = f->Column->OtherTable->Masks.front().get();
      }
    }
  }
  ForgetRowIds(*dm);
  return dm;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Fn>
double TimeMs(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The commands that the handles of the process log while fn runs, by their
// first word ("COPY", "INSERT", "UPDATE", "DELETE", "SAVEPOINT", ...).
std::map<std::string, int> Commands(const std::function<void()>& fn) {
  std::map<std::string, int> counts;
  auto count = [&counts](std::string_view line) {
    const auto at = line.find(" SQL: ");
    if (at == std::string_view::npos) return;
    std::string_view stmt = line.substr(at + 6);
    stmt.remove_prefix(std::min(stmt.find_first_not_of(" \n"), stmt.size()));
    counts[std::string(stmt.substr(0, stmt.find_first_of(" \n(")))]++;
  };
  std::vector<rowsmith::DB*> handles{G().DB.get()};
  if (G().DB2) handles.push_back(G().DB2.get());
  for (auto* h : handles) {
    h->DebugExec = true;
    h->DebugLog = count;
  }
  fn();
  for (auto* h : handles) {
    h->DebugExec = false;
    h->DebugLog = nullptr;
  }
  return counts;
}

std::string Shown(const std::map<std::string, int>& counts) {
  std::string out;
  int total = 0;
  for (const auto& [word, n] : counts) {
    out += " " + word + "=" + std::to_string(n);
    total += n;
  }
  return std::to_string(total) + " (" + out.substr(1) + ")";
}

void Save(Datamodel& dm) {
  database::ExecWriteTX(Context(), [&](database::Tx& tx) { dm.Save(tx); });
}

std::shared_ptr<Datamodel> LoadHead() {
  return database::ExecReadTX(Context(), [](database::Tx& tx) { return LoadDatamodelHead(tx); });
}

void Run(const std::string& driver) {
  database::testing::TestDB db(driver);
  db.Exec(setup::testing::SchemaScript(db.pg()));
  Save(*BuildModel());  // warm-up: connections, prepared statements

  const auto newCommands = Commands([] { Save(*BuildModel()); });
  std::vector<double> saveNew;
  for (int i = 0; i < kRuns; ++i) {
    auto dm = BuildModel();
    saveNew.push_back(TimeMs([&] { Save(*dm); }));
  }

  auto head = LoadHead();
  const auto againCommands = Commands([&] { Save(*head); });
  std::vector<double> saveAgain, load;
  for (int i = 0; i < kRuns; ++i) saveAgain.push_back(TimeMs([&] { Save(*head); }));
  for (int i = 0; i < kRuns; ++i) load.push_back(TimeMs([&] { head = LoadHead(); }));

  size_t tables = 0, columns = 0, masks = 0, fields = 0;
  for (Table* t : head->AllTables()) {
    ++tables;
    for (const auto& c : t->Columns) columns += c->IsSystemColumn ? 0 : 1;
    for (Mask* m : t->AllMasks()) {
      ++masks;
      fields += m->Fields.size();
    }
  }
  std::printf("%s: %zu tables, %zu columns, %zu masks, %zu fields\n", driver.c_str(), tables,
              columns, masks, fields);
  std::printf("  save new    %8.1f ms  commands %s\n", Median(saveNew), Shown(newCommands).c_str());
  std::printf("  save again  %8.1f ms  commands %s\n", Median(saveAgain),
              Shown(againCommands).c_str());
  std::printf("  load HEAD   %8.1f ms  5 queries (model row, tables, columns, masks, fields)\n",
              Median(load));
}

}  // namespace datamodel_store_bench

int main() {
  using namespace datamodel_store_bench;
  G().Logger = logging::Logger();  // quiet
  Run("sqlite3");
  if (const char* dsn = std::getenv("VYRO_TEST_PG_DSN"); dsn != nullptr && *dsn != 0) {
    Run("postgres");
  } else {
    std::printf("postgres: skipped (VYRO_TEST_PG_DSN not set)\n");
  }
  return 0;
}
