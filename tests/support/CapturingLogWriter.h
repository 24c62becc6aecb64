// A logger for tests: records every message with its level, function text,
// line, the two integers, the format pointer and the formatted text, and
// counts level queries. Install it with CapturingLogWriter::install(level);
// the previous logger comes back when the returned guard goes.
#ifndef KELP_TESTS_SUPPORT_CAPTURINGLOGWRITER_H_
#define KELP_TESTS_SUPPORT_CAPTURINGLOGWRITER_H_

#include <stdarg.h>
#include <stdio.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "host/CLogWriterInterface.h"

struct LoggedMessage {
  int level;
  std::string function;
  int line;
  int arg4;
  int arg5;
  std::string format;
  std::string text;
};

class CapturingLogWriter : public CLogWriterInterface {
 public:
  explicit CapturingLogWriter(int level) : level_(level) {}

  void writeLog(int level, const char* function, int line, int a4, int a5, const char* format,
                ...) override __attribute__((format(printf, 7, 8))) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.push_back(LoggedMessage{level, function, line, a4, a5, format, text});
  }

  int getLogLevel() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++levelQueries_;
    return level_;
  }

  void setLevel(int level) {
    std::lock_guard<std::mutex> hold(mutex_);
    level_ = level;
  }
  std::vector<LoggedMessage> messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  int levelQueries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return levelQueries_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.clear();
    levelQueries_ = 0;
  }

  // Installs a new capturing logger in g_ptrLogWriter for one scope.
  class Scope {
   public:
    explicit Scope(int level)
        : previous_(g_ptrLogWriter), logger_(boost::make_shared<CapturingLogWriter>(level)) {
      g_ptrLogWriter = logger_;
    }
    ~Scope() { g_ptrLogWriter = previous_; }
    CapturingLogWriter& operator*() const { return *logger_; }
    CapturingLogWriter* operator->() const { return logger_.get(); }

   private:
    boost::shared_ptr<CLogWriterInterface> previous_;
    boost::shared_ptr<CapturingLogWriter> logger_;
  };

 private:
  mutable std::mutex mutex_;
  int level_;
  int levelQueries_ = 0;
  std::vector<LoggedMessage> messages_;
};

#endif  // KELP_TESTS_SUPPORT_CAPTURINGLOGWRITER_H_
