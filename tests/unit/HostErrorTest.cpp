// What the plug-in relies on of the host's error objects.
#include <gtest/gtest.h>

#include "host/CNyError.h"
#include "host/FXErrorPrivate.h"
#include "host/FXErrorUtil.h"

namespace {

TEST(HostError, SuccessIsCodeZeroWithNoPayload) {
  CNyError ok = CNyError::Success();
  EXPECT_EQ(ok.code, 0);
  EXPECT_FALSE(ok.payload);
}

TEST(HostError, ErrorWin32KeepsCodeAndLocationAndCopiesShareThePayload) {
  static const char kFunction[] = "virtual CNyError X::f()";
  CNyError failure = FXErrorUtil::ErrorWin32({"DUVBufferHandlerKelpImpl", kFunction, 408}, 22);
  EXPECT_EQ(failure.code, 22);
  ASSERT_TRUE(failure.payload);
  EXPECT_STREQ(failure.payload->location.file, "DUVBufferHandlerKelpImpl");
  EXPECT_EQ(failure.payload->location.function, kFunction);
  EXPECT_EQ(failure.payload->location.line, 408);
  EXPECT_EQ(failure.payload->code, 22u);

  CNyError copy = failure;
  EXPECT_EQ(copy.payload.get(), failure.payload.get());
  EXPECT_EQ(failure.payload.use_count(), 2);

  // A filter's -1 arrives as the unsigned code 4294967295 and reads back as -1.
  CNyError wide = FXErrorUtil::ErrorWin32({"f", "g", 1}, 4294967295u);
  EXPECT_EQ(static_cast<unsigned int>(wide.code), 4294967295u);
}

}  // namespace
