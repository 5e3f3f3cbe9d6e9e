// indexer config: the section of the search engine client
// (vyro.elastic): the cluster's addresses and login, the index settings
// file, the index workers and the mapping options.
#pragma once

#include <string>
#include <vector>

#include "core/config/section.h"
#include "datasize/datasize.h"

namespace vyro::indexer {

// The request logger of the search engine client.
enum class ElasticRequestLogger { kNone, kText, kColor, kCurl, kJSON };

// The search engine client's settings derived from the elastic section.
struct ElasticClientSettings {
  std::vector<std::string> Addresses;
  std::string Username;
  std::string Password;
  ElasticRequestLogger RequestLogger = ElasticRequestLogger::kNone;
};

struct ConfigElastic {
  std::string Logger;  // "", "Text", "Color", "Curl" or "JSON"
  int Parallel = 0;
  int ObjectsPerJob = 0;
  bool Fielddata = false;
  datasize::ByteSize MaxMem;
  std::vector<std::string> Addresses;
  std::string Settings;
  std::string Username;
  std::string Password;

  // derived
  ElasticClientSettings ElasticParsed;

  static constexpr auto Fields() {
    using record::Field;
    return record::Describe(
        Field("Logger", &ConfigElastic::Logger).Conf("logger"),
        Field("Parallel", &ConfigElastic::Parallel).Conf("parallel"),
        Field("ObjectsPerJob", &ConfigElastic::ObjectsPerJob).Conf("objectsPerJob"),
        Field("Fielddata", &ConfigElastic::Fielddata).Conf("fielddata"),
        Field("MaxMem", &ConfigElastic::MaxMem).Conf("maxMem"),
        Field("Addresses", &ConfigElastic::Addresses).Conf("addresses"),
        Field("Settings", &ConfigElastic::Settings).Conf("settings"),
        Field("Username", &ConfigElastic::Username).Conf("username"),
        Field("Password", &ConfigElastic::Password).Conf("password"));
  }
};

void ElasticDefaults(ConfigElastic& e, config::Loading& loading);
// Refuses a search engine without a database (the index queue lives there).
void ElasticCheck(const config::Config& config);
void MaskElastic(ConfigElastic& e);
extern const config::Section<ConfigElastic> kElasticSection;

// Whether a search index is configured: elastic.addresses is not empty.
bool HasElastic(const config::Config& config);

}  // namespace vyro::indexer
