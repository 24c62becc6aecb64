// Ends a restore that SIGINT, SIGTERM or SIGHUP interrupts in an orderly way:
// every pending temporary output is removed (see PendingOutput; a set
// restore has one per worker), the reporter says so in one line and the process exits with 128 +
// the signal's number.
//
// The signals are blocked in the thread that installs the guard, and so in
// every thread started after it, and one thread of the guard's own waits for
// them with sigwait. The work after a signal is therefore ordinary code, not
// a signal handler: it can take the lock that the rename of the output holds
// and so tell a removed temporary file from an output already in place, and
// no system call of the restore is ever interrupted (no EINTR).
//
// Process-wide state behind static functions. install() must run before the
// process starts any other thread (a thread started earlier would still take
// the signals' default action); later calls only replace the reporter. The
// reporter runs on the guard's thread, once, just before the process ends;
// it is copied, so it must not refer to objects that may be gone by then.
// Errors: install() returns false with the errno value of a failed
// pthread_sigmask or thread start in `error`, and the signals then keep their
// default action.
#ifndef KELP_DRIVER_IO_INTERRUPTGUARD_H_
#define KELP_DRIVER_IO_INTERRUPTGUARD_H_

#include <functional>

#include "driver/io/PendingOutput.h"

class InterruptGuard {
 public:
  // What the process says before it ends: the signal, its name ("SIGINT")
  // and what became of the outputs: temporary files removed, outputs
  // already in place when the signal came.
  using Reporter = std::function<void(int signalNumber, const char* name,
                                      const PendingOutput::Interrupted& found)>;

  static bool install(Reporter reporter, int* error);

  // The exit status of a process that a signal interrupted.
  static int exitStatusFor(int signalNumber);

  InterruptGuard() = delete;
};

#endif  // KELP_DRIVER_IO_INTERRUPTGUARD_H_
