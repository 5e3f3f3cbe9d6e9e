// Structured logging: loggers that carry fields, events that add more, and
// writers that render them as console lines or JSON lines.
//
// Contract: a Logger is an immutable value (a shared core plus its level),
// cheap to copy and safe to use from any thread; deriving one (With,
// WithLevel) never changes the original. An event is built on the calling
// thread and written once by Msg/Msgf/Send. When the event's level is below
// the logger's level the event is inert: its field setters and Msgf do no
// formatting and allocate nothing. Writers serialise their own output.
//
//   Log(ctx).Info().Str("Keys", "12").Msgf("Loaded %d keys", n);
//
// Fatal events end the process (exit code 1) after they are written; panic
// events throw base::Panic with the message after they are written.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sprintf.h"

namespace vyro::logging {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  // Above every level: a logger at kDisabled writes nothing.
  kDisabled = 7,
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic".
std::string_view LevelName(Level level);
// The level of one of those names (exact lower case); empty for others.
std::optional<Level> ParseLevel(std::string_view name);

// One field of a log line. Keys are the program's field names ("Env",
// "RunID", "error", ...).
struct LogField {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;

  std::string key;
  Value value;

  LogField(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  LogField(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  LogField(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  LogField(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  LogField(std::string k, uint64_t v) : key(std::move(k)), value(v) {}
  LogField(std::string k, double v) : key(std::move(k)), value(v) {}
  LogField(std::string k, bool v) : key(std::move(k)), value(v) {}
};

// What a writer receives: the logger's fields first, then the event's.
struct LogEntry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::span<const LogField> loggerFields;
  std::span<const LogField> fields;
  std::string_view message;
};

// Where log lines go. Write may be called from any thread.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Write(const LogEntry& entry) = 0;
};

struct JsonOptions {
  // The "time" field as the start-up setting logger.timeFormat asks: empty
  // writes Unix seconds, "UNIXMS" and "UNIXMICRO" Unix milliseconds and
  // microseconds (numbers), any other text is a layout (see ConsoleOptions)
  // and the time is written as quoted text. Unset: RFC 3339 UTC with
  // milliseconds, quoted.
  std::optional<std::string> timeFormat;
};

// One JSON object per line: {"level":..,"time":..,<fields>,"message":..}.
// The stream must outlive the writer.
std::shared_ptr<LogWriter> NewJsonWriter(std::ostream& out, JsonOptions options = {});

struct ConsoleOptions {
  // Layout of the time stamp in the reference notation 2006-01-02 15:04:05
  // (tokens 2006 06 01 1 Jan January 02 _2 2 Mon Monday 15 03 3 04 4 05 5
  // PM pm .000 .999 (any count) MST Z07:00 -07:00 -0700 Z0700, everything
  // else literal). Empty means "3:04PM".
  std::string timeFormat;
  bool noColor = false;
};

// Human-readable lines: time, a three-letter level, the message, then
// key=value pairs. The stream must outlive the writer.
std::shared_ptr<LogWriter> NewConsoleWriter(std::ostream& out, ConsoleOptions options = {});
// The console writer on standard error (coloured only when it is a
// terminal), where the process logs before its
// configuration names a writer.
std::shared_ptr<LogWriter> NewStderrWriter();

// Writes every entry to each of the writers in order.
std::shared_ptr<LogWriter> NewMultiWriter(std::vector<std::shared_ptr<LogWriter>> writers);

// The time in a layout of the reference notation (see ConsoleOptions), in
// local time.
std::string FormatTimeLayout(std::chrono::system_clock::time_point t, std::string_view layout);

namespace detail {
struct LoggerCore {
  std::shared_ptr<LogWriter> writer;
  std::vector<LogField> fields;
};
void WriteEvent(const LoggerCore& core, Level level, std::vector<LogField>& fields,
                std::string_view message);
// Ends the process (fatal) or throws base::Panic (panic).
void Finish(Level level, std::string_view message);
}  // namespace detail

// Runs right before a fatal line ends the process (after the line is
// written): the program flushes what it holds. Set once at start-up.
void SetBeforeFatalExit(void (*fn)());

namespace detail {}  // namespace detail

// One log line being built. Inert when its level is off.
class LogEvent {
 public:
  LogEvent(const detail::LoggerCore* core, Level level) : core_(core), level_(level) {}
  LogEvent(const LogEvent&) = delete;
  LogEvent& operator=(const LogEvent&) = delete;
  LogEvent(LogEvent&&) = default;

  bool Enabled() const { return core_ != nullptr; }

  LogEvent& Str(std::string_view key, std::string_view value) {
    if (core_) fields_.emplace_back(std::string(key), value);
    return *this;
  }
  LogEvent& Int(std::string_view key, int64_t value) {
    if (core_) fields_.emplace_back(std::string(key), value);
    return *this;
  }
  LogEvent& Uint(std::string_view key, uint64_t value) {
    if (core_) fields_.emplace_back(std::string(key), value);
    return *this;
  }
  LogEvent& Float(std::string_view key, double value) {
    if (core_) fields_.emplace_back(std::string(key), value);
    return *this;
  }
  LogEvent& Bool(std::string_view key, bool value) {
    if (core_) fields_.emplace_back(std::string(key), value);
    return *this;
  }
  // The duration as a duration text ("1.5s").
  LogEvent& Dur(std::string_view key, std::chrono::nanoseconds value);
  // The field "error" with the error's message (what()).
  LogEvent& Err(const std::exception& err) {
    if (core_) fields_.emplace_back("error", std::string_view(err.what()));
    return *this;
  }

  // Writes the line; a fatal event then ends the process and a panic event
  // throws, whether or not the line was written.
  void Msg(std::string_view message) {
    if (core_) detail::WriteEvent(*core_, level_, fields_, message);
    if (level_ >= Level::kFatal) detail::Finish(level_, message);
  }
  // The message formatted with Go's verbs (base::Sprintf), only when the
  // line is written or the event ends the process.
  template <base::SprintfArg... A>
  void Msgf(std::string_view format, const A&... args) {
    if (core_ || level_ >= Level::kFatal) Msg(base::Sprintf(format, args...));
  }
  void Send() { Msg({}); }

 private:
  const detail::LoggerCore* core_;
  Level level_;
  std::vector<LogField> fields_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  Logger(std::shared_ptr<LogWriter> writer, Level level);

  Level GetLevel() const { return level_; }
  bool Enabled(Level level) const { return core_ && level >= level_ && level_ != Level::kDisabled; }

  // A copy at another level, keeping the fields.
  Logger WithLevel(Level level) const;
  // A copy that adds fields after the existing ones (a key may repeat).
  Logger With(std::vector<LogField> fields) const;
  std::span<const LogField> Fields() const;
  const std::shared_ptr<LogWriter>& Writer() const;

  LogEvent At(Level level) const { return LogEvent(Enabled(level) ? core_.get() : nullptr, level); }
  LogEvent Trace() const { return At(Level::kTrace); }
  LogEvent Debug() const { return At(Level::kDebug); }
  LogEvent Info() const { return At(Level::kInfo); }
  LogEvent Warn() const { return At(Level::kWarn); }
  LogEvent Error() const { return At(Level::kError); }
  LogEvent Fatal() const { return At(Level::kFatal); }
  LogEvent Panic() const { return At(Level::kPanic); }

 private:
  std::shared_ptr<const detail::LoggerCore> core_;
  Level level_ = Level::kDisabled;
};

}  // namespace vyro::logging
