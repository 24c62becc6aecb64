// RangeCursor against files written with known data runs: walked range by
// range, window by window and skipping to the next data, at several window
// sizes and limits, it must give what the whole list gives cut by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "driver/input/RangeCursor.h"
#include "driver/input/SparseInput.h"
#include "driver/io/FileRange.h"
#include "tests/support/TempDirTest.h"

namespace {

constexpr uint64_t K = 1024;
constexpr uint64_t M = 1024 * K;

struct DataRun {
  uint64_t offset, length;
};

struct Shape {
  const char* name;
  uint64_t size;
  std::vector<DataRun> runs;  // in order, apart, on 4 KiB blocks or ending at size
};

std::string describe(const std::vector<FileRange>& ranges) {
  std::string text;
  for (const FileRange& r : ranges)
    text += (r.hole ? " hole " : " data ") + std::to_string(r.offset) + "+" +
            std::to_string(r.length) + "@" + std::to_string(r.source);
  return text.empty() ? " (none)" : text;
}

bool same(const std::vector<FileRange>& a, const std::vector<FileRange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].offset != b[i].offset || a[i].length != b[i].length || a[i].hole != b[i].hole ||
        a[i].source != b[i].source)
      return false;
  }
  return true;
}

// The shape's data and holes from 0 to its size, as the file system should
// report them.
std::vector<FileRange> modelOf(const Shape& shape) {
  std::vector<FileRange> ranges;
  uint64_t at = 0;
  for (const DataRun& run : shape.runs) {
    if (run.offset > at) ranges.emplace_back(at, run.offset - at, true);
    ranges.emplace_back(run.offset, run.length, false);
    at = run.offset + run.length;
  }
  if (shape.size > at) ranges.emplace_back(at, shape.size - at, true);
  return ranges;
}

// The first data byte of `ranges` at or after `at`, or `limit`.
uint64_t firstData(const std::vector<FileRange>& ranges, uint64_t at, uint64_t limit) {
  for (const FileRange& r : ranges)
    if (!r.hole && r.end() > at) return std::max(r.offset, at);
  return limit;
}

class RangeCursorFiles : public TempDirTest {
 protected:
  // The shape written afresh, nonzero bytes in its runs.
  std::string write(const Shape& shape) {
    const std::string path = dir_ + "/file";
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(shape.size)), 0);
    for (const DataRun& run : shape.runs) {
      const std::string bytes(run.length, 'x');
      EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(run.offset)),
                static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
    return path;
  }
};

