// A fixture that gives each test an empty temporary folder at dir_ and
// removes it afterwards, with whatever files, FIFOs, sockets or links the
// test left in it (not sub-folders).
#ifndef KELP_TESTS_SUPPORT_TEMPDIRTEST_H_
#define KELP_TESTS_SUPPORT_TEMPDIRTEST_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kelp-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    for (const std::string& entry : entries()) unlink((dir_ + "/" + entry).c_str());
    rmdir(dir_.c_str());
  }

  // The names in the folder, "." and ".." left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  std::string dir_;
};

#endif  // KELP_TESTS_SUPPORT_TEMPDIRTEST_H_
