// The plug-in file as the dynamic linker and a deployment see it: the exact
// exported names, the host libraries it needs and finds through $ORIGIN, and
// its build record.
#include <elf.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tests/support/ElfFile.h"
#include "tests/support/HandlerSymbols.h"

namespace {

const std::set<std::string>& expectedExports() {
  static const std::set<std::string> names = [] {
    std::set<std::string> all = {
        "OpenDirectIOBufferHandler",
        // KelpBitMapInfo: constructors, destructors, the bit operations and
        // GetLock, with its virtual table and type information.
        "_ZN14KelpBitMapInfoC1Eyy",
        "_ZN14KelpBitMapInfoC2Eyy",
        "_ZN14KelpBitMapInfoD0Ev",
        "_ZN14KelpBitMapInfoD1Ev",
        "_ZN14KelpBitMapInfoD2Ev",
        "_ZN14KelpBitMapInfo8IsBitSetEy",
        "_ZN14KelpBitMapInfo6SetBitEy",
        "_ZN14KelpBitMapInfo8UnsetBitEy",
        "_ZN14KelpBitMapInfo7GetLockEv",
        "_ZTV14KelpBitMapInfo",
        "_ZTI14KelpBitMapInfo",
        "_ZTS14KelpBitMapInfo",
        // WindowsKelpDataRestore: the five member functions, not its constructor.
        "_ZN22WindowsKelpDataRestore13getBackupDataEPKcjRSt6vectorIcSaIcEE",
        "_ZN22WindowsKelpDataRestore5parseEPKcj",
        "_ZN22WindowsKelpDataRestore11parseHeaderEPKcj",
        "_ZN22WindowsKelpDataRestore10handleDataEPKcj",
        "_ZN22WindowsKelpDataRestore13handleInvalidEPKcj",
    };
    // DUVBufferHandlerKelpImpl: the ten operations, not its constructors.
    all.insert(std::begin(kHandlerOperationSymbols), std::end(kHandlerOperationSymbols));
    return all;
  }();
  return names;
}

// Defined names the toolchain adds to every shared object.
const std::set<std::string> kToolchainNames = {"_init", "_fini"};

class PluginElf : public ::testing::Test {
 protected:
  ElfFile elf{KELP_PLUGIN_PATH};
};

TEST_F(PluginElf, ExportsExactlyTheHostInterface) {
  ASSERT_TRUE(elf.ok());
  std::set<std::string> exported;
  for (const std::string& name : elf.definedDynamicSymbols()) {
    if (!kToolchainNames.count(name)) exported.insert(name);
  }
  for (const std::string& name : expectedExports()) {
    EXPECT_TRUE(exported.count(name)) << "missing export " << name;
  }
  for (const std::string& name : exported) {
    EXPECT_TRUE(expectedExports().count(name)) << "unexpected export " << name;
  }
}

TEST_F(PluginElf, ImportsTheHostServicesItUses) {
  ASSERT_TRUE(elf.ok());
  for (const char* name :
       {"g_ptrLogWriter", "_ZN8CNyErrorD1Ev", "_ZN11FXErrorUtil10ErrorWin32ERK14FXCodeLocationj",
        "_ZN16WinStreamRestoreC2Ev", "_ZTV20WinStreamRestoreFSDM",
        "_ZN20WinStreamRestoreFSDM13getBackupDataEPKcjRSt6vectorIcSaIcEE",
        "_ZN18ZrCriticalSectionHC1Ev", "_ZN18ZrCriticalSectionHD1Ev",
        "_ZN18ZrCriticalSectionH5enterEb", "_ZN18ZrCriticalSectionH5leaveEv"}) {
    EXPECT_TRUE(elf.undefinedDynamicSymbols().count(name)) << "missing import " << name;
  }
}

TEST_F(PluginElf, NeedsTheHostLibrariesAndFindsThemBesideItself) {
  ASSERT_TRUE(elf.ok());
  for (const char* lib : {"libDUVService.so", "libZrLib.so", "libNyUtils.so"}) {
    EXPECT_NE(std::find(elf.needed().begin(), elf.needed().end(), lib), elf.needed().end())
        << "missing DT_NEEDED " << lib;
  }
  EXPECT_EQ(elf.runpath(), "$ORIGIN");
  EXPECT_EQ(elf.rpath(), "");
}

TEST_F(PluginElf, CarriesANonLoadedBuildRecord) {
  ASSERT_TRUE(elf.ok());
  ASSERT_TRUE(elf.hasSection("ZrVersion"));
  EXPECT_EQ(elf.sectionFlags("ZrVersion") & SHF_ALLOC, 0u);
  const std::string record = elf.sectionContents("ZrVersion");
  EXPECT_EQ(record.size(), 34u);
  EXPECT_TRUE(std::regex_match(
      record, std::regex(R"(\d{2}\.\d{2}\.\d{3}\.\d{5} \d{2}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\n)")))
      << record;
}

}  // namespace
