// The stand-in host logger: one line per message on stderr, in the form
//   [level] function:line: text
// Messages are filtered by the caller (the level rule), not here. The level is
// settable at any time and read atomically; writes from several threads are
// serialised so lines never interleave.
#ifndef KELP_HOST_STDERRLOGWRITER_H_
#define KELP_HOST_STDERRLOGWRITER_H_

#include <atomic>
#include <mutex>

#include "host/CLogWriterInterface.h"

class HOST_API StderrLogWriter : public CLogWriterInterface {
 public:
  explicit StderrLogWriter(int level = 0);
  ~StderrLogWriter() override;

  void writeLog(int level, const char* function, int line, int, int, const char* format,
                ...) override __attribute__((format(printf, 7, 8)));
  int getLogLevel() override;

  void setLogLevel(int level);

 private:
  std::atomic<int> level_;
  std::mutex write_mutex_;
};

#endif  // KELP_HOST_STDERRLOGWRITER_H_
