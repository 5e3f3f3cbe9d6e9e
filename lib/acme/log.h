// acme log: the logging core the certificate manager writes to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace acme {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// One field: a text, else an integer, else any other value as text.
struct LogField {
  LogField(std::string key, std::string text) : Key(std::move(key)), String(std::move(text)) {}
  LogField(std::string key, int64_t n) : Key(std::move(key)), Integer(n) {}

  std::string Key;
  std::string String;
  int64_t Integer = 0;
  std::string Interface;
};

struct LogEntry {
  LogLevel Level = LogLevel::kInfo;
  std::string Message;
};

class LogCore;
// The cores that accepted an entry (see LogCore::Check).
struct CheckedEntry {
  LogEntry Entry;
  std::vector<std::shared_ptr<LogCore>> Cores;
};

class LogCore : public std::enable_shared_from_this<LogCore> {
 public:
  virtual ~LogCore() = default;
  // Adds this core to checked (created when null) when it writes the
  // entry's level; returns checked.
  virtual std::shared_ptr<CheckedEntry> Check(const LogEntry& entry,
                                              std::shared_ptr<CheckedEntry> checked) = 0;
  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Sync() = 0;
  virtual std::shared_ptr<LogCore> With(const std::vector<LogField>& fields) = 0;
  virtual void Write(const LogEntry& entry, const std::vector<LogField>& fields) = 0;
};

// Writes through every core that accepts the entry; a null core drops it.
void Log(const std::shared_ptr<LogCore>& core, LogLevel level, std::string message,
         const std::vector<LogField>& fields = {});

}  // namespace acme
