// The embedded search engine of a benchmark, in a folder of its own: set as
// the process's search client, with the system configuration of its index
// names (version 1 of each), and the base configuration the benchmarks
// search under.
#pragma once

#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "api/baseconfig/base_config.h"
#include "api/baseconfig/language.h"
#include "api/datamodel/mapping.h"
#include "api/indexer/client.h"
#include "base/test_support.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "db/systemconfig/systemconfig.h"
#include "elastic/transport.h"
#include "json/json.h"
#include "loca/language.h"

namespace vyro::bench {

class EmbeddedEngine {
 public:
  EmbeddedEngine() {
    elastic::TransportOptions t;
    t.addresses = {"embedded:" + dir_.path().string()};
    es_ = std::make_shared<indexer::ESClient>(std::make_shared<elastic::Transport>(t));
    global::G().Set(indexer::kElasticKey, es_);
    sc_.UUID = "bench";
    sc_.IndexVersions = {1, 1, 1, 1};
    sc_.CompileIndexNames();
  }
  EmbeddedEngine(const EmbeddedEngine&) = delete;
  EmbeddedEngine& operator=(const EmbeddedEngine&) = delete;

  const std::shared_ptr<indexer::ESClient>& Es() const { return es_; }
  const systemconfig::Config& Config() const { return sc_; }
  std::string Dir() const { return dir_.path().string(); }

  // Creates the base read index, and with objects the object read index,
  // with the shipped settings and the mappings of the context's data model.
  void SetupReadIndexes(const global::Context& root, bool objects) const {
    indexer::IndexSettings s;
    std::ifstream in(std::string(VYRO_SOURCE_DIR) + "/resources/indexer/index_settings.json");
    json::Decode(json::ParseStrict(base::test::ReadAll(in)), s.Settings);
    s.Mappings = datamodel::readFieldMapping(root, "base_mapping");
    es_->SetupIndex(root, sc_.IndexNames.BaseRead, s);
    if (!objects) return;
    s.Mappings = datamodel::ObjectMappings(root);
    es_->SetupIndex(root, sc_.IndexNames.ObjectRead, s);
  }

 private:
  base::test::TempDir dir_;
  std::shared_ptr<indexer::ESClient> es_;
  systemconfig::Config sc_;
};

// A base configuration with the given database languages.
inline std::shared_ptr<baseconfig::BaseConfig> BaseConfigWithLanguages(
    std::initializer_list<const char*> codes) {
  auto bc = std::make_shared<baseconfig::BaseConfig>();
  for (const char* code : codes) {
    baseconfig::LanguageConfig l;
    l.Language = loca::LanguageTag::Parse(code);
    bc->DatabaseLanguages.push_back(l);
  }
  return bc;
}

}  // namespace vyro::bench
