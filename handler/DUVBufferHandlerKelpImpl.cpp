#include "handler/DUVBufferHandlerKelpImpl.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

#include "bitmap/KelpBitMapInfo.h"
#include "bitmap/KelpBitMapInfoInline.h"
#include "common/BackupStreamFormat.h"
#include "common/KelpLog.h"
#include "handler/PipelineBuffer.h"
#include "host/FXErrorUtil.h"

namespace {

// File text of every failure location this handler reports.
constexpr const char* kFileText = "DUVBufferHandlerKelpImpl";

constexpr const char* kHoleFunction =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlHole(void*)";
constexpr const char* kDataFunction =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void*, unsigned int)";
constexpr const char* kEofFunction =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsEof(void*, unsigned int)";

// Source lines of the delivery messages and failures.
constexpr int kHoleReceivedLine = 389;
constexpr int kHoleSizeLine = 396;
constexpr int kHoleNullBufferLine = 403;
constexpr int kHoleNullBufferErrorLine = 404;
constexpr int kHoleNullCallbackLine = 407;
constexpr int kHoleNullCallbackErrorLine = 408;
constexpr int kHoleNoZeroBlockLine = 414;
constexpr int kHoleNoZeroBlockErrorLine = 415;
constexpr int kDataReceivedLine = 477;
constexpr int kDataFilterFailedLine = 487;
constexpr int kDataFilterFailedErrorLine = 488;
constexpr int kDataNullBufferLine = 532;
constexpr int kDataNullBufferErrorLine = 533;
constexpr int kDataNullCallbackLine = 536;
constexpr int kDataNullCallbackErrorLine = 537;
constexpr int kEofReceivedLine = 612;
constexpr int kEofNullBufferLine = 625;
constexpr int kEofNullBufferErrorLine = 626;
constexpr int kEofNullCallbackLine = 629;
constexpr int kEofNullCallbackErrorLine = 630;
constexpr int kEofSizeMismatchLine = 641;

// Windows-style codes of the handler's own failures.
constexpr unsigned int kErrorInvalidArgument = 22;  // no callback, no destination
constexpr unsigned int kErrorOutOfMemory = 12;      // no zero block for a hole

// Item header: data types whose items carry a Windows backup stream (the flag
// bit that turns their filter off is kItemNoStreamFilterFlag).
constexpr int32_t kWindowsDataTypes[] = {2,  3,  21, 24, 27, 34,  35,  39,  46,  48,  62,  63, 64,
                                         65, 66, 67, 93, 94, 200, 208, 209, 210, 211, 212, 213};

bool isWindowsDataType(int32_t dataType) {
  return std::find(std::begin(kWindowsDataTypes), std::end(kWindowsDataTypes), dataType) !=
         std::end(kWindowsDataTypes);
}

CNyError failure(const char* function, int line, unsigned int code) {
  return FXErrorUtil::ErrorWin32(FXCodeLocation{kFileText, function, line}, code);
}

// Where a delivery operation reports its own failures.
struct DeliverySite {
  const char* function;
  int nullBufferLine;
  int nullBufferErrorLine;
  int nullCallbackLine;
  int nullCallbackErrorLine;
};

constexpr DeliverySite kHoleSite{kHoleFunction, kHoleNullBufferLine, kHoleNullBufferErrorLine,
                                 kHoleNullCallbackLine, kHoleNullCallbackErrorLine};
constexpr DeliverySite kDataSite{kDataFunction, kDataNullBufferLine, kDataNullBufferErrorLine,
                                 kDataNullCallbackLine, kDataNullCallbackErrorLine};
constexpr DeliverySite kEofSite{kEofFunction, kEofNullBufferLine, kEofNullBufferErrorLine,
                                kEofNullCallbackLine, kEofNullCallbackErrorLine};

// The failure of memory delivery without a destination: the message at
// level -1, then code 22 at the site's lines. Hyper-V extent mode, which
// always writes into the buffer, reports it the same way.
CNyError nullBufferFailure(const DeliverySite& site) {
  KELP_LOG(kLogError, site.function, site.nullBufferLine,
           "ERROR: Destination buffer pointer is NULL.");
  return failure(site.function, site.nullBufferErrorLine, kErrorInvalidArgument);
}

// The outcome of placing one chunk: `placed` is false when the handler's own
// failure ended the operation before anything was placed.
struct Placement {
  bool placed;
  CNyError result;
};

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};

