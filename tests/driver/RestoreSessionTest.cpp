// The exact calls a restore session makes of a handler, for a list of ranges
// and a delivery: headers, data buffers and holes with their lengths, and the
// ends of file that close each extent. A recording stand-in plug-in keeps the
// calls; each case lists them as a host engineer would read them off a trace.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/BackupStreamFormat.h"
#include "driver/cli/DriverOptions.h"
#include "driver/cli/DriverReport.h"
#include "driver/input/SparseInput.h"
#include "driver/io/FileRange.h"
#include "driver/session/PluginLoader.h"
#include "driver/session/RestoreSession.h"
#include "tests/support/TempDirTest.h"

namespace {

constexpr uint64_t kKiB = 1024;
// One buffer is 262144 bytes, the size of every full data call in the expected traces.
constexpr size_t kBufferSize = 256 * kKiB;

typedef RestoreSession::Delivery Delivery;
typedef RestoreSession::LastData LastData;

// One restore of a single item. The input is only truncated to `length`, so it reads as zeros,
// while `ranges` tells the session where data and holes lie.
struct SessionCase {
  const char* name;
  Delivery delivery;
  uint64_t length;
  std::vector<FileRange> ranges;
  // kInEof puts the last buffer of data in the end-of-file call; kAsData sends it as a data call
  // and then an empty end of file, as the two 300 KiB cases show.
  LastData lastData;
  // Copied to the item and echoed in the recorded header line.
  uint64_t flags;
  std::vector<std::string> calls;
  RestoreSession::Placement placement = RestoreSession::Placement::kInPlace;
  // Whether windows without data are passed over, as by default, or handed
  // to the plug-in too (KELP_RESTORE_NO_SKIP=1).
  bool skipHoleWindows = true;
};

// Splits the record at each newline; text after the last newline would be dropped, but the plug-in
// ends every call with one. An empty record gives no lines.
std::vector<std::string> lines(const char* text) {
  std::vector<std::string> out;
  std::string line;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += *p;
    }
  }
  return out;
}

class RestoreSessionCalls : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The plug-in is loaded per test and its two exported C functions are resolved; the casts
    // match their signatures.
    ASSERT_TRUE(plugin_.load(KELP_RECORDING_PLUGIN_PATH)) << plugin_.error();
    recordedCalls_ = reinterpret_cast<const char* (*)()>(plugin_.symbol("RecordedCalls"));
    clearCalls_ = reinterpret_cast<void (*)()>(plugin_.symbol("ClearRecordedCalls"));
    ASSERT_NE(recordedCalls_, nullptr);
    ASSERT_NE(clearCalls_, nullptr);
  }

  // Restores one item of `c` and returns the calls the handler received.
  std::vector<std::string> run(const SessionCase& c) {
    const std::string input = dir_ + "/in";
    // O_TRUNC followed by ftruncate leaves a file of exactly `length` zero bytes, whatever the
    // previous case wrote.
    int fd = open(input.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(c.length)), 0);
    close(fd);
    DriverOptions options;
    options.output = dir_ + "/out";
    options.bufferSize = kBufferSize;
    options.quiet = true;
    DriverReport report(options);
    SparseInput in;
    EXPECT_TRUE(in.open(input)) << in.error();
    // The record is static in the plug-in and outlives each case, so it is cleared before the
    // session makes any call.
    clearCalls_();
    // The variable is set only while the session is constructed, so it must take effect there;
    // unsetting it straight after keeps it out of later cases.
    if (c.skipHoleWindows) {
      unsetenv("KELP_RESTORE_NO_SKIP");
    } else {
      setenv("KELP_RESTORE_NO_SKIP", "1", 1);
    }
    RestoreSession session(options, plugin_, report, c.delivery);
    unsetenv("KELP_RESTORE_NO_SKIP");
    // Each step returns 0 on success, and they run in this order: output, start, item, extent
    // check, commit.
    EXPECT_EQ(session.createOutput(c.length), 0);
    session.start(c.length);
    RestoreSession::Item item(in, c.ranges, c.length);
    item.lastData = c.lastData;
    item.flags = c.flags;
    item.placement = c.placement;
    EXPECT_EQ(session.restoreItem(item), 0);
    EXPECT_EQ(session.checkExtent(item), 0);
    EXPECT_EQ(session.commit(c.length), 0);
    return lines(recordedCalls_());
  }

  PluginLoader plugin_;
  const char* (*recordedCalls_)() = nullptr;
  void (*clearCalls_)() = nullptr;
};

