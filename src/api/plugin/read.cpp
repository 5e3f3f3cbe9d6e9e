// Reading a plugin's files into its record: the manifest's YAML form turned
// into the stored form, the cookbooks, the produce configuration, the build
// info and the texts.
#include <cctype>
#include <memory>
#include <sstream>

#include <boost/json.hpp>

#include "api/baseconfig/cookbook.h"
#include "api/baseconfig/produce_config.h"
#include "api/fileexec/fileexec.h"
#include "api/plugin/plugin.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "base/with_context.h"
#include "core/global/run.h"
#include "fields/yaml.h"
#include "json/codec.h"
#include "json/json.h"
#include "loca/localization.h"

namespace vyro::plugin {

namespace bj = boost::json;
using baseconfig::Plugin;

namespace {

// The manifest's YAML form has its own keys; the stored form (the record's
// JSON) keeps the manifest's fields under their field names. These turn
// the one into the other; keys not listed are dropped.
using Rename = std::function<bj::value(const bj::value&)>;

// Leaves nested keys as the manifest spells them, so it fits only values whose inner keys already
// match the stored form.
bj::value Same(const bj::value& v) { return v; }

// Builds a new object from the listed keys, each given as manifest key, stored key and conversion.
// With {"exec", "Exec", Exec}, the input {exec: e, other: 1} gives {Exec: Exec(e)}. An absent key
// stays absent, so the decoder sees no value for it, while a key with a null value is still
// converted.
bj::value Record(const bj::value& v,
                 std::initializer_list<std::tuple<std::string_view, std::string_view, Rename>> keys) {
  if (!v.is_object()) return v;  // the decoder names the wrong kind
  bj::object out;
  for (const auto& [from, to, rename] : keys) {
    if (const bj::value* x = v.get_object().if_contains(from)) out[to] = rename(*x);
  }
  return out;
}

// For maps whose keys are names chosen by the plugin, such as custom types or callbacks: the keys
// stay untouched and only the values are converted.
bj::value MapOf(const bj::value& v, const Rename& rename) {
  if (!v.is_object()) return v;
  bj::object out;
  for (const auto& kv : v.get_object()) out[kv.key()] = rename(kv.value());
  return out;
}

// Keeps the order of the elements, which for the steps of db_pre_save is the order in the
// manifest.
bj::value ListOf(const bj::value& v, const Rename& rename) {
  if (!v.is_array()) return v;
  bj::array out;
  for (const bj::value& e : v.get_array()) out.push_back(rename(e));
  return out;
}

// Goes through the typed exec record instead of a key list, so the stored keys are whatever
// json::Encode writes for that record.
bj::value Exec(const bj::value& v) { return json::Encode(fileexec::ExecFromManifest(v)); }

bj::value Callback(const bj::value& v) { return Record(v, {{"exec", "Exec", Exec}}); }

bj::value Callbacks(const bj::value& v) { return MapOf(v, Callback); }

bj::value Step(const bj::value& v) {
  return Record(v, {{"name", "Name", Same},
                    {"callback", "Callback", Same},
                    {"filter", "Filter", [](const bj::value& f) {
                       return Record(f, {{"type", "Type", Same}, {"objecttypes", "Objecttypes", Same}});
                     }}});
}

// A mapping inside config is not listed and so gets lost, unlike the type's own mapping. Numbers
// pass unchanged: a batch_size of 500 is still 500 here.
bj::value CustomType(const bj::value& v) {
  return Record(
      v, {{"mapping", "Mapping", Same},
          {"config", "Config",
           [](const bj::value& c) {
             // These two keys stay in lower case in the stored form, unlike their neighbours.
             return Record(c, {{"mask", "mask", Same}, {"schema", "schema", Same}});
           }},
          {"update", "Update", [](const bj::value& u) {
             return Record(u, {{"exec", "Exec", Exec},
                               {"timeout", "TimeoutSec", Same},
                               {"batch_size", "BatchSize", Same},
                               {"expires_days", "ExpiresDays", Same}});
           }}});
}

// Works the other way round from Record: it copies the section and removes three keys, so other
// keys, known or not, reach the decoder.
bj::value PluginSection(const bj::value& v) {
  if (!v.is_object()) return v;
  bj::object out = v.get_object();
  // Filled for API answers only.
  out.erase("base_url");
  out.erase("plugin_url");
  out.erase("build_info");
  return out;
}

// custom_events is left out because it may be a list or a map; ReadManifest takes it from the
// document itself.
bj::value StoredManifest(const bj::value& yaml) {
  return Record(
      yaml,
      {{"base_url_prefix", "BaseURLPrefix", Same},
       {"plugin", "Plugin", PluginSection},
       {"base_config", "BaseConfig", Same},
       {"vas_config", "VASconfig",
        [](const bj::value& x) {
          return Record(x, {{"produce_config", "ProduceConfig", Same},
                            {"cookbooks", "Cookbooks", Same}});
        }},
       {"custom_types", "CustomTypes", [](const bj::value& x) { return MapOf(x, CustomType); }},
       {"extensions", "Extensions", Callbacks},
       {"callbacks", "Callbacks",
        [](const bj::value& x) {
          return Record(x, {{"transition_db_pre_save", "TransitionDbPreSave", Callbacks},
                            {"export_transport", "ExportTransport", Callbacks},
                            {"export", "Export", Callbacks},
                            {"db_pre_save", "DbPreSave", [](const bj::value& d) {
                               return Record(d, {{"steps", "Steps",
                                                  [](const bj::value& s) { return ListOf(s, Step); }},
                                                 {"callbacks", "Callbacks", Callbacks}});
                             }}});
        }},
       {"system_rights", "SystemRights", Same}});
}

// The type name and default text of a decoded scalar, as the error about
// custom events shows them.
std::string TypeName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "<nil>";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    // Signed and unsigned share one name, so the error does not depend on how the parser stored
    // the number.
    case bj::kind::uint64:
      return "int";
    case bj::kind::double_:
      return "float64";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "[]interface {}";
    case bj::kind::object:
      return "map[string]interface {}";
  }
  return "?";
}

