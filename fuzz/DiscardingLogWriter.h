// A logger for fuzz targets: asks for every message, formats each one as a
// real logger would (so a wrong argument width shows under the sanitizers)
// and keeps none. Install it once with DiscardingLogWriter::install().
#ifndef KELP_FUZZ_DISCARDINGLOGWRITER_H_
#define KELP_FUZZ_DISCARDINGLOGWRITER_H_

#include <stdarg.h>
#include <stdio.h>

#include <boost/make_shared.hpp>

#include "host/CLogWriterInterface.h"

class DiscardingLogWriter : public CLogWriterInterface {
 public:
  void writeLog(int, const char*, int, int, int, const char* format, ...) override
      __attribute__((format(printf, 7, 8))) {
    va_list args;
    va_start(args, format);
    vsnprintf(scratch_, sizeof scratch_, format, args);
    va_end(args);
  }
  int getLogLevel() override { return kAllMessages; }

  static void install() {
    static const bool installed = [] {
      g_ptrLogWriter = boost::make_shared<DiscardingLogWriter>();
      return true;
    }();
    (void)installed;
  }

 private:
  static constexpr int kAllMessages = 5;
  char scratch_[1024];
};

#endif  // KELP_FUZZ_DISCARDINGLOGWRITER_H_
