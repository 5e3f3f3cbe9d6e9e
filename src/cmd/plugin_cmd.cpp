#include "cmd/plugin_cmd.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include "api/plugin/plugin_api.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "client/client.h"
#include "client/upload.h"
#include "cmd/run_setup.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "fields/yaml.h"
#include "json/codec.h"

namespace vyro::cmd {
// Named, so that its helpers stay apart from those of the other commands'
// files when they are compiled as one unit.
namespace pluginrun {
namespace {

namespace bj = boost::json;

// Ends the run: the fatal line ends the process with status 1.
[[noreturn]] void fatal(const std::string& message) {
  global::Log({}).Fatal().Msg(message);
  std::abort();  // not reached: a fatal line ends the process
}

// Logs the failure at debug level, then ends the run with its text.
[[noreturn]] void fatalAfterDebug(const std::exception& e) {
  global::Log({}).Debug().Err(e).Msg("plugin command failed");
  fatal(e.what());
}

std::string yaml(const bj::value& v) { return fields::JsonToYaml(v); }

std::string textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t idOf(const bj::object& o) {
  const bj::value* v = o.if_contains("id");
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}

bool enabledOf(const bj::object& o) {
  const bj::value* v = o.if_contains("enabled");
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The management record as its typed form: the record's fields, and the
// manifest's section from the keys that are not the record's own.
plugin::PluginApi apiOf(const bj::object& o) {
  plugin::PluginApi api = plugin::PluginApiFromJson(o);
  if (const bj::value* a = o.if_contains("auto_added"); a != nullptr && a->is_bool()) {
    api.AutoAdded = a->as_bool();
  }
  bj::object section;
  for (const auto& kv : o) {
    if (kv.key() != "name" && kv.key() != "url") section.emplace(kv.key(), kv.value());
  }
  json::Decode(bj::value(std::move(section)), api.Plugin);
  return api;
}

using Records = std::vector<bj::object>;

Records getPluginList(const client::Connection& c) {
  bj::value answer;
  c.Get(&answer, "plugin/manage", nullptr);
  global::Log({}).Debug().Msgf("Plugin list from server:\n%s", yaml(answer));
  Records out;
  if (!answer.is_object()) throw base::Error("Plugin list from server is no object");
  const bj::value* list = answer.as_object().if_contains("plugins");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) throw base::Error("Plugin list from server has no list of plugins");
  for (const bj::value& p : list->as_array()) {
    if (!p.is_object())
      throw base::Error("Plugin list from server holds a plugin that is no object");
    out.push_back(p.as_object());
  }
  return out;
}

Records readList(const client::Connection& c, bool debugFirst) {
  try {
    return getPluginList(c);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    if (debugFirst) global::Log({}).Debug().Err(e).Msg("Unable to read the plugin list");
    fatal(e.what());
  }
}

const bj::object* findByName(const Records& list, std::string_view name) {
  for (const bj::object& p : list) {
    if (textOf(p, "name") == name) return &p;
  }
  return nullptr;
}

void runList(const Plugin& p, const client::Connection& c) {
  Records list = readList(c, true);
  std::stable_sort(list.begin(), list.end(), [](const bj::object& a, const bj::object& b) {
    return textOf(a, "name") < textOf(b, "name");
  });
  const bool both = p.ListEnabled && p.ListDisabled;
  const bool onlyEnabled = p.ListEnabled && !both;
  const bool onlyDisabled = p.ListDisabled && !both;
  int64_t enabled = 0;
  int64_t disabled = 0;
  for (const bj::object& r : list) {
    const bool on = enabledOf(r);
    (on ? enabled : disabled) += 1;
    if (on ? onlyDisabled : onlyEnabled) continue;
    std::cout << base::Sprintf("%s [%s, %s]\n", textOf(r, "name"), textOf(r, "type"),
                               on ? "enabled" : "disabled");
  }
  std::cout << std::flush;
  std::cerr << base::Sprintf("\nTotal plugins: %d\nEnabled plugins: %d\nDisabled plugins: %d\n",
                             static_cast<int64_t>(list.size()), enabled, disabled)
            << std::flush;
}

void runShow(const Plugin& p, const client::Connection& c) {
  if (p.Common.Verbose) global::Log({}).Info().Msg("Loading plugins from server");
  const Records list = readList(c, true);
  const bj::object* r = findByName(list, p.Name);
  if (r == nullptr) {
    global::Log({}).Error().Msgf("Plugin %q not found in server", p.Name);
    return;
  }
  if (p.Common.Verbose) {
    global::Log({}).Info().Msgf("Found plugin %s in server, with ID: %d", p.Name, idOf(*r));
  }
  std::string text;
  try {
    text = plugin::ToYAML(apiOf(*r));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatalAfterDebug(e);
  }
  std::cout << text << (text.ends_with('\n') ? "" : "\n") << std::flush;
}

void runEnable(const Plugin& p, const client::Connection& c, bool enable) {
  if (p.Common.Verbose) global::Log({}).Info().Msg("Loading plugins from server");
  const Records list = readList(c, true);
  const bj::object* found = findByName(list, p.Name);
  if (found == nullptr) {
    global::Log({}).Error().Msgf("Plugin %q not found in server", p.Name);
    return;
  }
  const int64_t id = idOf(*found);
  if (p.Common.Verbose) {
    global::Log({}).Info().Msgf("Found plugin %q in server, with ID: %d", p.Name, id);
  }
  bj::object record = *found;
  record["enabled"] = enable;
  global::Log({}).Debug().Msgf("Plugin %s payload to send:\n%s", p.Name, yaml(record));
  if (p.Common.Verbose) {
    global::Log({}).Info().Msgf(
        enable ? "Enabling plugin %s (%d) in server" : "Disabling plugin %q (%d) in server", p.Name,
        id);
  }
  bj::value answer;
  try {
    c.Post(&answer, "plugin/manage/" + std::to_string(id), nullptr,
           client::JsonBody{bj::value(std::move(record))});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatalAfterDebug(e);
  }
  global::Log({}).Debug().Msgf(
      enable ? "Enable plugin %q (%d) response:\n%s" : "Disable plugin %q (%d) response:\n%s",
      p.Name, id, yaml(answer));
  global::Log({}).Info().Msgf(enable ? "Plugin %q (%d) enabled" : "Plugin %q (%d) disabled", p.Name,
                              id);
}

void runDelete(const Plugin& p, const client::Connection& c) {
  if (p.Common.Verbose) global::Log({}).Info().Msg("Loading plugins from server");
  const Records list = readList(c, false);
  const bj::object* found = findByName(list, p.Name);
  if (found == nullptr) {
    global::Log({}).Error().Msgf("Plugin %s not found in server", p.Name);
    return;
  }
  const int64_t id = idOf(*found);
  if (p.Common.Verbose) {
    global::Log({}).Info().Msgf("Found plugin %s in server, with ID: %d", p.Name, id);
  }
  global::Log({}).Debug().Msgf("Plugin %q data to delete:\n%s", p.Name, yaml(*found));
  if (p.Common.Verbose) {
    global::Log({}).Info().Msgf("Deleting plugin %q (%d) in server", p.Name, id);
  }
  bj::value answer;
  try {
    c.Delete(&answer, "plugin/manage/" + std::to_string(id), nullptr);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatalAfterDebug(e);
  }
  global::Log({}).Debug().Msgf("Delete plugin %q (%d) response:\n%s", p.Name, id, yaml(answer));
  global::Log({}).Info().Msgf("Plugin %s (%d) deleted", p.Name, id);
}

// PUT "plugin/manage" with the new record; logs the installed name.
void install(const client::Connection& c, bj::object record) {
  bj::value answer;
  try {
    c.Put(&answer, "plugin/manage", nullptr, client::JsonBody{bj::value(std::move(record))});
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatalAfterDebug(e);
  }
  const std::string name = answer.is_object() ? textOf(answer.as_object(), "name") : "";
  global::Log({}).Info().Msgf("Plugin %s installed", name);
}

void installZIP(const Plugin& p, const client::Connection& c) {
  if (p.Common.Verbose) global::Log({}).Info().Msgf("Loading plugin ZIP file %s", p.Zip);
  bj::value stored;
  try {
    auto in = std::make_shared<std::ifstream>(p.Zip, std::ios::binary);
    if (!*in) throw base::Error(base::Sprintf("open %s: unable to read the file", p.Zip));
    const auto size = static_cast<int64_t>(std::filesystem::file_size(p.Zip));
    client::MultipartFile form = client::MultipartFileForm(
        std::filesystem::path(p.Zip).filename().string(),
        client::BodyStream{.Read =
                               [in](char* buf, size_t n) {
                                 in->read(buf, static_cast<std::streamsize>(n));
                                 if (in->bad()) throw base::Error("read failed");
                                 return static_cast<size_t>(in->gcount());
                               },
                           .Size = size,
                           .Reset =
                               [in] {
                                 in->clear();
                                 in->seekg(0);
                               }});
    client::RequestParams rp;
    rp.Response = &stored;
    rp.Method = "POST";
    rp.Path = "uxo/put";
    rp.Header["Content-Type"] = {form.ContentType};
    rp.Body = std::move(form.Body);
    c.Request(std::move(rp));
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    fatalAfterDebug(e);
  }
  if (!stored.is_array() || stored.as_array().empty() || !stored.as_array()[0].is_object()) {
    fatal("Upload answered no stored file");
  }
  install(c,
          bj::object{{"type", "zip"}, {"zip_file", stored.as_array()[0]}, {"enabled", p.Enable}});
}

void runInstall(const Plugin& p, const client::Connection& c) {
  if (p.Zip.empty() && p.Url.empty()) fatal("None of --zip || --url specified");
  if (!p.Zip.empty() && !p.Url.empty()) fatal("Only one of --zip || --url must be given");
  if (!p.Zip.empty()) {
    installZIP(p, c);
    return;
  }
  install(c, bj::object{{"type", "url"}, {"url", p.Url}, {"enabled", p.Enable}});
}

}  // namespace
}  // namespace pluginrun

void AddPluginParams(CLI::App& app, Plugin& p) {
  AddConnectParams(app, p.Connect);
  AddCommonParams(app, p.Common);
  app.require_subcommand(0, 1);
  const auto selects = [&p](CLI::App* sub) {
    sub->callback([&p, sub] { p.Selected = "plugin " + sub->get_name(); });
    return sub;
  };
  CLI::App* list = selects(app.add_subcommand("list", "List all plugins"));
  list->add_flag("--enabled", p.ListEnabled, "show enabled plugins");
  list->add_flag("--disabled", p.ListDisabled, "show disabled plugins");
  for (const auto& [name, help] :
       {std::pair{"show", "Show plugin manifest and other information"},
        std::pair{"enable", "Enable plugin"}, std::pair{"disable", "Disable pluing"},
        std::pair{"delete", "Delete plugin from server"}}) {
    selects(app.add_subcommand(name, help))->add_option("name", p.Name)->required();
  }
  CLI::App* inst = selects(app.add_subcommand("install", "Install plugin"));
  inst->add_option("--zip", p.Zip, "Install plugin from local ZIP file")->check(CLI::ExistingFile);
  inst->add_option("--url", p.Url, "Install plugin from URL");
  inst->add_flag("--enable", p.Enable, "Enable plugin after installation");
}

void Plugin::Run() {
  // 1.
  BackupRestoreParams logParams;
  logParams.Common = Common;
  const global::Context ctx = setLogger({}, logParams);
  // 2.
  const ClientInstanceConnect ci = Connect.getConnectInstance();
  client::Connection c;
  try {
    c = connectClient(ctx, ci);
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    global::Log({}).Debug().Err(e).Msgf("Connection to %s failed", client::MaskCredentials(ci.Url));
    pluginrun::fatal(e.what());
  }
  // 3.
  if (Selected == "plugin list") {
    pluginrun::runList(*this, c);
  } else if (Selected == "plugin show") {
    pluginrun::runShow(*this, c);
  } else if (Selected == "plugin enable") {
    pluginrun::runEnable(*this, c, true);
  } else if (Selected == "plugin disable") {
    pluginrun::runEnable(*this, c, false);
  } else if (Selected == "plugin delete") {
    pluginrun::runDelete(*this, c);
  } else if (Selected == "plugin install") {
    pluginrun::runInstall(*this, c);
  } else {
    pluginrun::fatal(base::Sprintf("Unknown command %q", Selected));
  }
}

}  // namespace vyro::cmd
