// The plugin list of a cache rebuild: LoadPlugins of 50 stored plugins
// whose manifests are about 20 KB of JSON each (settings groups, custom
// types, callbacks, rights, events), against the bare driver reading the
// same statements' rows (the ids by name, every row by id) with the JSON
// columns parsed by the project's JSON reader; and SortByDeps of 40
// plugins in a chain of diamonds against its limit of 10 ms.
//
// Also prints the statements one load sends. PostgreSQL comes from VYRO_TEST_PG_DSN (scripts/test-servers); without it
// only SQLite runs.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/baseconfig/plugin.h"
#include "api/plugin/plugin.h"
#include "core/database/tx.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/setup/schema_testing.h"
#include "bare_read.h"
#include "db_env.h"
#include "json/json.h"
#include "paired.h"
#include "rowsmith/rowsmith.h"
#include "statement_trace.h"

namespace plugin_list_bench {

using vyro::global::Context;

// Sets the rows Fill stores, the length of the id list in main and the divisor for the bytes per
// plugin. The benchmark label in main spells out 50, so it has to change together with this value.
constexpr int kPlugins = 50;

// A manifest as plugins ship them: 8 settings groups of 12 parameters,
// 6 custom types, callbacks of every kind, rights and events.
std::string Manifest(int n) {
  const std::string name = "plugin-" + std::to_string(n);
  std::string y = "plugin:\n  name: " + name +
                  "\n  version: \"3.4.1\"\n  displayname: {en-US: Plugin " + std::to_string(n) +
                  ", de-DE: Erweiterung " + std::to_string(n) +
                  "}\n  info: {en-US: \"Adds maps, lookups and exports to the repository.\"}\n"
                  "  webfrontend:\n    url: plugin.js\n    css: plugin.css\n";
  // Links the manifests into one chain: plugin-3 depends on plugin-2, and plugin-0 has no
  // dependencies.
  if (n > 0) y += "    dependencies: [plugin-" + std::to_string(n - 1) + "]\n";
  y += "base_config:\n";
  for (int g = 0; g < 8; ++g) {
    y += "  - name: group" + std::to_string(g) + "\n    group: " + name + "\n    parameters:\n";
    for (int p = 0; p < 12; ++p) {
      // The type cycles with p modulo 3, so 12 parameters give four each of bool, text and int.
      // The conditional needs its parentheses because + binds tighter than ?:.
      y += "      param" + std::to_string(p) + ":\n        type: " +
           (p % 3 == 0 ? "bool" : p % 3 == 1 ? "text" : "int") + "\n        position: " +
           std::to_string(p) + "\n";
    }
  }
  y += "custom_types:\n";
  for (int t = 0; t < 6; ++t) {
    // Indentation carries the YAML nesting here, so the spaces in these literals matter. The
    // values starting with % are quoted because a plain YAML scalar may not begin with that
    // character.
    y += "  type" + std::to_string(t) +
         ":\n    mapping:\n      conceptName: {type: text}\n      conceptURI: {type: text}\n"
         "      lat: {type: double}\n      lon: {type: double}\n"
         "    config:\n      schema:\n        - name: source\n          parameters:\n"
         "            url: {type: text}\n      mask:\n        - name: editor\n"
         "          parameters:\n            style: {type: text}\n"
         "    update:\n      exec:\n        service: node\n        commands:\n"
         "          - prog: node\n            args:\n              - {type: value, value: "
         "\"%_exec.pluginDir%/updater.js\"}\n              - {type: value, value: "
         "\"%info.json%\"}\n      timeout: 60\n      batch_size: 100\n      expires_days: 1\n";
  }
  y += "callbacks:\n  db_pre_save:\n    steps:\n";
  for (int s = 0; s < 4; ++s) {
    // All four steps name the same callback, enrich, which is defined once in the block appended
    // after this loop.
    y += "      - name: step" + std::to_string(s) + "\n        callback: enrich\n"
         "        filter: {type: objecttype, objecttypes: [book, person, place]}\n";
  }
  y += "    callbacks:\n      enrich:\n        exec:\n          service: node\n"
       "          commands:\n            - prog: node\n              args:\n"
       "                - {type: value, value: \"%_exec.pluginDir%/enrich.js\"}\n"
       "  transition_db_pre_save:\n    check:\n      exec: {service: node, commands: [{prog: "
       "node, args: [{type: value, value: check.js}]}]}\n"
       "  export:\n    export_csv:\n      exec: {service: python3, commands: [{prog: python3, "
       "args: [{type: value, value: export.py}]}]}\n"
       "system_rights:\n  - name: admin\n    comment: may change the plugin's data\n"
       "  - name: use\n    comment: may use the plugin\n"
       "custom_events:\n  " + name + "_DONE: {user: true, pollable: true}\n";
  return y;
}

// The rows of one database, saved through the store.
void Fill() {
  vyro::baseconfig::PluginList list;
  for (int n = 0; n < kPlugins; ++n) {
    auto p = std::make_shared<vyro::baseconfig::Plugin>();
    // Has to run before Path is built below, since p->Name is set nowhere else in this function.
    vyro::plugin::ReadManifest(*p, Manifest(n));
    p->Type = "disk";
    p->Path = "/plugins/" + p->Name + "/manifest.yml";
    p->UpdatePolicy = "never";
    p->Enabled = true;
    p->CreatedAt = p->UpdatedAt = p->LastCheckedAt = std::chrono::system_clock::now();
    p->Chksum = "0123456789abcdef";
    list.push_back(std::move(p));
  }
  // All 50 plugins go into one write transaction. The id list in main counts on the stored rows
  // having the ids 1 to 50.
  vyro::database::ExecWriteTX(Context(), [&](vyro::database::Tx& tx) {
    vyro::plugin::Save(tx, list);
  });
}

vyro::baseconfig::PluginList OursLoad() {
  // Each call opens its own read transaction, so that cost is part of the measured time.
  return vyro::database::ExecReadTX(
      Context(), [](vyro::database::Tx& tx) { return vyro::plugin::LoadPlugins(tx); });
}

// The baseline: the same two statements over the bare driver, every JSON
// column parsed.
template <class Bare>
size_t BareLoad(Bare& bare, const std::string& ids) {
  // The ids read here are dropped; the statement only adds its cost to the baseline, and the rows
  // below are picked by the list passed in.
  bare.Read({R"(SELECT "id" FROM "plugin" ORDER BY "name")"});
  size_t bytes = 0;
  vyro::bench::Cells cells = bare.Rows("SELECT * FROM plugin WHERE id IN " + ids);
  for (const auto& row : cells) {
    for (const auto& cell : row) {
      // A cell counts as JSON when its first byte is { or [, so a type such as disk or a path
      // starting with / is skipped. NULL and empty cells are ruled out first, because front()
      // needs at least one character.
      if (!cell || cell->empty() || (cell->front() != '{' && cell->front() != '[')) continue;
      bytes += cell->size();
      benchmark::DoNotOptimize(json::ParseStrict(*cell));
    }
  }
  return bytes;
}

struct BarePg : vyro::bench::BarePg {
  using vyro::bench::BarePg::BarePg;
  vyro::bench::Cells Rows(const std::string& s) {
    PGresult* r = PQexec(conn, s.c_str());
    vyro::bench::Cells cells(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int c = 0; c < PQnfields(r); ++c) {
        // PQgetvalue gives an empty string for NULL too, so only this test keeps NULL apart from
        // empty text. NULL becomes an empty optional.
        if (PQgetisnull(r, i, c)) {
          cells[i].emplace_back();
        } else {
          cells[i].emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
        }
      }
    }
    // Frees the memory that PQgetvalue pointed into, which is why every cell was copied into its
    // own string before this.
    PQclear(r);
    return cells;
  }
};

