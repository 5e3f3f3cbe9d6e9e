/*
 * Turns log entries into console or JSON lines and ends the process after a fatal one. WriteEvent
 * stamps the time and passes the core's writer a LogEntry that only borrows its fields and
 * message. The console and JSON writers build the whole line in a local string and hold their
 * mutex just for the output. For fatal and panic events Finish then exits through ExitWithHooks or
 * throws. Exit hooks sit in a fixed array of atomics whose count is raised before the slot is
 * filled, which the exit code allows for.
 */
#include "core/logging/log.h"
#include "core/logging/exit_hooks.h"
#include "core/logging/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <ostream>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/times.h"
#include "json/json.h"

namespace vyro::logging {

namespace {

// Indexed by the level's value plus one, because kTrace is -1; the order must follow the Level
// enum.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn",
                                            "error", "fatal", "panic"};

// Taken before anything (the console capture) points standard error
// elsewhere: static initialisation runs before main.
const bool kStderrIsTerminal = isatty(STDERR_FILENO) == 1;

// The text without terminal escape sequences. Some messages paint a word
// (a driver name, a document id) for the terminal; in a file or a JSON
// line those codes are noise.
std::string_view Plain(std::string_view s, std::string& buf) {
  // Text without an escape byte is returned as it is, with no copy. Otherwise the result views
  // buf, so buf must stay alive and unchanged while the result is used.
  if (s.find('\x1b') == std::string_view::npos) return s;
  buf.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') {
      buf += s[i];
      continue;
    }
    // A control sequence: ESC [, parameter and intermediate bytes, one
    // final byte; a lone ESC is dropped by itself.
    if (i + 1 < s.size() && s[i + 1] == '[') {
      // For ESC [ 3 5 m the scan starts at 3, passes the digits (below 0x40) and stops at m.
      // Setting i to j lets the loop's own ++i step over that final byte. A sequence with no final
      // byte swallows the rest of the text.
      size_t j = i + 2;
      while (j < s.size() &&
             (static_cast<unsigned char>(s[j]) < 0x40 || static_cast<unsigned char>(s[j]) > 0x7e)) {
        ++j;
      }
      i = j;
    }
  }
  return buf;
}

// Quotes and escapes s as a JSON string; <, > and & stay readable because HTML escaping is off.
std::string JsonString(std::string_view s) {
  return json::Write(boost::json::value(s), {.EscapeHtml = false});
}

// Numbers and booleans become bare JSON values; plain affects only strings, whose terminal codes
// it strips before quoting.
void AppendJsonValue(std::string& out, const LogField::Value& v, bool plain = false) {
  std::visit(
      [&out, plain](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string buf;
          out += JsonString(plain ? Plain(x, buf) : std::string_view(x));
        } else {
          out += json::Write(boost::json::value(x));
        }
      },
      v);
}

