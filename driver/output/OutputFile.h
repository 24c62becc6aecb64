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
// Finishing goes in two steps, so that several outputs can be finished
// together (see DurableCommit and CommitBatch): flush() gives the file its
// final size, optionally forces its data to disk and closes it; publish()
// renames it over the final path. An output finished later in a batch first
// gets startWriteback(), so that its data is on its way to disk while the
// next items are written. The temporary file is watched by PendingOutput until
// the rename, so a fatal signal or an interruption removes it.
//
// Owns the descriptor and the temporary file; the destructor removes the
// temporary file unless publish() succeeded. Movable, so a finished output
// can outlive the session that wrote it (CommitBatch). Errors: operations
// return false with a message in error(); deliver() returns a CNyError with
// the errno value as its code. One thread at a time, but for writes through
// fd() that end before flush().
#ifndef KELP_DRIVER_OUTPUT_OUTPUTFILE_H_
#define KELP_DRIVER_OUTPUT_OUTPUTFILE_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/io/FileRange.h"
#include "driver/io/PendingOutput.h"
#include "host/CNyError.h"

class WindowWriter;

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Takes over `other`'s descriptor and temporary file; `other` is left as
  // if default-made. Only between writes: nothing may be staged.
  OutputFile(OutputFile&& other) noexcept;

  // The length of the temporary path create() makes for `path`.
  static size_t tempPathLength(const std::string& path);
  // Creates the temporary file beside `path` with `size` bytes of holes.
  bool create(const std::string& path, uint64_t size);

  // Opens `path` itself, created or cut to `size` bytes of holes, with no
  // temporary file and no rename: for an alternate stream (TMP:NAME) of a
  // file that is still temporary itself. flush() sizes and closes it;
  // publish() has nothing to rename.
  bool openInPlace(const std::string& path, uint64_t size);

  // A step flush() runs once the file is sized, flushed and closed, before
  // the rename, given the temporary path: it places what belongs beside the
  // data. When it returns false, flush() fails with its message (empty when
  // the step reported the failure itself) and the old output stays.
  typedef std::function<bool(const std::string& tempPath, std::string* error)> BeforeRename;
  void runBeforeRename(BeforeRename step) { beforeRename_ = std::move(step); }
  bool runsBeforeRename() const { return static_cast<bool>(beforeRename_); }
  // Made by create(): publish() renames a temporary file over the path.
  bool replacesFinalPath() const { return !tempPath_.empty(); }

  // The descriptor, for writes at offsets; it stays open until flush().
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

  // Cuts the file to `finalSize` and starts writing its data back to disk
  // without waiting (sync_file_range), for a flush() with `sync` that comes
  // later; the file stays open. All writes through fd() must be done.
  bool startWriteback(uint64_t finalSize);
  // Cuts the file to `finalSize`, forces its data to disk with fsync when
  // `sync` is set, and closes it. Zero blocks were never written, so the
  // holes need no punching. On failure the final path is untouched.
  bool flush(uint64_t finalSize, bool sync);
  // Renames the flushed file over its final path.
  bool publish();
  // The final path.
  const std::string& path() const { return path_; }

  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& what, int error);
  // ftruncate to `size`, unless the file already has that size.
  bool resize(uint64_t size);
  // Copies a chunk into the staging windows.
  bool stage(const char* data, uint64_t offset, size_t length);

  int fd_ = -1;
  int slot_ = PendingOutput::kUnwatched;  // the temporary file's slot
  uint64_t delivered_ = 0;
  int writeError_ = 0;  // errno of the failed write
  WindowWriter* staging_ = nullptr;
  char* window_ = nullptr;     // the staging window being filled, if any
  uint64_t windowOffset_ = 0;  // the output offset of its first byte
  size_t windowFill_ = 0;
  bool published_ = false;
  BeforeRename beforeRename_;
  std::string path_;
  std::string tempPath_;
  std::string error_;
};

#endif  // KELP_DRIVER_OUTPUT_OUTPUTFILE_H_
