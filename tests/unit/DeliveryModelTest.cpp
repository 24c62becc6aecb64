// Long random call sequences against a small model of the extent offset and
// the destination bytes, in memory and callback delivery.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "handler/DUVBufferHandlerKelpImpl.h"
#include "tests/support/CapturingLogWriter.h"
#include "tests/support/PipelineBuffers.h"

namespace {

constexpr size_t kExtentCapacity = 8192;
constexpr size_t kMaxChunk = 700;

// The host side of callback delivery: writes each chunk into its own image at
// the offset it was given, as a host writing a file would.
CNyError writeToImage(const char* data, unsigned long long offset, unsigned int length,
                      void* image) {
  memcpy(static_cast<char*>(image) + offset, data, length);
  return CNyError::Success();
}

TEST(DeliveryModel, RandomSequencesMatchTheModel) {
  CapturingLogWriter::Scope log(0);
  std::mt19937 random(20261212);
  for (int round = 0; round < 50; ++round) {
    std::vector<char> memoryA(kExtentCapacity, 'a'), memoryB(kExtentCapacity, 'b');
    std::vector<char> image(kExtentCapacity, 'c');
    // The model: one expected image per destination and the running offset.
    std::vector<char> expectA = memoryA, expectB = memoryB, expectImage = image;
    unsigned long long offset = 0;

    DirectIOContext context{};
    DUVBufferHandlerKelpImpl handler;
    handler.setContext(&context);
    context.callback = &writeToImage;
    context.callbackData = image.data();
    int64_t reported = 0;

    for (int step = 0; step < 200; ++step) {
      const bool toA = random() % 2 == 0;
      context.buffer = toA ? memoryA.data() : memoryB.data();
      context.useCallback = static_cast<unsigned char>(random() % 3);  // 0, 1 or 2
      std::vector<char>& expect = context.useCallback == 1 ? expectImage : toA ? expectA : expectB;
      const unsigned int n = random() % kMaxChunk;
      // Close the extent before it could outgrow the destination.
      const int op = offset + 2 * kMaxChunk >= kExtentCapacity ? 2 : static_cast<int>(random() % 5);

      std::string bytes(n, '\0');
      if (op != 1) {
        for (char& b : bytes) b = static_cast<char>(random());
      }
      std::vector<char> buffer = op == 1 ? holeBuffer(n) : dataBuffer(bytes);
      memcpy(expect.data() + offset, bytes.data(), n);
      offset += n;

      CNyError result;
      if (op == 1) {
        result = handler.OnBufferPlHole(buffer.data());
      } else if (op == 2) {
        context.extentSize = random() % 2 ? &reported : nullptr;
        reported = -7;
        result = handler.OnBufferPlFsEof(buffer.data(), n);
        if (context.extentSize != nullptr) {
          ASSERT_EQ(reported, static_cast<int64_t>(offset));
        }
        offset = 0;
      } else {
        result = handler.OnBufferPlData(buffer.data(), n);
      }
      ASSERT_EQ(result.code, 0);
      ASSERT_EQ(handler.getExtentOffset(), offset) << "round " << round << " step " << step;
    }
    EXPECT_EQ(memoryA, expectA) << "round " << round;
    EXPECT_EQ(memoryB, expectB) << "round " << round;
    EXPECT_EQ(image, expectImage) << "round " << round;
  }
}

}  // namespace
