#include "streamparse/WindowsKelpDataRestore.h"

#include <assert.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "common/KelpLog.h"

// Header fields are little-endian in the stream and are read in host order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host");

namespace {

// Function texts and short names that messages carry.
constexpr char kParseHeaderFunction[] =
    "int WindowsKelpDataRestore::parseHeader(const char*, ULONG)";
constexpr char kParseHeaderName[] = "parseHeader";
constexpr char kParseFunction[] = "int WindowsKelpDataRestore::parse(const char*, ULONG)";
constexpr char kParseName[] = "parse";
constexpr char kHandleInvalidFunction[] =
    "int WindowsKelpDataRestore::handleInvalid(const char*, ULONG)";

// Source lines of the header reader's messages.
constexpr int kLineParsingHeader = 49;
constexpr int kLineBothResidues = 54;
constexpr int kLineNothingNeeded = 71;
constexpr int kLineHeaderRestShort = 80;
constexpr int kLineHeaderCut = 100;
constexpr int kLineHeaderRead = 112;
constexpr int kLineInvalidStreamId = 138;
constexpr int kLineNameTooLong = 144;
constexpr int kLineNameContinued = 157;
constexpr int kLineNameCountTooLarge = 161;
constexpr int kLineNameRestShort = 172;
constexpr int kLineNameCut = 190;

// Source lines of the walk's messages.
constexpr int kLineHeaderFailed = 233;
constexpr int kLineInvalidContent = 269;
constexpr int kLineBlockType = 292;
constexpr int kLineInvalidBlockType = 295;
constexpr int kLineHandlerFailed = 303;
constexpr int kLineLengthTooLarge = 318;
constexpr int kLineSkippingBody = 32;

// Byte offsets of the header fields in the stream.
constexpr size_t kStreamIdOffset = 0;
constexpr size_t kAttributesOffset = 4;
constexpr size_t kSizeOffset = 8;
constexpr size_t kNameSizeOffset = 16;

// Addresses are printed with 0x%lX.
unsigned long addressOf(const char* p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

template <typename T>
T readField(const char* header, size_t offset) {
  T value;
  memcpy(&value, header + offset, sizeof value);
  return value;
}

// Where the walk stands in a call, for its failure messages.
struct WalkPosition {
  const char* data;
  ULONG length;
  int remaining;
  const char* curData;
};

// The failures that stop a walk or a header read, one message each. Those
// marked "ruled out" guard states that no input produces. The walk's own are
// kept out of line, so that their arguments take no registers in the walk.

__attribute__((cold, noinline)) int headerFailed(int r, const WalkPosition& at) {
  KELP_LOG(kLogParseFailure, kParseFunction, kLineHeaderFailed,
           "%s: parseHeader has failed, ret=%d, length=%lu, remaining=%d, data=0x%lX, "
           "curData=0x%lX\n",
           kParseName, r, static_cast<unsigned long>(at.length), at.remaining, addressOf(at.data),
           addressOf(at.curData));
  return -1;
}

__attribute__((cold, noinline)) int invalidContent(ULONGLONG offsetInBlock, ULONGLONG blockSize,
                                                   const WalkPosition& at) {
  KELP_LOG(kLogParseFailure, kParseFunction, kLineInvalidContent,
           "%s: Invalid windows stream content, offsetInBlock %llu, blockSize %llu, "
           "length=%lu, remaining=%d, data=0x%lX, curData=0x%lX\n",
           kParseName, offsetInBlock, blockSize, static_cast<unsigned long>(at.length),
           at.remaining, addressOf(at.data), addressOf(at.curData));
  return -1;
}

__attribute__((cold, noinline)) int invalidBlockType(ULONG blockType, const WalkPosition& at) {
  KELP_LOG(kLogParseFailure, kParseFunction, kLineInvalidBlockType,
           "%s: Invalid block type %lu, length=%lu, remaining=%d, data=0x%lX, "
           "curData=0x%lX\n",
           kParseName, static_cast<unsigned long>(blockType), static_cast<unsigned long>(at.length),
           at.remaining, addressOf(at.data), addressOf(at.curData));
  return -1;
}

int bothResidues(ULONG numStreamName, ULONG numStreamId, ULONG length,
                 const WindowsKelpDataRestore::StreamRecordHeader& held) {
  KELP_LOG(kLogInfo, kParseHeaderFunction, kLineBothResidues,
           "%s: both residual name %lu and residual stream id %lu (len=%lu, sid=0x%lX, "
           "attr=0x%lX, size=%llu\n",
           kParseHeaderName, static_cast<unsigned long>(numStreamName),
           static_cast<unsigned long>(numStreamId), static_cast<unsigned long>(length),
           static_cast<unsigned long>(held.dwStreamId),
           static_cast<unsigned long>(held.dwStreamAttributes), held.Size);
  return -1;
}

int nothingNeeded(ULONG numStreamId) {
  KELP_LOG(kLogInfo, kParseHeaderFunction, kLineNothingNeeded,
           "%s: Internal error, numBytesNeeded <= 0, numStreamId=%lu\n", kParseHeaderName,
           static_cast<unsigned long>(numStreamId));
  return -1;
}

int nameCountTooLarge(ULONG numStreamName, ULONG dwStreamNameSize) {
  KELP_LOG(kLogInfo, kParseHeaderFunction, kLineNameCountTooLarge,
           "%s: internal error, numStreamName %lu >= streamNameBytes %lu\n", kParseHeaderName,
           static_cast<unsigned long>(numStreamName), static_cast<unsigned long>(dwStreamNameSize));
  return -1;
}

}  // namespace

const char* WindowsKelpDataRestore::brokenInvariant(const State& s) {
  if (s.heldDataBytes != 0) return "output bytes held between calls";
  if (s.isDataRemainForStreamId && s.isDataRemainForStreamName) return "header and name both cut";
  if (s.isDataRemainForStreamId != (s.numStreamId != 0)) return "cut header without its count";
  if (s.numStreamId >= FIXED_STREAM_ID_SIZE) return "cut header count of a whole header";
  if (s.isDataRemainForStreamName) {
    if (s.header.dwStreamNameSize > MAX_WIN_STREAM_NAME_SIZE) return "cut name too long";
    if (s.numStreamName >= s.header.dwStreamNameSize) return "cut name count past the name";
  } else if (s.numStreamName != 0) {
    return "name count without a cut name";
  }
  if (s.blockSize > 0) {
    if (s.isDataRemainForStreamId || s.isDataRemainForStreamName) return "body while a head is cut";
    if (s.offsetInBlock >= s.blockSize) return "body offset past its end";
    if (s.blockType > MAX_STREAM_ID) return "body of an invalid stream id";
  }
  return nullptr;
}

WindowsKelpDataRestore::Phase WindowsKelpDataRestore::phase() const {
  if (isDataRemainForStreamId) return Phase::kHeaderCut;
  if (isDataRemainForStreamName) return Phase::kNameCut;
  return blockSize > 0 ? Phase::kInBody : Phase::kHeadDue;
}

bool WindowsKelpDataRestore::storeHeader(const char* header, ULONG length, ULONG remaining) {
  dwStreamId = readField<ULONG>(header, kStreamIdOffset);
  dwStreamAttributes = readField<ULONG>(header, kAttributesOffset);
  Size = readField<ULONGLONG>(header, kSizeOffset);
  dwStreamNameSize = readField<ULONG>(header, kNameSizeOffset);
  KELP_LOG(kLogInfo, kParseHeaderFunction, kLineHeaderRead,
           "dwStreamId:%lu dwStreamAttributes:%lX Size:%llu dwStreamNameSize:%u: remaining:%u",
           static_cast<unsigned long>(dwStreamId), static_cast<unsigned long>(dwStreamAttributes),
           Size, dwStreamNameSize, remaining);
  // A header wrong in both ways reports only its stream id.
  if (dwStreamId > MAX_STREAM_ID) {
    KELP_LOG(kLogInfo, kParseHeaderFunction, kLineInvalidStreamId, "%s: Invalid dwStreamId %lu\n",
             kParseHeaderName, static_cast<unsigned long>(dwStreamId));
    return false;
  }
  if (dwStreamNameSize > MAX_WIN_STREAM_NAME_SIZE) {
    KELP_LOG(kLogInfo, kParseHeaderFunction, kLineNameTooLong,
             "%s: stream name is too long at %lu (len=%lu, sid=0x%lX, attr=0x%lX, size=%llu\n",
             kParseHeaderName, static_cast<unsigned long>(dwStreamNameSize),
             static_cast<unsigned long>(length), static_cast<unsigned long>(dwStreamId),
             static_cast<unsigned long>(dwStreamAttributes), Size);
    return false;
  }
  return true;
}

int WindowsKelpDataRestore::readHead(const char* data, ULONG length) {
  blockType = NO_BLOCK_TYPE;
  blockSize = 0;
  offsetInBlock = 0;
  KELP_LOG(kLogInfo, kParseHeaderFunction, kLineParsingHeader,
           "%s: parsing header, data length:%lu isDataRemainForStreamName:%d "
           "isDataRemainForStreamId:%d",
           kParseHeaderName, static_cast<unsigned long>(length), isDataRemainForStreamName ? 1 : 0,
           isDataRemainForStreamId ? 1 : 0);
  // The usual case, kept short: nothing carried over and the whole header in
  // this buffer. Everything else takes the general path below.
  if ((numStreamId | numStreamName) == 0 && phase() == Phase::kHeadDue &&
      length >= FIXED_STREAM_ID_SIZE) {
    const ULONG remaining = length - FIXED_STREAM_ID_SIZE;
    if (!storeHeader(data, length, remaining)) return -1;
    if (remaining < dwStreamNameSize) return cutName(remaining, length);
    blockType = dwStreamId;
    blockSize = Size;
    return static_cast<int>(FIXED_STREAM_ID_SIZE + dwStreamNameSize);
  }
  return parseCarriedHead(data, length);
}

int WindowsKelpDataRestore::getBackupData(const char* data, unsigned int length,
                                          std::vector<char>& out) {
  backupData.clear();
  const int result = parse(data, length);
  // Bytes collected before a failure are dropped, not returned.
  if (result == 0) {
    // Hand the collected bytes over without copying them again; the caller's
    // old contents go and its storage is kept for the next call.
    out.swap(backupData);
  }
  backupData.clear();
  assert(brokenInvariant(state()) == nullptr);
  return result == 0 ? 0 : -1;
}

__attribute__((flatten)) int WindowsKelpDataRestore::parse(const char* data, ULONG length) {
  // A length of 2^31 or more reads as negative and is refused before any
  // byte is read. Every step below consumes at most what remains, so
  // remaining never falls below 0 afterwards.
  int remaining = static_cast<int>(length);
  const char* curData = data;
  if (remaining < 0) {
    KELP_LOG(kLogInfo, kParseFunction, kLineLengthTooLarge,
             "%s: Data still exists remaining %d, length=%lu, dataSize=%lu, data=0x%lX, "
             "curData=0x%lX\n",
             kParseName, remaining, static_cast<unsigned long>(length), 0UL, addressOf(data),
             addressOf(curData));
    return -1;
  }

  // The walk carries one position, curData: what remains of the buffer is
  // end - curData, and the bytes consumed, curData - data, are added to
  // parsedSize once, when the walk stops. Kept to so few values, the walk's
  // state stays in registers across the logger's calls.
  const char* const end = data + length;
  int result = 0;
  while (curData != end) {
    remaining = static_cast<int>(end - curData);
    // A head is due exactly when no body is walked: a cut header or name
    // always leaves blockSize at 0.
    if (blockSize == 0) {
      const int r = readHead(curData, static_cast<ULONG>(remaining));
      // r > remaining: ruled out, parseHeader consumes at most its length.
      if (r <= 0 || r > remaining) {
        result = headerFailed(r, {data, length, remaining, curData});
        break;
      }
      // A completed head with a body goes on to it; an empty body, or a head
      // carried over to the next call, goes on to the next head or returns.
      curData += r;
      continue;
    }

    const ULONGLONG left = blockSize - offsetInBlock;
    const bool bodyEndsHere = left <= static_cast<ULONGLONG>(remaining);
    const ULONG dataSize = bodyEndsHere ? static_cast<ULONG>(left) : static_cast<ULONG>(remaining);
    // Ruled out: in a body offsetInBlock < blockSize, and remaining > 0 here.
    if (offsetInBlock >= blockSize || dataSize == 0) {
      result = invalidContent(offsetInBlock, blockSize, {data, length, remaining, curData});
      break;
    }

    int handled;
    if (blockType == BACKUP_DATA) {
      // One allocation per call: no later piece of this buffer can need more
      // than what is left of it.
      const size_t needed = backupData.size() + static_cast<size_t>(remaining);
      if (backupData.capacity() < needed) {
        backupData.reserve(std::max(needed, 2 * backupData.capacity()));
      }
      handled = collectPiece(curData, dataSize, static_cast<ULONG>(remaining));
    } else if (blockType <= MAX_STREAM_ID) {
      handled = handleInvalid(curData, dataSize);
      KELP_LOG(kLogTrace, kParseFunction, kLineBlockType, "%s: block type %lu\n", kParseName,
               static_cast<unsigned long>(blockType));
    } else {
      // Ruled out: parseHeader completes only heads whose id is accepted.
      result = invalidBlockType(blockType, {data, length, remaining, curData});
      break;
    }
    if (handled < 0) {
      KELP_LOG(kLogInfo, kParseFunction, kLineHandlerFailed, "%s: Handler failed for type %lu\n",
               kParseName, static_cast<unsigned long>(blockType));
      result = -1;
      break;
    }

    curData += dataSize;
    offsetInBlock += dataSize;
    if (bodyEndsHere) blockSize = 0;
  }
  parsedSize += static_cast<ULONGLONG>(curData - data);
  return result;
}

int WindowsKelpDataRestore::parseHeader(const char* data, ULONG length) {
  return readHead(data, length);
}

int WindowsKelpDataRestore::parseCarriedHead(const char* data, ULONG length) {
  // Ruled out: a cut header and a cut name are never pending together.
  if (numStreamName != 0 && numStreamId != 0) {
    return bothResidues(numStreamName, numStreamId, length,
                        {dwStreamId, dwStreamAttributes, Size, dwStreamNameSize});
  }

  const char* cur = data;
  ULONG remaining = length;
  const Phase entry = phase();
  if (entry != Phase::kNameCut) {
    // With a cut name pending its header was read by an earlier call; else a
    // header is read now, from the carry-over or in place.
    const char* header;
    if (entry == Phase::kHeaderCut) {
      // The rest of a cut header must begin this buffer and lie whole in it.
      const int numBytesNeeded = static_cast<int>(FIXED_STREAM_ID_SIZE - numStreamId);
      // Ruled out: a cut header holds 1 to 19 bytes.
      if (numBytesNeeded <= 0) return nothingNeeded(numStreamId);
      if (remaining < static_cast<ULONG>(numBytesNeeded)) {
        KELP_LOG(kLogInfo, kParseHeaderFunction, kLineHeaderRestShort,
                 "%s: Internal error, remaining %lu < numBytesNeeded %d (stream id)\n",
                 kParseHeaderName, static_cast<unsigned long>(remaining), numBytesNeeded);
        return -1;
      }
      memcpy(reinterpret_cast<char*>(&partialStreamId) + numStreamId, cur,
             static_cast<size_t>(numBytesNeeded));
      cur += numBytesNeeded;
      remaining -= static_cast<ULONG>(numBytesNeeded);
      numStreamId = 0;
      isDataRemainForStreamId = false;
      header = reinterpret_cast<const char*>(&partialStreamId);
    } else if (remaining < FIXED_STREAM_ID_SIZE) {
      // The buffer ends inside a fresh header: hold its first bytes.
      memcpy(&partialStreamId, cur, remaining);
      numStreamId = remaining;
      isDataRemainForStreamId = true;
      KELP_LOG(kLogTrace, kParseHeaderFunction, kLineHeaderCut, "Data remain in buffer :%ul",
               length);
      return static_cast<int>(length);
    } else {
      header = cur;
      cur += FIXED_STREAM_ID_SIZE;
      remaining -= FIXED_STREAM_ID_SIZE;
    }
    if (!storeHeader(header, length, remaining)) return -1;
  }

  // Name bytes are passed over and only counted.
  if (dwStreamNameSize != 0) {
    if (entry == Phase::kNameCut) {
      // The rest of a cut name must begin this buffer and lie whole in it.
      KELP_LOG(kLogInfo, kParseHeaderFunction, kLineNameContinued,
               "A partial alternate stream name was seen last time. numStreamName:%lu",
               static_cast<unsigned long>(numStreamName));
      // Ruled out: a cut name's count is below its length.
      if (numStreamName >= dwStreamNameSize)
        return nameCountTooLarge(numStreamName, dwStreamNameSize);
      const ULONG numBytesNeeded = dwStreamNameSize - numStreamName;
      if (remaining < numBytesNeeded) {
        KELP_LOG(kLogInfo, kParseHeaderFunction, kLineNameRestShort,
                 "%s: Internal error, remaining %lu < numBytesNeeded %lu (numStreamName %lu, "
                 "streamNameSize %lu)\n",
                 kParseHeaderName, static_cast<unsigned long>(remaining),
                 static_cast<unsigned long>(numBytesNeeded),
                 static_cast<unsigned long>(numStreamName),
                 static_cast<unsigned long>(dwStreamNameSize));
        return -1;
      }
      cur += numBytesNeeded;
      remaining -= numBytesNeeded;
      numStreamName = 0;
      isDataRemainForStreamName = false;
    } else if (remaining < dwStreamNameSize) {
      return cutName(remaining, length);
    } else {
      cur += dwStreamNameSize;
      remaining -= dwStreamNameSize;
    }
  }

  blockType = dwStreamId;
  blockSize = Size;
  offsetInBlock = 0;
  return static_cast<int>(length - remaining);
}

int WindowsKelpDataRestore::cutName(ULONG remaining, ULONG length) {
  // The buffer ends inside the name (or right before it): the next buffer
  // must begin with the rest of it.
  KELP_LOG(kLogInfo, kParseHeaderFunction, kLineNameCut, "left with %lu bytes. required %lu",
           static_cast<unsigned long>(remaining), static_cast<unsigned long>(dwStreamNameSize));
  numStreamName = remaining;
  isDataRemainForStreamName = true;
  return static_cast<int>(length);
}

int WindowsKelpDataRestore::collectPiece(const char* piece, ULONG length, ULONG readable) {
  if (length > kShortPieceCopy || readable < kShortPieceCopy) return handleData(piece, length);
  // A short piece with kShortPieceCopy readable bytes from its start, and as
  // much room in the collected bytes (the walk reserves what is left of the
  // buffer): copy the fixed length and cut the collected bytes back to the
  // piece's end. Each copy then takes the same path through memmove; copies
  // of varying short lengths make the processor mispredict memmove's size
  // dispatch on nearly every record, and each miss also throws away its work
  // on the next record head.
  const size_t collected = backupData.size();
  backupData.insert(backupData.end(), piece, piece + kShortPieceCopy);
  backupData.resize(collected + length);
  return 0;
}

__attribute__((flatten)) int WindowsKelpDataRestore::handleData(const char* data, ULONG length) {
  backupData.insert(backupData.end(), data, data + length);
  return 0;
}

int WindowsKelpDataRestore::handleInvalid(const char*, ULONG) {
  KELP_LOG(kLogInfo, kHandleInvalidFunction, kLineSkippingBody,
           "Only $data is handled currently, skipping other data block type.");
  return 0;
}
