#include "utils/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "utils/process.h"

namespace vyro::utils {

void Stderr(std::string_view text) { WriteAll(2, text.data(), text.size()); }

void Stdout(std::string_view text) { WriteAll(1, text.data(), text.size()); }

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  if (line.back() != '\n') line += '\n';
  Stderr(line);
}

void Fatal(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace vyro::utils
