/*
 * Collects each benchmark round's bytes-per-second, keyed by run name, and turns the pairs
 * registered by addPair into rows once every run has finished. addPair must be called before
 * runMain, which registers nothing itself. runMain runs all benchmarks through this reporter, then
 * calls summarize, which prints the table and appends JSON lines. toJson and fromJson are the
 * row's text form, which the table program reads back.
 */
#include "bench/RatioReporter.h"

#include <stdlib.h>

#include <algorithm>
#include <numeric>

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr const char* kBaselineSuffix = ".baseline";
// Rounds per pair. Single rounds move by tens of percent under other load; the
// median of this many keeps consecutive runs within a few hundredths.
constexpr int kDefaultRounds = 21;
constexpr double kRoundSeconds = 0.1;
// Names longer than this are cut to it when written, and fromJson's buffers and scan widths are
// sized to it.
constexpr size_t kMaxNameBytes = 128;
// Equals the number of conversions in fromJson's format.
constexpr int kJsonFields = 8;

// A missing, non-numeric, zero or negative KELP_BENCH_ROUNDS falls back to 21, since atoi yields 0
// for text it cannot read.
int rounds() {
  const char* value = getenv("KELP_BENCH_ROUNDS");
  int n = value ? atoi(value) : kDefaultRounds;
  return n > 0 ? n : kDefaultRounds;
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

// Takes a copy so sorting leaves the caller's order intact. For {1, 3, 2, 4} the sorted middle
// pair 2 and 3 gives 2.5; an odd count gives the single middle value.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

void RatioReporter::addPair(const std::string& path, const std::string& baselineName, double target,
                            const std::function<void(benchmark::State&)>& measured,
                            const std::function<void(benchmark::State&)>& baseline) {
  pairs_.push_back(Pair{path, baselineName, target});
  const std::string baselineRun = path + kBaselineSuffix;
  // Path and baseline are registered in turn, so the library, running benchmarks in registration
  // order, alternates them. All rounds of one pair are registered before the next pair's, and
  // rounds() is read again on each call.
  for (int round = rounds(); round > 0; --round) {
    benchmark::RegisterBenchmark(path.c_str(), measured)->UseRealTime()->MinTime(kRoundSeconds);
    benchmark::RegisterBenchmark(baselineRun.c_str(), baseline)
        ->UseRealTime()
        ->MinTime(kRoundSeconds);
  }
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  // Console output comes first. After it, only plain iteration runs without error are kept,
  // aggregates are skipped, and a run without a bytes_per_second counter adds nothing.
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto it = run.counters.find("bytes_per_second");
    // Every round shares one name, so its throughputs append in run order under that name.
    if (it != run.counters.end()) bytesPerSecond_[run.run_name.function_name].push_back(it->second);
  }
}

std::vector<RatioReporter::Row> RatioReporter::rows() const {
  std::vector<Row> result;
  for (const Pair& pair : pairs_) {
    auto measured = bytesPerSecond_.find(pair.path);
    auto baseline = bytesPerSecond_.find(pair.path + kBaselineSuffix);
    // A pair whose path or baseline recorded no throughput, for instance because it was filtered
    // out, gets no row.
    if (measured == bytesPerSecond_.end() || baseline == bytesPerSecond_.end()) continue;
    // Round i of the path ran right before round i of its baseline.
    std::vector<double> ratios;
    for (size_t i = 0; i < measured->second.size() && i < baseline->second.size(); ++i) {
      // A round with zero baseline throughput is left out instead of divided by; 2.0 GiB/s against
      // 2.5 gives 0.8.
      if (baseline->second[i] > 0) ratios.push_back(measured->second[i] / baseline->second[i]);
    }
    const auto spread = std::minmax_element(ratios.begin(), ratios.end());
    // With no usable rounds, the ratio, low and high are all 0.
    const double low = ratios.empty() ? 0 : *spread.first;
    const double high = ratios.empty() ? 0 : *spread.second;
    result.push_back(Row{pair.path, pair.baseline, mean(measured->second), mean(baseline->second),
                         median(ratios), low, high, pair.target});
  }
  return result;
}

