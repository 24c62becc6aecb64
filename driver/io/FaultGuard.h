// Turns a bus error in mapped input into one error line, the removal of the
// temporary output and exit status 1, instead of a crash.
//
// The driver maps input pages into pipeline buffers. Reading an input page
// that is no longer in the file (the input shrank or was truncated after it
// was mapped) raises SIGBUS in whatever code touched the page, usually inside
// the plug-in. Reading inputs with pread where they are not mapped keeps that
// from happening on the normal paths; this is the last line of defence for
// what nothing can check in advance, such as another process truncating an
// input.
//
// The handler acts only on a fault of the kernel's (not a SIGBUS sent with
// kill, sigqueue or tgkill) whose address lies in the watched input region:
// it says "<input>: input became shorter while it was read", removes the
// temporary output (PendingOutput) and ends the process with _exit(1). Every
// other SIGBUS is not ours to explain: the handler restores the default
// action and raises the signal again, so the process ends by the signal (with
// a core dump where those are enabled), as it would without the guard.
// SIGSEGV is never handled.
//
// Process-wide handler, per-thread state behind static functions: each
// thread watches one input region at a time (the workers of a set restore
// each read their own item), and a fault in a thread's region removes every
// pending temporary output of the process, since the process ends. It owns
// nothing: the region and its path belong to the caller, which stops
// watching before it releases them. The handler uses only async-signal-safe
// calls, and a thread writes its state before any access that can fault
// there.
#ifndef KELP_DRIVER_IO_FAULTGUARD_H_
#define KELP_DRIVER_IO_FAULTGUARD_H_

#include <stddef.h>

class FaultGuard {
 public:
  // Installs the SIGBUS handler; later calls change nothing.
  static void install();

  // The pipeline buffer memory that maps pages of the input named `path`.
  static void watchInput(const char* path, const void* begin, size_t length);
  static void forgetInput();

  // Whether a SIGBUS with this si_code at this address is the calling
  // thread's watched input's: raised by the kernel (si_code above 0) inside
  // the region.
  static bool isInputFault(int signalCode, const void* address);

  FaultGuard() = delete;
};

#endif  // KELP_DRIVER_IO_FAULTGUARD_H_
