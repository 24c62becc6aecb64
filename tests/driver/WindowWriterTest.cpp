// WindowWriter: windows written on the writer's thread land at their offsets
// whatever the order the ring hands them out in, all-zero blocks and hole
// runs take no blocks, and a failed write stops the ring instead of hanging
// or being lost; a writer kept for another output starts afresh.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/io/FileIo.h"
#include "driver/output/WindowWriter.h"
#include "tests/support/TempFileTest.h"

namespace {

constexpr size_t kWindow = 64 * 1024;
constexpr size_t kWindows = 40;  // many more than the ring holds

class WindowWriterTest : public TempFileTest {
 protected:
  void SetUp() override {
    TempFileTest::SetUp();
    ASSERT_EQ(ftruncate(fd_, kWindow * kWindows), 0);
  }
  std::vector<char> contents() {
    std::vector<char> bytes(kWindow * kWindows);
    EXPECT_TRUE(preadAll(fd_, bytes.data(), bytes.size(), 0).complete());
    return bytes;
  }
};

// Window k: a pattern of its own, its second block all zeros, and (when it
// is odd) its last quarter declared a hole but left holding garbage.
TEST_F(WindowWriterTest, WritesEachWindowsDataRunsAtItsOffsetAndSkipsZeros) {
  std::vector<char> model(kWindow * kWindows, 0);
  {
    WindowWriter writer(fd_, kWindow);
    for (size_t k = 0; k < kWindows; ++k) {
      char* window = writer.acquire();
      ASSERT_NE(window, nullptr);
      for (size_t i = 0; i < kWindow; ++i) window[i] = static_cast<char>(1 + (k * 31 + i) % 251);
      memset(window + kZeroBlockBytes, 0, kZeroBlockBytes);
      const uint64_t offset = k * kWindow;
      if (k % 2 == 1) {
        const size_t data = kWindow / 4 * 3;
        ASSERT_TRUE(
            writer.submit(window, offset, {{0, data, false}, {data, kWindow - data, true}}));
        memcpy(model.data() + offset, window, data);
      } else {
        ASSERT_TRUE(writer.submit(window, offset, kWindow));
        memcpy(model.data() + offset, window, kWindow);
      }
    }
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(writer.error(), 0);
  }
  EXPECT_TRUE(contents() == model) << "a window's bytes landed elsewhere";
  // The zero block of window 0 took no block of the file.
  EXPECT_EQ(lseek(fd_, static_cast<off_t>(kZeroBlockBytes), SEEK_DATA),
            static_cast<off_t>(2 * kZeroBlockBytes));
}

TEST_F(WindowWriterTest, AFailedWriteStopsTheRingAndIsReported) {
  const int readOnly = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  {
    WindowWriter writer(readOnly, kWindow);
    // Every window goes until the ring reports the failure; none hangs.
    size_t submitted = 0;
    for (; submitted < kWindows; ++submitted) {
      char* window = writer.acquire();
      if (window == nullptr) break;
      memset(window, 0x5A, kWindow);
      if (!writer.submit(window, submitted * kWindow, kWindow)) break;
    }
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(writer.error(), EBADF);
    EXPECT_EQ(writer.acquire(), nullptr);
    EXPECT_LT(submitted, kWindows) << "writes went on after the first failed";
  }
  close(readOnly);
}

TEST_F(WindowWriterTest, AWindowAcquiredButNeverSubmittedIsFreeAgain) {
  WindowWriter writer(fd_, kWindow, 2);
  for (size_t k = 0; k < kWindows; ++k) {
    char* window = writer.acquire();
    ASSERT_NE(window, nullptr);
    memset(window, static_cast<int>(k + 1), kWindow);
    // Every third window is dropped, as a failed extent drops its own.
    if (k % 3 != 2) {
      ASSERT_TRUE(writer.submit(window, k * kWindow, kWindow));
    }
  }
  ASSERT_TRUE(writer.finish());
  const std::vector<char> bytes = contents();
  for (size_t k = 0; k < kWindows; ++k) {
    const char expected = k % 3 == 2 ? 0 : static_cast<char>(k + 1);
    EXPECT_EQ(bytes[k * kWindow], expected) << "window " << k;
    EXPECT_EQ(bytes[k * kWindow + kWindow - 1], expected) << "window " << k;
  }
}

// One writer for the items of a set restore's worker: retarget() waits for
// the windows queued for the last output, and a failed write of that output
// is forgotten for the next.
TEST_F(WindowWriterTest, RetargetFinishesTheLastOutputAndForgetsItsFailure) {
  const int readOnly = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  char other[] = "/tmp/kelp-test-XXXXXX";
  const int otherFd = mkstemp(other);
  ASSERT_GE(otherFd, 0);
  WindowWriter writer(otherFd, kWindow);
  // Many windows queued for the first output, none waited for.
  for (size_t k = 0; k < kWindows; ++k) {
    char* window = writer.acquire();
    ASSERT_NE(window, nullptr);
    memset(window, 0x11, kWindow);
    ASSERT_TRUE(writer.submit(window, k * kWindow, kWindow));
  }
  writer.retarget(readOnly);
  struct stat st;
  ASSERT_EQ(fstat(otherFd, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), kWindow * kWindows) << "queued windows were lost";
  // The second output fails...
  char* window = writer.acquire();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(writer.submit(window, 0, kWindow));
  EXPECT_FALSE(writer.finish());
  // ...and the third is written as if nothing had happened.
  writer.retarget(fd_);
  EXPECT_EQ(writer.error(), 0);
  window = writer.acquire();
  ASSERT_NE(window, nullptr);
  memset(window, 0x22, kWindow);
  ASSERT_TRUE(writer.submit(window, kWindow, kWindow));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(contents()[kWindow], 0x22);
  close(readOnly);
  close(otherFd);
  unlink(other);
}

}  // namespace
