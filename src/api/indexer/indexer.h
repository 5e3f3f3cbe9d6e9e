// indexer: the search index settings that every index is created with, read
// from the index settings file, and the analyzers they define.
//
// Settings are plain values owned by the caller; the file is read again on
// every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "api/indexer/field_mapping.h"
#include "record/record.h"

namespace vyro::config {
class Config;
}

namespace vyro::indexer {

struct IndexSettingsSettings {
  // The engine's index settings (analysis, shards, ...).
  std::map<std::string, boost::json::value> Index;

  static constexpr auto Fields() {
    return record::Describe(record::Field("Index", &IndexSettingsSettings::Index).Json("index"));
  }
};

// The body of an index creation.
struct IndexSettings {
  IndexSettingsSettings Settings;
  // Set by the caller: the base indexes' or object indexes' mapping.
  std::optional<FieldMapping> Mappings;

  // The names of the analyzers under "analysis"."analyzer" in ascending byte
  // order, then "---" and the engine's 35 built-in language analyzers; an
  // empty list when the settings define no analyzer object.
  std::vector<std::string> AnalyzerNames() const;

  static constexpr auto Fields() {
    return record::Describe(
        record::Field("Settings", &IndexSettings::Settings).Json("settings"),
        record::Field("Mappings", &IndexSettings::Mappings).Json("mappings,omitempty"));
  }
};

// Reads the file named by elastic.settings: its top-level "index" object
// becomes Settings.Index, other keys are ignored. Throws "Error reading index
// settings %q" or "Error unmarshalling index settings %q" (the path) around
// the cause.
IndexSettings LoadIndexSettings(const config::Config& cfg);

}  // namespace vyro::indexer
