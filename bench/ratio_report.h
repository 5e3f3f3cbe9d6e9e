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
    for (const auto& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "<label> <ns per unit> ns/<unit> <ratio>x <baseline>" for the
  // runs `name` and `base` (both "BM_..."); perIteration divides the time
  // of one iteration into units. Runs that did not take place are skipped.
  void Ratio(const char* label, const char* name, const char* base, double perIteration,
             const char* unit) const {
    auto n = ns_.find(name), b = ns_.find(base);
    if (n == ns_.end() || b == ns_.end()) return;
    std::printf("%-30s %8.1f ns/%s  %6.2fx %s\n", label, n->second / perIteration, unit,
                n->second / b->second, base + 3);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace vyro::bench
