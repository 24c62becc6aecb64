/*
 * Copies a pipe into an unlinked file beside the output. copy() first tries an anonymous O_TMPFILE
 * in the folder, and falls back to mkostemp followed by an immediate unlink. It then reads the
 * source in 1 MiB chunks, appending each one at size_. fail() closes the descriptor, and release()
 * hands it to the caller, after which the destructor no longer closes it.
 */
#include "driver/input/StdinSpool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "driver/io/FileIo.h"

namespace {

constexpr size_t kCopyBytes = size_t{1} << 20;
constexpr mode_t kSpoolMode = 0600;
// Where the copy goes when the folder's file system has no O_TMPFILE: a
// named file, unlinked as soon as it is open.
constexpr const char* kFallbackName = ".kelp-stdin-XXXXXX";

}  // namespace

StdinSpool::~StdinSpool() {
  if (fd_ >= 0) close(fd_);
}

bool StdinSpool::fail(const std::string& what, int error) {
  error_ =
      std::string(kLabel) + ": " + what + (error != 0 ? ": " + std::string(strerror(error)) : "");
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return false;
}

bool StdinSpool::copy(int from, const std::string& besidePath) {
  const size_t slash = besidePath.rfind('/');
  // The trailing slash is kept: "out/x" gives "out/", and a bare name gives ".".
  const std::string dir = slash == std::string::npos ? "." : besidePath.substr(0, slash + 1);
  fd_ = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kSpoolMode);
  // Only these errors lead to the named fallback; any other open error is reported as it is.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = dir + (dir.back() == '/' ? "" : "/") + kFallbackName;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) unlink(name.data());
  }
  if (fd_ < 0) return fail("cannot create a temporary copy in " + dir, errno);
  std::vector<char> buffer(kCopyBytes);
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read error", errno);
    if (n == 0) break;
    // Writing at size_ keeps each chunk right after the last one, whatever the descriptor's
    // position.
    IoResult written = pwriteAll(fd_, buffer.data(), static_cast<size_t>(n), size_);
    if (!written.complete()) return fail("cannot write the temporary copy", written.error);
    size_ += static_cast<uint64_t>(n);
  }
  return true;
}

int StdinSpool::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}
