#include "RatioReporter.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <numeric>

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr const char* kBaselineSuffix = ".baseline";
constexpr int kDefaultRounds = 5;
constexpr double kRoundSeconds = 0.1;

int rounds() {
  const char* value = getenv("KELP_BENCH_ROUNDS");
  int n = value ? atoi(value) : kDefaultRounds;
  return n > 0 ? n : kDefaultRounds;
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

void RatioReporter::addPair(const std::string& path, double target,
                            const std::function<void(benchmark::State&)>& measured,
                            const std::function<void(benchmark::State&)>& baseline) {
  pairs_.push_back(Pair{path, target});
  const std::string baselineName = path + kBaselineSuffix;
  for (int round = rounds(); round > 0; --round) {
    benchmark::RegisterBenchmark(path.c_str(), measured)->UseRealTime()->MinTime(kRoundSeconds);
    benchmark::RegisterBenchmark(baselineName.c_str(), baseline)
        ->UseRealTime()
        ->MinTime(kRoundSeconds);
  }
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    auto it = run.counters.find("bytes_per_second");
    if (it != run.counters.end()) bytesPerSecond_[run.run_name.function_name].push_back(it->second);
  }
}

int RatioReporter::summarize(const std::string& jsonPath) const {
  FILE* json = jsonPath.empty() ? nullptr : fopen(jsonPath.c_str(), "a");
  int belowTarget = 0;
  printf("\n%-40s %12s %12s %7s %7s\n", "path", "GiB/s", "base GiB/s", "ratio", "target");
  for (const Pair& pair : pairs_) {
    auto measured = bytesPerSecond_.find(pair.path);
    auto baseline = bytesPerSecond_.find(pair.path + kBaselineSuffix);
    if (measured == bytesPerSecond_.end() || baseline == bytesPerSecond_.end()) continue;
    const double m = mean(measured->second), b = mean(baseline->second);
    std::vector<double> ratios;
    for (size_t i = 0; i < measured->second.size() && i < baseline->second.size(); ++i) {
      if (baseline->second[i] > 0) ratios.push_back(measured->second[i] / baseline->second[i]);
    }
    const double ratio = median(ratios);
    const bool met = ratio >= pair.target;
    belowTarget += met ? 0 : 1;
    printf("%-40s %12.2f %12.2f %7.2f %7.2f%s\n", pair.path.c_str(), m / kGiB, b / kGiB, ratio,
           pair.target, met ? "" : "  BELOW TARGET");
    if (json != nullptr) {
      fprintf(json,
              "{\"path\":\"%s\",\"bytes_per_second\":%.0f,\"baseline_bytes_per_second\":%.0f,"
              "\"ratio\":%.3f,\"target\":%.2f}\n",
              pair.path.c_str(), m, b, ratio, pair.target);
    }
  }
  if (json != nullptr) fclose(json);
  return belowTarget;
}

int RatioReporter::runMain(int argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* json = getenv("KELP_BENCH_JSON");
  reporter.summarize(json ? json : "");
  benchmark::Shutdown();
  return 0;
}
