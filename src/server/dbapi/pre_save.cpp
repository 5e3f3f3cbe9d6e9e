/*
 * Runs the pre-save callbacks of the enabled plugins on the objects of a save, one after another
 * in the order of the plugin list and of each plugin's steps. A step's filter decides from the
 * object type of the request alone whether it runs, and whatever a callback throws passes through
 * and ends the loop.
 */
#include <algorithm>
#include <string>

#include "api/baseconfig/plugin.h"
#include "api/baseconfig/plugin_callback.h"
#include "api/object/transition/pre_save_callback.h"
#include "base/error.h"
#include "core/global/context.h"
#include "core/global/run.h"
#include "core/logging/log.h"
#include "server/dbapi/internal.h"

namespace vyro::dbapi {

void RunPluginPreSave(const global::Context& ctx, const http::Request* req,
                      object::ObjectList& list, std::string_view objecttype) {
  const baseconfig::PluginList* plugins = ctx.Find(baseconfig::kPluginListKey);
  if (plugins == nullptr) return;
  for (const auto& plugin : *plugins) {
    if (plugin == nullptr || !plugin->Enabled) continue;
    const auto& steps = plugin->Manifest.Callbacks.DbPreSave.Steps;
    for (size_t i = 0; i < steps.size(); ++i) {
      const baseconfig::CallbackDbPreSaveStep& step = steps[i];
      const baseconfig::CallbackDbPreSaveFilter& filter = step.Filter;
      bool applies = true;
      // An empty filter type lets the step run for every object type, while "objecttype" with an
      // empty list matches none.
      if (filter.Type == "objecttype") {
        applies = std::find(filter.Objecttypes.begin(), filter.Objecttypes.end(), objecttype) !=
                  filter.Objecttypes.end();
      } else if (!filter.Type.empty()) {
        // Thrown only when the loop reaches the step, so callbacks of earlier steps have run by
        // then.
        throw base::Panic("Unknown filter type " + filter.Type);
      }
      const auto n = static_cast<int64_t>(i);
      if (!applies) {
        global::Log(ctx)
            .Debug()
            .Str("Plugin", plugin->Name)
            .Msgf("SKIP Step #%d: %q: Filter doesn't match", n, step.Name);
        continue;
      }
      global::Log(ctx)
          .Debug()
          .Str("Plugin", plugin->Name)
          .Msgf("Step #%d: %q: Running callback %q", n, step.Name, step.Callback);
      // Built anew for each step, after the callbacks of the steps before it have returned.
      object::DbPreSave runner(list, baseconfig::NewCallbackInfo(ctx, req));
      baseconfig::RunCallbackByName(ctx, *plugin, baseconfig::kCallbackDbPreSave, step.Callback,
                                    runner);
    }
  }
}

}  // namespace vyro::dbapi
