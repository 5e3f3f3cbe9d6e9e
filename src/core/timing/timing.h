// timing: per-request stopwatches reported as response headers, and
// progress lines for long loops.
//
// Timers is the list of named timers of one request; the JSON answer writer
// reports each as a header "X-Vyro-Timer-<Name>" with its duration text.
// Timestamp prints at most one progress line per interval with the total
// and the partial time, coloured by thresholds. Durations are measured on a
// monotonic clock. Nothing here takes locks: a request's timers and a
// loop's timestamp are used by one thread at a time. Misuse (an unknown or
// unstarted timer, a duplicate name) throws base::Panic.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"

namespace vyro::logging {
class Logger;
}

namespace vyro::timing {

using Clock = std::chrono::steady_clock;

// A named stopwatch.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual std::chrono::nanoseconds Elapsed() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Start() = 0;
  virtual bool Started() const = 0;
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
  // The duration text of Elapsed ("12.5ms").
  virtual std::string String() const = 0;
};

// The one Timer implementation. Start and Stop may be called again and then
// move the recorded time.
class Time final : public Timer {
 public:
  explicit Time(std::string name) : name_(std::move(name)) {}

  // Stop minus start; for a running timer the time since start. Panics for
  // a timer that was never started.
  std::chrono::nanoseconds Elapsed() const override;
  const std::string& Name() const override { return name_; }
  void Start() override { startAt_ = Clock::now(); }
  bool Started() const override { return startAt_.has_value(); }
  void Stop() override { stopAt_ = Clock::now(); }
  bool Stopped() const override { return stopAt_.has_value(); }
  std::string String() const override;

 private:
  std::string name_;
  std::optional<Clock::time_point> startAt_;
  std::optional<Clock::time_point> stopAt_;
};

namespace detail {
// "x-vyro-timer-load-hits" -> "X-Vyro-Timer-Load-Hits".
std::string CanonicalHeaderKey(std::string_view key);
}  // namespace detail

// The timers of one request, names unique.
class Timers {
 public:
  // Panics when a timer of that name is in the list.
  void Add(std::shared_ptr<Timer> timer);
  // Adds and starts a new timer. A taken name gets the first free suffix
  // ".0" to ".99"; when all are taken, panics.
  std::shared_ptr<Time> Start(std::string_view name);
  // Stops the first timer of that name; panics when there is none.
  void Stop(std::string_view name);
  // Stops every timer that is not stopped.
  void StopAll();
  // The first timer of that name, or nullptr.
  std::shared_ptr<Timer> Get(std::string_view name) const;
  // Name to duration text.
  std::map<std::string, std::string> Dump() const;

  // Sets one header per timer, named by the canonical form of prefix + name
  // and replacing earlier values. `Headers` has Set(name, value).
  template <class Headers>
  void AddToHeader(Headers& headers, std::string_view prefix) const {
    for (auto& [name, text] : Dump()) {
      headers.Set(detail::CanonicalHeaderKey(std::string(prefix) + name), std::move(text));
    }
  }

  std::span<const std::shared_ptr<Timer>> All() const { return timers_; }

 private:
  std::vector<std::shared_ptr<Timer>> timers_;
};

// A progress printer for a long loop. Copies share the time of the last
// line and the line counter.
class Timestamp {
 public:
  // Receives the format (with " [%s]\n" appended) and its values.
  using PrinterFunc =
      std::function<void(std::string_view format, std::span<const base::FormatArg> args)>;

  explicit Timestamp(std::string name);

  // Prints `format` (Go-style verbs, base::Sprintf) with the values and
  // " [<String()>]" when at least Print has passed since the last line.
  template <base::SprintfArg... A>
  void P(std::string_view format, const A&... args) {
    if (Clock::now() - *lastPrint_ < Print) return;
    const std::string stamp = String();
    const std::array<base::FormatArg, sizeof...(A) + 1> values{base::FormatArg(args)...,
                                                               base::FormatArg(stamp)};
    Emit(std::string(format) + " [%s]\n", values);
  }

  // "<name>: <total> +<since last line> [<count>]" with coloured times;
  // counts as a printed line.
  std::string String();
  // The time since creation.
  std::chrono::nanoseconds Since() const { return Clock::now() - start_; }
  // The duration text of d, coloured by the thresholds: red above Red,
  // magenta above Magenta, yellow above Orange.
  std::string Colorize(std::chrono::nanoseconds d) const;

  std::chrono::nanoseconds Print = std::chrono::seconds(1);
  std::chrono::nanoseconds Orange = std::chrono::milliseconds(1);
  std::chrono::nanoseconds Magenta = std::chrono::milliseconds(100);
  std::chrono::nanoseconds Red = std::chrono::seconds(1);
  // Absent: lines go to standard error. LogPrinter sends them to a logger.
  PrinterFunc Printer;

 private:
  void Emit(const std::string& format, std::span<const base::FormatArg> args) const;

  std::string name_;
  Clock::time_point start_;
  std::shared_ptr<Clock::time_point> lastPrint_;
  std::shared_ptr<int64_t> call_;
};

Timestamp NewTimestamp(std::string name);

// A Printer that writes each progress line to the logger (a copy of it) at
// info level, without the line's final newline.
Timestamp::PrinterFunc LogPrinter(const logging::Logger& log);

}  // namespace vyro::timing
