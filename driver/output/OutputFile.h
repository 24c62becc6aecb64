// The restore destination: a temporary file beside the final path, renamed
// over it only when the restore succeeded, so a failed or interrupted restore
// never leaves a half-written file under the final name.
//
// The file is created empty and sized with ftruncate, so every byte not
// written reads as zero and stays a hole. Memory delivery writes whole
// windows through the descriptor (see WindowWriter). Callback delivery goes
// through deliver(), which skips chunks that are all zero and copies the
// others into windows of a WindowWriter, a window's worth of consecutive
// bytes at a time, so the writes happen on the writer's thread (or, without
// one, writes each chunk with pwrite at once).
//
// Owns the descriptor and the temporary file; the destructor removes the
// temporary file unless commit() succeeded. Errors: operations return false
// with a message in error(); deliver() returns a CNyError with the errno
// value as its code. One thread at a time, but for writes through fd() that
// end before commit().
#ifndef KELP_DRIVER_OUTPUT_OUTPUTFILE_H_
#define KELP_DRIVER_OUTPUT_OUTPUTFILE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/io/FileRange.h"
#include "host/CNyError.h"

class WindowWriter;

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file beside `path` with `size` bytes of holes.
  bool create(const std::string& path, uint64_t size);

  // Opens `path` itself, created or cut to `size` bytes of holes, with no
  // temporary file and no rename: for an alternate stream (TMP:NAME) of a
  // file that is still temporary itself. commit() sizes and closes it.
  bool openInPlace(const std::string& path, uint64_t size);

  // A step commit() runs once the file is sized and closed, before the
  // rename, given the temporary path: it places what belongs beside the
  // data. When it returns false, commit() fails with its message (empty
  // when the step reported the failure itself) and the old output stays.
  typedef std::function<bool(const std::string& tempPath, std::string* error)> BeforeRename;
  void runBeforeRename(BeforeRename step) { beforeRename_ = std::move(step); }

  // The descriptor, for writes at offsets; it stays open until commit().
  int fd() const { return fd_; }

  // Callback delivery copies chunks into windows of `windows` (borrowed),
  // which must live until flushStaged(); null writes each chunk at once.
  void stageThrough(WindowWriter* windows) { staging_ = windows; }
  // Hands the bytes staged so far to the window writer. False with error()
  // after a failed write.
  bool flushStaged();

  // The delivery callback of DirectIOContext; `self` is the OutputFile.
  static CNyError deliver(const char* data, unsigned long long offset, unsigned int length,
                          void* self);
  // Bytes received through deliver(), zero chunks included.
  uint64_t delivered() const { return delivered_; }

  // Cuts the file to `finalSize` and renames it to its final path. Zero
  // blocks were never written, so the holes need no punching.
  bool commit(uint64_t finalSize);

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int error);
  // Copies a chunk into the staging windows.
  bool stage(const char* data, uint64_t offset, size_t length);

  int fd_ = -1;
  uint64_t delivered_ = 0;
  int writeError_ = 0;  // errno of the failed write
  WindowWriter* staging_ = nullptr;
  char* window_ = nullptr;     // the staging window being filled, if any
  uint64_t windowOffset_ = 0;  // the output offset of its first byte
  size_t windowFill_ = 0;
  bool committed_ = false;
  BeforeRename beforeRename_;
  std::string path_;
  std::string tempPath_;
  std::string error_;
};

#endif  // KELP_DRIVER_OUTPUT_OUTPUTFILE_H_
