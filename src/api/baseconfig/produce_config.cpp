#include "api/baseconfig/produce_config.h"

#include <algorithm>

#include "api/baseconfig/defs.h"
#include "base/error.h"
#include "base/filepath.h"
#include "base/text.h"
#include "base/with_context.h"
#include "core/config/config.h"
#include "core/global/global.h"
#include "json/codec.h"

namespace vyro::baseconfig {

void ProduceConfig::CompileExtensions() {
  extensions_.clear();
  for (auto& [name, cls] : Classes) {
    cls.Name = name;
    for (const std::string& ext : cls.UploadEnabledExtensions) {
      extensions_.push_back(FileClass{name, "." + ext, cls.UploadMaxFilesize});
    }
  }
  std::stable_sort(extensions_.begin(), extensions_.end(), [](const auto& a, const auto& b) {
    return a.Extension.size() > b.Extension.size();
  });
}

FileClass ProduceConfig::ClassExtension(std::string_view filename) const {
  const std::string name = base::AsciiLower(filename);
  for (const FileClass& e : extensions_) {
    if (name.size() >= e.Extension.size() &&
        name.compare(name.size() - e.Extension.size(), e.Extension.size(), e.Extension) == 0) {
      return FileClass{e.Class, e.Extension.substr(1), e.MaxFilesize};
    }
  }
  FileClass unknown{"unknown", "", datasize::ByteSize(0)};
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    unknown.Extension = name.substr(dot + 1);
  }
  return unknown;
}

ProduceConfig ReadSystemProduceConfig(const global::Context&) {
  const std::string dir = base::FilepathAbs(global::G().Config.Vyro.Resources, "baseconfig");
  const boost::json::value doc = base::WithContext("Unable to read system produce config yml", [&] {
    return UnmarshalYamlFromFile(dir, "vas/produce_config_system.yml");
  });
  ProduceConfig pc;
  base::WithContext("Unable to read system produce config", [&] { json::Decode(doc, pc); });
  pc.CompileExtensions();
  return pc;
}

}  // namespace vyro::baseconfig
