// A run of bytes in a file: data or a hole, by offset and length.
#ifndef KELP_TOOLS_FILERANGE_H_
#define KELP_TOOLS_FILERANGE_H_

#include <stdint.h>

#include <vector>

struct FileRange {
  uint64_t offset;
  uint64_t length;
  bool hole;

  uint64_t end() const { return offset + length; }
};

// The holes that lie in every list of `holeLists`, each sorted and free of
// overlaps: the byte ranges where no list has data.
std::vector<FileRange> commonHoles(const std::vector<std::vector<FileRange>>& holeLists);

// `ranges` (in order, none empty) cut at `limit`: what lies before it.
std::vector<FileRange> clipRanges(const std::vector<FileRange>& ranges, uint64_t limit);

#endif  // KELP_TOOLS_FILERANGE_H_