// Places a chunk of n bytes at the running extent offset: the bytes at `data`,
// or n zero bytes when `data` is null. Memory delivery copies or zero-fills at
// buffer + extentOffset; callback delivery hands the chunk to the callback and
// passes its result on. The offset advances by n whenever the chunk was placed,
// whatever the callback returned; a failure of the handler's own leaves it.
Placement placeChunk(const DirectIOContext& context, unsigned long long& extentOffset,
                     const char* data, unsigned int n, const DeliverySite& site) {
  if (context.useCallback != kUseCallbackDelivery) {
    if (context.buffer == nullptr && n > 0) return {false, nullBufferFailure(site)};
    if (n > 0) {
      char* target = context.buffer + extentOffset;
      if (data != nullptr) {
        memcpy(target, data, n);
      } else {
        memset(target, 0, n);
      }
    }
    extentOffset += n;
    return {true, CNyError::Success()};
  }

  if (context.callback == nullptr) {
    KELP_LOG(kLogError, site.function, site.nullCallbackLine,
             "ERROR: Call back function pointer is NULL.");
    return {false, failure(site.function, site.nullCallbackErrorLine, kErrorInvalidArgument)};
  }
  std::unique_ptr<char, FreeDeleter> zeros;
  if (data == nullptr) {
    // One zero-filled block for the whole hole, freed when the call returns
    // (or throws). At least one byte, so that a hole of length 0 still gets a
    // valid pointer.
    zeros.reset(static_cast<char*>(calloc(n > 0 ? n : 1, 1)));
    if (!zeros) {
      KELP_LOG(kLogError, kHoleFunction, kHoleNoZeroBlockLine,
               "ERROR: Cannot allocate %u bytes of zero-filled memory for a hole.", n);
      return {false, failure(kHoleFunction, kHoleNoZeroBlockErrorLine, kErrorOutOfMemory)};
    }
    data = zeros.get();
  }
  CNyError result = context.callback(data, extentOffset, n, context.callbackData);
  extentOffset += n;
  return {true, result};
}

// The deleter of an item's stream filter. Besides destroying the filter it
// holds the byte vector that takes the filter's output, so that the storage
// of one call is reused by the next call of the same item instead of being
// allocated afresh each time; it goes with the filter at the next item header
// or when the handler is destroyed. Copies are made only while the vector is
// still empty, so copying never allocates.
struct FilterOwner {
  void operator()(WinStreamRestoreFSDM* filter) const { delete filter; }
  std::vector<char> output;
};

// The filter output storage of one OnBufferPlData call, borrowed from the
// item's FilterOwner for the length of the call and handed back at its end
// (also when the filter or the callback throws). While borrowed it belongs to
// this call alone, so a callback that calls the handler again cannot clear or
// free the bytes it is reading. It goes back to whatever filter is installed
// at the end, if that one has no storage of its own; without a FilterOwner
// the storage is this call's own.
class BorrowedOutput {
 public:
  explicit BorrowedOutput(const boost::shared_ptr<WinStreamRestoreFSDM>& filter) : filter_(filter) {
    if (FilterOwner* owner = boost::get_deleter<FilterOwner>(filter_)) storage_.swap(owner->output);
    storage_.clear();
  }
  ~BorrowedOutput() {
    FilterOwner* owner = boost::get_deleter<FilterOwner>(filter_);
    if (owner != nullptr && owner->output.capacity() == 0) owner->output.swap(storage_);
  }
  BorrowedOutput(const BorrowedOutput&) = delete;
  BorrowedOutput& operator=(const BorrowedOutput&) = delete;

  std::vector<char>& bytes() { return storage_; }

 private:
  const boost::shared_ptr<WinStreamRestoreFSDM>& filter_;
  std::vector<char> storage_;
};

}  // namespace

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

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsHdr(CXFileHeader* header) {
  // The previous item's filter goes first, so a new item never inherits its
  // parse state and a failed allocation below leaves no filter behind.
  streamFilter.reset();
  if (!isWindowsDataType(header->dataType)) return CNyError::Success();
  if ((header->flags & kItemNoStreamFilterFlag) != 0) return CNyError::Success();
  // Should the shared pointer's bookkeeping not be allocated, the deleter
  // destroys the new filter and bad_alloc passes on with no filter installed.
  streamFilter.reset(new WinStreamRestoreFSDM(), FilterOwner());
  return CNyError::Success();
}

// ---- Data, hole and end-of-extent delivery ----

