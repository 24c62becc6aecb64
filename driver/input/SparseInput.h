// A regular file opened for restore, read as a host reads an item: its data
// ranges and its holes, as the file system reports them with SEEK_DATA and
// SEEK_HOLE, and the bytes of its data ranges.
//
// Owns the descriptor. Errors: open(), ranges() and readAt() return false and
// leave a message naming the file in error(). One thread at a time.
#ifndef KELP_DRIVER_INPUT_SPARSEINPUT_H_
#define KELP_DRIVER_INPUT_SPARSEINPUT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "driver/io/FileRange.h"

class SparseInput {
 public:
  SparseInput() = default;
  ~SparseInput();
  SparseInput(const SparseInput&) = delete;
  SparseInput& operator=(const SparseInput&) = delete;

  // Refuses anything but a regular file (a directory, a FIFO, a socket, a
  // device) at once, naming its kind, without waiting for a FIFO's writer.
  bool open(const std::string& path);
  // Takes over `fd`, an open regular file, named `name` in messages (for
  // example the copy of standard input).
  bool adopt(int fd, const std::string& name);
  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }
  int fd() const { return fd_; }

  // The file from 0 to size() as alternating data and hole ranges, in order,
  // none empty, all at once (a RangeCursor finds them a few at a time). A
  // file system without hole support yields one data range.
  bool ranges(std::vector<FileRange>& out);

  // Exactly `length` bytes at `offset`; fails on a read error or a file that
  // became shorter.
  bool readAt(char* to, size_t length, uint64_t offset);

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int error);
  bool refuse(unsigned int mode);
  // "a FIFO", "a socket", ... for the file type bits of `mode`.
  static const char* kindOf(unsigned int mode);

  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  std::string error_;
};

#endif  // KELP_DRIVER_INPUT_SPARSEINPUT_H_
