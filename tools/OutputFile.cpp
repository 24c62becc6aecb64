/*
 * Implements OutputFile over one temporary file descriptor. create() makes the file with mkostemp
 * and registers it with FaultGuard. map(), reserve(), prefault() and the window pair then manage
 * the shared mapping, while writeData() and deliver() write with pwrite instead. commit() unmaps,
 * punches holes, sizes, closes and renames, then stops the fault watch. The destructor undoes
 * whatever commit() did not reach.
 */
#include "tools/OutputFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "host/FXErrorUtil.h"
#include "tools/FaultGuard.h"
#include "tools/FileIo.h"

namespace {

constexpr const char* kTempSuffix = ".kelp-XXXXXX";
// writeData's unit: a file-system block, the smallest hole a file can have.
constexpr uint64_t kZeroBlockBytes = 4096;
constexpr mode_t kDefaultFileMode = 0666;
// What a zero-byte mapping hands out: a valid address nobody writes through.
char g_emptyMapping[1];

// The code location given to the Win32-style error that deliver() returns when a pwrite fails.
constexpr FXCodeLocation kWriteFailure = {
    "OutputFile",
    "static CNyError OutputFile::deliver(const char*, unsigned long long, unsigned int, void*)",
    __LINE__};

uint64_t pageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// Rounds up to a multiple of `unit`. For example, roundUp(5000, 4096) = 9095 / 4096 * 4096 = 8192.
uint64_t roundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

bool allZero(const char* data, size_t length) {
  // If the first byte is zero and every byte equals the one after it, all bytes are zero. With
  // length 1, memcmp compares nothing and returns 0.
  return length == 0 || (data[0] == 0 && memcmp(data, data + 1, length - 1) == 0);
}

}  // namespace

// Unmapping and forgetting the output come before the descriptor is closed, so FaultGuard never
// refers to a released region. The temporary file survives only after a successful commit.
OutputFile::~OutputFile() {
  unmap();
  if (!tempPath_.empty()) FaultGuard::forgetOutput();
  if (fd_ >= 0) close(fd_);
  if (scratchFd_ >= 0) close(scratchFd_);
  if (!committed_ && !tempPath_.empty()) unlink(tempPath_.c_str());
}

bool OutputFile::fail(const std::string& what, int error) {
  // Builds "<path>: <what>"; a nonzero errno adds ": " and its strerror text.
  error_ = path_ + ": " + what + (error != 0 ? std::string(": ") + strerror(error) : "");
  return false;
}

bool OutputFile::create(const std::string& path, uint64_t size) {
  path_ = path;
  size_ = size;
  // Beside the final path, so the rename stays within one file system.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // mkostemp needs the pattern to end in six X characters, which it replaces in place. That is why
  // a writable, NUL-terminated copy follows.
  std::string pattern = dir + "." + base + kTempSuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return fail("cannot create a temporary file beside the output", errno);
  tempPath_ = name.data();
  // Watching starts right after creation, so a fault during any later step still removes the
  // temporary file.
  FaultGuard::watchOutput(path_.c_str(), tempPath_.c_str(), fd_);
  // umask can only be read by setting it, so it is restored at once. The mode then matches what
  // open with 0666 would give, where mkostemp gives only owner access.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, kDefaultFileMode & ~mask) != 0) return fail("cannot set file mode", errno);
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail("cannot size the output", errno);
  return true;
}

bool OutputFile::map() {
  // mmap rejects a zero length, so an empty file gets the static byte instead.
  if (size_ == 0) {
    mapping_ = g_emptyMapping;
    return true;
  }
  void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (at == MAP_FAILED) return fail("cannot map the output", errno);
  mapping_ = static_cast<char*>(at);
  // Whole pages: with size 5000 and 4096-byte pages the mapping spans 8192 bytes.
  mappedBytes_ = roundUp(size_, pageSize());
  FaultGuard::setOutputMapping(mapping_, mappedBytes_);
  // A write fault on a page not in the cache reads it first; read-ahead
  // around it would zero-fill large runs of hole pages again and again.
  madvise(mapping_, mappedBytes_, MADV_RANDOM);
  return true;
}

void OutputFile::unmap() {
  if (mapping_ != nullptr && mapping_ != g_emptyMapping) {
    // FaultGuard stops matching this range before the memory goes away.
    FaultGuard::setOutputMapping(nullptr, 0);
    munmap(mapping_, size_);
  }
  mapping_ = nullptr;
}

