/*
 * Lets the caller fill one window while earlier windows go to the file. The caller takes a free
 * window with acquire() or acquireFor(), fills it and passes it to submit(), which marks it busy
 * and queues a job. writeQueued(), on its own thread, pops jobs in order, writes their data runs
 * and frees each window. One mutex guards the queue, the busy flags, the in-flight count, the stop
 * flag and the first error. finish() and retarget() wait on written_ until nothing is in flight.
 */
#include "driver/output/WindowWriter.h"

#include <pthread.h>

#include <utility>

#include "driver/io/FileIo.h"

namespace {
constexpr char kThreadName[] = "kelp-writer";
}  // namespace

WindowWriter::WindowWriter(int fd, size_t windowBytes, size_t windows)
    : fd_(fd), windowBytes_(windowBytes) {
  // Left uninitialised: the plug-in places every byte of an extent before
  // the window is submitted, and only those bytes are written.
  for (size_t i = 0; i < windows; ++i) windows_.emplace_back(new char[windowBytes]);
  busy_.assign(windows, false);
  thread_ = std::thread(&WindowWriter::writeQueued, this);
  // Named, so that profiles and process listings tell the two threads apart.
  pthread_setname_np(thread_.native_handle(), kThreadName);
}

WindowWriter::~WindowWriter() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

char* WindowWriter::acquire() {
  // The ring's next window, once the writer is done with it.
  std::unique_lock<std::mutex> hold(mutex_);
  // Waits only on the window next_ points at, so windows are handed out strictly in ring order.
  // With 3 windows, the fourth acquire() blocks until window 0, if it was submitted, has been
  // written.
  written_.wait(hold, [this] { return error_ != 0 || !busy_[next_]; });
  if (error_ != 0) return nullptr;
  char* window = windows_[next_].get();
  next_ = (next_ + 1) % windows_.size();
  return window;
}

bool WindowWriter::submit(char* window, uint64_t offset, size_t length) {
  std::vector<FileRange> whole;
  if (length > 0) whole.emplace_back(0, length, false);
  return submit(window, offset, std::move(whole));
}

bool WindowWriter::submit(char* window, uint64_t offset, std::vector<FileRange> runs) {
  // Scratch is checked before the ring search, so it is never marked busy or counted in flight.
  if (window == scratch_.get()) return error() == 0;  // nothing to write
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error_ != 0) return false;
    size_t index = 0;
    while (index < windows_.size() && windows_[index].get() != window) ++index;
    if (index == windows_.size()) return false;  // not one of the ring's
    // The busy flag is set before the job becomes visible, so acquire() cannot hand this window
    // out again until writeQueued() clears the flag.
    busy_[index] = true;
    jobs_.push_back({index, offset, std::move(runs)});
    ++inFlight_;
  }
  queued_.notify_one();
  return true;
}

char* WindowWriter::acquireFor(const std::vector<FileRange>& runs) {
  for (const FileRange& run : runs)
    if (!run.hole) return acquire();
  // Allocated once and reused by every extent with no data run; it is never queued, so its
  // contents never reach the file.
  if (!scratch_) scratch_.reset(new char[windowBytes_]);
  return scratch_.get();
}

bool WindowWriter::finish() {
  std::unique_lock<std::mutex> hold(mutex_);
  written_.wait(hold, [this] { return error_ != 0 || inFlight_ == 0; });
  return error_ == 0;
}

void WindowWriter::retarget(int fd) {
  std::unique_lock<std::mutex> hold(mutex_);
  written_.wait(hold, [this] { return inFlight_ == 0; });
  fd_ = fd;
  error_ = 0;
}

int WindowWriter::error() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return error_;
}

void WindowWriter::writeQueued() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    queued_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
    // The queue is empty here only when stopping_ is set, so the destructor's join returns only
    // after every queued job has been taken.
    if (jobs_.empty()) return;
    const Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // After a failed write, later jobs are still popped and their windows freed without writing,
    // so retarget()'s wait for inFlight_ to reach zero can end.
    const bool skip = error_ != 0;
    // The lock is dropped across the writes so that submit() and acquire() can proceed while this
    // window goes to the file.
    hold.unlock();
    // Starts as complete, so a job whose runs are all holes, or that is skipped, counts as
    // success.
    IoResult written = {IoResult::Status::kComplete, 0};
    const char* window = windows_[job.index].get();
    for (const FileRange& run : job.runs) {
      if (skip || run.hole) continue;
      written = pwriteNonZero(fd_, window + run.offset, static_cast<size_t>(run.length),
                              job.offset + run.offset);
      if (!written.complete()) break;
    }
    hold.lock();
    // Only the first failure is kept; later errors leave error_ as it was.
    if (!written.complete() && error_ == 0) error_ = written.error;
    busy_[job.index] = false;
    --inFlight_;
    // Uses notify_all because acquire(), finish() and retarget() all wait on written_ with
    // different conditions.
    written_.notify_all();
  }
}
