// docs/host-guide.md lists every message the handler writes (level, guarded or
// always, function text, line, format) and the failure that follows it. This
// test drives every path that writes one, with a capturing logger, and checks
// the table against what was written, both ways, so the guide cannot drift.
// It lives with the fault tests because one path needs a failing calloc.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bitmap/KelpBitMapInfo.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorPrivate.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/BackupStreamBuilder.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/DeliveryRecorder.h"
#include "tests/support/PipelineBuffers.h"

namespace {

// At this level every guarded message is written and captured.
constexpr int kAllLevels = 5;
// A message still captured at this level is written whatever the logger's level, which is what the
// guide's "always" column means.
constexpr int kBelowErrors = -2;  // only unguarded messages get through
constexpr ULONGLONG kSector = 512;
constexpr int32_t kWindowsDataType = 2;
constexpr uint32_t kInvalidStreamId = 12;
// Messages whose function text lacks this prefix are not the handler's and are left out of the
// comparison.
constexpr const char* kHandlerClass = "DUVBufferHandlerKelpImpl::";

struct TableRow {
  int level;
  bool always;
  std::string function;
  int line;
  std::string format;
  // Read from the seventh cell; the sixth cell is not read at all.
  std::string then;  // "" or "code N, line M" or "the filter's result, line M"
};

// Trims spaces only; a cell of spaces alone becomes "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Strips one pair of backticks around a cell, so `x` reads as x; other cells are only trimmed.
std::string unquote(const std::string& cell) {
  std::string t = trim(cell);
  return t.size() >= 2 && t.front() == '`' && t.back() == '`' ? t.substr(1, t.size() - 2) : t;
}

// Reads only rows between the two marker comments that begin with "| ", skipping the header row
// that begins "| Level" and rows with fewer than seven cells.
std::vector<TableRow> readTable() {
  std::ifstream in(KELP_HOST_GUIDE);
  std::vector<TableRow> rows;
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line == "<!-- message-table-begin -->") inTable = true;
    if (line == "<!-- message-table-end -->") break;
    if (!inTable || line.rfind("| ", 0) != 0 || line.rfind("| Level", 0) == 0) continue;
    std::vector<std::string> cells;
    // Dropping the leading '|' makes the level cell index 0 after splitting on '|'.
    std::stringstream split(line.substr(1));
    std::string cell;
    while (std::getline(split, cell, '|')) cells.push_back(cell);
    if (cells.size() < 7) continue;
    rows.push_back(TableRow{std::stoi(trim(cells[0])), trim(cells[1]) == "always",
                            unquote(cells[2]), std::stoi(trim(cells[3])), unquote(cells[4]),
                            trim(cells[6])});
  }
  return rows;
}

// One path through the handler: it sets up a fresh context and handler, runs
// the calls and returns the result of the last one.
struct Path {
  const char* name;
  std::function<CNyError(DirectIOContext&, DUVBufferHandlerKelpImpl&)> run;
};

CNyError dataCall(DUVBufferHandlerKelpImpl& h, const std::string& payload) {
  std::vector<char> buffer = dataBuffer(payload);
  return h.OnBufferPlData(buffer.data(), static_cast<unsigned int>(payload.size()));
}
CNyError holeCall(DUVBufferHandlerKelpImpl& h, uint32_t length) {
  std::vector<char> buffer = holeBuffer(length);
  return h.OnBufferPlHole(buffer.data());
}
CNyError eofCall(DUVBufferHandlerKelpImpl& h, const std::string& payload) {
  std::vector<char> buffer = dataBuffer(payload);
  return h.OnBufferPlFsEof(buffer.data(), static_cast<unsigned int>(payload.size()));
}

struct Captured {
  std::vector<LoggedMessage> messages;
  CNyError result;
};

}  // namespace

