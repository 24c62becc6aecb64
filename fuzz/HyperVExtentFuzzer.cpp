// Fuzz target: the two Hyper-V extent operations, in both passes, against a
// model of the destination and the sector bitmap.
//
// The input chooses a sector size (a few real ones, odd small ones, 0, or no
// bitmap at all) and a bitmap size, then a sequence of holes, data buffers,
// pass switches, end-of-file buffers, bits the host sets or clears itself,
// item headers and delivery-mode changes. After every call the model must
// agree on the result, the extent offset, every bit of the bitmap and the
// destination bytes. The model works sector chunk by sector chunk: a normal
// pass zeroes hole chunks and marks the sector of each chunk's first byte,
// and copies data whole; a fill-holes-only pass places no hole bytes and
// copies a data chunk only into a marked sector, clearing the mark. A call the
// bitmap cannot serve (no bitmap, sector size 0, a chunk beyond the bitmap)
// fails with code 22 and changes nothing. The callback must never be called
// for Hyper-V data or holes, and no item's stream filter is ever applied.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bitmap/KelpBitMapInfo.h"
#include "fuzz/DiscardingLogWriter.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "handler/DUVBufferHandlerKelpImpl.h"
#include "tests/support/PipelineBuffers.h"

extern const char* const kFuzzTargetName = "Hyper-V extent";

namespace {

constexpr char kUntouched = static_cast<char>(0xEE);
constexpr int kMaxOperations = 256;
constexpr int32_t kRefusedCode = 22;
constexpr uint64_t kBitsPerByte = 8;
constexpr uint8_t kMaxBitmapBytes = 16;
// Sector sizes; the two after them select a sector size of 0 and no bitmap.
constexpr ULONGLONG kSectorSizes[] = {512, 4096, 1, 3, 8, 64};
constexpr size_t kSectorChoices = std::size(kSectorSizes) + 2;
constexpr size_t kZeroSectorChoice = std::size(kSectorSizes);
// Destination room past the last sector the bitmap covers, so runs that reach
// beyond the bitmap are tried.
constexpr ULONGLONG kSectorsPastBitmap = 4;
constexpr size_t kRoomWithoutSectors = 64 * 1024;
constexpr int32_t kWindowsDataType = 2;
constexpr uint8_t kFillPassChoices = 3;  // 0 and 2 select the normal pass

enum Op : uint8_t {
  kHole,      // length (a multiple of the sector size, plus a rest)
  kData,      // length; payload bytes are generated
  kPass,      // fillHolesOnly byte
  kEof,       // ends the extent: offset back to 0
  kSetBit,    // bit number, set by the host itself
  kUnsetBit,  // bit number, cleared by the host itself
  kHeader,    // a Windows item header: its filter must not touch Hyper-V data
  kDelivery,  // callback delivery on or off
  kOpCount
};

bool g_inEof = false;

CNyError callbackOutsideEof(const char*, unsigned long long, unsigned int, void*) {
  check(g_inEof, "callback called for Hyper-V data or a hole");
  return CNyError::Success();
}

struct Model {
  ULONGLONG sectorSize;
  bool hasBitmap;
  std::vector<bool> bits;
  std::vector<char> destination;
  ULONGLONG offset = 0;
  uint32_t version = 0;  // tells apart the payloads of successive data calls

  bool fillPass(const DirectIOContext& context) const {
    return context.fillHolesOnly == kFillHolesOnlyPass;
  }

  // Whether every chunk of a run of `length` bytes from the current offset has
  // a bit; a run of 0 bytes always fits.
  bool runFits(ULONGLONG length) const {
    for (ULONGLONG at = offset; at < offset + length; at += sectorSize) {
      if (at / sectorSize >= bits.size()) return false;
    }
    return true;
  }

  bool usable() const { return hasBitmap && sectorSize != 0; }

  int32_t hole(const DirectIOContext& context, ULONGLONG length) {
    if (!usable() || !runFits(length)) return kRefusedCode;
    if (!fillPass(context)) {
      for (ULONGLONG at = offset; at < offset + length; at += sectorSize) {
        const ULONGLONG chunk = std::min(sectorSize, offset + length - at);
        std::fill_n(destination.begin() + at, chunk, '\0');
        bits[at / sectorSize] = true;
      }
    }
    offset += length;
    return 0;
  }

