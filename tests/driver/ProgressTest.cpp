// The progress bar never stays on the line: whatever return path ends a
// restore, the bar is gone before the next message.
#include <gtest/gtest.h>

#include <string>

#include "driver/cli/Progress.h"

namespace {

constexpr const char* kClearLine = "\r\033[K";

TEST(Progress, ADrawnBarIsClearedWhenTheProgressEnds) {
  ::testing::internal::CaptureStderr();
  {
    Progress progress(true, 100);
    progress.update(50);
  }
  std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(written.find('['), std::string::npos) << "no bar drawn";
  EXPECT_EQ(written.substr(written.size() - std::string(kClearLine).size()), kClearLine);
}

TEST(Progress, ClearsOnceAndWritesNothingWithoutABar) {
  ::testing::internal::CaptureStderr();
  {
    Progress progress(true, 100);
    progress.update(10);
    progress.clear();
  }
  std::string cleared = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cleared.find(kClearLine), cleared.rfind(kClearLine)) << "cleared twice";

  ::testing::internal::CaptureStderr();
  {
    Progress progress(false, 100);
    progress.update(10);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
