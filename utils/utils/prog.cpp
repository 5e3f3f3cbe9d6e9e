#include "utils/prog.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "base/sprintf.h"
#include "utils/log.h"
#include "utils/process.h"

namespace vyro::utils {

std::string ExecutableDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) return self.parent_path().string();
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

std::string ProgName(std::string_view name) {
  std::string var = "VYRO_CMD_";
  for (char c : name) var += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* v = std::getenv(var.c_str());
  if (v == nullptr || *v == '\0') return std::string(name);
  std::string value = v;
  if (value.find('\\') == std::string::npos || value.front() == '/') return value;
  return (std::filesystem::path(ExecutableDir()) / value).string();
}

void CheckProg(std::string_view name) {
  const std::string prog = ProgName(name);
  // Start reports a failed exec (a missing program or interpreter, no
  // execute right) before it returns, so a started program is all the check
  // needs: the Child's destruction ends it at once instead of waiting for
  // the tool to load itself (exiftool: about 100 ms a run).
  ChildSpec spec{.Prog = prog};
  try {
    Child child;
    child.Start(spec);
  } catch (const base::Error&) {
    throw base::Error(base::Sprintf("Prog %q not found", prog));
  }
}

void RequireProgs(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    try {
      CheckProg(n);
    } catch (const base::Error& e) {
      Stderr("Required: " + e.Message() + "\n");
      std::_Exit(kExitMissingProg);
    }
  }
}

}  // namespace vyro::utils