// RFC 3339 in UTC with milliseconds: 2006-01-02T15:04:05.000Z.
void AppendUtcTime(std::string& out, std::chrono::system_clock::time_point t) {
  // Rounding down, not towards zero, keeps the milliseconds from going negative before 1970: -0.5
  // s becomes second -1 plus 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the local tm, so threads that log at the same time share no buffer. tm_year
  // counts from 1900 and tm_mon from 0, hence the additions below.
  gmtime_r(&tt, &tm);
  out += fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// ---- JSON lines -----------------------------------------------------------

class JsonWriter final : public LogWriter {
 public:
  JsonWriter(std::ostream& out, JsonOptions options) : out_(out), options_(std::move(options)) {}

  void Write(const LogEntry& e) override {
    std::string line;
    line.reserve(128);
    line += "{\"level\":\"";
    line += LevelName(e.level);
    line += "\",\"time\":";
    AppendTime(line, e.time);
    // Logger fields come before event fields, and a repeated key is written again, not merged.
    for (auto fields : {e.loggerFields, e.fields}) {
      for (const LogField& f : fields) {
        line += ',';
        line += JsonString(f.key);
        line += ':';
        AppendJsonValue(line, f.value, true);
      }
    }
    // An event ended by Send has an empty message and so gets no "message" key.
    if (!e.message.empty()) {
      std::string buf;
      line += ",\"message\":";
      line += JsonString(Plain(e.message, buf));
    }
    line += "}\n";
    // The line is complete by now, so the lock covers only the output and lines from this writer
    // cannot mix.
    std::lock_guard lock(mu_);
    out_ << line << std::flush;
  }

 private:
  // An unset format and an empty one differ: unset gives quoted UTC text, empty gives Unix seconds
  // as a bare number. Layout text goes through JsonString because a layout may hold literal
  // characters that need escaping.
  void AppendTime(std::string& line, std::chrono::system_clock::time_point t) const {
    using namespace std::chrono;
    const auto since = t.time_since_epoch();
    if (!options_.timeFormat) {
      line += '"';
      AppendUtcTime(line, t);
      line += '"';
    } else if (options_.timeFormat->empty()) {
      line += std::to_string(floor<seconds>(since).count());
    } else if (*options_.timeFormat == "UNIXMS") {
      line += std::to_string(floor<milliseconds>(since).count());
    } else if (*options_.timeFormat == "UNIXMICRO") {
      line += std::to_string(floor<microseconds>(since).count());
    } else {
      line += JsonString(FormatTimeLayout(t, *options_.timeFormat));
    }
  }

  std::ostream& out_;
  const JsonOptions options_;
  std::mutex mu_;  // guards out_
};

// ---- console lines --------------------------------------------------------

constexpr std::string_view kDarkGray = "\x1b[90m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kReset = "\x1b[0m";

// Decides whether a console value must be quoted to keep key=value pairs separable. An empty value
// is quoted so that it shows as "". The unsigned type matters: with a signed char, UTF-8 bytes
// from 0x80 up would compare below a space and force quotes.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

class ConsoleWriter final : public LogWriter {
 public:
  ConsoleWriter(std::ostream& out, ConsoleOptions options)
      : out_(out), options_(std::move(options)) {
    if (options_.timeFormat.empty()) options_.timeFormat = "3:04PM";
  }

  void Write(const LogEntry& e) override {
    std::string line;
    line.reserve(128);
    Paint(line, kDarkGray, FormatTimeLayout(e.time, options_.timeFormat));
    line += ' ';
    Paint(line, LevelColor(e.level), LevelTag(e.level));
    std::string buf;
    if (!e.message.empty()) {
      line += ' ';
      line += options_.noColor ? Plain(e.message, buf) : e.message;
    }
    for (auto fields : {e.loggerFields, e.fields}) {
      for (const LogField& f : fields) {
        line += ' ';
        const bool isError = f.key == "error";
        Paint(line, isError ? kRed : kCyan, f.key + "=");
        std::string value;
        if (const auto* s = std::get_if<std::string>(&f.value)) {
          // text may view buf, which the next field overwrites; value takes its own copy first.
          const std::string_view text = options_.noColor ? Plain(*s, buf) : std::string_view(*s);
          // The value a b is written as "a b", while boom stays bare.
          value = NeedsQuote(text) ? JsonString(text) : std::string(text);
        } else {
          AppendJsonValue(value, f.value);
        }
        if (isError) {
          Paint(line, kRed, value);
        } else {
          line += value;
        }
      }
    }
    line += '\n';
    std::lock_guard lock(mu_);
    out_ << line << std::flush;
  }

 private:
  static std::string_view LevelTag(Level level) {
    switch (level) {
      case Level::kTrace:
        return "TRC";
      case Level::kDebug:
        return "DBG";
      case Level::kInfo:
        return "INF";
      case Level::kWarn:
        return "WRN";
      case Level::kError:
        return "ERR";
      case Level::kFatal:
        return "FTL";
      case Level::kPanic:
        return "PNC";
      default:
        return "???";
    }
  }
  static std::string_view LevelColor(Level level) {
    switch (level) {
      case Level::kTrace:
        return kMagenta;
      case Level::kDebug:
        return kYellow;
      case Level::kInfo:
        return kGreen;
      case Level::kWarn:
        return kRed;
      // Error, fatal and panic tags share bold; the default also covers values outside the enum.
      default:
        return kBold;
    }
  }
  // Resets the colour after each piece, so that it cannot run on into the text that follows.
  void Paint(std::string& line, std::string_view color, std::string_view text) const {
    if (options_.noColor) {
      line += text;
      return;
    }
    line += color;
    line += text;
    line += kReset;
  }

  std::ostream& out_;
  ConsoleOptions options_;
  std::mutex mu_;  // guards out_
};

class MultiWriter final : public LogWriter {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<LogWriter>> writers)
      : writers_(std::move(writers)) {}
  // Runs the writers one after another on the calling thread and skips null ones. It takes no
  // lock: each writer guards its own stream.
  void Write(const LogEntry& e) override {
    for (const auto& w : writers_) {
      if (w) w->Write(e);
    }
  }

 private:
  std::vector<std::shared_ptr<LogWriter>> writers_;
};

}  // namespace

// Values outside the table give "disabled": kDisabled is 7, so i is 8, past the last index 6.
std::string_view LevelName(Level level) {
  const int i = static_cast<int>(level) + 1;
  if (i < 0 || i >= static_cast<int>(std::size(kLevelNames))) return "disabled";
  return kLevelNames[i];
}

// The inverse of LevelName for the seven table names; "disabled" is not among them and gives
// nullopt.
std::optional<Level> ParseLevel(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kLevelNames)); ++i) {
    if (kLevelNames[i] == name) return static_cast<Level>(i - 1);
  }
  return std::nullopt;
}

bool StderrIsTerminal() { return kStderrIsTerminal; }

std::shared_ptr<LogWriter> NewJsonWriter(std::ostream& out, JsonOptions options) {
  return std::make_shared<JsonWriter>(out, std::move(options));
}

std::shared_ptr<LogWriter> NewConsoleWriter(std::ostream& out, ConsoleOptions options) {
  return std::make_shared<ConsoleWriter>(out, std::move(options));
}

