// What the benchmark programs share: Google Benchmark's console output, with
// the best real time of each benchmark kept by name.
#ifndef CORVANE_BENCH_COLLECTOR_H_
#define CORVANE_BENCH_COLLECTOR_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Best real time per iteration of each benchmark, by name; "name@3" is the
// fourth repetition of "name".
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string &full = run.run_name.function_name;
      auto [it, fresh] = best_.emplace(full.substr(0, full.find('@')), t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // NaN for a benchmark that did not run.
  double best(const std::string &name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace bench

#endif  // CORVANE_BENCH_COLLECTOR_H_