struct BareSqlite : vyro::bench::BareSqlite {
  using vyro::bench::BareSqlite::BareSqlite;
  vyro::bench::Cells Rows(const std::string& s) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, s.c_str(), -1, &st, nullptr);
    vyro::bench::Cells cells;
    const int n = sqlite3_column_count(st);
    // Any result other than a row ends the loop, be it the end of the data or an error.
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& row = cells.emplace_back();
      for (int c = 0; c < n; ++c) {
        // The type is asked before the text is fetched, because fetching may convert the value and
        // leave its type undefined.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          // Numbers arrive as text, so an integer 5 becomes the string 5. The copy is needed
          // because SQLite's pointer does not outlive the next step.
          row.emplace_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                       sqlite3_column_bytes(st, c)));
        }
      }
    }
    sqlite3_finalize(st);
    return cells;
  }
};

// 40 plugins: 13 diamonds stacked on p0, each level doubling the paths.
vyro::baseconfig::PluginList DiamondChain() {
  vyro::baseconfig::PluginList list;
  auto add = [&](const std::string& name, std::vector<std::string> deps) {
    auto p = std::make_shared<vyro::baseconfig::Plugin>();
    p->Name = name;
    boost::json::array a;
    for (const auto& d : deps) a.push_back(boost::json::string(d));
    // The same place a manifest's webfrontend dependencies belong, filled directly so that no YAML
    // is parsed. For p0 the array is present but empty.
    p->Manifest.Plugin.Webfrontend["dependencies"] = std::move(a);
    list.push_back(std::move(p));
  };
  add("p0", {});
  // Level i sets p(3i+1) and p(3i+2) on p(3i) and closes with p(3i+3), the base of the next level.
  // Level 0 is p1 and p2 on p0, then p3 on both; level 12 ends at p39. That makes 1 + 13 * 3 = 40
  // plugins and 2^13 = 8192 paths from p39 to p0, so a sort that followed every path again would
  // show up in the time.
  for (int i = 0; i < 13; ++i) {
    const std::string b = "p" + std::to_string(3 * i);
    add("p" + std::to_string(3 * i + 1), {b});
    add("p" + std::to_string(3 * i + 2), {b});
    add("p" + std::to_string(3 * i + 3),
        {"p" + std::to_string(3 * i + 1), "p" + std::to_string(3 * i + 2)});
  }
  return list;
}

}  // namespace plugin_list_bench

