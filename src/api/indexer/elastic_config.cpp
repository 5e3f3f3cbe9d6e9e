/*
 * Fills in, validates and masks the Elasticsearch section of the configuration. The section object
 * near the end registers three hooks: one sets defaults and derives client settings from the raw
 * fields, one checks the section against the rest of the configuration, and one hides credentials.
 * The derived settings hold their own copies of addresses and password, so raw and parsed values
 * must be kept in step.
 */
#include "api/indexer/elastic_config.h"

#include "base/error.h"
#include "base/filepath.h"
#include "core/config/config.h"
#include "core/config/secrets.h"
#include "core/config/section_json.h"
#include "core/database/db_config.h"

namespace vyro::indexer {
namespace {

// Logger names match exactly, including case: "JSON" is accepted, "json" throws, and an empty name
// turns request logging off.
ElasticClientSettings ParseElasticConfig(const ConfigElastic& e) {
  ElasticClientSettings s;
  s.Addresses = e.Addresses;
  s.Username = e.Username;
  s.Password = e.Password;
  if (e.Logger.empty()) {
    s.RequestLogger = ElasticRequestLogger::kNone;
  } else if (e.Logger == "Text") {
    s.RequestLogger = ElasticRequestLogger::kText;
  } else if (e.Logger == "Color") {
    s.RequestLogger = ElasticRequestLogger::kColor;
  } else if (e.Logger == "Curl") {
    s.RequestLogger = ElasticRequestLogger::kCurl;
  } else if (e.Logger == "JSON") {
    s.RequestLogger = ElasticRequestLogger::kJSON;
  } else {
    throw base::Error(
        "Unknown logger for Elasticsearch. Supported are: \"Text\",\"Color\",\"Curl\",\"JSON\".");
  }
  return s;
}

}  // namespace

void ElasticDefaults(ConfigElastic& e, config::Loading& loading) {
  // Zero counts as unset and becomes 100, so only a negative value, such as -5, reaches the throw
  // below.
  if (e.ObjectsPerJob == 0) e.ObjectsPerJob = 100;
  if (e.ObjectsPerJob < 1) throw base::Error("Config: objects_per_job must be > 0");
  try {
    e.ElasticParsed = ParseElasticConfig(e);
  } catch (const std::exception& err) {
    throw base::Wrap(err, "Config: Unable to read elastic config");
  }
  e.Settings = loading.ResolvePath(e.Settings, {{"Settings"}});
  // The fallback applies only if the path is still empty after resolving, so a configured path
  // wins over the bundled one.
  if (e.Settings.empty()) {
    e.Settings = base::FilepathAbs(loading.Cfg().Vyro.Resources, "indexer/index_settings.json");
  }
}

void ElasticCheck(const config::Config& config) {
  if (HasElastic(config) && !database::HasDatabase(config)) {
    throw base::Error("Config: vyro.elastic needs database to be configured");
  }
}

// Works in place on both copies; masking just the raw fields would leave the password readable in
// ElasticParsed.
void MaskElastic(ConfigElastic& e) {
  config::MaskSecret(e.Password);
  config::MaskSecret(e.ElasticParsed.Password);
  for (auto* list : {&e.Addresses, &e.ElasticParsed.Addresses}) {
    for (std::string& a : *list) config::MaskURLSetting(a);
  }
}

// Addresses alone decide this; a section with only a username or password counts as not
// configured, and ElasticCheck then demands no database.
bool HasElastic(const config::Config& config) {
  return !config.Section(kElasticSection).Addresses.empty();
}

// The sections that the header declares.
const config::Section<ConfigElastic> kElasticSection{
    "Elastic",
    "elastic",
    {.Defaults = &ElasticDefaults, .Check = &ElasticCheck, .Mask = &MaskElastic}};

}  // namespace vyro::indexer

// The JSON form of the section that the header declares.
template boost::json::value vyro::config::SectionJson<vyro::indexer::ConfigElastic>(const void*);