TEST(HostGuide, MessageTableIsWhatTheHandlerWrites) {
  std::vector<TableRow> table = readTable();
  ASSERT_FALSE(table.empty()) << "no message table in " << KELP_HOST_GUIDE;

  std::vector<char> memory(1 << 16);
  DeliveryRecorder recorder;
  // The extent size the host expects; the path places 2 + 3 + 1 = 6 bytes, which differs from 1
  // and yields the size-mismatch message.
  int64_t expected = 1;
  const std::vector<Path> paths = {
      {"memory delivery with a size mismatch",
       [&](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         c.extentSize = &expected;
         dataCall(h, "ab");
         holeCall(h, 3);
         return eofCall(h, "c");
       }},
      {"filter refuses the stream",
       [&](DirectIOContext&, DUVBufferHandlerKelpImpl& h) {
         CXFileHeader header{};
         header.dataType = kWindowsDataType;
         h.OnBufferPlFsHdr(&header);
         return dataCall(h, BackupStreamBuilder().add(kInvalidStreamId, "", "x").bytes());
       }},
      {"null buffer, data",
       [](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         // Memory delivery with no destination buffer.
         c.buffer = nullptr;
         return dataCall(h, "a");
       }},
      {"null buffer, hole",
       [](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         c.buffer = nullptr;
         return holeCall(h, 1);
       }},
      {"null buffer, eof",
       [](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         c.buffer = nullptr;
         return eofCall(h, "a");
       }},
      {"null callback, data",
       [](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         // Callback delivery with the callback left null by the zero-initialised context.
         c.useCallback = kUseCallbackDelivery;
         return dataCall(h, "a");
       }},
      {"null callback, hole",
       [](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         c.useCallback = kUseCallbackDelivery;
         return holeCall(h, 1);
       }},
      {"null callback, eof",
       [](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         c.useCallback = kUseCallbackDelivery;
         return eofCall(h, "a");
       }},
      {"no memory for a hole's zero block",
       [&](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
         // A recorder supplies the callback, so only the failing calloc can stop the hole.
         recorder.attach(c);
         failNextCallocs(1);
         return holeCall(h, 1);
       }},
  };
  // Hyper-V paths: a hole and a data buffer in each setup.
  enum class Bitmap { kGood, kNone, kZeroSector, kTooSmall };
  struct HyperVPath {
    const char* name;
    Bitmap bitmap;
    bool hole;
    bool noBuffer = false;  // memory delivery's null-buffer message and code
  };
  const HyperVPath hyperVPaths[] = {
      {"Hyper-V hole", Bitmap::kGood, true},
      {"Hyper-V data", Bitmap::kGood, false},
      {"Hyper-V hole, no bitmap", Bitmap::kNone, true},
      {"Hyper-V data, no bitmap", Bitmap::kNone, false},
      {"Hyper-V hole, sector size 0", Bitmap::kZeroSector, true},
      {"Hyper-V data, sector size 0", Bitmap::kZeroSector, false},
      {"Hyper-V hole past the bitmap", Bitmap::kTooSmall, true},
      {"Hyper-V fill data past the bitmap", Bitmap::kTooSmall, false},
      {"Hyper-V hole, no buffer", Bitmap::kGood, true, true},
      {"Hyper-V data, no buffer", Bitmap::kGood, false, true},
  };
  // A bitmap of one byte has bits for 8 sectors; runs of 16 reach past it.
  constexpr uint32_t kPastBitmap = 16 * kSector;

  auto capture =
      [&](int loggerLevel,
          const std::function<CNyError(DirectIOContext&, DUVBufferHandlerKelpImpl&)>& run) {
        // Each run gets its own logger, context and handler, so no path sees state from another or
        // from its own earlier run.
        CapturingLogWriter::Scope log(loggerLevel);
        DirectIOContext context{};
        context.buffer = memory.data();
        DUVBufferHandlerKelpImpl handler;
        handler.setContext(&context);
        CNyError result = run(context, handler);
        // The stand-in stream filter logs through the same logger; only the
        // handler's own messages belong in the table.
        Captured captured{{}, result};
        for (const LoggedMessage& m : log->messages())
          if (m.function.find(kHandlerClass) != std::string::npos) captured.messages.push_back(m);
        return captured;
      };
  std::vector<
      std::pair<std::string, std::function<CNyError(DirectIOContext&, DUVBufferHandlerKelpImpl&)>>>
      all;
  for (const Path& p : paths) all.emplace_back(p.name, p.run);
  for (const HyperVPath& p : hyperVPaths) {
    all.emplace_back(p.name, [&, p](DirectIOContext& c, DUVBufferHandlerKelpImpl& h) {
      // 64 bytes give bits for 512 sectors and 1 byte for 8, so only the kTooSmall runs of 16
      // sectors reach past the bitmap.
      KelpBitMapInfo bitmap(p.bitmap == Bitmap::kTooSmall ? 1 : 64,
                            p.bitmap == Bitmap::kZeroSector ? 0 : kSector);
      c.hyperVExtents = 1;
      if (p.noBuffer) c.buffer = nullptr;
      c.bitmap = p.bitmap == Bitmap::kNone ? nullptr : &bitmap;
      // Data past the bitmap is taken as fill data only in the fill-holes-only pass.
      c.fillHolesOnly = p.bitmap == Bitmap::kTooSmall && !p.hole ? kFillHolesOnlyPass : 0;
      const uint32_t length = p.bitmap == Bitmap::kTooSmall ? kPastBitmap : kSector;
      return p.hole ? holeCall(h, length) : dataCall(h, std::string(length, 'd'));
    });
  }

  // What every path writes at level 5, keyed by function and line.
  std::map<std::pair<std::string, int>, LoggedMessage> written;
  std::map<std::pair<std::string, int>, bool> writtenAlways;
  // The failure is keyed by the path's last handler message, taking that message as the one the
  // failure follows.
  std::map<std::pair<std::string, int>, CNyError> failureAfter;
  for (const auto& path : all) {
    SCOPED_TRACE(path.first);
    Captured all5 = capture(kAllLevels, path.second);
    // Every path must write at least one handler message, or it contributes nothing to the check.
    ASSERT_FALSE(all5.messages.empty());
    for (const LoggedMessage& m : all5.messages) written[{m.function, m.line}] = m;
    if (all5.result.code != 0) {
      const LoggedMessage& last = all5.messages.back();
      failureAfter[{last.function, last.line}] = all5.result;
    }
    // The same path run again at kBelowErrors; whatever is still captured is an unguarded message.
    for (const LoggedMessage& m : capture(kBelowErrors, path.second).messages)
      writtenAlways[{m.function, m.line}] = true;
  }

  // Group 1 holds the code, which only the "code N" form gives; group 2 holds the line of the
  // failure's location.
  static const std::regex kThen(R"((?:code (\d+)|the filter's result), line (\d+))");
  for (const TableRow& row : table) {
    SCOPED_TRACE("host guide row: line " + std::to_string(row.line) + " of " + row.function);
    auto it = written.find({row.function, row.line});
    if (it == written.end()) {
      ADD_FAILURE() << "the handler never wrote this message";
      continue;
    }
    EXPECT_EQ(it->second.level, row.level);
    EXPECT_EQ(it->second.format, row.format);
    // The guide's "always" column must agree with whether the message showed up at kBelowErrors.
    EXPECT_EQ(writtenAlways.count({row.function, row.line}) > 0, row.always);
    auto failure = failureAfter.find({row.function, row.line});
    std::smatch m;
    // A row with no "Then returns" must not have a failing result keyed to its message.
    if (row.then.empty()) {
      EXPECT_TRUE(failure == failureAfter.end()) << "the guide names no failure after it";
    } else if (!std::regex_match(row.then, m, kThen)) {
      ADD_FAILURE() << "unreadable 'Then returns': " << row.then;
    } else if (failure == failureAfter.end()) {
      ADD_FAILURE() << "no failure followed it; the guide says " << row.then;
    } else {
      ASSERT_TRUE(failure->second.payload);
      // For "the filter's result" only the location is compared, since group 1 is unmatched and
      // the code is not checked.
      EXPECT_EQ(failure->second.payload->location.line, std::stoi(m[2]));
      EXPECT_EQ(std::string(failure->second.payload->location.function), row.function);
      if (m[1].matched) {
        EXPECT_EQ(failure->second.code, std::stoi(m[1]));
      }
    }
    // Erasing matched entries leaves behind only messages the guide lacks; a second row for the
    // same function and line finds nothing and is reported as never written.
    written.erase(it);
  }
  // Each leftover is a message the handler wrote at level 5 that has no row in the guide.
  for (const auto& left : written)
    ADD_FAILURE() << "missing from the host guide: level " << left.second.level << ", "
                  << left.first.first << ", line " << left.first.second << ": "
                  << left.second.format;
}
