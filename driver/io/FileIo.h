// Whole reads and writes at a file offset: preadAll and pwriteAll repeat
// pread and pwrite until every byte is through, retrying a call that a
// signal interrupted and continuing after a short transfer.
//
// Free functions on a descriptor the caller owns. Errors: the result says
// whether every byte went through, the read found the end of the file first,
// or a call failed (with its errno value). Safe from any thread.
#ifndef KELP_DRIVER_IO_FILEIO_H_
#define KELP_DRIVER_IO_FILEIO_H_

#include <stddef.h>
#include <stdint.h>

struct IoResult {
  enum class Status { kComplete, kEndOfFile, kFailed };

  Status status;
  int error;  // the errno value when kFailed, else 0

  bool complete() const { return status == Status::kComplete; }
};

// Reads exactly `length` bytes at `offset`; kEndOfFile when the file ends
// before them.
IoResult preadAll(int fd, void* to, size_t length, uint64_t offset);

// Writes exactly `length` bytes at `offset`; a write that takes no byte
// fails with EIO.
IoResult pwriteAll(int fd, const void* from, size_t length, uint64_t offset);

// Writes the blocks of `data` that hold a nonzero byte to [offset, offset +
// length), blocks of kZeroBlockBytes counted from `offset`; all-zero blocks
// are not written, so in a file that reads zeros there they stay holes.
IoResult pwriteNonZero(int fd, const char* data, size_t length, uint64_t offset);

// The unit pwriteNonZero skips: a file-system block, the smallest hole a file
// can have.
constexpr size_t kZeroBlockBytes = 4096;

// Whether every one of `length` bytes is zero (true for none).
bool allZero(const char* data, size_t length);

#endif  // KELP_DRIVER_IO_FILEIO_H_
