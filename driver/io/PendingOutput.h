// The temporary outputs of the restores in progress, for whatever ends the
// process early: a bus error in mapped input (FaultGuard) removes them from a
// signal handler, an interrupting signal (InterruptGuard) from its own thread.
//
// Each thread that writes outputs (the one driver thread of a single restore,
// or every worker of a set restore) has a slot of its own in a small fixed
// table, taken with its first watch() and given back when the thread ends.
// A slot moves through three states: none yet, pending (the temporary file
// exists under the watched path) and published (renamed over its final path).
// Renames and the interruption exclude each other under one lock, so an
// interruption either removes a temporary file before its rename or finds
// that output already in place, never half of each.
//
// Process-wide state behind static functions. It owns nothing: the paths are
// copies, the files belong to OutputFile. watch(), forget() and publish() act
// on the calling thread's slot; removeInSignalHandler() is async-signal-safe;
// interrupt() is for InterruptGuard's thread. Errors: publish() returns the
// errno value of a failed rename; a thread that finds every slot taken
// (more writers than kSlots) is not watched: its temporary file is then left
// behind by a bus error or an interruption.
#ifndef KELP_DRIVER_IO_PENDINGOUTPUT_H_
#define KELP_DRIVER_IO_PENDINGOUTPUT_H_

class PendingOutput {
 public:
  enum class State { kNone, kPending, kPublished };

  // One per worker of the largest set restore, and the driver's own thread.
  static constexpr int kSlots = 260;

  // What an interruption found: temporary files it removed, and outputs
  // already renamed into place.
  struct Interrupted {
    int removed = 0;
    int published = 0;
  };

  // The temporary file at `tempPath` now exists; it replaces the thread's
  // earlier output in its slot.
  static void watch(const char* tempPath);
  // The temporary file is gone (removed by its owner) or no longer ours.
  static void forget();
  // Renames the temporary file `tempPath` (the watched one) to `finalPath`;
  // 0 or the errno value. On success the state is published; on failure it
  // stays pending.
  static int publish(const char* tempPath, const char* finalPath);

  // Unlinks every pending temporary file; only async-signal-safe calls and
  // lock-free atomics, no lock. For a handler that ends the process.
  static void removeInSignalHandler();

  // Takes the lock for good (the caller ends the process while holding it,
  // so no rename can follow), removes every pending temporary file and says
  // what it found.
  static Interrupted interrupt();

  PendingOutput() = delete;
};

#endif  // KELP_DRIVER_IO_PENDINGOUTPUT_H_
