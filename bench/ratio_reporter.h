// The console report of Google Benchmark that also keeps every run, so a
// benchmark program can print the ratios between its runs at the end. With
// repetitions, a benchmark's median stands for it.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, Run> runs;
  void ReportRuns(const std::vector<Run>& rs) override {
    for (const Run& r : rs) {
      if (r.run_type == Run::RT_Iteration && !medians_.count(r.run_name.str())) runs[r.run_name.str()] = r;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        runs[r.run_name.str()] = r;
        medians_[r.run_name.str()] = true;
      }
    }
    ConsoleReporter::ReportRuns(rs);
  }
  // The first run whose name starts with `prefix`, or nullptr.
  const Run* find(const std::string& prefix) const {
    for (const auto& [name, run] : runs)
      if (name.rfind(prefix, 0) == 0) return &run;
    return nullptr;
  }

 private:
  std::map<std::string, bool> medians_;
};

// Five repetitions in random order, reported as their medians, unless the
// command line asks for something else: load that comes and goes then
// falls on every benchmark alike.
inline std::vector<char*> WithRepetitions(int argc, char** argv) {
  static char reps[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) {
    args.insert(args.begin() + 1, interleave);
    args.insert(args.begin() + 1, reps);
  }
  args.push_back(nullptr);
  return args;
}
