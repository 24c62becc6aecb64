// A run of bytes in a file: data or a hole, by offset and length, and for
// data where its bytes begin in the input the file is restored from (the same
// offset for a file restored from itself; elsewhere for a sparse file held in
// a backup stream).
#ifndef KELP_DRIVER_IO_FILERANGE_H_
#define KELP_DRIVER_IO_FILERANGE_H_

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

struct FileRange {
  FileRange(uint64_t offset_, uint64_t length_, bool hole_)
      : offset(offset_), length(length_), hole(hole_), source(offset_) {}
  FileRange(uint64_t offset_, uint64_t length_, bool hole_, uint64_t source_)
      : offset(offset_), length(length_), hole(hole_), source(source_) {}

  uint64_t offset;
  uint64_t length;
  bool hole;
  uint64_t source;  // input offset of the byte at `offset`

  uint64_t end() const { return offset + length; }
  // Input offset of the byte at file offset `at`, within the range.
  uint64_t sourceOf(uint64_t at) const { return source + (at - offset); }
};

// The holes among `ranges`, in order.
std::vector<FileRange> holesOf(const std::vector<FileRange>& ranges);

// `holes` (in order, apart) with the data ranges between them, from 0 to
// `length`.
std::vector<FileRange> withDataBetween(const std::vector<FileRange>& holes, uint64_t length);

// The holes that lie in every list of `holeLists`, each sorted and free of
// overlaps: the byte ranges where no list has data.
std::vector<FileRange> commonHoles(const std::vector<std::vector<FileRange>>& holeLists);

// `ranges` (in order, none empty) cut at `limit`: what lies before it.
std::vector<FileRange> clipRanges(const std::vector<FileRange>& ranges, uint64_t limit);

// What of `ranges` (in order, none empty) lies in [from, to), moved down by
// `from` so that the window starts at 0; each piece keeps its input offset.
std::vector<FileRange> windowRanges(const std::vector<FileRange>& ranges, uint64_t from,
                                    uint64_t to);

// The stretch of consecutive windows that hold data, windows being the
// multiples of `window` bytes from 0: it starts with the first window at or
// after `at` (a multiple of `window`) holding a data byte of `ranges` (in
// order, none empty), runs on while the next window holds one too, and stops
// at `length`. {length, 0} when no data lies between `at` and `length`.
// Every window of the stretch holds data; the gaps between stretches are
// nothing but holes.
FileRange nextDataWindows(const std::vector<FileRange>& ranges, uint64_t at, uint64_t length,
                          uint64_t window);

// A merge marks, and fills, the sector of a chunk's first byte, so holes
// that do not start and end on `sector` boundaries would merge wrongly;
// where an input's reading ends (`limit`) a short last sector is fine, as
// it is filled only up to that end. Whether `range` of an input read up to
// `limit` is a hole that breaks this.
bool isMisalignedHole(const FileRange& range, uint64_t limit, uint64_t sector);

// The input and the hole of the first hole in `ranges` (one list per input,
// input i read up to limits[i]) that isMisalignedHole(), or
// {ranges.size(), nullptr} when none is.
std::pair<size_t, const FileRange*> firstMisalignedHole(
    const std::vector<std::vector<FileRange>>& ranges, const std::vector<uint64_t>& limits,
    uint64_t sector);

#endif  // KELP_DRIVER_IO_FILERANGE_H_
