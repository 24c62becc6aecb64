/*
 * Positional read and write loops that call pread or pwrite again until the whole length has
 * moved. Each retries on EINTR and turns an early stop into a status the caller can test.
 */
#include "tools/FileIo.h"

#include <errno.h>
#include <unistd.h>

IoResult preadAll(int fd, void* to, size_t length, uint64_t offset) {
  char* at = static_cast<char*>(to);
  for (size_t done = 0; done < length;) {
    ssize_t n = pread(fd, at + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {IoResult::Status::kFailed, errno};
    // A zero return means the file ended before `length` bytes arrived. For example, asking for
    // 8192 bytes where 4096 remain reads 4096 bytes, then gets 0 and reports kEndOfFile.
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
    // A zero-byte pwrite sets no errno, so EIO stands in to give the caller a nonzero code.
    if (n <= 0) return {IoResult::Status::kFailed, n < 0 ? errno : EIO};
    done += static_cast<size_t>(n);
  }
  return {IoResult::Status::kComplete, 0};
}
