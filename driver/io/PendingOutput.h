// The temporary outputs of the restores in progress, for whatever ends the
// process early: a bus error in mapped input (FaultGuard) removes them from a
// signal handler, an interrupting signal (InterruptGuard) from its own thread.
//
// Each temporary output has a slot of its own in a table, taken by watch()
// and given back by forget() or publish(): a single restore holds one, a
// worker of a set restore one per output of its commit batch that is written
// but not yet renamed. The table holds kDefaultSlots paths of any length
// until reserve() makes it as large as a set restore needs. A slot moves through two states: free
// and pending (the temporary file exists under the watched path). Renames and the interruption
// exclude each other under one lock, so an interruption either removes a temporary file before its
// rename or finds that output already in place, never half of each; it also says how many outputs
// were renamed into place before it.
//
// Process-wide state behind static functions. It owns nothing: the paths are
// copies, the files belong to OutputFile. watch(), forget() and publish() may
// be called from any thread; reserve() only while no other thread uses the
// table; removeInSignalHandler() is async-signal-safe; interrupt() is for
// InterruptGuard's thread. Errors: publish() returns the errno value of a
// failed rename; a temporary file that finds every slot taken, or whose path
// is longer than the table's paths, is not watched (watch() returns
// kUnwatched): it is then left behind by a bus error or an interruption.
#ifndef KELP_DRIVER_IO_PENDINGOUTPUT_H_
#define KELP_DRIVER_IO_PENDINGOUTPUT_H_

#include <stddef.h>

class PendingOutput {
 public:
  // The table before any reserve(): a single restore and the tests.
  static constexpr int kDefaultSlots = 8;
  // What watch() returns when every slot is taken.
  static constexpr int kUnwatched = -1;

  // What an interruption found: temporary files it removed, and outputs
  // already renamed into place.
  struct Interrupted {
    int removed = 0;
    int published = 0;
  };

  // Makes the table hold `slots` temporary paths of up to `longestPath`
  // bytes; false when that memory cannot be had (the table stays as it
  // was). Call before any output is pending. The old table is kept, since a
  // signal handler may still read it.
  static bool reserve(int slots, size_t longestPath);

  // The temporary file at `tempPath` now exists; returns its slot for the
  // calls below, or kUnwatched.
  static int watch(const char* tempPath);
  // Creates a temporary file from `nameTemplate` (mkostemp's XXXXXX, replaced
  // in place) and watches it, under the lock an interruption takes: a
  // worker that creates its next output while the process is being
  // interrupted waits instead of leaving a file nobody removes. Returns the
  // descriptor (-1 with errno) and sets `slot`.
  static int createWatched(char* nameTemplate, int flags, int* slot);
  // The temporary file of `slot` is gone (removed by its owner) or no longer
  // ours; the slot is free again. kUnwatched does nothing.
  static void forget(int slot);
  // Renames the temporary file `tempPath` (the one watched in `slot`) to
  // `finalPath`; 0 or the errno value. On success the slot is free again and
  // the output counts as published; on failure it stays pending.
  static int publish(int slot, const char* tempPath, const char* finalPath);

  // Unlinks every pending temporary file; only async-signal-safe calls and
  // lock-free atomics, no lock. For a handler that ends the process.
  static void removeInSignalHandler();

  // Takes the lock for good (the caller ends the process while holding it,
  // so no rename can follow), removes every pending temporary file and says
  // what it found.
  static Interrupted interrupt();

  PendingOutput() = delete;

 private:
  // watch() with the lock already held.
  static int watchLocked(const char* tempPath);
};

#endif  // KELP_DRIVER_IO_PENDINGOUTPUT_H_