int RatioReporter::summarize(const std::string& jsonPath) const {
  const std::vector<Row> table = rows();
  printf("\n");
  const int belowTarget = printTable(table, stdout);
  if (!jsonPath.empty()) {
    // Append mode lets several benchmark programs add their rows to one file for the table
    // program. When the file cannot be opened, the error is only printed.
    FILE* json = fopen(jsonPath.c_str(), "a");
    if (json == nullptr) {
      perror(jsonPath.c_str());
    } else {
      for (const Row& row : table) fprintf(json, "%s\n", toJson(row).c_str());
      fclose(json);
    }
  }
  return belowTarget;
}

int RatioReporter::runMain(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* json = getenv("KELP_BENCH_JSON");
  reporter.summarize(json ? json : "");
  benchmark::Shutdown();
  // Returns 0 even when rows are below target; 2 is returned only for arguments the library does
  // not recognize.
  return 0;
}

int RatioReporter::printTable(const std::vector<Row>& rows, FILE* out) {
  int belowTarget = 0;
  fprintf(out, "%-34s %9s  %-22s %9s %7s %-11s %7s\n", "path", "GiB/s", "baseline", "GiB/s",
          "ratio", " (low-high)", "target");
  for (const Row& row : rows) {
    // A target of 0, as the floor rows use, is met by any non-negative ratio.
    const bool met = row.ratio >= row.target;
    belowTarget += met ? 0 : 1;
    fprintf(out, "%-34s %9.2f  %-22s %9.2f %7.2f (%4.2f-%4.2f) %7.2f%s\n", row.path.c_str(),
            row.bytesPerSecond / kGiB, row.baseline.c_str(), row.baselineBytesPerSecond / kGiB,
            row.ratio, row.lowRatio, row.highRatio, row.target, met ? "" : "  BELOW TARGET");
  }
  return belowTarget;
}

std::string RatioReporter::toJson(const Row& row) {
  char line[2 * kMaxNameBytes + 256];
  // %.*s cuts each name at 128 bytes so that both names and the fixed text fit the buffer. Ratios
  // keep three decimals and the target two, so a row read back holds rounded values.
  snprintf(line, sizeof line,
           "{\"path\":\"%.*s\",\"baseline\":\"%.*s\",\"bytes_per_second\":%.0f,"
           "\"baseline_bytes_per_second\":%.0f,\"ratio\":%.3f,\"ratio_low\":%.3f,"
           "\"ratio_high\":%.3f,\"target\":%.2f}",
           static_cast<int>(kMaxNameBytes), row.path.c_str(), static_cast<int>(kMaxNameBytes),
           row.baseline.c_str(), row.bytesPerSecond, row.baselineBytesPerSecond, row.ratio,
           row.lowRatio, row.highRatio, row.target);
  return line;
}

bool RatioReporter::fromJson(const std::string& line, Row* row) {
  char path[kMaxNameBytes + 1] = {};
  char baseline[kMaxNameBytes + 1] = {};
  // The widths below are kMaxNameBytes.
  static_assert(kMaxNameBytes == 128, "scan widths follow kMaxNameBytes");
  // Each %128[^"] needs at least one character, so a line with an empty name is rejected. On
  // rejection, numeric fields matched before the failure may already be written to row, while path
  // and baseline stay unchanged.
  const int fields = sscanf(line.c_str(),
                            "{\"path\":\"%128[^\"]\",\"baseline\":\"%128[^\"]\","
                            "\"bytes_per_second\":%lf,\"baseline_bytes_per_second\":%lf,"
                            "\"ratio\":%lf,\"ratio_low\":%lf,\"ratio_high\":%lf,"
                            "\"target\":%lf}",
                            path, baseline, &row->bytesPerSecond, &row->baselineBytesPerSecond,
                            &row->ratio, &row->lowRatio, &row->highRatio, &row->target);
  if (fields != kJsonFields) return false;
  row->path = path;
  row->baseline = baseline;
  return true;
}