CNyError DUVBufferHandlerKelpImpl::OnBufferPlData(void* pipelineBuffer, unsigned int length) {
  if (context->hyperVExtents != 0) return OnBufferPlDataHyperVExtent(pipelineBuffer, length);
  KELP_LOG(kLogInfo, kDataFunction, kDataReceivedLine, "received a call back from DUV");

  const char* chunk = pipelinePayload(pipelineBuffer);
  unsigned int chunkLength = length;
  if (!streamFilter)
    return placeChunk(*context, extentOffset, chunk, chunkLength, kDataSite).result;

  // The filter's output lives until this call returns, so the copy or the
  // callback reads it in place. It is handed to the filter empty, in storage
  // kept from the item's previous call.
  BorrowedOutput filtered(streamFilter);
  const int status = streamFilter->getBackupData(chunk, length, filtered.bytes());
  if (status != 0) {
    KELP_LOG_ALWAYS(kDataFunction, kDataFilterFailedLine, "Failed to get windows backup data.");
    return failure(kDataFunction, kDataFilterFailedErrorLine, static_cast<unsigned int>(status));
  }
  if (filtered.bytes().empty()) return CNyError::Success();
  chunk = filtered.bytes().data();
  chunkLength = static_cast<unsigned int>(filtered.bytes().size());
  return placeChunk(*context, extentOffset, chunk, chunkLength, kDataSite).result;
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlHole(void* pipelineBuffer) {
  if (context->hyperVExtents != 0) return OnBufferPlHoleHyperVExtent(pipelineBuffer);
  KELP_LOG(kLogInfo, kHoleFunction, kHoleReceivedLine, "received a call back from DUV");
  const uint32_t holeLength = pipelineHoleLength(pipelineBuffer);
  KELP_LOG(kLogInfo, kHoleFunction, kHoleSizeLine, "received a Hole of size [%d]",
           static_cast<int>(holeLength));
  return placeChunk(*context, extentOffset, nullptr, holeLength, kHoleSite).result;
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlFsEof(void* pipelineBuffer, unsigned int length) {
  KELP_LOG(kLogInfo, kEofFunction, kEofReceivedLine, "received a call back from DUV");
  Placement placement =
      placeChunk(*context, extentOffset, pipelinePayload(pipelineBuffer), length, kEofSite);
  if (!placement.placed) return placement.result;

  // extentOffset is now the actual size of the extent.
  if (context->extentSize != nullptr) {
    const int64_t expected = *context->extentSize;
    if (static_cast<unsigned long long>(expected) != extentOffset) {
      KELP_LOG(kLogInfo, kEofFunction, kEofSizeMismatchLine,
               "INFO: Expected Extent Size [%ld] [v/s] actual Extent Size  [%lu]",
               static_cast<long>(expected), static_cast<unsigned long>(extentOffset));
    }
    *context->extentSize = static_cast<int64_t>(extentOffset);
  }
  extentOffset = 0;
  return placement.result;
}

// ---- Hyper-V extent merge ----

namespace {

const char kHoleHyperVFunction[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlHoleHyperVExtent(void*)";
const char kDataHyperVFunction[] =
    "virtual CNyError DUVBufferHandlerKelpImpl::OnBufferPlDataHyperVExtent(void*, unsigned int)";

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
                      ULONGLONG* sectorSize, CNyError* error) {
  if (bitmap == nullptr) {
    KELP_LOG(kLogError, function, lines.noBitmapMessage, "ERROR: Sector bitmap pointer is NULL.");
    *error = failure(function, lines.noBitmapFailure, kErrorInvalidArgument);
    return false;
  }
  *sectorSize = bitmap->GetSectorSize();
  if (*sectorSize == 0) {
    KELP_LOG(kLogError, function, lines.noSectorSizeMessage,
             "ERROR: Sector size of the bitmap is 0.");
    *error = failure(function, lines.noSectorSizeFailure, kErrorInvalidArgument);
    return false;
  }
  if (runUsesBitmap && !runFitsBitmap(bitmap, offset, length, *sectorSize)) {
    KELP_LOG(kLogError, function, lines.beyondBitmapMessage,
             "ERROR: Sector bitmap of [%llu] bytes has no bit for a run of [%llu] bytes at extent "
             "offset [%llu] with sector size [%llu].",
             bitmap->Size(), length, offset, *sectorSize);
    *error = failure(function, lines.beyondBitmapFailure, kErrorInvalidArgument);
    return false;
  }
  return true;
}

// The per-sector loops of the two passes, kept out of line so that the loop
// holds its counters in registers: inlined into the handlers, which keep more
// values live across the lock's calls, the write positions went to the stack
// and every sector waited on them. Chunk k begins at `done` = k * S from the
// run's start (chunks are min(left, S), so a huge S still ends the loop) and
// belongs to sector first + k; the caller has proved that every such sector
// has a bit and that the run ends within the extent.

// Every bit operation's lock waits until the stores before it have reached
// the cache, so a chunk's memset or memcpy that has to fetch its lines from
// memory, or take them from another processor's cache, stalls the lock right
// after it. The loops therefore ask for the lines they will touch this far
// ahead of the chunk they place, the destination's for writing: PREFETCHW
// also takes the lines out of other processors' caches, and the x86-64
// processors that predate it execute it as a no-op.
#define KELP_WITH_PREFETCHW __attribute__((target("prfchw")))
constexpr ULONGLONG kPrefetchDistance = 4096;
constexpr ULONGLONG kCacheLineBytes = 64;
constexpr int kPrefetchRead = 0;
constexpr int kPrefetchWrite = 1;
constexpr int kPrefetchKeep = 3;  // keep in every cache level

// Prefetches, for reading or writing, the lines of `bytes` that the chunk
// kPrefetchDistance after [done, done + chunk) covers, within the run's
// `length`. A prefetch reads nothing and never faults.
template <int kAccess>
KELP_WITH_PREFETCHW inline void prefetchAhead(const char* bytes, ULONGLONG done, ULONGLONG chunk,
                                              ULONGLONG length) {
  // Runs are at most 2^32 bytes long, so none of these sums wraps.
  const ULONGLONG from = done + kPrefetchDistance;
  if (from >= length) return;
  const ULONGLONG to = from + chunk < length ? from + chunk : length;
  for (ULONGLONG at = from; at < to; at += kCacheLineBytes) {
    __builtin_prefetch(bytes + at, kAccess, kPrefetchKeep);
  }
}

// Normal-pass hole: zero each chunk and mark its sector.
KELP_WITH_PREFETCHW __attribute__((noinline)) void zeroAndMarkSectors(KelpBitMapInfo* bitmap,
                                                                      char* target,
                                                                      ULONGLONG length,
                                                                      ULONGLONG sectorSize,
                                                                      ULONGLONG sector) {
  for (ULONGLONG done = 0, chunk; done < length; done += chunk, ++sector) {
    chunk = length - done < sectorSize ? length - done : sectorSize;
    prefetchAhead<kPrefetchWrite>(target, done, chunk, length);
    memset(target + done, 0, chunk);
    bitmap->SetBitInline(sector);
  }
}

// Fill-pass data: copy a chunk only into a sector still marked as a hole,
// then clear the mark so that older data never overwrites it. Test and clear
// are separate lock holds; the copy runs outside the lock.
KELP_WITH_PREFETCHW __attribute__((noinline)) void fillMarkedSectors(
    KelpBitMapInfo* bitmap, char* target, const char* source, ULONGLONG length,
    ULONGLONG sectorSize, ULONGLONG sector) {
  for (ULONGLONG done = 0, chunk; done < length; done += chunk, ++sector) {
    chunk = length - done < sectorSize ? length - done : sectorSize;
    prefetchAhead<kPrefetchWrite>(target, done, chunk, length);
    prefetchAhead<kPrefetchRead>(source, done, chunk, length);
    if (bitmap->IsBitSetInline(sector)) {
      memcpy(target + done, source + done, chunk);
      bitmap->UnsetBitInline(sector);
    }
  }
}

}  // namespace

CNyError DUVBufferHandlerKelpImpl::OnBufferPlHoleHyperVExtent(void* pipelineBuffer) {
  CNyError result = CNyError::Success();
  const bool fillHolesOnly = context->fillHolesOnly == kFillHolesOnlyPass;
  const ULONGLONG holeLength = pipelineHoleLength(pipelineBuffer);
  KELP_LOG(kLogInfo, kHoleHyperVFunction, kHoleHyperVInfoLine, "INFO: Received a Hole of size [%d]",
           static_cast<int>(holeLength));
  // Without a destination nothing is zero-filled or marked.
  if (context->buffer == nullptr && holeLength > 0) return nullBufferFailure(kHoleSite);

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

  zeroAndMarkSectors(bitmap, context->buffer + extentOffset, holeLength, sectorSize,
                     extentOffset / sectorSize);
  extentOffset += holeLength;
  return result;
}

CNyError DUVBufferHandlerKelpImpl::OnBufferPlDataHyperVExtent(void* pipelineBuffer,
                                                              unsigned int length) {
  CNyError result = CNyError::Success();
  KELP_LOG(kLogInfo, kDataHyperVFunction, kDataHyperVInfoLine, "received a call back from DUV");
  const char* source = pipelinePayload(pipelineBuffer);
  const bool fillHolesOnly = context->fillHolesOnly == kFillHolesOnlyPass;
  // Without a destination nothing is copied, and no bit is tested or cleared.
  if (context->buffer == nullptr && length > 0) return nullBufferFailure(kDataSite);

  KelpBitMapInfo* const bitmap = context->bitmap;
  ULONGLONG sectorSize = 0;
  if (!checkHyperVSetup(bitmap, extentOffset, length, fillHolesOnly, kDataHyperVFunction,
                        kDataHyperVFailureLines, &sectorSize, &result)) {
    return result;
  }

  char* const destination = context->buffer;
  if (!fillHolesOnly) {
    // (An empty buffer may come with no destination at all.)
    if (length > 0) memcpy(destination + extentOffset, source, length);
    extentOffset += length;
    return result;
  }

  fillMarkedSectors(bitmap, destination + extentOffset, source, length, sectorSize,
                    extentOffset / sectorSize);
  extentOffset += length;
  return result;
}
