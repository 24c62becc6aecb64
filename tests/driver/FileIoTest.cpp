// preadAll and pwriteAll: every byte or a result that says why not, which
// the driver's messages tell apart ("read error" against "input became
// shorter while it was read").
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/io/FileIo.h"
#include "tests/support/TempFileTest.h"

namespace {

using FileIoTest = TempFileTest;

TEST_F(FileIoTest, WritesAndReadsBackARunLongerThanOneCallMayTake) {
  std::vector<char> bytes(size_t{3} << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(pwriteAll(fd_, bytes.data(), bytes.size(), 512).complete());
  std::vector<char> back(bytes.size());
  ASSERT_TRUE(preadAll(fd_, back.data(), back.size(), 512).complete());
  EXPECT_EQ(back, bytes);
}

TEST_F(FileIoTest, AReadPastTheEndIsEndOfFileNotAFailure) {
  const std::string text = "0123456789";
  ASSERT_TRUE(pwriteAll(fd_, text.data(), text.size(), 0).complete());
  struct Case {
    uint64_t offset;
    size_t length;
    IoResult::Status status;
  } cases[] = {
      {0, 10, IoResult::Status::kComplete},   // the whole file
      {4, 6, IoResult::Status::kComplete},    // up to its end
      {10, 0, IoResult::Status::kComplete},   // nothing, at the end
      {4, 7, IoResult::Status::kEndOfFile},   // one byte past the end
      {10, 1, IoResult::Status::kEndOfFile},  // starts at the end
      {99, 1, IoResult::Status::kEndOfFile},  // starts beyond it
  };
  for (const Case& c : cases) {
    char to[16];
    IoResult result = preadAll(fd_, to, c.length, c.offset);
    EXPECT_EQ(result.status, c.status) << c.offset << "+" << c.length;
    EXPECT_EQ(result.error, 0) << c.offset << "+" << c.length;
    if (result.complete()) {
      EXPECT_EQ(std::string(to, c.length), text.substr(c.offset, c.length));
    }
  }
}

TEST_F(FileIoTest, ACallThatFailsGivesItsErrno) {
  int readOnly = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  int writeOnly = open(path_.c_str(), O_WRONLY);
  ASSERT_GE(writeOnly, 0);
  char byte = 'x';
  IoResult written = pwriteAll(readOnly, &byte, 1, 0);
  EXPECT_EQ(written.status, IoResult::Status::kFailed);
  EXPECT_EQ(written.error, EBADF);
  IoResult read = preadAll(writeOnly, &byte, 1, 0);
  EXPECT_EQ(read.status, IoResult::Status::kFailed);
  EXPECT_EQ(read.error, EBADF);
  close(readOnly);
  close(writeOnly);
}

}  // namespace
