#include "driver/output/OutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "driver/io/FileIo.h"
#include "driver/io/PendingOutput.h"
#include "driver/output/WindowWriter.h"
#include "host/FXErrorUtil.h"

namespace {

constexpr const char* kTempSuffix = ".kelp-XXXXXX";
constexpr mode_t kDefaultFileMode = 0666;

constexpr FXCodeLocation kWriteFailure = {
    "OutputFile",
    "static CNyError OutputFile::deliver(const char*, unsigned long long, unsigned int, void*)",
    __LINE__};

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_),
      slot_(other.slot_),
      delivered_(other.delivered_),
      writeError_(other.writeError_),
      published_(other.published_),
      beforeRename_(std::move(other.beforeRename_)),
      path_(std::move(other.path_)),
      tempPath_(std::move(other.tempPath_)),
      error_(std::move(other.error_)) {
  other.fd_ = -1;
  other.slot_ = PendingOutput::kUnwatched;
  other.tempPath_.clear();
  other.published_ = false;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!published_ && !tempPath_.empty()) {
    // Removed first: an interruption in between only unlinks it again.
    unlink(tempPath_.c_str());
    PendingOutput::forget(slot_);
  }
}

bool OutputFile::fail(const std::string& what, int error) {
  error_ = path_ + ": " + what + (error != 0 ? std::string(": ") + strerror(error) : "");
  return false;
}

size_t OutputFile::tempPathLength(const std::string& path) {
  // The folder, a dot, the name and the suffix.
  return path.size() + 1 + strlen(kTempSuffix);
}

bool OutputFile::create(const std::string& path, uint64_t size) {
  path_ = path;
  // Beside the final path, so the rename stays within one file system.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = dir + "." + base + kTempSuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = PendingOutput::createWatched(name.data(), O_CLOEXEC, &slot_);
  if (fd_ < 0) return fail("cannot create a temporary file beside the output", errno);
  tempPath_ = name.data();
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, kDefaultFileMode & ~mask) != 0) return fail("cannot set file mode", errno);
  return resize(size);
}

bool OutputFile::resize(uint64_t size) {
  // Not again at the same size: ftruncate would still change the file's
  // times, and a later fsync would then wait for a journal commit of its own.
  struct stat now;
  if (fstat(fd_, &now) == 0 && static_cast<uint64_t>(now.st_size) == size) return true;
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail("cannot size the output", errno);
  return true;
}

bool OutputFile::openInPlace(const std::string& path, uint64_t size) {
  path_ = path;
  mode_t mask = umask(0);
  umask(mask);
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kDefaultFileMode & ~mask);
  if (fd_ < 0) return fail("cannot open", errno);
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail("cannot size", errno);
  return true;
}

CNyError OutputFile::deliver(const char* data, unsigned long long offset, unsigned int length,
                             void* self) {
  OutputFile& out = *static_cast<OutputFile*>(self);
  out.delivered_ += length;
  // The file starts as one hole: zeros need no write and stay holes.
  if (allZero(data, length)) return CNyError::Success();
  if (out.staging_ != nullptr) {
    if (out.stage(data, offset, length)) return CNyError::Success();
  } else {
    IoResult written = pwriteAll(out.fd_, data, length, offset);
    if (written.complete()) return CNyError::Success();
    out.writeError_ = written.error;
    out.fail("write error", written.error);
  }
  return FXErrorUtil::ErrorWin32(kWriteFailure, static_cast<unsigned int>(out.writeError_));
}

bool OutputFile::stage(const char* data, uint64_t offset, size_t length) {
  while (length > 0) {
    // A chunk that does not follow the staged bytes, or a full window,
    // starts a new window.
    if (window_ == nullptr || offset != windowOffset_ + windowFill_ ||
        windowFill_ == staging_->windowBytes()) {
      if (!flushStaged()) return false;
      window_ = staging_->acquire();
      if (window_ == nullptr) {
        writeError_ = staging_->error();
        return fail("write error", writeError_);
      }
      windowOffset_ = offset;
    }
    const size_t n = std::min(length, staging_->windowBytes() - windowFill_);
    memcpy(window_ + windowFill_, data, n);
    windowFill_ += n;
    data += n;
    offset += n;
    length -= n;
  }
  return true;
}

bool OutputFile::flushStaged() {
  if (window_ == nullptr) return true;
  const bool queued = staging_->submit(window_, windowOffset_, windowFill_);
  window_ = nullptr;
  windowFill_ = 0;
  if (queued) return true;
  writeError_ = staging_->error();
  return fail("write error", writeError_);
}

bool OutputFile::startWriteback(uint64_t finalSize) {
  if (!resize(finalSize)) return false;
  // Only a start: errors of the writeback come with the later fsync.
  if (sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE &&
      errno != EINVAL && errno != ENOSYS)
    return fail("cannot start writing the output to disk (sync_file_range)", errno);
  return true;
}

bool OutputFile::flush(uint64_t finalSize, bool sync) {
  if (!resize(finalSize)) return false;
  if (sync && fsync(fd_) != 0) return fail("cannot flush the output to disk (fsync)", errno);
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return fail("cannot close the output", errno);
  // The records beside the data go on once the data is sized and closed: a
  // reparse point set on the name makes later opens of it fail.
  if (beforeRename_ && !beforeRename_(tempPath_, &error_)) return false;
  return true;
}

bool OutputFile::publish() {
  if (tempPath_.empty()) {  // opened in place: nothing to rename
    published_ = true;
    return true;
  }
  if (int error = PendingOutput::publish(slot_, tempPath_.c_str(), path_.c_str()))
    return fail("cannot rename the output into place", error);
  published_ = true;
  return true;
}
