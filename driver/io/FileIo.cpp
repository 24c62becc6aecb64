/*
 * Loops pread and pwrite until the whole length is through, and writes a buffer so that its
 * all-zero blocks are skipped and only runs of nonzero blocks reach pwriteAll.
 */
#include "driver/io/FileIo.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

IoResult preadAll(int fd, void* to, size_t length, uint64_t offset) {
  char* at = static_cast<char*>(to);
  for (size_t done = 0; done < length;) {
    ssize_t n = pread(fd, at + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {IoResult::Status::kFailed, errno};
    // A zero-byte read means the file ended before `length` bytes arrived; the bytes already read
    // stay in the buffer, but the result only says end of file.
    if (n == 0) return {IoResult::Status::kEndOfFile, 0};
    done += static_cast<size_t>(n);
  }
  return {IoResult::Status::kComplete, 0};
}

IoResult pwriteAll(int fd, const void* from, size_t length, uint64_t offset) {
  const char* at = static_cast<const char*>(from);
  for (size_t done = 0; done < length;) {
    ssize_t n = pwrite(fd, at + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A pwrite that returns 0 would loop here forever, so it is reported as EIO.
    if (n <= 0) return {IoResult::Status::kFailed, n < 0 ? errno : EIO};
    done += static_cast<size_t>(n);
  }
  return {IoResult::Status::kComplete, 0};
}

bool allZero(const char* data, size_t length) {
  // With data[0] zero, the buffer equals itself shifted by one byte only when every byte is zero.
  return length == 0 || (data[0] == 0 && memcmp(data, data + 1, length - 1) == 0);
}

IoResult pwriteNonZero(int fd, const char* data, size_t length, uint64_t offset) {
  size_t at = 0;
  while (at < length) {
    // Skip the zero blocks, then write the run of blocks up to the next one.
    while (at < length && allZero(data + at, std::min(kZeroBlockBytes, length - at)))
      at += kZeroBlockBytes;
    if (at >= length) break;
    // The run ends at the first all-zero block or at the buffer's end. For example, length 10000
    // with only bytes 5000 to 5100 nonzero writes [4096, 8192) alone.
    size_t end = at + kZeroBlockBytes;
    while (end < length && !allZero(data + end, std::min(kZeroBlockBytes, length - end)))
      end += kZeroBlockBytes;
    end = std::min(end, length);
    IoResult written = pwriteAll(fd, data + at, end - at, offset + at);
    if (!written.complete()) return written;
    at = end;
  }
  return {IoResult::Status::kComplete, 0};
}
