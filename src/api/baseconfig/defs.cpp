/*
 * Builds the configuration definitions from YAML and plugin manifests, and turns them into the
 * JSON that clients get. LoadConfigDefTopLevel takes the system groups from BaseConfigDefs, then
 * adds a container for each enabled plugin in the context's list. System groups are fitted to the
 * running server by ExpandAnalyzerOptions and Adjust; both kinds then pass through LoadDefault,
 * which reads default files from the folder of their scope. Errors gain one layer of text at each
 * level on the way up. DefsToClientJson works on an encoded copy, so the definitions keep what it
 * strips.
 */
#include "api/baseconfig/defs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "api/baseconfig/plugin.h"
#include "api/indexer/indexer.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/logger_config.h"
#include "db/event/event.h"
#include "fields/yaml.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::baseconfig {
namespace {

// The region formats that a database language may name besides "cldr", and
// the database languages used when none is configured.
constexpr std::string_view kRegionFormatNames[] = {"cldr", "de", "us", "da"};
// Pairs of language tag and region format; Adjust makes one default row of each.
constexpr std::pair<std::string_view, std::string_view> kDefaultLanguages[] = {{"de-DE", "de"},
                                                                               {"en-US", "us"}};

// The name of a JSON value's type as the default-file messages print it.
std::string TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      return "int";
    case boost::json::kind::double_:
      return "float64";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::PathError("open", path, errno);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The path of name inside dir; a name that is absolute or climbs out of dir
// is refused.
std::string PathInside(std::string_view dir, std::string_view name) {
  // The checks look at the cleaned form, so that a climb in the middle of a name, as in
  // "a/../../b", shows as a leading "../". Emptiness is tested on the raw name.
  const std::string clean = base::CleanPath(name);
  if (name.empty() || clean.starts_with("/") || clean == ".." || clean.starts_with("../")) {
    throw base::Error(base::Sprintf("file name %q leads out of its folder", name));
  }
  return (std::filesystem::path(dir) / clean).string();
}

// A placeholder counts only when it is the sole option; a list that mixes it with others is left
// alone. With two analyzers, "analyzer_sort_opts" becomes four options, the two fixed entries
// first, and "analyzer_text_opts" becomes just the two names. Table fields and nested parameters
// are expanded the same way.
void ExpandAnalyzerOptions(ConfigParam& p, const std::vector<std::string>& analyzers) {
  if (p.Options.size() == 1 && p.Options[0] == "analyzer_sort_opts") {
    p.Options = {"type: icu_collation_keyword", "---"};
    p.Options.insert(p.Options.end(), analyzers.begin(), analyzers.end());
  } else if (p.Options.size() == 1 && p.Options[0] == "analyzer_text_opts") {
    p.Options = analyzers;
  }
  for (ConfigParam& f : p.TableFields) ExpandAnalyzerOptions(f, analyzers);
  for (auto& [name, member] : p.Parameters) ExpandAnalyzerOptions(member, analyzers);
}

// The pointer leads into def's own map, so changes through it alter the definition. Null lets
// Adjust pass over a parameter that the definitions file lacks.
ConfigParam* Param(ConfigDef& def, std::string_view name) {
  auto it = def.Parameters.find(name);
  return it == def.Parameters.end() ? nullptr : &it->second;
}

// Gives the host alone, without scheme, port or path. An unset or unparsable URL yields an empty
// string instead of an error.
std::string ExternalHost() {
  const auto& url = global::G().Config.Vyro.ExternalURLParsed;
  if (!url) return "";
  auto parsed = boost::urls::parse_uri_reference(url->String());
  if (!parsed) return "";
  return std::string(parsed->host());
}

// The names of the event groups that hold an event type marked for users.
std::set<std::string> UserEventGroups(const event::EventSettings& settings) {
  std::set<std::string> names;
  for (const auto& [name, def] : settings.Events) {
    if (def.User) names.insert(event::GroupDef(def.GroupType).Name);
  }
  // Groups without a name can't be offered as a choice. The set also sorts the names and merges
  // event types that share a group.
  names.erase("");
  return names;
}

// Runs before LoadDefault, so a parameter that names default files has the Default set here
// replaced by their content.
void Adjust(const global::Context& ctx, ConfigDef& def) {
  if (def.Name == "user") {
    ConfigParam* p = Param(def, "user_in_event_group");
    const event::EventSettings* settings = event::SettingsFromContext(ctx);
    if (settings != nullptr && p != nullptr) {
      const std::set<std::string> names = UserEventGroups(*settings);
      p->Choices.assign(names.begin(), names.end());
      // The default equals the full list of choices, so every group is selected until someone
      // changes it.
      p->Default = json::Encode(p->Choices);
    }
  } else if (def.Name == "email") {
    if (ConfigParam* p = Param(def, "helo_domain")) p->Default = boost::json::value(ExternalHost());
  } else if (def.Name == "janitor") {
    if (ConfigParam* p = Param(def, "events")) {
      // Members from the definitions file are dropped; only the groups of the event catalogue
      // count. A group "x" gives "expire_days_x" with a range of 0 to 365, and Position counts up
      // from 0 in catalogue order.
      p->Parameters.clear();
      int64_t position = 0;
      for (const event::GroupDefT& group : event::Groups()) {
        const std::string& name = group.Name;
        ConfigParam days;
        days.Name = "expire_days_" + name;
        days.Type = "int";
        days.Position = position++;
        days.Min = 0;
        days.Max = 365;
        p->Parameters.emplace(days.Name, std::move(days));
      }
    }
  } else if (def.Name == "logging") {
    if (ConfigParam* p = Param(def, "level")) {
      p->Default = boost::json::value(global::G().Config.Section(logging::kLoggerSection).Level);
    }
  } else if (def.Name == "languages") {
    if (ConfigParam* p = Param(def, "database")) {
      for (ConfigParam& f : p->TableFields) {
        if (f.Name != "region_format") continue;
        // The formats are appended, so options already given in the definitions file stay in
        // front.
        for (std::string_view name : kRegionFormatNames) f.Options.emplace_back(name);
      }
      boost::json::array rows;
      for (const auto& [tag, format] : kDefaultLanguages) {
        // The first row is {"value": "de-DE", "region_format": "de"}; the keys have to match the
        // names of the table's fields.
        rows.push_back(boost::json::object{{"value", tag}, {"region_format", format}});
      }
      p->Default = std::move(rows);
    }
  }
}

// The default of one parameter from the files its "load_default" names.
void LoadDefaultFromFile(ConfigParam& p, std::string_view dir) {
  // Without "load_default" the parameter keeps the Default it already has, and the conversion to a
  // string below is skipped too.
  if (p.LoadDefault.is_null()) return;
  auto read = [&](std::string_view name) {
    try {
      return UnmarshalYamlFromFile(dir, name);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "unmarshalYAML failed");
    }
  };
  // A string names one file, whose document becomes the default. An object maps keys to lists of
  // files: {"a": ["x.yml", "y.yml"]} gives {"a": [X, Y]}, with X and Y the parsed documents in
  // list order. Other types are refused.
  if (p.LoadDefault.is_string()) {
    p.Default = read(p.LoadDefault.get_string());
  } else if (p.LoadDefault.is_object()) {
    boost::json::object out;
    for (const auto& kv : p.LoadDefault.get_object()) {
      if (!kv.value().is_array()) {
        throw base::Error(
            base::Sprintf("config param %q value needs to be map[string][]any but is map[string]%s",
                          p.Name, TypeName(kv.value())));
      }
      boost::json::array contents;
      for (const auto& name : kv.value().get_array()) {
        if (!name.is_string()) {
          throw base::Error(base::Sprintf("LoadDefaultFromFile: Unable to load from type \"%s\"",
                                          TypeName(name)));
        }
        contents.push_back(read(name.get_string()));
      }
      out[kv.key()] = std::move(contents);
    }
    p.Default = std::move(out);
  } else {
    throw base::Error(base::Sprintf("LoadDefaultFromFile: Unable to load from type \"%s\"",
                                    TypeName(p.LoadDefault)));
  }
  // Parameters that are neither of type "json" nor stored as JSON get the loaded document as one
  // string of JSON text, not as a structure.
  if (p.Type != "json" && !p.StoreAsJSON) {
    try {
      p.Default = boost::json::value(json::Write(p.Default));
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Unable to marshal into string.");
    }
  }
}

