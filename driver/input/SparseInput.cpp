#include "driver/input/SparseInput.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
  uint64_t pos = 0;
  while (pos < size_) {
    off_t data = lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {  // nothing but a hole up to the end
        out.push_back({pos, size_ - pos, true});
        break;
      }
      if (errno == EINVAL || errno == EOPNOTSUPP) {  // no hole support: all data
        out.assign(1, {0, size_, false});
        return true;
      }
      return fail("cannot find data (SEEK_DATA)", errno);
    }
    off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return fail("cannot find hole (SEEK_HOLE)", errno);
    // The file may change under us; never report past the size we restore.
    uint64_t dataStart = static_cast<uint64_t>(data) < size_ ? static_cast<uint64_t>(data) : size_;
    uint64_t dataEnd = static_cast<uint64_t>(hole) < size_ ? static_cast<uint64_t>(hole) : size_;
    if (dataStart > pos) out.push_back({pos, dataStart - pos, true});
    if (dataEnd > dataStart) out.push_back({dataStart, dataEnd - dataStart, false});
    if (dataEnd <= pos) break;  // no progress: treat the rest as data below
    pos = dataEnd;
  }
  uint64_t covered = out.empty() ? 0 : out.back().offset + out.back().length;
  if (covered < size_) out.push_back({covered, size_ - covered, false});
  return true;
}

bool SparseInput::readAt(char* to, size_t length, uint64_t offset) {
  IoResult result = preadAll(fd_, to, length, offset);
  if (result.status == IoResult::Status::kFailed) return fail("read error", result.error);
  if (result.status == IoResult::Status::kEndOfFile)
    return fail("input became shorter while it was read", 0);
  return true;
}
