/*
 * Measures time in two independent ways. Timers keeps a list searched by name, and its timers turn
 * their recorded start and stop points into text on request. Timestamp measures from its creation
 * and from its last line; its text goes through Emit to a Printer, or to standard error when none
 * is set.
 */
#include "core/timing/timing.h"

#include <cstdio>

#include "base/text_color.h"
#include "base/times.h"
#include "core/logging/log.h"
#include "core/verrors/typed.h"

namespace vyro::timing {

// Without a stop point the clock is read anew, so repeated calls on a running timer give growing
// values.
std::chrono::nanoseconds Time::Elapsed() const {
  if (!startAt_) throw base::Panic("Timer.Elapsed: \"" + name_ + "\" not started.");
  return (stopAt_ ? *stopAt_ : Clock::now()) - *startAt_;
}

std::string Time::String() const { return base::DurationString(Elapsed()); }

namespace detail {

// Raises the first letter and each letter after a hyphen and lowers the others, ASCII only:
// "x-timer-dbLoad" becomes "X-Timer-Dbload". Names that differ only in case therefore end up as
// the same header.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace detail

void Timers::Add(std::shared_ptr<Timer> timer) {
  if (Get(timer->Name())) {
    throw base::Panic("Timers.Add: \"" + timer->Name() + "\" already added.");
  }
  timers_.push_back(std::move(timer));
}

// With "load" taken, the next timer is "load.0", then "load.1". The caller should use the returned
// timer or its Name(), since Stop("load") reaches the first one.
std::shared_ptr<Time> Timers::Start(std::string_view name) {
  std::string chosen(name);
  if (Get(chosen)) {
    chosen.clear();
    for (int n = 0; n < 100; ++n) {
      std::string candidate = std::string(name) + "." + std::to_string(n);
      if (!Get(candidate)) {
        chosen = std::move(candidate);
        break;
      }
    }
    // Every candidate contains a dot and a number, so an empty string can only mean that all 100
    // were taken. The throw comes before the list is changed.
    if (chosen.empty()) {
      throw base::Panic(base::Sprintf("No available name found for timer %q", name));
    }
  }
  auto t = std::make_shared<Time>(std::move(chosen));
  timers_.push_back(t);
  t->Start();
  return t;
}

void Timers::Stop(std::string_view name) {
  auto t = Get(name);
  if (!t) throw base::Panic("Timers.Stop: \"" + std::string(name) + "\" not found.");
  t->Stop();
}

void Timers::StopAll() {
  for (const auto& t : timers_) {
    // Stopping again would move the recorded end, so finished timers are left alone.
    if (!t->Stopped()) t->Stop();
  }
}

std::shared_ptr<Timer> Timers::Get(std::string_view name) const {
  for (const auto& t : timers_) {
    if (t->Name() == name) return t;
  }
  return nullptr;
}

// One timer that was never started makes the whole call panic, through String and Elapsed.
std::map<std::string, std::string> Timers::Dump() const {
  std::map<std::string, std::string> out;
  for (const auto& t : timers_) out.emplace(t->Name(), t->String());
  return out;
}

// lastPrint_ begins at start_, so P prints nothing until a full Print interval has passed.
Timestamp::Timestamp(std::string name)
    : name_(std::move(name)),
      start_(Clock::now()),
      lastPrint_(std::make_shared<Clock::time_point>(start_)),
      call_(std::make_shared<int64_t>(0)) {}

Timestamp NewTimestamp(std::string name) { return Timestamp(std::move(name)); }

// The limits are exclusive and tested from the highest down. With the defaults, 150ms is magenta,
// exactly 100ms is yellow and exactly 1ms stays plain.
std::string Timestamp::Colorize(std::chrono::nanoseconds d) const {
  std::string text = base::DurationString(d);
  std::string_view color;
  if (d > Red) {
    color = base::ansi::kRed;
  } else if (d > Magenta) {
    color = base::ansi::kMagenta;
  } else if (d > Orange) {
    color = base::ansi::kYellow;
  } else {
    return text;
  }
  return std::string(color) + text + std::string(base::ansi::kReset);
}

// Resets the shared time of the last line, so a direct call also postpones the next line from P,
// in copies too.
std::string Timestamp::String() {
  Clock::time_point now = Clock::now();
  std::chrono::nanoseconds total = now - start_;
  std::chrono::nanoseconds partial = now - *lastPrint_;
  *lastPrint_ = now;
  ++*call_;
  return name_ + ": " + Colorize(total) + " +" + Colorize(partial) + " [" + std::to_string(*call_) +
         "]";
}

void Timestamp::Emit(const std::string& format, std::span<const base::FormatArg> args) const {
  if (Printer) {
    Printer(format, args);
    return;
  }
  std::string line = base::Sprintf(format, args);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Timestamp::PrinterFunc LogPrinter(const logging::Logger& log) {
  return [log](std::string_view format, std::span<const base::FormatArg> args) {
    logging::LogEvent event = log.Info();
    // Checked before formatting, so a disabled level costs no Sprintf.
    if (!event.Enabled()) return;
    std::string line = base::Sprintf(format, args);
    if (line.ends_with('\n')) line.pop_back();
    event.Msg(line);
  };
}

}  // namespace vyro::timing