// Worked through the cases with 512 KiB windows: 1124 KiB with data to 600 KiB gives two full
// buffers in window 0, then 88 KiB (90112) of data and 424 KiB (434176) of hole in window 1, and
// window 2 holds only 100 KiB of hole. In the 2048 KiB callback case, windows 1 and 2 hold only
// holes, so the first extent stops at 512 KiB (hole 421888) and window 3's 512 KiB ends in "eof
// 262144".
TEST_F(RestoreSessionCalls, EachDeliveryCutsTheItemIntoTheExtentsAHostSees) {
  // The flag's value shows up in the header line of the callback case that sets it.
  const uint64_t noFilter = kItemNoStreamFilterFlag;
  const std::string noFilterText = std::to_string(noFilter);
  // Memory delivery places 512 KiB windows, each an extent of its own;
  // callback delivery sends each stretch of windows that hold data as one
  // extent. Windows without data are passed over unless skipping is off.
  // Data goes in buffers of at most 256 KiB, holes as one call each up to
  // 64 MiB.
  const std::vector<SessionCase> cases = {
      {"empty item",
       Delivery::kMemory,
       0,
       {},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "eof 0"}},
      {"data then hole in one window",
       Delivery::kMemory,
       300 * kKiB,
       {{0, 200 * kKiB, false}, {200 * kKiB, 100 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 204800", "hole 102400", "eof 0"}},
      {"a file ending in data sends its last buffer as the end of file",
       Delivery::kMemory,
       300 * kKiB,
       {{0, 300 * kKiB, false}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 262144", "eof 45056"}},
      {"the same data as data, then an empty end of file",
       Delivery::kCallback,
       300 * kKiB,
       {{0, 300 * kKiB, false}},
       LastData::kAsData,
       noFilter,
       {"header type=0 flags=" + noFilterText, "data 262144", "data 45056", "eof 0"}},
      {"windows cut data and holes at 512 KiB; a window of holes alone is passed over",
       Delivery::kMemory,
       1124 * kKiB,
       {{0, 600 * kKiB, false}, {600 * kKiB, 524 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 262144", "data 262144", "eof 0", "data 90112", "hole 434176",
        "eof 0"}},
      {"without skipping, the window of holes is an extent too",
       Delivery::kMemory,
       1124 * kKiB,
       {{0, 600 * kKiB, false}, {600 * kKiB, 524 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 262144", "data 262144", "eof 0", "data 90112", "hole 434176",
        "eof 0", "hole 102400", "eof 0"},
       RestoreSession::Placement::kInPlace,
       false},
      {"callback delivery sends the windows that hold data as one extent",
       Delivery::kCallback,
       1124 * kKiB,
       {{0, 600 * kKiB, false}, {600 * kKiB, 524 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 262144", "data 262144", "data 90112", "hole 434176",
        "eof 0"}},
      {"callback delivery: each stretch of windows with data is an extent of its own",
       Delivery::kCallback,
       2048 * kKiB,
       {{0, 100 * kKiB, false}, {100 * kKiB, 1436 * kKiB, true}, {1536 * kKiB, 512 * kKiB, false}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 102400", "hole 421888", "eof 0", "data 262144",
        "eof 262144"}},
      {"without skipping, callback delivery sends the item as one extent",
       Delivery::kCallback,
       1124 * kKiB,
       {{0, 600 * kKiB, false}, {600 * kKiB, 524 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "data 262144", "data 262144", "data 90112", "hole 536576",
        "eof 0"},
       RestoreSession::Placement::kInPlace,
       false},
      {"a hole above 64 MiB goes in two calls",
       Delivery::kCallback,
       (64 << 10) * kKiB + 4 * kKiB,
       {{0, (64 << 10) * kKiB + 4 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "hole 67108864", "hole 4096", "eof 0"},
       RestoreSession::Placement::kInPlace,
       false},
      {"an item of holes alone is one empty extent",
       Delivery::kMemory,
       1024 * kKiB,
       {{0, 1024 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "eof 0"}},
      {"without skipping, holes go window by window",
       Delivery::kMemory,
       1024 * kKiB,
       {{0, 1024 * kKiB, true}},
       LastData::kInEof,
       0,
       {"header type=0 flags=0", "hole 524288", "eof 0", "hole 524288", "eof 0"},
       RestoreSession::Placement::kInPlace,
       false},
      {"a filtered stream goes in spans of whole buffers, each an extent",
       Delivery::kMemory,
       700 * kKiB,
       {{0, 700 * kKiB, false}},
       LastData::kAsData,
       0,
       {"header type=0 flags=0", "data 262144", "data 262144", "eof 0", "data 192512", "eof 0"},
       RestoreSession::Placement::kFiltered},
  };
  // The whole vectors are compared, so the order and number of calls matter as much as their
  // lengths.
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.calls);
  }
}

}  // namespace