// Recurses through "fields" and "parameters", so a secret nested in a table or a group of
// parameters loses its default as well. It changes the object passed in, which must therefore be a
// copy meant for clients.
void StripClientKeys(boost::json::object& param) {
  param.erase("load_default");
  // A secret is write-only, its default too.
  if (const auto* type = param.if_contains("type"); type && *type == "secret") {
    param.erase("default");
  }
  if (auto* fields = param.if_contains("fields"); fields && fields->is_array()) {
    for (auto& f : fields->get_array()) {
      if (f.is_object()) StripClientKeys(f.get_object());
    }
  }
  if (auto* members = param.if_contains("parameters"); members && members->is_object()) {
    for (auto& kv : members->get_object()) {
      if (kv.value().is_object()) StripClientKeys(kv.value().get_object());
    }
  }
}

void StripContainer(boost::json::value& container) {
  auto* defs = container.get_object().if_contains("defs");
  // A container whose "defs" is absent or not a list, such as null, is left unchanged.
  if (defs == nullptr || !defs->is_array()) return;
  for (auto& def : defs->get_array()) {
    auto& o = def.get_object();
    o.erase("hide_over_api");
    if (auto* params = o.if_contains("parameters"); params && params->is_object()) {
      for (auto& kv : params->get_object()) {
        if (kv.value().is_object()) StripClientKeys(kv.value().get_object());
      }
    }
  }
}

}  // namespace

// The result points into defs and dangles once that vector is changed or destroyed.
const ConfigDef* ByName(const ConfigDefs& defs, std::string_view name) {
  for (const ConfigDef& d : defs) {
    if (d.Name == name) return &d;
  }
  return nullptr;
}

