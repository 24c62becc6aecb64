// The temporary output of the restore in progress, for whatever ends the
// process early: a bus error in mapped input (FaultGuard) removes it from a
// signal handler, an interrupting signal (InterruptGuard) from its own thread.
//
// The output moves through three states: none yet, pending (the temporary
// file exists under the watched path) and published (renamed over its final
// path). The rename and the interruption exclude each other under one lock,
// so an interruption either removes the temporary file before the rename or
// finds the output already in place, never half of each.
//
// Process-wide state behind static functions: one output at a time, as the
// driver makes them. It owns nothing: the path is a copy, the file belongs to
// OutputFile. watch(), forget() and publish() are for the thread that owns the
// output; removeInSignalHandler() is async-signal-safe; interrupt() is for
// InterruptGuard's thread. Errors: publish() returns the errno value of a
// failed rename.
#ifndef KELP_DRIVER_IO_PENDINGOUTPUT_H_
#define KELP_DRIVER_IO_PENDINGOUTPUT_H_

class PendingOutput {
 public:
  enum class State { kNone, kPending, kPublished };

  // The temporary file at `tempPath` now exists.
  static void watch(const char* tempPath);
  // The temporary file is gone (removed by its owner) or no longer ours.
  static void forget();
  // Renames the temporary file `tempPath` (the watched one) to `finalPath`;
  // 0 or the errno value. On success the state is published; on failure it
  // stays pending.
  static int publish(const char* tempPath, const char* finalPath);

  // Unlinks the temporary file if one is pending; only async-signal-safe
  // calls, no lock. For a handler that ends the process.
  static void removeInSignalHandler();

  // Takes the lock for good (the caller ends the process while holding it,
  // so no rename can follow), removes a pending temporary file and returns
  // the state found: kPending means the file was removed.
  static State interrupt();

  PendingOutput() = delete;
};

#endif  // KELP_DRIVER_IO_PENDINGOUTPUT_H_
