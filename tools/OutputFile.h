// The restore destination: a temporary file beside the final path, renamed
// over it only when the restore succeeded, so a failed or interrupted restore
// never leaves a half-written file under the final name.
//
// The file is created empty and sized with ftruncate, so every byte not
// written reads as zero and stays a hole. Memory delivery maps it and hands
// the mapping to the plug-in; callback delivery writes each chunk with
// pwrite through deliver(), which skips chunks that are all zero.
//
// Memory delivery into a mapping is costly where the file has no pages yet:
// every first write to a page faults and reads it, zero-filling a hole page
// only to overwrite it. So around a call that places a large run, the pages
// the run covers are mapped onto scratch memory that stays resident
// (beginWindow); afterwards (endWindow) the run's bytes are written to the
// file with pwrite, or for a hole nothing is written since the file reads
// zeros there, and the file is mapped back. The plug-in writes to the same
// addresses either way; only where the bytes wait before they reach the file
// changes. Windows suit runs whose bytes the plug-in writes completely (data
// and holes placed unfiltered), not the sector-selective fill of a merge.
//
// A write through a mapping to a page the file system cannot back raises
// SIGBUS instead of an error result, so before the plug-in places bytes in
// memory the caller reserves the blocks of the range (reserve()); a full file
// system then shows as an error of reserve() or of a pwrite. FaultGuard
// watches the mapping for what no reservation foresaw.
//
// Owns the descriptor, the mapping and the temporary file; the destructor
// removes the temporary file unless commit() succeeded. Errors: operations
// return false with a message in error(); deliver() returns a CNyError with
// the errno value as its code. One thread at a time.
#ifndef KELP_TOOLS_OUTPUTFILE_H_
#define KELP_TOOLS_OUTPUTFILE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "host/CNyError.h"
#include "tools/FileRange.h"

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file beside `path` with `size` bytes of holes.
  bool create(const std::string& path, uint64_t size);

  // Maps the whole file for memory delivery. An empty file maps to a valid
  // address that must not be written.
  bool map();
  char* mapping() const { return mapping_; }

  // Around one call that places [offset, offset + length) in memory
  // delivery: beginWindow maps the pages the range covers onto scratch
  // memory; endWindow writes the range to the file when writeBack is set and
  // maps the file back. Both return false with a message in error().
  bool beginWindow(uint64_t offset, uint64_t length);
  bool endWindow(bool writeBack);

  // Allocates the file blocks under [offset, offset + length), whole pages,
  // clipped to the file's size, so that writes through the mapping there
  // cannot find the file system full. Blocks that end up holding only zeros
  // are freed again by commit()'s holes.
  bool reserve(uint64_t offset, uint64_t length);

  // Writes the blocks of `data` that hold a nonzero byte to the file at
  // [offset, offset + length), blocks counted from `offset`; all-zero blocks
  // are not written and stay holes. For bytes placed in the caller's own
  // memory.
  bool writeData(const char* data, uint64_t offset, uint64_t length);

  // Faults in, for writing, the mapped pages of [offset, offset + length)
  // beyond those faulted in before, in one call instead of one fault per
  // page as the plug-in writes; only pages up to the end of the furthest
  // reserve() are touched, so no unreserved block is taken. Best effort:
  // without it the plug-in's writes fault the pages in themselves.
  void prefault(uint64_t offset, uint64_t length);

  // The delivery callback of DirectIOContext; `self` is the OutputFile.
  static CNyError deliver(const char* data, unsigned long long offset, unsigned int length,
                          void* self);
  // Bytes received through deliver(), zero chunks included.
  uint64_t delivered() const { return delivered_; }

  // Unmaps, punches `holes` (ranges that must read as zeros; writes through
  // the mapping may have dirtied whole folios reaching into them), cuts the
  // file to `finalSize` and renames it to its final path.
  bool commit(uint64_t finalSize, const std::vector<FileRange>& holes);

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int error);
  // Frees the file blocks of a range that holds only zeros, where the file
  // system can; best effort.
  void punchHole(uint64_t offset, uint64_t length);
  void unmap();

  int fd_ = -1;
  char* mapping_ = nullptr;
  uint64_t mappedBytes_ = 0;  // the mapping's length, whole pages
  int scratchFd_ = -1;        // memory that stands in for a hole's pages
  uint64_t scratchBytes_ = 0;
  uint64_t windowOffset_ = 0;  // the pages of the mapping on scratch memory
  uint64_t windowBytes_ = 0;
  uint64_t runOffset_ = 0;  // the run placed in the window
  uint64_t runBytes_ = 0;
  uint64_t size_ = 0;
  uint64_t reservedTo_ = 0;  // the end of the furthest reserve()
  uint64_t prefaulted_ = 0;  // the mapping's pages below it are faulted in
  uint64_t delivered_ = 0;
  bool committed_ = false;
  std::string path_;
  std::string tempPath_;
  std::string error_;
};

#endif  // KELP_TOOLS_OUTPUTFILE_H_