  int32_t data(const DirectIOContext& context, const std::string& payload) {
    if (!usable()) return kRefusedCode;
    if (!fillPass(context)) {
      std::copy(payload.begin(), payload.end(), destination.begin() + offset);
      offset += payload.size();
      return 0;
    }
    if (!runFits(payload.size())) return kRefusedCode;
    for (ULONGLONG at = 0; at < payload.size(); at += sectorSize) {
      const ULONGLONG chunk = std::min<ULONGLONG>(sectorSize, payload.size() - at);
      const ULONGLONG sector = (offset + at) / sectorSize;
      if (bits[sector]) {
        std::copy_n(payload.begin() + at, chunk, destination.begin() + offset + at);
        bits[sector] = false;
      }
    }
    offset += payload.size();
    return 0;
  }
};

// A run length in sector terms: whole sectors, then a rest below one sector.
uint32_t runLength(FuzzInput& in, ULONGLONG sectorSize) {
  const uint8_t sectors = in.byte() % (kMaxBitmapBytes * kBitsPerByte / 4);
  const uint32_t rest = in.length();
  const ULONGLONG unit = sectorSize == 0 ? 1 : sectorSize;
  return static_cast<uint32_t>(sectors * unit + (rest % unit));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiscardingLogWriter::install();
  FuzzInput in(data, size);
  const size_t sectorChoice = in.byte() % kSectorChoices;
  const uint8_t bitmapBytes = in.byte() % (kMaxBitmapBytes + 1);

  Model model;
  model.hasBitmap = sectorChoice <= kZeroSectorChoice;
  model.sectorSize = sectorChoice < kZeroSectorChoice ? kSectorSizes[sectorChoice] : 0;
  model.bits.assign(model.hasBitmap ? bitmapBytes * kBitsPerByte : 0, false);
  const size_t capacity =
      model.sectorSize == 0 ? kRoomWithoutSectors
                            : (bitmapBytes * kBitsPerByte + kSectorsPastBitmap) * model.sectorSize;
  model.destination.assign(capacity, kUntouched);
  std::vector<char> destination(capacity, kUntouched);

  std::unique_ptr<KelpBitMapInfo> bitmap;
  if (model.hasBitmap) bitmap.reset(new KelpBitMapInfo(bitmapBytes, model.sectorSize));
  DirectIOContext context{};
  context.buffer = destination.data();
  context.bitmap = bitmap.get();
  context.hyperVExtents = 1;
  context.callback = &callbackOutsideEof;
  DUVBufferHandlerKelpImpl handler;
  handler.setContext(&context);
  std::vector<char> eofBuffer = dataBuffer("");

  for (int n = 0; n < kMaxOperations && !in.empty(); ++n) {
    const ULONGLONG offsetBefore = model.offset;
    const uint8_t op = in.byte() % kOpCount;
    switch (op) {
      case kHole: {
        const uint32_t length = runLength(in, model.sectorSize);
        if (model.offset + length > capacity) break;
        std::vector<char> buffer = holeBuffer(length);
        const int32_t expected = model.hole(context, length);
        check(handler.OnBufferPlHole(buffer.data()).code == expected, "hole result");
        break;
      }
      case kData: {
        const uint32_t length = runLength(in, model.sectorSize);
        if (model.offset + length > capacity) break;
        ++model.version;
        std::string payload(length, '\0');
        for (uint32_t i = 0; i < length; ++i) {
          payload[i] = static_cast<char>(model.version * 31 + i % 251);
        }
        std::vector<char> buffer = dataBuffer(payload);
        const int32_t expected = model.data(context, payload);
        check(handler.OnBufferPlData(buffer.data(), length).code == expected, "data result");
        break;
      }
      case kPass:
        context.fillHolesOnly = in.byte() % kFillPassChoices;
        break;
      case kEof:
        g_inEof = true;
        check(handler.OnBufferPlFsEof(eofBuffer.data(), 0).code == 0, "end of file failed");
        g_inEof = false;
        model.offset = 0;
        break;
      case kSetBit:
      case kUnsetBit: {
        // Bit numbers beyond the bitmap are ignored.
        const bool set = op == kSetBit;
        const uint8_t bit = in.byte();
        if (bitmap && set) bitmap->SetBit(bit);
        if (bitmap && !set) bitmap->UnsetBit(bit);
        if (bit < model.bits.size()) model.bits[bit] = set;
        break;
      }
      case kHeader: {
        CXFileHeader h{};
        h.dataType = kWindowsDataType;
        check(handler.OnBufferPlFsHdr(&h).code == 0, "header failed");
        break;
      }
      case kDelivery:
        context.useCallback = in.byte() % 2 == 1 ? kUseCallbackDelivery : 0;
        break;
    }
    check(handler.getExtentOffset() == model.offset, "extent offset differs from the model");
    for (ULONGLONG bit = 0; bit < model.bits.size(); ++bit) {
      check(bitmap->IsBitSet(bit) == model.bits[bit], "bitmap differs from the model");
    }
    const size_t from = std::min(offsetBefore, model.offset);
    const size_t to = std::max(offsetBefore, model.offset);
    check(memcmp(destination.data() + from, model.destination.data() + from, to - from) == 0,
          "destination differs from the model");
  }
  check(destination == model.destination, "destination differs from the model at the end");
  return 0;
}
