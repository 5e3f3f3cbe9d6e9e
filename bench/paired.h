// Benchmark support: ours against its baseline, alternating on a shared
// machine. A comparison runs one call of ours and one of the baseline in
// turn (which goes first alternates) until each has run at least 3 s and 7
// times; the medians count, and so does the median of the pairs' ratios,
// since neighbouring calls share the machine's load. The figures print as
// time per unit of each and as "of bare": the baseline's time over ours,
// i.e. our throughput as a share of the baseline's (1 is the limit, below
// 1 is slower), beside the target.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vyro::bench {

// Seconds that one call of fn takes; `before` runs ahead of it, untimed.
inline double SecondsOfCall(const std::function<void()>& fn,
                            const std::function<void()>& before = {}) {
  using Clock = std::chrono::steady_clock;
  if (before) before();
  const Clock::time_point start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The load of the machine, as /proc/loadavg gives it.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

class Paired {
 public:
  struct Figure {
    std::string label, unit;
    double units = 1, target = 0;
    double ours = 0, base = 0;  // seconds per call, medians
    double ratio = 0;           // median of base over ours per pair of calls
  };

  // Sets how long each comparison runs: at least `pairs` pairs of calls
  // and `seconds` of both together (7 and 6 s unless set), for work whose
  // single call is long.
  void SetRounds(size_t pairs, double seconds) {
    pairs_ = pairs;
    seconds_ = seconds;
  }

  // Registers a comparison: `units` of work per call, `target` the share of
  // the baseline's throughput to reach (0: none), `before` run untimed
  // ahead of every call of either.
  void Add(std::string label, double units, std::string unit, double target,
           std::function<void()> ours, std::function<void()> base,
           std::function<void()> before = {}) {
    auto* f = &figures_.emplace_back(Figure{std::move(label), std::move(unit), units, target});
    benchmark::RegisterBenchmark(f->label.c_str(),
                                 [this, f, ours = std::move(ours), base = std::move(base),
                                  before = std::move(before)](benchmark::State& state) {
                                   for (auto _ : state) {
                                     std::vector<double> o, b, r;
                                     double total = 0;
                                     for (size_t i = 0; i < pairs_ || total < seconds_; ++i) {
                                       double ot, bt;
                                       if (i % 2 == 0) {
                                         ot = SecondsOfCall(ours, before);
                                         bt = SecondsOfCall(base, before);
                                       } else {
                                         bt = SecondsOfCall(base, before);
                                         ot = SecondsOfCall(ours, before);
                                       }
                                       o.push_back(ot), b.push_back(bt), r.push_back(bt / ot);
                                       total += ot + bt;
                                     }
                                     f->ours = Median(o);
                                     f->base = Median(b);
                                     f->ratio = Median(r);
                                   }
                                   state.counters["of_bare"] = f->ratio;
                                   state.counters["target"] = f->target;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }

  // Runs what the command line selects and prints the figures.
  void Run() {
    std::printf("load before: %s\n", LoadAverage().c_str());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load after:  %s\n", LoadAverage().c_str());
    std::printf("%-40s %16s %16s %8s  %s\n", "medians of alternating calls", "ours", "bare",
                "of bare", "target");
    for (const Figure& f : figures_) {
      if (f.ours == 0) continue;
      const double ratio = f.ratio;
      char target[32] = "";
      if (f.target > 0) {
        std::snprintf(target, sizeof target, ">= %.2f %s", f.target,
                      ratio >= f.target ? "met" : "MISSED");
      }
      std::printf("%-40s %10.2f us/%-2s %10.2f us/%-2s %8.2f  %s\n", f.label.c_str(),
                  f.ours * 1e6 / f.units, f.unit.c_str(), f.base * 1e6 / f.units, f.unit.c_str(),
                  ratio, target);
    }
  }

  const std::deque<Figure>& Figures() const { return figures_; }

 private:
  std::deque<Figure> figures_;  // the benchmarks keep pointers: appending keeps them valid
  size_t pairs_ = 7;
  double seconds_ = 6.0;
};

}  // namespace vyro::bench
