// Which EA names a Samba share would take for its own attributes: the ones
// that must be refused rather than restored as user.NAME, where Samba would
// hide them from clients or read them as its own data.
#include <gtest/gtest.h>

#include <string>

#include "driver/targets/SambaMetadataWriter.h"

namespace {

TEST(SambaMetadataWriter, TakesSambasOwnNamesInAnyCaseAndNothingElse) {
  struct Case {
    const char* name;
    bool samba;
  };
  const Case cases[] = {
      {"DOSATTRIB", true},   {"dosattrib", true},       {"SmbReparse", true},
      {"SMBREPARSE", true},  {"SAMBA_PAI", true},       {"samba_streams", true},
      {"DosStream.x", true}, {"DOSSTREAM.", true},      {"dosstream.a:$DATA", true},
      {"DOSATTRIB2", false}, {"DOSATTRI", false},       {"DosStream", false},
      {"DosStreamX", false}, {"KELP.DOSATTRIB", false}, {"SmbReparseX", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SambaMetadataWriter::isSambaAttribute(c.name), c.samba) << "'" << c.name << "'";
}

}  // namespace
