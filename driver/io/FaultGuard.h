// Turns a bus error in mapped memory into one error line, the removal of the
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
// The handler finds the region that holds the faulting address: the watched
// input region reports "<input>: input became shorter while it was read",
// anything else a bus error at an unknown address. It then unlinks the
// temporary output and ends the process with _exit(1).
//
// Process-wide state behind static functions: per thread, one input region
// and one output at a time, as the driver uses them (the workers of a set
// restore each write their own item); a fault removes every thread's
// temporary output. It owns nothing: the regions and paths belong to their
// callers, which stop watching before they release them. Any thread may call
// it; the handler uses only async-signal-safe calls and lock-free atomics,
// and a thread writes its state before any access that can fault there.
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

  // The temporary output, removed on a fault.
  static void watchOutput(const char* tempPath);
  static void forgetOutput();

  FaultGuard() = delete;
};

#endif  // KELP_DRIVER_IO_FAULTGUARD_H_