// Texts come out bare, without JSON quotes; a list [A, 1] is reported with value 1 of type int.
std::string ValueText(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "<nil>";
    case bj::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::double_: {
      std::string s = json::Write(v);
      return s;
    }
    default:
      return json::Write(v);
  }
}

// One custom event's definition from its JSON form, keys in any case.
baseconfig::PluginEventDef EventDef(const bj::value& v) {
  baseconfig::PluginEventDef def;
  // An event written with no value, such as "GEO_SEEN:", is valid and gets the defaults.
  if (v.is_null()) return def;
  if (!v.is_object()) {
    throw base::Error(base::Sprintf("json: cannot unmarshal %s into Go value of type EventDefT",
                                    TypeName(v)));
  }
  // Keys that differ only in case fall together here, and the later one wins.
  bj::object lowered;
  for (const auto& kv : v.get_object()) {
    std::string key(kv.key());
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // USER is lowered to user and stored as User. An unknown key maps to the empty text and is
    // skipped below, so the strict decoding never meets it.
    bj::string_view field = key == "name"        ? "Name"
                            : key == "type"      ? "Type"
                            : key == "grouptype" ? "GroupType"
                            : key == "user"      ? "User"
                            : key == "pollable"  ? "Pollable"
                                                 : "";
    if (!field.empty()) lowered[field] = kv.value();
  }
  json::Decode(lowered, def, json::kStrict);
  return def;
}

// Rebuilds the event map from CustomEventsAny, which must be set before. A list gives default
// definitions and a map gives one definition per key; other shapes leave the map empty without an
// error.
void ConvertCustomEvents(baseconfig::PluginManifest& m) {
  m.CustomEvents.clear();
  const bj::value& any = m.CustomEventsAny;
  if (any.is_array()) {
    for (const bj::value& e : any.get_array()) {
      if (!e.is_string()) {
        throw base::Error(base::Sprintf("Unsupported value %s of type %s in custom_events",
                                        ValueText(e), TypeName(e)));
      }
      // A name listed twice ends up as one event.
      m.CustomEvents[std::string(e.get_string())] = {};
    }
  } else if (any.is_object()) {
    // Only the map form gets this context; the error for a list element is thrown without it.
    base::WithContext("cannot read manifest", [&] {
      for (const auto& kv : any.get_object()) m.CustomEvents[kv.key()] = EventDef(kv.value());
    });
  }
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Creates the configuration on first use. ReadData keeps the returned reference while AddRecipe
// calls this again, so an existing object must not be replaced.
baseconfig::VASconfig& VAS(Plugin& p) {
  if (!p.VASconfig) p.VASconfig = std::make_shared<baseconfig::VASconfig>();
  return *p.VASconfig;
}

}  // namespace

