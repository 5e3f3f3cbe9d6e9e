/*
 * Offers a log entry to a core and writes it through each core that the Check call collected.
 */
#include "acme/log.h"

namespace acme {

void Log(const std::shared_ptr<LogCore>& core, LogLevel level, std::string message,
         const std::vector<LogField>& fields) {
  if (!core) return;
  LogEntry entry{level, std::move(message)};
  auto checked = core->Check(entry, nullptr);
  if (!checked) return;
  for (const auto& c : checked->Cores) c->Write(entry, fields);
}

}  // namespace acme