TEST_F(RangeCursorFiles, GivesTheListCutByHandInEveryWayItIsWalked) {
  const Shape shapes[] = {
      {"empty", 0, {}},
      {"data at 0", 64 * K, {{0, 4 * K}}},
      {"only at the end", M, {{M - 4 * K, 4 * K}}},
      {"only holes", M, {}},
      {"all data", 256 * K, {{0, 256 * K}}},
      {"a short last block", M + 100, {{M, 100}}},
      {"runs cut by windows",
       2 * M,
       {{60 * K, 8 * K}, {256 * K - 4 * K, 8 * K}, {M - 4 * K, 8 * K}, {1536 * K, 300 * K}}},
      {"many short runs", M, {}},
  };
  std::vector<Shape> cases(std::begin(shapes), std::end(shapes));
  for (uint64_t at = 4 * K; at < M; at += 16 * K) cases.back().runs.push_back({at, 8 * K});

  const uint64_t windows[] = {4 * K, 12 * K, 64 * K, 256 * K, 4 * M};
  for (const Shape& shape : cases) {
    SCOPED_TRACE(shape.name);
    const std::string path = write(shape);
    SparseInput input;
    ASSERT_TRUE(input.open(path)) << input.error();
    const std::vector<FileRange> model = modelOf(shape);
    std::vector<FileRange> whole;
    ASSERT_TRUE(input.ranges(whole)) << input.error();
    if (!shape.runs.empty() && whole.size() == 1 && model.size() > 1)
      GTEST_SKIP() << "the file system here does not report holes";
    ASSERT_TRUE(same(whole, model))
        << "listed" << describe(whole) << "\nwritten" << describe(model);

    // Limits at the ends, past the end, inside a hole and a run, and on
    // each side of the first and last runs' edges (one before a run at 0
    // wraps round to past the end).
    std::set<uint64_t> limits = {0, 1, shape.size / 2, shape.size, shape.size + 4096};
    std::vector<DataRun> edges(shape.runs.begin(),
                               shape.runs.begin() + std::min<size_t>(2, shape.runs.size()));
    if (shape.runs.size() > 2) edges.push_back(shape.runs.back());
    for (const DataRun& run : edges) {
      for (uint64_t at : {run.offset, run.offset + run.length})
        for (uint64_t near : {at - 1, at, at + 1}) limits.insert(near);
    }
    for (uint64_t asked : limits) {
      const uint64_t limit = std::min(asked, shape.size);
      SCOPED_TRACE("limit " + std::to_string(asked));
      const std::vector<FileRange> expected = clipRanges(whole, limit);

      RangeCursor walk(input, asked);
      EXPECT_EQ(walk.limit(), limit);
      std::vector<FileRange> walked;
      FileRange range(0, 0, false);
      while (walk.next(range)) walked.push_back(range);
      EXPECT_FALSE(walk.failed()) << walk.error();
      EXPECT_TRUE(same(walked, expected)) << "walked" << describe(walked);

      for (uint64_t window : windows) {
        SCOPED_TRACE("window " + std::to_string(window));
        // Every window, asking for the next data first as a merge does.
        RangeCursor each(input, asked);
        std::vector<FileRange> inside;
        for (uint64_t from = 0; from < shape.size; from += window) {
          const uint64_t to = std::min(shape.size, from + window);
          uint64_t data = 0;
          ASSERT_TRUE(each.nextData(from, data)) << each.error();
          EXPECT_EQ(data, firstData(expected, from, limit)) << "from " << from;
          ASSERT_TRUE(each.rangesIn(from, to, inside)) << each.error();
          const std::vector<FileRange> cut = windowRanges(expected, from, to);
          ASSERT_TRUE(same(inside, cut))
              << "from " << from << ":" << describe(inside) << "\nexpected" << describe(cut);
        }
        // Skipping from each window to the window of the next data byte.
        RangeCursor skip(input, asked);
        uint64_t from = 0;
        while (from < shape.size) {
          const uint64_t to = std::min(shape.size, from + window);
          ASSERT_TRUE(skip.rangesIn(from, to, inside)) << skip.error();
          ASSERT_TRUE(same(inside, windowRanges(expected, from, to)))
              << "from " << from << ":" << describe(inside);
          uint64_t data = 0;
          ASSERT_TRUE(skip.nextData(to, data)) << skip.error();
          EXPECT_EQ(data, firstData(expected, to, limit)) << "from " << to;
          from = data < limit ? data / window * window : shape.size;
        }
      }
    }
  }
}

TEST_F(RangeCursorFiles, ReportsAFailedSeekNamingTheFile) {
  const std::string path = write({"data at 0", 64 * K, {{0, 4 * K}}});
  SparseInput input;
  ASSERT_TRUE(input.open(path)) << input.error();
  // The input's descriptor replaced by a pipe, on which no seek works.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(dup2(pipeEnds[0], input.fd()), input.fd());
  const std::string message = path + ": cannot find data (SEEK_DATA): Illegal seek";
  RangeCursor cursor(input, input.size());
  std::vector<FileRange> inside;
  EXPECT_FALSE(cursor.rangesIn(0, 4 * K, inside));
  EXPECT_EQ(cursor.error(), message);
  uint64_t data = 0;
  EXPECT_FALSE(cursor.nextData(0, data));
  FileRange range(0, 0, false);
  EXPECT_FALSE(cursor.next(range));
  std::vector<FileRange> whole;
  EXPECT_FALSE(input.ranges(whole));
  EXPECT_EQ(input.error(), message);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
