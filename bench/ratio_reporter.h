// The console report of Google Benchmark that also keeps every run, so a
// benchmark program can print the ratios between its runs at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Run> runs;
  void ReportRuns(const std::vector<Run>& rs) override {
    for (const Run& r : rs)
      if (r.run_type == Run::RT_Iteration) runs[r.benchmark_name()] = r;
    ConsoleReporter::ReportRuns(rs);
  }
  // The first run whose name starts with `prefix`, or nullptr.
  const Run* find(const std::string& prefix) const {
    for (const auto& [name, run] : runs)
      if (name.rfind(prefix, 0) == 0) return &run;
    return nullptr;
  }
};
