// Reports each measured path against its baseline from the same run.
//
// A benchmark program registers pairs with addPair(): the path under test and
// a baseline doing the same bytes with plain memcpy or memset, both setting
// bytes processed. Each pair runs in many short rounds, path and baseline
// alternating, so that a change in machine load hits both alike; the ratio is
// the median of the per-round ratios, reported with the lowest and highest
// round ratio so that a row's spread shows beside it. After the console
// output the reporter prints one row per pair (throughput, baseline
// throughput, ratio, spread, target) and, when asked, the same rows as JSON
// lines for comparison across commits.
//
// Rows are also the unit of the combined table that `./dev bench` prints from
// the JSON lines of every benchmark program: printTable, toJson and fromJson
// are the one place that formats and reads them. Single-threaded, like the
// benchmark library's runner.
#ifndef KELP_BENCH_RATIOREPORTER_H_
#define KELP_BENCH_RATIOREPORTER_H_

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // One path against its baseline. Throughputs are bytes per second.
  struct Row {
    std::string path;
    std::string baseline;  // what the baseline does, e.g. "memcpy"
    double bytesPerSecond;
    double baselineBytesPerSecond;
    double ratio;     // median of the round ratios
    double lowRatio;  // lowest and highest round ratio
    double highRatio;
    double target;  // lowest acceptable ratio
  };

  // Registers `path` and `path + ".baseline"` as benchmarks, in alternating
  // rounds. `baselineName` names what the baseline does; `target` is the
  // lowest acceptable ratio of path to baseline throughput.
  void addPair(const std::string& path, const std::string& baselineName, double target,
               const std::function<void(benchmark::State&)>& measured,
               const std::function<void(benchmark::State&)>& baseline);

  void ReportRuns(const std::vector<Run>& runs) override;

  // The rows of the pairs that ran, in registration order.
  std::vector<Row> rows() const;

  // Prints the ratio table; appends JSON lines to `jsonPath` when not empty.
  // Returns the number of pairs below target.
  int summarize(const std::string& jsonPath) const;

  // Runs the registered benchmarks with this reporter and summarizes. The
  // JSON path comes from the KELP_BENCH_JSON environment variable.
  static int runMain(int argc, char** argv, RatioReporter& reporter);

  // Prints rows as a table, marking those below target; returns their number.
  static int printTable(const std::vector<Row>& rows, FILE* out);
  // One row as one JSON line (no line feed), and back. fromJson reads only
  // lines in the form toJson writes.
  static std::string toJson(const Row& row);
  static bool fromJson(const std::string& line, Row* row);

 private:
  struct Pair {
    std::string path;
    std::string baseline;
    double target;
  };
  std::vector<Pair> pairs_;
  // Throughput per registered name, in round order.
  std::map<std::string, std::vector<double>> bytesPerSecond_;
};

#endif  // KELP_BENCH_RATIOREPORTER_H_