int main(int argc, char** argv) {
  using namespace plugin_list_bench;
  benchmark::Initialize(&argc, argv);
  vyro::bench::DbEnv e(
      "vyro_plugin_list_bench", [](vyro::database::ConfigDB&, bool) {},
      [](rowsmith::DB& db, bool pg) {
        db.Exec(rowsmith::Context{}, vyro::setup::testing::SchemaScript(pg));
      });
  std::unique_ptr<BarePg> barePg;
  BareSqlite bareSqlite(e.sqliteDsn);
  // Stays null without a PostgreSQL DSN, and the loop below then skips that database.
  if (!e.pgDsn.empty()) barePg = std::make_unique<BarePg>(e.pgDsn);
  std::string ids = "(";
  // Builds (1,2,...,50), with a comma before every id but the first.
  for (int i = 1; i <= kPlugins; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
  ids += ")";

  vyro::bench::Paired paired;
  for (const bool pg : {false, true}) {
    if (pg && barePg == nullptr) continue;
    // Has to come before Fill, OursLoad and the use of G().DB, which work on the currently
    // selected database.
    pg ? e.UsePg() : e.UseSqlite();
    Fill();
    // Refreshes the planner's statistics after the bulk insert, so that plans do not rest on those
    // of an empty table.
    if (pg) vyro::global::G().DB->Exec(rowsmith::Context{}, "ANALYZE");
    const size_t loaded = OursLoad().size();
    const size_t bytes = pg ? BareLoad(*barePg, ids) : BareLoad(bareSqlite, ids);
    std::printf("%s: ours loads %zu plugins; the baseline parses %zu bytes of JSON (%zu per plugin); %s\n",
                pg ? "pg" : "sqlite", loaded, bytes, bytes / kPlugins,
                vyro::bench::TracedStatements(*vyro::global::G().DB, [] { OursLoad(); }, " IN", 60)
                    .c_str());
    // The 0.5 asks for at least half the baseline's rate: if the bare read takes 4 ms, ours may
    // take 8 ms.
    paired.Add(
        std::string("plugin_list/LoadPlugins/") + (pg ? "pg" : "sqlite") + "/50 plugins", 1,
        "rebuild", 0.5,
        [&e, pg] {
          // The call runs from paired.Run, after this loop has ended and may have left the other
          // database selected, so it selects its own each time. For the same reason pg is captured
          // by value. The baseline holds its own connections and needs no switch.
          pg ? e.UsePg() : e.UseSqlite();
          benchmark::DoNotOptimize(OursLoad());
        },
        [&, pg] { pg ? BareLoad(*barePg, ids) : BareLoad(bareSqlite, ids); });
  }
  paired.Run();

  // SortByDeps against its limit: the median of 21 runs on fresh records.
  std::vector<double> secs;
  for (int i = 0; i < 21; ++i) {
    // Built outside the timed call, so only the sort is measured.
    const vyro::baseconfig::PluginList list = DiamondChain();
    secs.push_back(vyro::bench::SecondsOfCall([&] { benchmark::DoNotOptimize(list.SortByDeps()); }));
  }
  const double ms = vyro::bench::Median(secs) * 1e3;
  // A median of 0.00025 s prints as 0.250 ms and 0.0250 of the limit. A missed limit shows only in
  // this text; the exit status stays 0.
  std::printf("plugin_list/SortByDeps/40 plugins in a chain of diamonds: %.3f ms, %.4f of the "
              "limit 10 ms (%s)\n",
              ms, ms / 10.0, ms <= 10.0 ? "within" : "MISSED");
  benchmark::Shutdown();
  return 0;
}
