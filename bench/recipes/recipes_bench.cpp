// Recipe resolution per version and object, as the sync does it: the
// shipped image "small" recipe resolved for a stored file with 60 metadata
// keys and an object with 40 text values (the placeholder set filled from
// the object, the source with its signed address and metadata, the target
// with its signed upload address and progress route, the recipe's typed
// parameters, then the exec chosen, its commands and arguments resolved).
// The baseline applies the same placeholder table with the Replacer alone
// to the same texts of the recipe (the table built from the finished
// texts, then every text replaced), in the same run on the same cores,
// timed in alternating rounds. Resolutions per second as a share of the
// baseline's (target >= 0.3).
// Run it as: flock /work/wt/bench.lock taskset -c 13,14 recipes_bench
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/file.h"
#include "api/baseconfig/produce_config.h"
#include "api/baseconfig/version_replacer.h"
#include "api/filesync/filesync.h"
#include <boost/json.hpp>
#include "base/replacer.h"
#include "core/config/config.h"
#include "core/config/sections.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "crypto/random.h"
#include "paired.h"
#include "storage/location.h"

namespace recipes_bench {

namespace fs = std::filesystem;
using namespace vyro;

constexpr int kPerCall = 500;

// Every text of the recipe's first exec that resolution replaces.
std::vector<std::string> RecipeTexts(const baseconfig::Recipe& r) {
  std::vector<std::string> out;
  const fileexec::Exec& e = r.Execs.front();
  out.push_back(e.Extension);
  for (const auto& c : *e.Commands) {
    for (const std::string* t : {&c.Stdin.Type, &c.Stdin.URL, &c.Stdout.Type, &c.Stdout.URL,
                                 &c.Stdout.File}) {
      out.push_back(*t);
    }
    for (const auto& a : c.Args.value_or(fileexec::Args{})) {
      out.push_back(a.Key);
      out.push_back(a.Value);
      if (a.File) {
        out.push_back(a.File->Url);
        out.push_back(a.File->Name);
      }
    }
  }
  return out;
}

}  // namespace recipes_bench

int main(int argc, char** argv) {
  using namespace recipes_bench;
  benchmark::Initialize(&argc, argv);
  auto& cfg = global::G().Config;
  cfg.Vyro.Resources = std::string(VYRO_SOURCE_DIR) + "/resources";
  cfg.Vyro.URLSigningKey = "recipes-bench-key";
  auto& client = cfg.Section(config::kExecserverClientSection);
  client.CallbackBackendInternalURL = "http://127.0.0.1:8081";
  client.CallbackBackendInternalURLParsed = config::URL::Parse(client.CallbackBackendInternalURL);

  const fs::path dir = fs::temp_directory_path() / ("vyro-recipes-bench-" + crypto::RandStr(8));
  auto loc = std::make_shared<storage::Location>();
  loc->ID = 1;
  loc->Kind = "file";
  loc->Name = "local";
  loc->Config.File = storage::FileConfig{dir.string()};
  storage::ConnectLocation(global::Context(), *loc);
  storage::StorageLocations().Replace({loc});

  auto bc = std::make_shared<baseconfig::BaseConfig>();
  bc->CompileVASconfig(global::Context());
  const global::Context ctx = bc->Context(global::Context());
  const baseconfig::ProduceVersionConfig& small =
      *bc->ProduceConfigCompiled->Classes.at("image").Versions.ByName("small");
  const baseconfig::Recipe& recipe = *bc->Cookbooks->Recipe(small.Base.RecipeName);

  // The stored original with 60 metadata keys, the target record, and the
  // object's 40 text values.
  baseconfig::File source;
  source.Id = 1234567;
  source.Filename = "scans/photo-of-the-harbour.tif";
  source.Extension = "tif";
  source.Hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  source.LocationID = 1;
  source.LocationKey = "vyro-instance/originals/1/1234000/1234567-5d7c";
  for (int i = 0; i < 60; ++i) {
    const std::string group = i < 30 ? "EXIF" : (i < 50 ? "XMP-dc" : "_technical_metadata");
    if (i % 3 == 0) {
      source.Metadata.Group(group).Set("Number" + std::to_string(i), 4000 + i);
    } else {
      source.Metadata.Group(group).Set("Tag" + std::to_string(i),
                                       boost::json::string("a value of tag " + std::to_string(i) + " as text"));
    }
  }
  baseconfig::File target;
  target.Id = 1234570;
  target.LocationID = 1;
  target.LocationKey = "vyro-instance/versions/1/1234000/1234570-8e1f";
  std::vector<std::pair<std::string, std::string>> objectValues;
  for (int i = 0; i < 40; ++i) {
    objectValues.emplace_back("%column_" + std::to_string(i) + "%",
                              "The text of column " + std::to_string(i) + " of the object");
  }

  auto resolve = [&] {
    baseconfig::VersionReplacer repl;
    for (const auto& [k, v] : objectValues) repl.Set(k, v);
    repl.SetInt64("%_object_id%", 4711);
    repl.AddEmptyKeyReplacer(R"(%_pool\.watermark.*?%)");
    repl.SetSource(ctx, &source);
    repl.SetTarget(ctx, target);
    return filesync::CreateProduceExec(ctx, repl, small).Exec;
  };

  // The baseline's table: the finished texts of one resolution.
  baseconfig::VersionReplacer filled;
  for (const auto& [k, v] : objectValues) filled.Set(k, v);
  filled.SetInt64("%_object_id%", 4711);
  filled.SetSource(ctx, &source);
  filled.SetTarget(ctx, target);
  recipe.Replace(filled, small.Base.Params);
  filesync::createExec(ctx, recipe, filled);
  std::vector<std::pair<std::string, std::string>> table;
  for (const std::string& line : filled.Debug()) {
    const size_t eq = line.find("%=");
    table.emplace_back(line.substr(0, eq + 1), line.substr(eq + 2));
  }
  const std::vector<std::string> texts = RecipeTexts(recipe);
  auto bare = [&] {
    base::Replacer r;
    for (const auto& [k, v] : table) r.Set(k, v);
    r.AddEmptyKeyReplacer(R"(%_pool\.watermark.*?%)");
    r.AddEmptyKeyReplacer(R"(%_source\..*?%)");
    size_t n = 0;
    for (const std::string& t : texts) n += r.Replace(t).size();
    benchmark::DoNotOptimize(n);
  };
  const fileexec::Exec check = resolve();
  std::printf("resolved: %s\nplaceholders: %zu, texts: %zu\n", check.JSON().c_str(), table.size(),
              texts.size());

  vyro::bench::Paired paired;
  paired.Add(
      "small recipe resolution", kPerCall, "op", 0.3,
      [&] {
        for (int i = 0; i < kPerCall; ++i) benchmark::DoNotOptimize(resolve());
      },
      [&] {
        for (int i = 0; i < kPerCall; ++i) bare();
      });
  paired.Run();
  for (const auto& f : paired.Figures()) {
    if (f.ours > 0) {
      std::printf("%s: %.0f resolutions/s against %.0f by the Replacer alone: %.3f\n",
                  f.label.c_str(), f.units / f.ours, f.units / f.base, f.ratio);
    }
  }
  storage::StorageLocations().Replace({});
  fs::remove_all(dir);
  return 0;
}
