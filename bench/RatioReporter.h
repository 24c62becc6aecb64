// Reports each measured path against its baseline from the same run.
//
// A benchmark program registers pairs with addPair(): the path under test and
// a baseline doing the same bytes with plain memcpy or memset, both setting
// bytes processed. Each pair runs in several short rounds, path and baseline
// alternating, so that a change in machine load hits both alike; the ratio is
// the median of the per-round ratios. After the console output the reporter
// prints one row per pair (throughput, baseline throughput, ratio, target)
// and, when asked, the same rows as JSON lines for comparison across commits.
#ifndef KELP_BENCH_RATIOREPORTER_H_
#define KELP_BENCH_RATIOREPORTER_H_

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Registers `path` and `path + ".baseline"` as benchmarks; `target` is the
  // lowest acceptable ratio of path to baseline throughput.
  void addPair(const std::string& path, double target,
               const std::function<void(benchmark::State&)>& measured,
               const std::function<void(benchmark::State&)>& baseline);

  void ReportRuns(const std::vector<Run>& runs) override;

  // Prints the ratio table; appends JSON lines to `jsonPath` when not empty.
  // Returns the number of pairs below target.
  int summarize(const std::string& jsonPath) const;

  // Runs the registered benchmarks with this reporter and summarizes. The
  // JSON path comes from the KELP_BENCH_JSON environment variable.
  static int runMain(int argc, char** argv, RatioReporter& reporter);

 private:
  struct Pair {
    std::string path;
    double target;
  };
  std::vector<Pair> pairs_;
  // Throughput per registered name, in round order.
  std::map<std::string, std::vector<double>> bytesPerSecond_;
};

#endif  // KELP_BENCH_RATIOREPORTER_H_