bool OutputFile::reserve(uint64_t offset, uint64_t length) {
  const uint64_t page = pageSize();
  // The range widens to whole pages and is clipped to the file. For example, offset 5000, length
  // 100 and size 6000 reserve [4096, 6000).
  uint64_t from = offset / page * page;
  uint64_t to = std::min(roundUp(offset + length, page), size_);
  if (length == 0 || to <= from) return true;
  // posix_fallocate returns the error instead of setting errno.
  int error = posix_fallocate(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (error != 0) return fail("cannot reserve space for the output", error);
  // Only grows, so prefault() never reaches past the furthest reservation.
  reservedTo_ = std::max(reservedTo_, to);
  return true;
}

bool OutputFile::beginWindow(uint64_t offset, uint64_t length) {
  // The run is recorded even when no window is mapped. endWindow() then sees windowBytes_ of 0 and
  // writes nothing.
  runOffset_ = offset;
  runBytes_ = length;
  if (mapping_ == nullptr || mapping_ == g_emptyMapping || length == 0) return true;
  const uint64_t page = pageSize();
  uint64_t from = offset / page * page;
  uint64_t to = std::min(roundUp(offset + length, page), mappedBytes_);
  if (to <= from) return true;
  uint64_t bytes = to - from;
  // One memfd is created on first use and only grows: windows of 1 MiB and then 64 KiB both use
  // the same 1 MiB.
  if (scratchFd_ < 0) {
    scratchFd_ = memfd_create("kelp-restore-window", MFD_CLOEXEC);
    if (scratchFd_ < 0) return fail("cannot create scratch memory", errno);
  }
  if (bytes > scratchBytes_) {
    if (ftruncate(scratchFd_, static_cast<off_t>(bytes)) != 0)
      return fail("cannot size scratch memory", errno);
    scratchBytes_ = bytes;
  }
  // Every window reuses the same scratch pages: no page is read or zeroed.
  void* at = mmap(mapping_ + from, bytes, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_FIXED | MAP_POPULATE, scratchFd_, 0);
  if (at == MAP_FAILED) return fail("cannot map scratch memory into the output", errno);
  windowOffset_ = from;
  windowBytes_ = bytes;
  return true;
}

bool OutputFile::endWindow(bool writeBack) {
  if (windowBytes_ == 0) return true;
  IoResult written = {IoResult::Status::kComplete, 0};
  // Only the run's bytes are written, not the whole window pages. Bytes around the run on the
  // reused scratch pages may hold an earlier window's contents. The write must come before the
  // remap, while these addresses still show the scratch pages.
  if (writeBack) written = pwriteAll(fd_, mapping_ + runOffset_, runBytes_, runOffset_);
  void* at = mmap(mapping_ + windowOffset_, windowBytes_, PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_FIXED, fd_, static_cast<off_t>(windowOffset_));
  // Cleared before the checks, so a second endWindow() does nothing.
  windowBytes_ = 0;
  // A range left on scratch memory would swallow later bytes: stop here.
  if (at == MAP_FAILED) return fail("cannot map the output back after a window", errno);
  if (!written.complete()) return fail("write error", written.error);
  return true;
}

bool OutputFile::writeData(const char* data, uint64_t offset, uint64_t length) {
  // Blocks count from `data`. For 10000 bytes where only [4096, 8192) is nonzero, the first block
  // is skipped and 4096 bytes are written at offset + 4096. The 1808-byte tail is all zero, so it
  // ends the run.
  uint64_t at = 0;
  while (at < length) {
    // Skip the zero blocks, then write the run of blocks up to the next one.
    while (at < length &&
           allZero(data + at, static_cast<size_t>(std::min(kZeroBlockBytes, length - at))))
      at += kZeroBlockBytes;
    if (at >= length) break;
    uint64_t end = at + kZeroBlockBytes;
    while (end < length &&
           !allZero(data + end, static_cast<size_t>(std::min(kZeroBlockBytes, length - end))))
      end += kZeroBlockBytes;
    end = std::min(end, length);
    IoResult written = pwriteAll(fd_, data + at, end - at, offset + at);
    if (!written.complete()) return fail("write error", written.error);
    at = end;
  }
  return true;
}

void OutputFile::prefault(uint64_t offset, uint64_t length) {
  if (mapping_ == nullptr || mapping_ == g_emptyMapping) return;
  const uint64_t page = pageSize();
  // prefaulted_ only grows, so pages already populated are never requested again. For example,
  // offset 0, length 10000 and reservedTo_ 8192 populate [0, 8192).
  const uint64_t from = std::max(offset / page * page, prefaulted_);
  const uint64_t to = std::min(roundUp(offset + length, page), reservedTo_);
  if (to <= from) return;
  // Kernels without MADV_POPULATE_WRITE refuse it; the writes fault instead.
  madvise(mapping_ + from, to - from, MADV_POPULATE_WRITE);
  prefaulted_ = to;
}

void OutputFile::punchHole(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  // Errors are ignored; the range then simply keeps its allocated zero blocks.
  // FALLOC_FL_PUNCH_HOLE requires FALLOC_FL_KEEP_SIZE.
  fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
            static_cast<off_t>(length));
}

CNyError OutputFile::deliver(const char* data, unsigned long long offset, unsigned int length,
                             void* self) {
  OutputFile& out = *static_cast<OutputFile*>(self);
  // Counted before any check, so skipped and failed chunks are included.
  out.delivered_ += length;
  // The file starts as one hole: zeros need no write and stay holes.
  if (allZero(data, length)) return CNyError::Success();
  IoResult written = pwriteAll(out.fd_, data, length, offset);
  if (written.complete()) return CNyError::Success();
  // Keeps the message in error_ as well as returning the errno as the code.
  out.fail("write error", written.error);
  return FXErrorUtil::ErrorWin32(kWriteFailure, static_cast<unsigned int>(written.error));
}

bool OutputFile::commit(uint64_t finalSize, const std::vector<FileRange>& holes) {
  // After unmapping, no write through the mapping can land once the holes are punched.
  unmap();
  for (const FileRange& hole : holes) punchHole(hole.offset, hole.length);
  // Sizing comes after punching, because finalSize may differ from the size given to create().
  if (ftruncate(fd_, static_cast<off_t>(finalSize)) != 0)
    return fail("cannot size the output", errno);
  // fd_ becomes -1 on both paths so the destructor does not close it again.
  if (close(fd_) != 0) {
    fd_ = -1;
    return fail("cannot close the output", errno);
  }
  fd_ = -1;
  // If rename fails, committed_ stays false and the destructor unlinks the temporary file.
  if (rename(tempPath_.c_str(), path_.c_str()) != 0)
    return fail("cannot rename the output into place", errno);
  committed_ = true;
  FaultGuard::forgetOutput();
  return true;
}
