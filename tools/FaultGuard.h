// Turns a bus error in mapped memory into one error line, the removal of the
// temporary output and exit status 1, instead of a crash.
//
// The driver maps input pages into pipeline buffers and hands the plug-in the
// mapped output. Reading an input page that is no longer in the file (the
// input shrank or was truncated after it was mapped), or writing an output
// page that the file system cannot back (a full disk the reservation did not
// foresee, an I/O error), raises SIGBUS in whatever code touched the page,
// usually inside the plug-in. Reserving the output's blocks and reading
// inputs with pread where they are not mapped keep that from happening on
// the normal paths; this is the last line of defence for what nothing can
// check in advance, such as another process truncating an input.
//
// The handler finds the region that holds the faulting address: the watched
// input region reports "<input>: input became shorter while it was read",
// the watched output "<output>: cannot write through the mapped output:
// <reason>", anything else a bus error at an unknown address. It then
// unlinks the temporary output and ends the process with _exit(1).
//
// Process-wide state behind static functions: one input region and one
// output at a time, as the driver uses them. It owns nothing: the regions and
// descriptors belong to their callers, which stop watching before they
// release them. The handler uses only async-signal-safe calls, and the state
// is written by the one driver thread before any access that can fault there.
#ifndef KELP_TOOLS_FAULTGUARD_H_
#define KELP_TOOLS_FAULTGUARD_H_

#include <stddef.h>

class FaultGuard {
 public:
  // Installs the SIGBUS handler; later calls change nothing.
  static void install();

  // The pipeline buffer memory that maps pages of the input named `path`.
  static void watchInput(const char* path, const void* begin, size_t length);
  static void forgetInput();

  // The mapped output: `tempPath` is removed on a fault, `fd` tells a full
  // file system from an I/O error, `path` names the output in the message.
  static void watchOutput(const char* path, const char* tempPath, int fd);
  static void setOutputMapping(const void* begin, size_t length);
  static void forgetOutput();

  FaultGuard() = delete;
};

#endif  // KELP_TOOLS_FAULTGUARD_H_
