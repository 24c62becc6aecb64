// Collects the rows that the benchmark programs appended to one JSON-lines
// file, prints them as one table and writes them as one JSON document, tagged
// with the commit they were measured at, for comparison across commits.
//
//   kelp_bench_table ROWS.jsonl RESULTS.json [COMMIT]
//
// Exits 1 when the rows cannot be read or the document cannot be written, 0
// otherwise; rows below target are marked in the table, not failed.
#include <stdio.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"

namespace {

constexpr int kRowsArgument = 1;
constexpr int kResultsArgument = 2;
constexpr int kCommitArgument = 3;

bool writeDocument(const std::string& path, const std::string& commit,
                   const std::vector<RatioReporter::Row>& rows) {
  FILE* out = fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  fprintf(out, "{\"commit\":\"%s\",\"rows\":[\n", commit.c_str());
  for (size_t i = 0; i < rows.size(); ++i) {
    fprintf(out, "  %s%s\n", RatioReporter::toJson(rows[i]).c_str(),
            i + 1 < rows.size() ? "," : "");
  }
  fprintf(out, "]}\n");
  return fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= kResultsArgument) {
    fprintf(stderr, "usage: %s ROWS.jsonl RESULTS.json [COMMIT]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[kRowsArgument]);
  if (!in) {
    perror(argv[kRowsArgument]);
    return 1;
  }
  std::vector<RatioReporter::Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    RatioReporter::Row row;
    if (RatioReporter::fromJson(line, &row)) {
      rows.push_back(row);
    } else if (!line.empty()) {
      fprintf(stderr, "%s: not a row: %s\n", argv[kRowsArgument], line.c_str());
    }
  }
  const std::string commit = argc > kCommitArgument ? argv[kCommitArgument] : "";
  const int below = RatioReporter::printTable(rows, stdout);
  printf(
      "%zu rows, %d below target; ratio: path throughput / baseline throughput in the same run\n",
      rows.size(), below);
  if (!writeDocument(argv[kResultsArgument], commit, rows)) {
    perror(argv[kResultsArgument]);
    return 1;
  }
  return 0;
}
