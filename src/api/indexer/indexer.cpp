/*
 * Reads the index settings file named in the configuration and lists the analyzers that it
 * defines. LoadIndexSettings fills only the Settings part and leaves Mappings unset; AnalyzerNames
 * then works on that loaded value alone, without going back to the file.
 */
#include "api/indexer/indexer.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>

#include "api/indexer/elastic_config.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/sprintf.h"
#include "core/config/config.h"
#include "json/codec.h"
#include "json/json.h"

namespace vyro::indexer {

std::vector<std::string> IndexSettings::AnalyzerNames() const {
  static const char* const kBuiltin[] = {
      "arabic",   "armenian", "basque",  "bengali",    "brazilian", "bulgarian", "catalan",
      "cjk",      "czech",    "danish",  "dutch",      "english",   "estonian",  "finnish",
      "french",   "galician", "german",  "greek",      "hindi",     "hungarian", "indonesian",
      "irish",    "italian",  "latvian", "lithuanian", "norwegian", "persian",   "portuguese",
      "romanian", "russian",  "sorani",  "spanish",    "swedish",   "thai",      "turkish"};
  std::vector<std::string> names;
  auto analysis = Settings.Index.find("analysis");
  // A missing "analysis" and one that is not an object end alike, since get_object below needs an
  // object.
  if (analysis == Settings.Index.end() || !analysis->second.is_object()) return names;
  const auto* analyzer = analysis->second.get_object().if_contains("analyzer");
  if (analyzer == nullptr || !analyzer->is_object()) return names;
  for (const auto& kv : analyzer->get_object()) names.emplace_back(kv.key());
  // Sorted before the rest is appended, so the separator stays in the middle: "b" and "a" give a,
  // b, ---, arabic and so on.
  std::sort(names.begin(), names.end());
  names.emplace_back("---");
  names.insert(names.end(), std::begin(kBuiltin), std::end(kBuiltin));
  return names;
}

IndexSettings LoadIndexSettings(const config::Config& cfg) {
  const std::string& path = cfg.Section(kElasticSection).Settings;
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    // A failed open shows up here. An empty file sets the fail bit of buf, not of in, and so
    // reaches the parser as empty text.
    if (!in) {
      throw base::Wrap(base::PathError("open", path, errno),
                       base::Sprintf("Error reading index settings %q", path));
    }
    text = buf.str();
  }
  IndexSettings s;
  try {
    ::json::Decode(::json::ParseStrict(text), s.Settings);
  } catch (const std::exception& e) {
    // Broken JSON and JSON of the wrong shape both end here.
    throw base::Wrap(e, base::Sprintf("Error unmarshalling index settings %q", path));
  }
  return s;
}

}  // namespace vyro::indexer
