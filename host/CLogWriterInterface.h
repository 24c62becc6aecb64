// The host's logger interface and the process-wide logger pointer.
//
// The host installs a logger in g_ptrLogWriter before it creates a handler and
// keeps it for the handler's life. Implementations must accept calls from
// several threads at once. The virtual slot order (destructor, writeLog,
// getLogLevel) is fixed by the host ABI.
#ifndef KELP_HOST_CLOGWRITERINTERFACE_H_
#define KELP_HOST_CLOGWRITERINTERFACE_H_

#include <boost/shared_ptr.hpp>

#include "host/HostExport.h"

class HOST_API CLogWriterInterface {
 public:
  virtual ~CLogWriterInterface();

  // Writes one message. `level` is the message's level, `function` the full
  // signature text of the reporting function and `line` its fixed source
  // line; the two integers after it are always 0 from this library. The
  // format attribute lets the compiler check every argument's width.
  virtual void writeLog(int level, const char* function, int line, int, int, const char* format,
                        ...) __attribute__((format(printf, 7, 8))) = 0;

  // The current level: guarded messages are written only at or below it.
  virtual int getLogLevel() = 0;
};

extern HOST_API boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter;

#endif  // KELP_HOST_CLOGWRITERINTERFACE_H_
