// BuildRecord reads the plug-in's ZrVersion line from the file and tells a
// missing record apart from a file it cannot read, without trusting the
// file's offsets.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <string>

#include "driver/session/BuildRecord.h"

namespace {

std::string scratch(const std::string& name) {
  return std::string(testing::TempDir()) + "/build-record-" + name;
}

// The first `n` bytes of `from` (all of them for n < 0) written to `to`.
void copyPrefix(const std::string& from, const std::string& to, long n) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (n >= 0) bytes.resize(static_cast<size_t>(n));
  std::ofstream(to, std::ios::binary) << bytes;
}

TEST(BuildRecord, ReadsThePluginsRecord) {
  BuildRecord record;
  ASSERT_TRUE(record.read(KELP_PLUGIN_PATH)) << record.error();
  EXPECT_EQ(record.status(), BuildRecord::Status::kFound);
  EXPECT_TRUE(std::regex_match(
      record.text(),
      std::regex(R"(\d{2}\.\d{2}\.\d{3}\.\d{5} \d{2}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
      << record.text();
}

TEST(BuildRecord, SaysWhyThereIsNoRecord) {
  copyPrefix(KELP_PLUGIN_PATH, scratch("head"), 64);   // ELF header, no section headers
  copyPrefix(KELP_PLUGIN_PATH, scratch("no-elf"), 0);  // empty file
  std::ofstream(scratch("text")) << "not a library\n";
  struct Case {
    const char* name;
    std::string path;
    BuildRecord::Status status;
    const char* says;
  };
  const Case cases[] = {
      {"missing file", scratch("absent"), BuildRecord::Status::kUnreadable, "No such file"},
      {"empty file", scratch("no-elf"), BuildRecord::Status::kUnreadable, "not a 64-bit ELF"},
      {"text file", scratch("text"), BuildRecord::Status::kUnreadable, "not a 64-bit ELF"},
      {"section headers cut off", scratch("head"), BuildRecord::Status::kUnreadable,
       "beyond its end"},
      {"ELF file without the section", "/proc/self/exe", BuildRecord::Status::kMissing,
       "has no ZrVersion section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildRecord record;
    EXPECT_FALSE(record.read(c.path));
    EXPECT_EQ(record.status(), c.status);
    EXPECT_NE(record.error().find(c.says), std::string::npos) << record.error();
    EXPECT_TRUE(record.text().empty());
  }
}

}  // namespace
