// Writes windows of restored bytes to the output on a thread of its own, so
// that the plug-in places the next window while the last one goes to the
// file.
//
// In memory delivery the driver hands the plug-in memory of its own, one
// window per extent, instead of a mapping of the output: a fresh file page
// would fault and be zero-filled before the plug-in overwrote it, and a full
// file system would show as a bus error. The writer keeps a ring of windows.
// acquire() returns the next one once the writer is done with it; submit()
// queues its first bytes for an output offset. The writer writes the blocks
// that hold a nonzero byte and skips the all-zero ones, which stay holes (the
// output starts as one hole), then frees the window for a later acquire().
//
// Owns the windows and the writer thread; borrows the descriptor, which must
// stay open until finish() (without a failed write), retarget() or the
// destructor returns. acquire, submit and
// finish belong to one caller thread. Errors: the first failed write stops
// every later one; acquire() then returns null, submit() and finish() false,
// and error() holds its errno value. The constructor (and acquireFor()) throw
// std::bad_alloc when the windows cannot be allocated, the constructor
// std::system_error when the thread cannot start.
#ifndef KELP_DRIVER_OUTPUT_WINDOWWRITER_H_
#define KELP_DRIVER_OUTPUT_WINDOWWRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/io/FileRange.h"

class WindowWriter {
 public:
  // Windows in the ring: one being placed, one being written, one spare so
  // that neither side waits for the other on every window.
  static constexpr size_t kDefaultWindows = 3;

  WindowWriter(int fd, size_t windowBytes, size_t windows = kDefaultWindows);
  // Waits for the queued windows to be written.
  ~WindowWriter();
  WindowWriter(const WindowWriter&) = delete;
  WindowWriter& operator=(const WindowWriter&) = delete;

  size_t windowBytes() const { return windowBytes_; }

  // The next window of the ring, windowBytes() long, once it is free; null
  // after a failed write.
  char* acquire();
  // Queues the first `length` bytes of `window`, which acquire() returned,
  // for the output at `offset`; the window is busy until written. A window
  // acquired and never submitted is simply free again. False after a failed
  // write.
  bool submit(char* window, uint64_t offset, size_t length);
  // The same for a window whose bytes outside the data runs of `runs`
  // (offsets within the window) are known to be zeros: only the data runs
  // are looked at and written.
  bool submit(char* window, uint64_t offset, std::vector<FileRange> runs);
  // The window for an extent whose data runs within the window are `runs`:
  // the ring's next (see acquire()) or, when no run holds data, scratch
  // memory that is never written. The plug-in still places the extent's
  // zeros, but in memory that stays in the processor's caches instead of
  // cycling through the ring. submit() of the scratch window queues nothing.
  char* acquireFor(const std::vector<FileRange>& runs);

  // Waits until every queued window is written. False after a failed write.
  bool finish();
  // The errno value of the failed write, or 0.
  int error() const;

  // Waits until every queued window is written (or, after a failed write,
  // dropped), then writes to `fd` from here on with the failure forgotten:
  // a set restore's worker keeps one writer for all its items. -1 leaves it
  // writing nowhere until the next retarget().
  void retarget(int fd);

 private:
  struct Job {
    size_t index;  // of the window in the ring
    uint64_t offset;
    std::vector<FileRange> runs;
  };

  void writeQueued();

  int fd_;  // changed only while no window is queued
  const size_t windowBytes_;
  std::vector<std::unique_ptr<char[]>> windows_;
  size_t next_ = 0;                  // the ring index acquire() hands out next
  std::unique_ptr<char[]> scratch_;  // allocated on first use

  mutable std::mutex mutex_;
  std::condition_variable queued_;   // a job arrived, or stopping_
  std::condition_variable written_;  // a job is done
  std::deque<Job> jobs_;             // queued, not yet written
  std::vector<bool> busy_;           // per window: queued or being written
  size_t inFlight_ = 0;              // windows busy
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;  // last: starts once the rest is built
};

#endif  // KELP_DRIVER_OUTPUT_WINDOWWRITER_H_
