/*
 * Works on lists of FileRange kept in offset order with no overlaps and no empty ranges. It
 * intersects hole lists, cuts lists at a limit or to a window, rebuilds data ranges between holes,
 * finds holes off sector boundaries, and groups data into window-aligned stretches. Each function
 * is a linear merge or a scan from an upper_bound on range ends.
 */
#include "driver/io/FileRange.h"

#include <algorithm>

std::vector<FileRange> commonHoles(const std::vector<std::vector<FileRange>>& holeLists) {
  if (holeLists.empty()) return {};
  std::vector<FileRange> common = holeLists[0];
  for (size_t list = 1; list < holeLists.size(); ++list) {
    const std::vector<FileRange>& other = holeLists[list];
    std::vector<FileRange> next;
    size_t i = 0;
    size_t j = 0;
    // Two-pointer merge of two sorted lists. For example, common {[0,10)} and other {[5,8),[9,20)}
    // give {[5,8),[9,10)}, each marked as a hole with its source equal to its offset.
    while (i < common.size() && j < other.size()) {
      uint64_t from = std::max(common[i].offset, other[j].offset);
      uint64_t to = std::min(common[i].end(), other[j].end());
      if (from < to) next.push_back({from, to - from, true});
      // Advance whichever range ends first; the other may meet more.
      if (common[i].end() < other[j].end()) {
        ++i;
      } else {
        ++j;
      }
    }
    common.swap(next);
  }
  return common;
}

std::vector<FileRange> clipRanges(const std::vector<FileRange>& ranges, uint64_t limit) {
  std::vector<FileRange> clipped;
  for (const FileRange& range : ranges) {
    // Ranges are in order, so the first one starting at or past `limit` ends the list; a range
    // that straddles it is shortened and keeps its source.
    if (range.offset >= limit) break;
    clipped.push_back(
        {range.offset, std::min(range.end(), limit) - range.offset, range.hole, range.source});
  }
  return clipped;
}

std::vector<FileRange> windowRanges(const std::vector<FileRange>& ranges, uint64_t from,
                                    uint64_t to) {
  std::vector<FileRange> inside;
  if (from >= to) return inside;
  // The first range that ends after the window's start.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), from,
                             [](uint64_t at, const FileRange& range) { return at < range.end(); });
  for (; it != ranges.end() && it->offset < to; ++it) {
    const uint64_t start = std::max(it->offset, from);
    const uint64_t end = std::min(it->end(), to);
    // The source is taken at the clipped start, so a range cut on its left still points at its own
    // bytes. For example, [100,200) with source 1000 and `from` 150 gives offset 0, length 50 and
    // source 1050.
    inside.push_back({start - from, end - start, it->hole, it->sourceOf(start)});
  }
  return inside;
}

bool isMisalignedHole(const FileRange& range, uint64_t limit, uint64_t sector) {
  // A hole that ends exactly at `limit` may end off a boundary. For example, with sector 512 the
  // hole [512,1000) passes only when `limit` is 1000.
  return range.hole &&
         (range.offset % sector != 0 || (range.end() % sector != 0 && range.end() != limit));
}

std::pair<size_t, const FileRange*> firstMisalignedHole(
    const std::vector<std::vector<FileRange>>& ranges, const std::vector<uint64_t>& limits,
    uint64_t sector) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (const FileRange& r : ranges[i]) {
      if (isMisalignedHole(r, limits[i], sector)) return {i, &r};
    }
  }
  // The index ranges.size() with nullptr tells the caller that no hole is misaligned.
  return {ranges.size(), nullptr};
}

std::vector<FileRange> holesOf(const std::vector<FileRange>& ranges) {
  std::vector<FileRange> holes;
  for (const FileRange& range : ranges)
    if (range.hole) holes.push_back(range);
  return holes;
}

std::vector<FileRange> withDataBetween(const std::vector<FileRange>& holes, uint64_t length) {
  std::vector<FileRange> ranges;
  uint64_t at = 0;
  for (const FileRange& hole : holes) {
    // The gap before each hole becomes a data range, and so does the tail from the last hole's end
    // up to `length`; the holes themselves are copied unchanged.
    if (hole.offset > at) ranges.emplace_back(at, hole.offset - at, false);
    ranges.push_back(hole);
    at = hole.end();
  }
  if (length > at) ranges.emplace_back(at, length - at, false);
  return ranges;
}

namespace {

// The first data range of `ranges` that ends after `at`, or ranges.end().
std::vector<FileRange>::const_iterator firstDataAfter(const std::vector<FileRange>& ranges,
                                                      uint64_t at) {
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), at,
                       [](uint64_t pos, const FileRange& range) { return pos < range.end(); });
  while (it != ranges.end() && it->hole) ++it;
  return it;
}

}  // namespace

FileRange nextDataWindows(const std::vector<FileRange>& ranges, uint64_t at, uint64_t length,
                          uint64_t window) {
  auto data = firstDataAfter(ranges, at);
  // The result {length, 0, hole} tells the caller that no data remains before `length`.
  if (data == ranges.end() || std::max(data->offset, at) >= length) return {length, 0, true};
  const uint64_t start = std::max(data->offset, at) / window * window;
  uint64_t end = start;
  // Each data range reaches to the end of its last window; the stretch goes
  // on while the next data range begins in the window right after it.
  while (data != ranges.end() && data->offset < std::min(length, end + window)) {
    const uint64_t dataEnd = std::min(data->end(), length);
    // For example, with window 4096, length 20000, `at` 0 and data at [0,100) and [5000,6000): end
    // grows to 4096, then 5000 lies below 8192, so end becomes 8192, giving {0, 8192}.
    end = std::min(length, std::max(end, (dataEnd + window - 1) / window * window));
    // Once end reaches `length`, nothing beyond can belong to the stretch, so the search for
    // further data stops.
    if (end == length) break;
    data = firstDataAfter(ranges, end);
  }
  return {start, end - start, false};
}