std::shared_ptr<LogWriter> NewStderrWriter() {
  return NewConsoleWriter(std::cerr, {.noColor = !StderrIsTerminal()});
}

std::shared_ptr<LogWriter> NewMultiWriter(std::vector<std::shared_ptr<LogWriter>> writers) {
  return std::make_shared<MultiWriter>(std::move(writers));
}

namespace detail {

// The time is taken here, when the line is written, not when the event was started. The entry's
// spans and message are valid only during Write, so a writer that keeps anything must copy it.
void WriteEvent(const LoggerCore& core, Level level, std::vector<LogField>& fields,
                std::string_view message) {
  if (!core.writer) return;
  core.writer->Write(LogEntry{.level = level,
                              .time = std::chrono::system_clock::now(),
                              .loggerFields = core.fields,
                              .fields = fields,
                              .message = message});
}

// A single slot: setting another function replaces the earlier one, unlike the hooks below.
void (*beforeFatalExit)() = nullptr;

// The hooks of AddFatalExitHook, run in the order they were added.
constexpr int kMaxExitHooks = 8;
std::atomic<void (*)()> exitHooks[kMaxExitHooks];
std::atomic<int> exitHookCount{0};

// Returns normally for levels other than fatal and panic. The panic takes its own copy of the
// message, which may be a temporary of the caller.
void Finish(Level level, std::string_view message) {
  if (level == Level::kFatal) ExitAfterFatal();
  if (level == Level::kPanic) throw base::Panic(std::string(message));
}

}  // namespace detail

void ExitAfterFatal() { ExitWithHooks(1); }

void ExitWithHooks(int status) {
  {
    // A refused ninth hook has already raised the count, so it is capped here to stay inside the
    // array.
    const int hooks = std::min(detail::exitHookCount.load(), detail::kMaxExitHooks);
    for (int i = 0; i < hooks; ++i) {
      // A slot is null between the raising of the count and the storing of the function; such a
      // hook is skipped.
      if (void (*hook)() = detail::exitHooks[i].load(); hook != nullptr) hook();
    }
    if (detail::beforeFatalExit != nullptr) detail::beforeFatalExit();
    // Other threads may still run: end at once instead of running static
    // destructors under them, after flushing what was written.
    std::cout.flush();
    std::cerr.flush();
    // _Exit need not flush C streams, so all open output streams are flushed here first.
    std::fflush(nullptr);
    std::_Exit(status);
  }
}

void SetBeforeFatalExit(void (*fn)()) { detail::beforeFatalExit = fn; }

void AddFatalExitHook(void (*fn)()) {
  // Looking for a duplicate before claiming a slot means that adding a known hook again is
  // harmless even when all eight slots are taken.
  for (int i = 0; i < detail::exitHookCount.load(); ++i) {
    if (i < detail::kMaxExitHooks && detail::exitHooks[i].load() == fn) return;
  }
  // fetch_add gives each caller its own index, so two threads adding different hooks never write
  // the same slot. The ninth caller gets 8 and panics.
  const int at = detail::exitHookCount.fetch_add(1);
  if (at >= detail::kMaxExitHooks) throw base::Panic("AddFatalExitHook: too many exit hooks");
  detail::exitHooks[at].store(fn);
}

LogEvent& LogEvent::Dur(std::string_view key, std::chrono::nanoseconds value) {
  if (core_) fields_.emplace_back(std::string(key), base::DurationString(value));
  return *this;
}

Logger::Logger(std::shared_ptr<LogWriter> writer, Level level)
    : core_(std::make_shared<detail::LoggerCore>(
          detail::LoggerCore{.writer = std::move(writer), .fields = {}})),
      level_(level) {}

// The copy shares the core, so only the level differs and no fields are copied.
Logger Logger::WithLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

// Builds a new core instead of extending the shared one, since other loggers and events may be
// reading it. On a default Logger the writer stays null and the level stays kDisabled, so the
// result is still silent.
Logger Logger::With(std::vector<LogField> fields) const {
  auto core = std::make_shared<detail::LoggerCore>();
  core->fields.reserve((core_ ? core_->fields.size() : 0) + fields.size());
  if (core_) {
    core->writer = core_->writer;
    core->fields.insert(core->fields.end(), core_->fields.begin(), core_->fields.end());
  }
  // fields was taken by value, so its strings can be moved; the parent's are copied above because
  // the parent keeps them.
  core->fields.insert(core->fields.end(), std::make_move_iterator(fields.begin()),
                      std::make_move_iterator(fields.end()));
  Logger copy;
  copy.core_ = std::move(core);
  copy.level_ = level_;
  return copy;
}

// The span points into the core and is valid only while some logger still holds that core.
std::span<const LogField> Logger::Fields() const {
  if (!core_) return {};
  return core_->fields;
}

const std::shared_ptr<LogWriter>& Logger::Writer() const {
  // Gives the returned reference something lasting to point at when the logger has no core.
  static const std::shared_ptr<LogWriter> none;
  return core_ ? core_->writer : none;
}

}  // namespace vyro::logging
