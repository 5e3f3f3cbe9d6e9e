// The exec-server section of vyro.example.yml ("    execserver:" below
// services, to the next key of services or the end), filled as scripts/run
// fills it, for tests that run the shipped exec server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/test_support.h"

namespace vyro::endtoend {

inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The section with the exec server on port, its shared secret, its data
// below data, four cores, and the resources and programs of this checkout
// and build.
inline std::string ShippedExecserverSection(uint16_t port, const std::string& secret,
                                            const std::filesystem::path& data) {
  const std::string example =
      base::test::ReadFile(std::filesystem::path(VYRO_SOURCE_DIR) / "vyro.example.yml");
  std::string s;
  bool in = false;
  size_t pos = 0;
  while (pos < example.size()) {
    size_t nl = example.find('\n', pos);
    if (nl == std::string::npos) nl = example.size();
    const std::string line = example.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t indent = line.find_first_not_of(' ');
    if (line == "    execserver:") {
      in = true;
    } else if (in && indent != std::string::npos && indent <= 4 && line[indent] != '#') {
      break;
    }
    if (in) s += line + "\n";
  }
  s = Replaced(s, "@EXECSERVER_PORT@", std::to_string(port));
  s = Replaced(s, "@EXECSERVER_SECRET@", secret);
  s = Replaced(s, "@DATA@", data.string());
  s = Replaced(s, "@CORES@", "4");
  s = Replaced(s, "@RESOURCES@", std::string(VYRO_SOURCE_DIR) + "/resources");
  s = Replaced(s, "@BIN@", VYRO_BUILD_DIR);
  return s;
}

}  // namespace vyro::endtoend