ConfigDefs Filter(const ConfigDefs& defs, const std::function<bool(const ConfigDef&)>& accept) {
  ConfigDefs out;
  for (const ConfigDef& d : defs) {
    // The predicate is tested first because calling an empty std::function throws. Accepted groups
    // are copied, so the result does not depend on defs.
    if (!accept || accept(d)) out.push_back(d);
  }
  return out;
}

bool ApiDefFilter(const ConfigDef& def) { return !def.HideOverApi; }

boost::json::value DefsToClientJson(const ConfigDefTopLevel& defs) {
  boost::json::value out = json::Encode(defs);
  // Both keys are present because ConfigDefTopLevel::Fields declares them without omitempty.
  StripContainer(out.get_object()["system"]);
  for (auto& kv : out.get_object()["plugin"].get_object()) StripContainer(kv.value());
  return out;
}

boost::json::value UnmarshalYamlFromFile(std::string_view dir, std::string_view name) {
  std::string text;
  // Reading and parsing have separate try blocks so that the message tells an unreadable file from
  // a malformed one.
  try {
    text = ReadFile(PathInside(dir, name));
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Error in file: %s", name));
  }
  try {
    return fields::YamlToJson(text);
  } catch (const std::exception& e) {
    throw base::Wrap(e, base::Sprintf("Parsing error in file: %s", name));
  }
}

// Stops at the first failure; parameters handled before it keep their new defaults, so a def that
// threw may be half filled.
void LoadDefault(ConfigDef& def, std::string_view dir) {
  for (auto& [name, p] : def.Parameters) {
    try {
      LoadDefaultFromFile(p, dir);
    } catch (const std::exception& e) {
      throw base::Wrap(e, base::Sprintf("Param \"%s\" load default failed", name));
    }
  }
}

ConfigContainer BaseConfigDefs(const global::Context& ctx) {
  const global::Global& g = global::G();
  const std::string dir = base::FilepathAbs(g.Config.Vyro.Resources, "baseconfig");
  ConfigContainer container;
  try {
    json::Decode(UnmarshalYamlFromFile(dir, "baseconfig.yml"), container);
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Baseconfig loading failed");
  }

  std::vector<std::string> analyzers;
  try {
    analyzers = indexer::LoadIndexSettings(g.Config).AnalyzerNames();
  } catch (const std::exception& e) {
    throw base::Wrap(e, "Error getting IndexSettings");
  }
  // Checked before any group is processed, so index settings without this analyzer stop the whole
  // load.
  if (std::find(analyzers.begin(), analyzers.end(), "icu_text") == analyzers.end()) {
    throw base::Error(
        base::Sprintf("Analyzer %q not configured in index_settings file.", "icu_text"));
  }

  // The order matters: placeholders are expanded and Adjust has run before LoadDefault, which has
  // the last word on defaults.
  for (ConfigDef& def : container.Defs) {
    SetParamNames(def.Parameters);
    for (auto& [name, p] : def.Parameters) ExpandAnalyzerOptions(p, analyzers);
    Adjust(ctx, def);
    // Scope and plugin name are set whatever the definitions file says, since "plugin" is a key it
    // could carry.
    def.Scope = "system";
    def.PluginName.clear();
    try {
      LoadDefault(def, dir);
    } catch (const std::exception& e) {
      throw base::Wrap(e, "Loading defaults failed");
    }
  }
  return container;
}

ConfigDefTopLevel LoadConfigDefTopLevel(const global::Context& ctx) {
  ConfigDefTopLevel top;
  try {
    top.System = BaseConfigDefs(ctx);
  } catch (const std::exception& e) {
    // For a missing default file the layers read, from the outside in: "Base items load failed",
    // "Loading defaults failed", the parameter's message, "unmarshalYAML failed", "Error in file".
    throw base::Wrap(e, "Base items load failed");
  }
  const PluginList* plugins = ctx.Find(kPluginListKey);
  if (plugins == nullptr) return top;
  for (const auto& plugin : *plugins) {
    if (!plugin->Enabled) continue;
    ConfigContainer container;
    container.plugin = plugin;
    // The groups are copied, so the changes below don't reach the manifest, which is shared
    // through the plugin list.
    container.Defs = plugin->Manifest.BaseConfig;
    for (ConfigDef& def : container.Defs) {
      // Plugin groups get neither analyzer expansion nor Adjust, so a plugin's group named "email"
      // keeps its defaults as declared.
      SetParamNames(def.Parameters);
      // A group "g" of plugin "p" thus has the scoped name "plugin.p.g", which keeps it apart from
      // a system group "g", "system.g".
      def.Scope = "plugin." + plugin->Name;
      def.PluginName = plugin->Name;
      try {
        LoadDefault(def, plugin->Dir());
      } catch (const std::exception& e) {
        // One enabled plugin with a bad default file fails the whole call; no partial result is
        // returned.
        throw base::Wrap(e, "Loading defaults failed");
      }
    }
    // If two enabled plugins share a name, the later one in the list replaces the earlier.
    top.Plugin.insert_or_assign(plugin->Name, std::move(container));
  }
  return top;
}

}  // namespace vyro::baseconfig
