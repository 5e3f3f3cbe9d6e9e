/*
 * Builds the search index mapping of the current data model as a tree of FieldMapping values.
 * ObjectMappings starts from a rendered template, adds the localized, pool and linked-object
 * parts, and gives each table a property filled by ElasticMappingForMask, which calls itself for
 * sub-masks. Templates come from readFieldMapping, which reads, renders and parses the resource
 * files anew on each call. The base configuration and the data model are taken from the context,
 * the engine settings and the resource directory from the global configuration. A missing file or
 * a missing required property ends the build with an error.
 */
#include "api/datamodel/mapping.h"

#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "api/baseconfig/base_config.h"
#include "api/indexer/elastic_config.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "core/global/context.h"
#include "core/global/global.h"
#include "core/logging/log.h"
#include "json/codec.h"
#include "json/json.h"
#include "tmpl/render.h"

namespace vyro::datamodel {

namespace {

using indexer::FieldMapping;
using indexer::FieldMappingMap;

// Compared with the whole sort analyser setting of a language, so the spelling has to match
// exactly. Another value is taken as the name of an analyser.
constexpr std::string_view kIcuSort = "type: icu_collation_keyword";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened must throw: an empty text would otherwise surface later as a
  // confusing template or JSON error.
  if (!in) throw base::Error(base::Sprintf("Error reading %q: unable to open the file", path));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the templates see: nothing secret of the search-engine settings.
boost::json::value TemplateData(const baseconfig::BaseConfig* bc) {
  const auto& e = global::G().Config.Section(indexer::kElasticSection);
  boost::json::array addresses;
  for (const auto& a : e.Addresses) addresses.emplace_back(a);
  boost::json::array languages, frontend;
  // Without a base configuration both language lists are still present but empty, so a template
  // can loop over them either way.
  if (bc != nullptr) {
    for (const auto& l : bc->DatabaseLanguages) languages.emplace_back(l.Language.String());
    for (const auto& l : bc->FrontendLanguages) frontend.emplace_back(l.String());
  }
  // The templates address the data by these key names; renaming one here requires the same change
  // in the resource files.
  return boost::json::object{
      {"BaseConfig", boost::json::object{{"DatabaseLanguages", std::move(languages)},
                                         {"FrontendLanguages", std::move(frontend)}}},
      {"ElasticConfig", boost::json::object{{"Logger", e.Logger},
                                            {"Parallel", e.Parallel},
                                            {"ObjectsPerJob", e.ObjectsPerJob},
                                            {"Fielddata", e.Fielddata},
                                            {"Addresses", std::move(addresses)},
                                            {"Settings", e.Settings}}},
  };
}

FieldMapping Typed(std::string type) {
  FieldMapping m;
  m.Type = std::move(type);
  return m;
}

FieldMapping IdMapping() { return Typed("long"); }

FieldMapping KeywordMapping() {
  FieldMapping m = Typed("keyword");
  // Elasticsearch does not index a keyword longer than this many characters; the value remains in
  // the source of the document.
  m.IgnoreAbove = 8191;
  return m;
}

// A mapping whose properties are the entries.
FieldMapping Props(FieldMappingMap properties) {
  FieldMapping m;
  m.Properties = std::move(properties);
  return m;
}

// The "properties" entry that a template must supply.
FieldMapping& Required(FieldMapping& m, std::string_view key, std::string_view templ) {
  // Returns a reference into m, so what the caller adds goes straight into the template's mapping.
  // The lookup does not create the entry: a template without it is an error that names both the
  // template and the key.
  auto it = m.Properties.find(key);
  if (it == m.Properties.end()) {
    throw base::Error(base::Sprintf("Mapping %q has no properties %q", templ, key));
  }
  return it->second;
}

// The result may be null; the mappings per language are then empty.
const baseconfig::BaseConfig* BaseConfigOf(const global::Context& ctx) {
  return ctx.Find(baseconfig::kBaseConfigKey);
}

// Calls fn once per database language and files the result under the language code. Without a base
// configuration it returns before calling fn, which is why the callbacks below read bc without a
// check of their own.
template <class Fn>
FieldMapping PerLanguage(const baseconfig::BaseConfig* bc, Fn&& fn) {
  FieldMapping m;
  if (bc == nullptr) return m;
  for (const auto& l : bc->DatabaseLanguages) {
    m.Properties[l.Language.String()] = fn(l.Language.String());
  }
  return m;
}

// The pool record of an object: kind, id and localized name of the pool
// and of each entry of its path. Names in other languages than the
// database languages are kept in the source only.
FieldMapping PoolMapping(const baseconfig::BaseConfig* bc) {
  FieldMapping name = locaFieldMapping(bc, false);
  // Keeps Elasticsearch from adding a field for a language that is not listed here.
  name.Dynamic = "false";
  const FieldMapping record = Props(
      {{"_basetype", KeywordMapping()}, {"pool", Props({{"_id", IdMapping()}, {"name", name}})}});
  FieldMapping m = record;
  // The path is a list of such records. Elasticsearch has no separate type for lists, so one
  // record describes all entries. The copy in m is what gets the path; record itself stays without
  // one.
  m.Properties["_path"] = record;
  return m;
}

// The object level of a path entry: its ids.
FieldMapping PathEntryLevel() {
  return Props({{"_id", IdMapping()},
                {"_id_parent", IdMapping()},
                {"_version", IdMapping()},
                {"_parent_child_idx", IdMapping()}});
}

// The object level of a parent in the "_parents" list of a polyhierarchical
// object: its ids.
FieldMapping ParentLevel() { return Props({{"_id", IdMapping()}, {"_version", IdMapping()}}); }

}  // namespace

// Turns a named resource file into a mapping in three steps: join the text with the shared file,
// render it as a template, parse the result as JSON. A failure in rendering or parsing is logged
// with the full text and then rethrown wrapped, so the caller's error stays short.
FieldMapping readFieldMapping(const global::Context& ctx, std::string_view name) {
  const std::string dir = global::G().Config.Vyro.Resources + "/datamodel/";
  // The named file may use what the shared file defines.
  std::string text = ReadWhole(dir + "templates.json");
  text += ReadWhole(dir + std::string(name) + ".json");
  std::string rendered;
  try {
    // Both files are rendered as one text, so what the shared file puts out also ends up in front
    // of the JSON.
    rendered = tmpl::RenderTemplate(text, tmpl::FuncMap{}, TemplateData(BaseConfigOf(ctx)));
  } catch (const std::exception& e) {
    global::Log(ctx)
        .Error()
        .Err(e)
        .Str("template", text)
        .Msg(base::Sprintf("Error parsing mapping %q", name));
    throw base::Wrap(e, "Error reading base mapping");
  }
  FieldMapping m;
  try {
    // The parser is strict, so what the template renders must be valid JSON; a comma left over at
    // the end of a template loop fails here.
    json::Decode(json::ParseStrict(rendered), m);
  } catch (const std::exception& e) {
    global::Log(ctx)
        .Error()
        .Err(e)
        .Str("mapping", rendered)
        .Msg(base::Sprintf("Error unmarshal mapping %q", name));
    throw base::Wrap(e, base::Sprintf("Error unmarshal mapping %q", name));
  }
  return m;
}

namespace {

// The sort key of a text in a language: its collation key where the
// language's settings ask for one, else a text with field data through the
// sort analyser.
FieldMapping SortKey(const baseconfig::IndexerConfigLang& cfg) {
  FieldMapping sort;
  // The collation type sorts by the rules of the language and takes its settings from the
  // configuration; it needs no analyser.
  if (cfg.AnalyzerSort == kIcuSort) {
    sort.Type = "icu_collation_keyword";
    sort.Language = cfg.IcuCollationKeyword.Language;
    sort.Country = cfg.IcuCollationKeyword.Country;
    sort.Variant = cfg.IcuCollationKeyword.Variant;
  } else {
    sort.Type = "text";
    // Elasticsearch refuses to sort by a text field unless its field data is enabled, so this does
    // not depend on the configured Fielddata switch.
    sort.Fielddata = true;
    sort.Analyzer = cfg.AnalyzerSort;
  }
  return sort;
}

}  // namespace

// Indexes each language's text in several ways at once: as an exact keyword, as analysed text
// below text, and, if asked for, as a sort key below sort. Field data of the analysed text follows
// the engine settings.
FieldMapping locaFieldMapping(const baseconfig::BaseConfig* bc, bool withSort) {
  const bool fielddata = global::G().Config.Section(indexer::kElasticSection).Fielddata;
  return PerLanguage(bc, [&](const std::string& lang) {
    const baseconfig::IndexerConfigLang cfg = bc->Indexer.Languages.ByLang(lang);
    FieldMapping m = Typed("keyword");
    FieldMapping text = Typed("text");
    text.Analyzer = cfg.AnalyzerText;
    text.Fielddata = fielddata;
    m.SubFields["text"] = std::move(text);
    if (withSort) m.SubFields["sort"] = SortKey(cfg);
    return m;
  });
}

// The sort keys alone, one per language, for properties such as _pool:sort that exist just to be
// sorted by.
FieldMapping locaFieldSortMapping(const baseconfig::BaseConfig* bc) {
  return PerLanguage(
      bc, [&](const std::string& lang) { return SortKey(bc->Indexer.Languages.ByLang(lang)); });
}

// The standard text has three levels, named 1 to 3, which share one shape: texts per language with
// a sort key.
FieldMapping standardFieldMapping(const baseconfig::BaseConfig* bc) {
  FieldMapping level = Props({{"text", locaFieldMapping(bc, true)}});
  return Props({{"1", level}, {"2", level}, {"3", level}});
}

FieldMapping langFoldedKeywordMapping(const baseconfig::BaseConfig* bc) {
  return PerLanguage(bc, [](const std::string&) {
    FieldMapping m = Typed("text");
    // The index settings must define an analyser of this name, since Elasticsearch rejects a
    // mapping that names an unknown one.
    m.Analyzer = "keyword_lowercase";
    // Needed to form facets on this field, because text fields do not allow aggregations without
    // field data.
    m.Fielddata = true;
    return m;
  });
}

FieldMapping ObjectMappings(const global::Context& ctx) {
  const baseconfig::BaseConfig* bc = BaseConfigOf(ctx);
  const Datamodel& dm = ctx.Get(kCurrentKey);
  // Reads a template and adds the given context to a failure. A Panic is passed on unwrapped, so a
  // programming fault does not turn into a read error; its handler must stand before the general
  // one, as handlers are tried in order.
  auto read = [&](std::string_view name, const char* failure) {
    try {
      return readFieldMapping(ctx, name);
    } catch (const base::Panic&) {
      throw;
    } catch (const std::exception& e) {
      throw base::Wrap(e, failure);
    }
  };
  FieldMapping top = read("top_level_mapping", "Error reading top level mapping");
  // These three references point into top.Properties and are used further down, after more
  // properties were added. This relies on FieldMappingMap keeping its elements in place on
  // insertion.
  FieldMapping& path = Required(top, "_path", "top_level_mapping");
  FieldMapping& paths = Required(top, "_paths", "top_level_mapping");
  FieldMapping& fulltext = Required(top, "_fulltext", "top_level_mapping");
  const FieldMapping standard = standardFieldMapping(bc);
  const FieldMapping folded = langFoldedKeywordMapping(bc);
  path.Properties["_standard"] = standard;
  paths.Properties["_standard"] = standard;
  top.Properties["_standard"] = standard;
  fulltext.Properties["l10ntext"] = locaFieldMapping(bc, false);
  const FieldMapping poolIds = PoolMapping(bc);
  // The top level gets a copy with the facet terms; poolIds stays without them for the object
  // level of each table below.
  FieldMapping pool = poolIds;
  pool.Properties["_facet_term"] = folded;
  top.Properties["_pool"] = std::move(pool);
  top.Properties["_pool:sort"] = locaFieldSortMapping(bc);
  top.Properties["_standard_parent:sort"] = locaFieldSortMapping(bc);
  top.Properties["_standard_parents:sort"] = locaFieldSortMapping(bc);

  FieldMappingMap linked;
  for (const auto& t : dm.Tables) {
    FieldMapping l = read("field_mapping_link_object_level", "mapping not found");
    l.Properties["_path._id"] = IdMapping();
    l.Properties["_paths._id"] = IdMapping();
    l.Properties["_facet_term"] = folded;
    linked[t->Name] = std::move(l);
    // Each table adds its ids below the shared _path and _paths, through the references taken
    // above.
    path.Properties[t->Name] = PathEntryLevel();
    paths.Properties[t->Name] = PathEntryLevel();
  }
  // The files of linked assets.
  linked["_asset"] = read("field_mapping_files", "mapping not found");
  top.Properties["_linked"] = Props(std::move(linked));

  for (const auto& t : dm.Tables) {
    FieldMapping level = read("object_level_mapping", "Error reading top level mapping");
    FieldMapping& parents = Required(level, "_parents", "object_level_mapping");
    parents.Properties["_standard"] = standard;
    parents.Properties[t->Name] = ParentLevel();
    level.Properties["_pool"] = poolIds;
    FieldMappingMap fields = ElasticMappingForMask(ctx, t->AllFieldsMask());
    // The object level is moved in after the mask's fields, so on an equal name the system
    // property wins over the field. Additions to level, such as those to its parents, have to be
    // made before this line.
    for (auto& [name, m] : level.Properties) fields[name] = std::move(m);
    top.Properties[t->Name] = Props(std::move(fields));
  }
  return top;
}

// Maps the fields of one mask, keyed by API name. It is called for a table's all-fields mask and
// again for each sub-mask, so the nesting of the result follows that of the masks.
FieldMappingMap ElasticMappingForMask(const global::Context& ctx, const Mask& mask) {
  const baseconfig::BaseConfig* bc = BaseConfigOf(ctx);
  FieldMappingMap r;
  const bool hierarchical = mask.Table != nullptr && mask.Table->AnyHierarchical();
  for (const auto& f : mask.Fields) {
    const Column* c = f->Column;
    // Fields without a column, such as splitters, have nothing to index.
    if (c == nullptr) continue;
    const std::string& name = c->ApiName;
    // Set before the type is looked at, so a field that is left out further down still has this
    // flag in the mapping.
    if (hierarchical) r[name + ":inherited"] = Typed("boolean");
    const std::string& type = c->Type;
    if (type == "link") {
      const Mask* linkMask = nullptr;
      try {
        // A link mask that cannot be compiled is treated like a missing one: the field is logged
        // and left out, and the rest of the mapping is still built.
        linkMask = f->CompileLinkMask();
      } catch (const base::Error&) {
      }
      if (linkMask == nullptr) {
        global::Log(ctx).Warn().Msg(base::Sprintf("Field %q has no linkmask", f->FullApiName()));
        continue;
      }
      const Table* target = c->OtherTable;
      FieldMapping m = readFieldMapping(ctx, "field_mapping_link");
      m.Properties["_standard"] = standardFieldMapping(bc);
      m.Properties["_facet_term"] = langFoldedKeywordMapping(bc);
      Required(m, "_fulltext", "field_mapping_link").Properties["l10ntext"] =
          locaFieldMapping(bc, false);
      if (target != nullptr) {
        if (target->AnyHierarchical()) {
          // Needed for targets that form a hierarchy, where a facet can show an entry together
          // with its path.
          m.Properties["_standard_1_with_path"] = langFoldedKeywordMapping(bc);
        }
        FieldMapping objectLevel = readFieldMapping(ctx, "field_mapping_link_object_level");
        objectLevel.Properties["_pool"] = PoolMapping(bc);
        const FieldMapping targetId = Props({{target->Name, Props({{"_id", IdMapping()}})}});
        FieldMapping& parents =
            Required(objectLevel, "_parents", "field_mapping_link_object_level");
        parents.Properties[target->Name] = ParentLevel();
        parents.Properties["_standard"] = standardFieldMapping(bc);
        // Copied and not moved, because the path mapping below uses the same object level again.
        m.Properties[target->Name] = objectLevel;
        // Entries of the linked object's own path are mapped like the link itself. A hierarchical
        // target uses _path, a polyhierarchical one _paths, and _path is taken if both flags are
        // set.
        if (target->Hierarchical || target->Polyhierarchical) {
          const char* key = target->Hierarchical ? "_path" : "_paths";
          FieldMapping p = readFieldMapping(ctx, "field_mapping_link");
          p.Properties[target->Name] = objectLevel;
          p.Properties["_standard"] = standardFieldMapping(bc);
          // Inside a path entry the path is reduced to ids, which ends the repetition after one
          // level.
          p.Properties[key] = targetId;
          Required(p, "_fulltext", "field_mapping_link").Properties["l10ntext"] =
              locaFieldMapping(bc, false);
          m.Properties[key] = std::move(p);
        }
      }
      r[name] = std::move(m);
    } else if (type == "nested" || type == "reverse" || type == "reverse_hierarchical") {
      // A diving reverse-hierarchical field is left out of the mapping.
      if ((type == "reverse_hierarchical" && f->Dive) || f->SubMask == nullptr) continue;
      FieldMappingMap sub = ElasticMappingForMask(ctx, *f->SubMask);
      FieldMapping m;
      if (type == "nested") {
        // A nested table without a mapped field is left out, together with its sort property.
        if (sub.empty()) continue;
        m = Props(std::move(sub));
      } else {
        // A reverse link's rows are objects of the other table with their
        // system fields.
        m = readFieldMapping(ctx, "field_mapping_reverse");
        Required(m, "_fulltext", "field_mapping_reverse").Properties["l10ntext"] =
            locaFieldMapping(bc, false);
        // The fields of the sub-mask are written over the template, so here the mask wins on an
        // equal name, the reverse of the order in ObjectMappings.
        for (auto& [key, value] : sub) m.Properties[key] = std::move(value);
      }
      // The first field of the path belongs to the outermost mask, which leads to the table whose
      // masks are searched next.
      const std::vector<const Field*> fieldPath = f->Path();
      const Table* topTable =
          fieldPath.front()->Mask != nullptr ? fieldPath.front()->Mask->TopMask()->Table : nullptr;
      if (topTable != nullptr) {
        const std::string full = f->FullApiName();
        // One mapping serves all masks of the table, so the flag is looked up in each of them by
        // the field's full name and not just in the mask at hand. The first hit decides.
        for (const auto& other : topTable->Masks) {
          const Field* same = other->FieldByFullApiName(full, false);
          if (same != nullptr && same->SearchNested) {
            m.Type = "nested";
            // Also indexes the nested values in the root document, so that ordinary queries still
            // find them beside nested ones.
            m.IncludeInRoot = true;
            break;
          }
        }
      }
      r[name] = std::move(m);
      // A nested field gets sort keys per language in a property of its own, next to the rows.
      if (type == "nested") r[name + ":sort"] = locaFieldSortMapping(bc);
      // The number of reverse objects, which the index form writes beside them.
      if (type != "nested") r[name + ":len"] = IdMapping();
    } else if (type == "text_l10n" || type == "text_l10n_oneline") {
      r[name] = locaFieldMapping(bc, true);
    } else {
      // The column type names the template: number reads field_mapping_number, while the custom
      // types share field_mapping_custom. A new column type therefore needs a resource file, or
      // building the mapping fails.
      FieldMapping m =
          readFieldMapping(ctx, "field_mapping_" + (types::IsCustom(type) ? "custom" : type));
      FieldMappingMap custom;
      // A custom type can index further values, each under its own name with one of the basic
      // types. A type outside this list is logged and skipped and does not stop the mapping.
      for (const auto& [sub, subType] : c->CustomMappings) {
        if (subType == "date" || subType == "text" || subType == "number" || subType == "string" ||
            subType == "boolean" || subType == "datetime" || subType == "daterange" ||
            subType == "text_oneline") {
          custom[sub] = readFieldMapping(ctx, "field_mapping_" + subType);
        } else if (subType == "text_l10n" || subType == "text_l10n_oneline") {
          custom[sub] = locaFieldMapping(bc, true);
        } else {
          global::Log(ctx).Warn().Msg(base::Sprintf(
              "CustomType %q, mapping type: %q not supported. Ignoring.", type, subType));
        }
      }
      // Added only if there is something to map; otherwise the template's own properties stay as
      // they are.
      if (!custom.empty()) m.Properties["custom"] = Props(std::move(custom));
      r[name] = std::move(m);
    }
  }
  return r;
}

}  // namespace vyro::datamodel
