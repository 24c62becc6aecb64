#include "DUVBufferHandlerKelpImpl.h"

#include <limits.h>
#include <string.h>

#include "FXErrorUtil.h"
#include "KelpBitMapInfo.h"
#include "KelpLog.h"
#include "PipelineBuffer.h"

DUVBufferHandlerKelpImpl::DUVBufferHandlerKelpImpl() : jobId(-1), extentOffset(0) {}

DUVBufferHandlerKelpImpl::~DUVBufferHandlerKelpImpl() = default;

void DUVBufferHandlerKelpImpl::setJobID(long long id) { jobId = id; }

CNyError DUVBufferHandlerKelpImpl::setDestination(const char* destination) {
  context->destination = destination;
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsOptHdr(void*, unsigned int) {
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnError(const CNyError&) { return CNyError::Success(); }

// ---- Item header and stream filter selection ----

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsHdr(CXFileHeader*) { return CNyError::Success(); }

// ---- Data, hole and end-of-extent delivery ----

CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void*, unsigned int) {
  return CNyError::Success();
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlHole(void*) { return CNyError::Success(); }

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsEof(void*, unsigned int) {
  return CNyError::Success();
}

// ---- Hyper-V extent merge ----

namespace {

const char kHoleHyperVFunction[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlHoleHyperVExtent(void*)";
const char kDataHyperVFunction[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlDataHyperVExtent(void*, unsigned int)";
const char kHyperVErrorFile[] = "DUVBufferHandlerKelpImpl";

constexpr int kHoleHyperVInfoLine = 432;
constexpr int kDataHyperVInfoLine = 556;

struct HyperVFailureLines {
  int noBitmapMessage;
  int noBitmapFailure;
  int noSectorSizeMessage;
  int noSectorSizeFailure;
  int beyondBitmapMessage;
  int beyondBitmapFailure;
};

constexpr HyperVFailureLines kHoleHyperVFailureLines = {437, 438, 441, 442, 446, 447};
constexpr HyperVFailureLines kDataHyperVFailureLines = {561, 562, 565, 566, 570, 571};

constexpr unsigned int kHyperVInvalidSetupCode = 22;
constexpr ULONGLONG kSectorBitsPerByte = 8;

// Whether the bitmap has a bit for the sector of every chunk that a run of
// `length` bytes from `offset` begins (chunks begin at offset + k * S), and
// the run ends within the 64-bit extent.
bool runFitsBitmap(KelpBitMapInfo* bitmap, ULONGLONG offset, ULONGLONG length,
                   ULONGLONG sectorSize) {
  if (length == 0) return true;
  if (offset > ULLONG_MAX - length) return false;
  const ULONGLONG lastChunkStart = offset + (length - 1) / sectorSize * sectorSize;
  return lastChunkStart / sectorSize / kSectorBitsPerByte < bitmap->Size();
}

// What both operations need before they place anything: a bitmap with a
// nonzero sector size and, when the run uses the bitmap, a bit for each of its
// chunks. On success stores the sector size; otherwise writes the reason at
// level -1 and stores the failure (code 22) for the caller to return.
bool checkHyperVSetup(KelpBitMapInfo* bitmap, ULONGLONG offset, ULONGLONG length,
                      bool runUsesBitmap, const char* function, const HyperVFailureLines& lines,
                      ULONGLONG* sectorSize, CNyError* failure) {
  if (bitmap == nullptr) {
    KELP_LOG(kLogError, function, lines.noBitmapMessage, "ERROR: Sector bitmap pointer is NULL.");
    *failure = FXErrorUtil::ErrorWin32(
        FXCodeLocation{kHyperVErrorFile, function, lines.noBitmapFailure}, kHyperVInvalidSetupCode);
    return false;
  }
  *sectorSize = bitmap->GetSectorSize();
  if (*sectorSize == 0) {
    KELP_LOG(kLogError, function, lines.noSectorSizeMessage,
             "ERROR: Sector size of the bitmap is 0.");
    *failure = FXErrorUtil::ErrorWin32(
        FXCodeLocation{kHyperVErrorFile, function, lines.noSectorSizeFailure},
        kHyperVInvalidSetupCode);
    return false;
  }
  if (runUsesBitmap && !runFitsBitmap(bitmap, offset, length, *sectorSize)) {
    KELP_LOG(kLogError, function, lines.beyondBitmapMessage,
             "ERROR: Sector bitmap of [%llu] bytes has no bit for a run of [%llu] bytes at extent "
             "offset [%llu] with sector size [%llu].",
             bitmap->Size(), length, offset, *sectorSize);
    *failure = FXErrorUtil::ErrorWin32(
        FXCodeLocation{kHyperVErrorFile, function, lines.beyondBitmapFailure},
        kHyperVInvalidSetupCode);
    return false;
  }
  return true;
}

}  // namespace

CNyError DUVBufferHandlerKelpImpl::OnBufferPlHoleHyperVExtent(void* pipelineBuffer) {
  CNyError result = CNyError::Success();
  const bool fillHolesOnly = context->fillHolesOnly == kFillHolesOnlyPass;
  const ULONGLONG holeLength = pipelineHoleLength(pipelineBuffer);
  KELP_LOG(kLogInfo, kHoleHyperVFunction, kHoleHyperVInfoLine, "INFO: Received a Hole of size [%d]",
           static_cast<int>(holeLength));

  KelpBitMapInfo* const bitmap = context->bitmap;
  ULONGLONG sectorSize = 0;
  if (!checkHyperVSetup(bitmap, extentOffset, holeLength, true, kHoleHyperVFunction,
                        kHoleHyperVFailureLines, &sectorSize, &result)) {
    return result;
  }

  if (fillHolesOnly) {
    // The sectors stay as the newer pass left them, marked or filled.
    extentOffset += holeLength;
    return result;
  }

  // Zero each chunk and mark the sector that holds its first byte. Chunk k
  // begins at offset + k * S, so its sector is the first chunk's plus k.
  char* const destination = context->buffer;
  ULONGLONG offset = extentOffset;
  ULONGLONG sector = offset / sectorSize;
  ULONGLONG remaining = holeLength;
  while (remaining != 0) {
    const ULONGLONG chunk = remaining < sectorSize ? remaining : sectorSize;
    memset(destination + offset, 0, chunk);
    bitmap->SetBit(sector);
    remaining -= chunk;
    offset += chunk;
    ++sector;
  }
  extentOffset = offset;
  return result;
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlDataHyperVExtent(void* pipelineBuffer,
                                                              unsigned int length) {
  CNyError result = CNyError::Success();
  KELP_LOG(kLogInfo, kDataHyperVFunction, kDataHyperVInfoLine, "received a call back from DUV");
  const char* source = pipelinePayload(pipelineBuffer);
  const bool fillHolesOnly = context->fillHolesOnly == kFillHolesOnlyPass;

  KelpBitMapInfo* const bitmap = context->bitmap;
  ULONGLONG sectorSize = 0;
  if (!checkHyperVSetup(bitmap, extentOffset, length, fillHolesOnly, kDataHyperVFunction,
                        kDataHyperVFailureLines, &sectorSize, &result)) {
    return result;
  }

  char* const destination = context->buffer;
  if (!fillHolesOnly) {
    memcpy(destination + extentOffset, source, length);
    extentOffset += length;
    return result;
  }

  // Copy a chunk only into a sector still marked as a hole, then clear the
  // mark so that older data never overwrites it. Test and clear are separate
  // lock holds; the copy runs outside the lock.
  ULONGLONG offset = extentOffset;
  ULONGLONG sector = offset / sectorSize;
  ULONGLONG remaining = length;
  while (remaining != 0) {
    const ULONGLONG chunk = remaining < sectorSize ? remaining : sectorSize;
    if (bitmap->IsBitSet(sector)) {
      memcpy(destination + offset, source, chunk);
      bitmap->UnsetBit(sector);
    }
    remaining -= chunk;
    offset += chunk;
    source += chunk;
    ++sector;
  }
  extentOffset = offset;
  return result;
}
