// Benchmark support: keeps the time of every run so that a program can print
// its figures as ratios against the baselines measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vyro::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      ns_[r.benchmark_name()] =
          r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label> <ns per unit> ns/<unit> <ratio>x <baseline>" for the
  // runs `name` and `base`: time of ours over time of the baseline, so
  // above 1 reads slower. perIteration divides the time of one iteration
  // into units. Runs that did not take place are skipped.
  void Ratio(const char* label, const char* name, const char* base, double perIteration,
             const char* unit) const {
    const double n = Ns(name), b = Ns(base);
    if (n == 0 || b == 0) return;
    std::string shown = base;
    if (shown.rfind("BM_", 0) == 0) shown.erase(0, 3);
    std::printf("%-30s %8.1f ns/%s  %6.2fx %s\n", label, n / perIteration, unit, n / b,
                shown.c_str());
  }

  // The real time of one iteration of the run, in nanoseconds; 0 when it did
  // not take place. A run registered with options is found by its name
  // followed by "/" and the options.
  double Ns(const std::string& name) const {
    if (auto it = ns_.find(name); it != ns_.end()) return it->second;
    for (auto it = ns_.lower_bound(name + "/"); it != ns_.end(); ++it) {
      if (it->first.rfind(name + "/", 0) != 0) break;
      return it->second;
    }
    return 0;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace vyro::bench
