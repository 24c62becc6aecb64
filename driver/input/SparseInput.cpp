#include "driver/input/SparseInput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/input/RangeCursor.h"
#include "driver/io/FileIo.h"

SparseInput::~SparseInput() {
  if (fd_ >= 0) close(fd_);
}

bool SparseInput::fail(const std::string& what, int error) {
  error_ = path_ + ": " + what + (error != 0 ? std::string(": ") + strerror(error) : "");
  return false;
}

const char* SparseInput::kindOf(unsigned int mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
  }
  return "of an unknown kind";
}

bool SparseInput::refuse(unsigned int mode) {
  if (S_ISDIR(mode)) return fail("input is a directory, not a file", 0);
  return fail(std::string("input is not a regular file (") + kindOf(mode) + ")", 0);
}

bool SparseInput::open(const std::string& path) {
  path_ = path;
  // The type first: opening a FIFO waits for a writer, a socket cannot be
  // opened at all, and a device may do anything.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail("cannot open input", errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  // Should the path be replaced by a FIFO meanwhile, O_NONBLOCK keeps the
  // open from waiting, and fstat tells.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return fail("cannot open input", errno);
  if (fstat(fd_, &st) != 0) return fail("cannot stat input", errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail("cannot open input", errno);
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SparseInput::adopt(int fd, const std::string& name) {
  path_ = name;
  fd_ = fd;
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail("cannot stat input", errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SparseInput::ranges(std::vector<FileRange>& out) {
  out.clear();
  RangeCursor cursor(*this, size_);
  FileRange range(0, 0, false);
  while (cursor.next(range)) out.push_back(range);
  if (cursor.failed()) {
    error_ = cursor.error();
    return false;
  }
  // A file system without hole support: the whole file is one data range.
  if (cursor.holesUnsupported()) out.assign(1, {0, size_, false});
  return true;
}

bool SparseInput::readAt(char* to, size_t length, uint64_t offset) {
  IoResult result = preadAll(fd_, to, length, offset);
  if (result.status == IoResult::Status::kFailed) return fail("read error", result.error);
  if (result.status == IoResult::Status::kEndOfFile)
    return fail("input became shorter while it was read", 0);
  return true;
}
