// A fixture that gives each test an empty temporary file, open for reading
// and writing as fd_ at path_, and removes it afterwards.
#ifndef KELP_TESTS_SUPPORT_TEMPFILETEST_H_
#define KELP_TESTS_SUPPORT_TEMPFILETEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kelp-test-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    path_ = name;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }

  int fd_ = -1;
  std::string path_;
};

#endif  // KELP_TESTS_SUPPORT_TEMPFILETEST_H_
