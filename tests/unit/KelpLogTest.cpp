// The level rule every message of the library follows.
#include <gtest/gtest.h>

#include "common/KelpLog.h"
#include "tests/support/CapturingLogWriter.h"

namespace {

void writeGuarded(int level) { KELP_LOG(level, "void f(int)", 77, "value %d", 5); }
void writeUnguarded() { KELP_LOG_ALWAYS("void g()", 88, "always %s", "here"); }

struct GuardCase {
  int loggerLevel;
  int messageLevel;
  bool written;
};

TEST(KelpLog, GuardedMessagesAreWrittenAtOrAboveTheirLevel) {
  // A message is written when the logger level is at least the message level: logger 4 writes a
  // level 3 message but not a level 5 one, and -1 against -1 is written.
  const GuardCase cases[] = {
      {-2, -1, false}, {-1, -1, true}, {0, 1, false}, {1, 1, true}, {2, 3, false},
      {3, 3, true},    {4, 3, true},   {4, 5, false}, {5, 5, true}, {9, 5, true},
  };
  for (const GuardCase& c : cases) {
    CapturingLogWriter::Scope log(c.loggerLevel);
    writeGuarded(c.messageLevel);
    // The guard asks the writer for its level exactly once per message, whether or not it then
    // writes.
    EXPECT_EQ(log->levelQueries(), 1);
    auto messages = log->messages();
    ASSERT_EQ(messages.size(), c.written ? 1u : 0u)
        << "logger " << c.loggerLevel << " message " << c.messageLevel;
    if (c.written) {
      EXPECT_EQ(messages[0].level, c.messageLevel);
      EXPECT_EQ(messages[0].function, "void f(int)");
      EXPECT_EQ(messages[0].line, 77);
      // Both extra arguments arrive as zero for a guarded message.
      EXPECT_EQ(messages[0].arg4, 0);
      EXPECT_EQ(messages[0].arg5, 0);
      EXPECT_EQ(messages[0].format, "value %d");
      EXPECT_EQ(messages[0].text, "value 5");
    }
  }
}

TEST(KelpLog, UnguardedMessagesNeverAskTheLevel) {
  // KELP_LOG_ALWAYS writes at level -1 without asking the level, so even a logger at -100 receives
  // it.
  CapturingLogWriter::Scope log(-100);
  writeUnguarded();
  EXPECT_EQ(log->levelQueries(), 0);
  auto messages = log->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, -1);
  EXPECT_EQ(messages[0].function, "void g()");
  EXPECT_EQ(messages[0].line, 88);
  EXPECT_EQ(messages[0].text, "always here");
}

}  // namespace