// Starts from an empty manifest, so nothing from an earlier read remains in it. When it throws,
// the record may already be partly changed.
void ReadManifest(Plugin& p, std::string_view yaml) {
  p.Manifest = {};
  bj::value doc;
  base::WithContext("cannot read manifest", [&] {
    doc = fields::YamlToJson(yaml);
    // An empty file counts as an empty mapping, so the reader of the error learns about the
    // invalid name and not about the YAML.
    if (doc.is_null()) doc = bj::object();
    if (!doc.is_object()) throw base::Error("manifest is no mapping");
    json::Decode(StoredManifest(doc), p.Manifest);
  });
  // Read from the original document, since StoredManifest has dropped this key.
  if (const bj::value* events = doc.get_object().if_contains("custom_events")) {
    p.Manifest.CustomEventsAny = *events;
  }
  ConvertCustomEvents(p.Manifest);
  // Only the record's name is trimmed; the manifest keeps the blanks. The check has to follow, as
  // "  demo  " would not pass it untrimmed.
  p.Name = Trim(p.Manifest.Plugin.Name);
  baseconfig::PluginValidName(p.Name);
}

// Needs p.Name, so ReadManifest must have run. The name is prefixed before the comparison, as the
// present cookbooks already carry the prefix: books is compared as demo:books. A duplicate throws
// before anything is added.
void AddRecipe(Plugin& p, std::string_view yaml) {
  baseconfig::Cookbook book = baseconfig::unmarshalRecipe(yaml);
  book.Name = p.Name + ":" + book.Name;
  baseconfig::VASconfig& vas = VAS(p);
  for (const baseconfig::Cookbook& present : vas.Cookbooks) {
    if (present.Name == book.Name) {
      throw base::Error(base::Sprintf("Recipe %q configured more than once", book.Name));
    }
  }
  vas.Cookbooks.push_back(std::move(book));
}

void ReadBuildInfo(Plugin& p, std::string_view text) {
  p.BuildInfo = {};
  base::WithContext("cannot read build-info",
                    [&] { json::Decode(json::ParseStrict(text), p.BuildInfo); });
}

// The manifest comes first because it names the other files and supplies the plugin name used in
// cookbook names and error texts. A file that the manifest names must be readable, while
// build-info.json may be absent.
void ReadData(const global::Context& ctx, Plugin& p, const FileReader& read) {
  std::string manifest;
  base::WithContext("Could not read manifest.yml", [&] { manifest = read("manifest.yml"); });
  base::WithContext("manifest.yml has errors", [&] { ReadManifest(p, manifest); });

  baseconfig::VASconfig& vas = VAS(p);
  // Emptied first, or reading into the same record again would report every cookbook as a
  // duplicate.
  vas.Cookbooks = {};
  for (const std::string& name : p.Manifest.VASconfig.Cookbooks) {
    std::string text;
    base::WithContext(base::Sprintf("Plugin %q: Unable to load recipe file %q", p.Name, name),
                      [&] { text = read(name); });
    base::WithContext(base::Sprintf("Plugin %q: Recipe file %q", p.Name, name),
                      [&] { AddRecipe(p, text); });
  }

  if (const std::string& name = p.Manifest.VASconfig.ProduceConfig; !name.empty()) {
    base::WithContext(base::Sprintf("Plugin %q: Produce config file %q", p.Name, name), [&] {
      const bj::value doc = fields::YamlToJson(read(name));
      // Decoded into a local value and moved over at the end, so a failed decode leaves the
      // record's configuration as it was.
      baseconfig::ProduceConfig pc;
      json::Decode(doc, pc);
      vas.ProduceConfig = std::move(pc);
    });
  }

  std::string info;
  // Only the reading is optional. Parsing happens after the try block, so a file that exists but
  // is broken still fails the whole read.
  bool haveInfo = true;
  try {
    info = read("build-info.json");
  } catch (const base::Panic&) {
    throw;
  } catch (const std::exception& e) {
    haveInfo = false;
    global::Log(ctx).Debug().Err(e).Msgf("Plugin %q: No build-info.json found", p.Name);
  }
  if (haveInfo) {
    base::WithContext(base::Sprintf("Plugin %q: build-info.json has errors", p.Name),
                      [&] { ReadBuildInfo(p, info); });
  }

  if (const std::string& name = p.Manifest.Plugin.LocaFile; !name.empty()) {
    std::string text;
    base::WithContext(base::Sprintf("Plugin %q: Unable to read loca file %q", p.Name, name),
                      [&] { text = read(name); });
    // The table is attached to the record only after it has loaded without error.
    auto table = std::make_shared<loca::Localization>();
    base::WithContext(base::Sprintf("Plugin %q: Unable to parse loca file %q", p.Name, name), [&] {
      std::istringstream in(text);
      table->Load(in);
    });
    p.Loca = std::move(table);
  }
}

}  // namespace vyro::plugin
