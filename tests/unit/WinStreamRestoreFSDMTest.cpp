// The stand-in host filter parses Windows backup streams with its own copy of
// the parser, and its test seam still takes precedence.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "hostfilter/WinStreamRestoreFSDM.h"
#include "hostfilter/WinStreamRestoreSeam.h"
#include "tests/support/BackupStreamBuilder.h"
#include "tests/support/CapturingLogWriter.h"

namespace {

std::string str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

class HostStreamFilter : public ::testing::Test {
 protected:
  // Resetting both before and after each test keeps the seam's static override and counters from
  // passing between tests, since the seam test sets one and reads the others.
  HostStreamFilter() { WinStreamRestoreSeam::reset(); }
  ~HostStreamFilter() override { WinStreamRestoreSeam::reset(); }
  CapturingLogWriter::Scope log{0};
};

TEST_F(HostStreamFilter, ReducesAStreamFedInPiecesToItsDataBytes) {
  // Only the id 1 record's body is expected out; id 3 and the named id 4 record are skipped.
  const std::string stream = BackupStreamBuilder()
                                 .add(3, "", "security")
                                 .add(1, "", "file bytes")
                                 .add(4, "s", "x")
                                 .bytes();
  boost::shared_ptr<WinStreamRestoreFSDM> filter(new WinStreamRestoreFSDM());
  std::string joined;
  // The stream is 80 bytes, so cuts fall at 21, 42 and 63. The last two cut headers, and each
  // following piece (21 bytes, then the final 17) holds that header's whole rest and its name.
  for (size_t at = 0; at < stream.size(); at += 21) {
    const std::string piece = stream.substr(at, 21);
    std::vector<char> out;
    ASSERT_EQ(filter->getBackupData(piece.data(), static_cast<unsigned int>(piece.size()), out), 0);
    joined += str(out);
  }
  EXPECT_EQ(joined, "file bytes");
}

TEST_F(HostStreamFilter, RefusesAMalformedStreamAndLeavesTheOutputAlone) {
  // Id 12 is above 11, the highest id the parser accepts, so the head is refused.
  const std::string bad = BackupStreamBuilder::header(12, 0, 0, 0);
  WinStreamRestoreFSDM filter;
  std::vector<char> out = {'k'};
  EXPECT_NE(filter.getBackupData(bad.data(), static_cast<unsigned int>(bad.size()), out), 0);
  EXPECT_EQ(str(out), "k");
}

int returnsSeven(const char*, unsigned int, std::vector<char>& out) {
  out.assign(1, 'o');
  return 7;
}

TEST_F(HostStreamFilter, SeamOverrideAndCountersStillWork) {
  WinStreamRestoreSeam::getBackupDataOverride = returnsSeven;
  {
    boost::shared_ptr<WinStreamRestoreFSDM> filter(new WinStreamRestoreFSDM());
    std::vector<char> out;
    // An empty buffer returns 0 from the parser, so 7 and 'o' can only come from the override.
    EXPECT_EQ(filter->getBackupData("", 0, out), 7);
    EXPECT_EQ(str(out), "o");
  }
  EXPECT_EQ(WinStreamRestoreSeam::constructed.load(), 1);
  EXPECT_EQ(WinStreamRestoreSeam::destroyed.load(), 1);
}

}  // namespace
