// The plugin list of every request cache generation.
#include <memory>

#include "api/datamodel/datamodel.h"
#include "api/plugin/plugin.h"
#include "core/database/tx.h"
#include "core/global/context.h"

namespace vyro::plugin {

namespace {

// The loaded list as the data model's source of custom data types.
class CustomTypes : public datamodel::CustomTypeSource {
 public:
  explicit CustomTypes(baseconfig::PluginList list) : list_(std::move(list)) {}
  datamodel::CustomMappings CustomMapping(std::string_view columnType) const override {
    datamodel::CustomMappings out;
    for (const auto& [name, m] : list_.CustomMapping(columnType)) out.emplace(name, m.Type);
    return out;
  }

 private:
  baseconfig::PluginList list_;
};

}  // namespace

global::CacheLoad PluginsCacheLoad() {
  return {
      .name = "plugins",
      .failureMessage = "LoadPlugins error",
      .load =
          [](const global::Context& work, database::Tx& tx) {
            baseconfig::PluginList list = LoadPlugins(tx);
            return list.Context(work).With(
                datamodel::kCustomTypesKey,
                std::shared_ptr<datamodel::CustomTypeSource>(std::make_shared<CustomTypes>(list)));
          },
  };
}

}  // namespace vyro::plugin
