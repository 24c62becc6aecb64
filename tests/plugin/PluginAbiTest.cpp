// The plug-in as a host sees it: loaded with dlopen, its factory found with
// dlsym, and every handler operation reached only through the interface.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <memory>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "host/FXErrorUtil.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/HandlerFields.h"
#include "tests/support/HandlerSymbols.h"
#include "driver/session/PluginLoader.h"

namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 plus the
// byte offset of its slot in the virtual table.
template <typename MemberFn>
ptrdiff_t slotOf(MemberFn fn) {
  ptrdiff_t raw;
  static_assert(sizeof(fn) == 2 * sizeof raw, "Itanium member pointer");
  memcpy(&raw, &fn, sizeof raw);
  return (raw - 1) / static_cast<ptrdiff_t>(sizeof(void*));
}

TEST(PluginAbi, InterfaceSlotsAreInHostOrder) {
  using I = DUVBufferHandlerDirectIOImpl;
  using K = DUVBufferHandlerKelpImpl;
  // Slots 0 and 1 hold the complete and deleting destructors.
  EXPECT_EQ(slotOf(&I::setJobID), 2);
  EXPECT_EQ(slotOf(&I::setDestination), 3);
  EXPECT_EQ(slotOf(&I::OnBufferPlFsHdr), 4);
  EXPECT_EQ(slotOf(&I::OnBufferPlData), 5);
  EXPECT_EQ(slotOf(&I::OnBufferPlHole), 6);
  EXPECT_EQ(slotOf(&I::OnBufferPlFsOptHdr), 7);
  EXPECT_EQ(slotOf(&I::OnError), 8);
  EXPECT_EQ(slotOf(&I::OnBufferPlFsEof), 9);
  EXPECT_EQ(slotOf(&K::OnBufferPlHoleHyperVExtent), 10);
  EXPECT_EQ(slotOf(&K::OnBufferPlDataHyperVExtent), 11);
}

class LoadedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plugin.load(KELP_PLUGIN_PATH)) << plugin.error();
    handler.reset(plugin.openHandler());
    ASSERT_NE(handler, nullptr);
    handler->setContext(&context);
  }
  void TearDown() override { handler.reset(); }

  CapturingLogWriter::Scope log{5};
  PluginLoader plugin;
  DirectIOContext context{};
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> handler;
};

// Each slot of the live object's virtual table holds the exported operation
// of that name: the host's calls by slot land where they should.
TEST_F(LoadedPlugin, VirtualTableSlotsHoldTheExportedOperations) {
  void* const* vtable = *reinterpret_cast<void* const* const*>(handler.get());
  size_t slot = kFirstOperationSlot;
  for (const char* expected : kHandlerOperationSymbols) {
    Dl_info info{};
    ASSERT_NE(dladdr(vtable[slot], &info), 0) << "slot " << slot;
    ASSERT_NE(info.dli_sname, nullptr) << "slot " << slot;
    EXPECT_STREQ(info.dli_sname, expected) << "slot " << slot;
    EXPECT_EQ(info.dli_saddr, vtable[slot]) << "slot " << slot;
    ++slot;
  }
}

TEST_F(LoadedPlugin, FreshHandlerHasItsInitialState) {
  // Through the interface only: the host sees context null until it attaches
  // one, and the handler's fields follow at fixed offsets.
  std::unique_ptr<DUVBufferHandlerDirectIOImpl> fresh(plugin.openHandler());
  EXPECT_EQ(fresh->getContext(), nullptr);
  expectFreshHandler(fresh.get());
}

TEST_F(LoadedPlugin, FrameOperationsSucceedAndLogNothing) {
  handler->setJobID(9223372036854775807LL);
  char text[] = "/restore/x";
  EXPECT_EQ(handler->setDestination(text).code, 0);
  EXPECT_EQ(context.destination, text);
  EXPECT_EQ(handler->setDestination(nullptr).code, 0);
  EXPECT_EQ(context.destination, nullptr);
  EXPECT_EQ(handler->OnBufferPlFsOptHdr(nullptr, 0).code, 0);
  EXPECT_EQ(handler->OnError(FXErrorUtil::ErrorWin32({"f", "g", 1}, 22)).code, 0);
  EXPECT_TRUE(log->messages().empty());
}

}  // namespace
