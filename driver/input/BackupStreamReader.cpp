/*
 * Walks a backup stream's records from offset 0. For each one it decodes the fixed head, the
 * UTF-16LE name and, for sparse blocks, the leading file offset, then skips the body. Each record
 * updates the summary, is added to the sparse layout and is passed to the callback, in that order.
 * The layout is finished after the loop. A structural problem ends the walk with walk() still
 * returning true and the summary marking it truncated or invalid. Only a failed or short read
 * returns false, with error_ set.
 */
#include "driver/input/BackupStreamReader.h"

#include <string.h>

#include <string>

#include "common/BackupStreamFormat.h"
#include "driver/io/FileIo.h"
#include "driver/records/Utf16Text.h"

namespace {

// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513.
uint32_t le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The low word comes first, at p.
uint64_t le64(const unsigned char* p) { return le32(p) | uint64_t{le32(p + 4)} << 32; }

// Totals for listing stop at the largest count instead of wrapping.
void addSaturating(uint64_t& total, uint64_t value) {
  // For example, a total of UINT64_MAX - 1 plus 5 stays at UINT64_MAX.
  total = value > UINT64_MAX - total ? UINT64_MAX : total + value;
}

}  // namespace

std::string BackupStreamReader::nameFromUtf16le(const char* bytes, size_t length) {
  return Utf16Text::toUtf8Lenient(reinterpret_cast<const uint8_t*>(bytes), length);
}

bool BackupStreamReader::readAt(int fd, char* to, size_t length, uint64_t offset) {
  IoResult result = preadAll(fd, to, length, offset);
  // A short read means the input shrank after its size was taken.
  if (result.complete()) return true;
  error_ = result.status == IoResult::Status::kFailed ? strerror(result.error)
                                                      : "input became shorter while it was read";
  return false;
}

bool BackupStreamReader::walk(int fd, uint64_t fileSize, const RecordFn& onRecord) {
  // Reset so that one reader can walk more than once.
  summary_ = BackupStreamSummary();
  layout_ = SparseDataLayout();
  uint64_t pos = 0;
  // stop() sets exactly one of truncated or invalid and keeps the offset of the record head where
  // the walk ended.
  auto stop = [this, &pos](bool truncated, const std::string& problem) {
    summary_.truncated = truncated;
    summary_.invalid = !truncated;
    summary_.stopOffset = pos;
    summary_.problem = problem;
  };
  while (pos < fileSize) {
    unsigned char header[backup_stream::kHeadSize];
    uint64_t left = fileSize - pos;
    if (left < backup_stream::kHeadSize) {
      stop(true, "the stream ends inside a record header (" + std::to_string(left) + " of " +
                     std::to_string(backup_stream::kHeadSize) + " bytes)");
      break;
    }
    // Head layout: id at 0, attributes at 4, a 64-bit size at 8, and the name size at 16.
    if (!readAt(fd, reinterpret_cast<char*>(header), backup_stream::kHeadSize, pos)) return false;
    BackupStreamRecord record;
    record.offset = pos;
    record.dwStreamId = le32(header);
    record.dwStreamAttributes = le32(header + 4);
    record.Size = le64(header + 8);
    record.dwStreamNameSize = le32(header + 16);
    // Id and name size are checked before the name is read, so a bad head never allocates a huge
    // name.
    if (record.dwStreamId > backup_stream::kMaxStreamId) {
      stop(false, "invalid stream id " + std::to_string(record.dwStreamId) + " (ids go up to " +
                      std::to_string(backup_stream::kMaxStreamId) + ")");
      break;
    }
    if (record.dwStreamNameSize > backup_stream::kMaxNameSize) {
      stop(false, "stream name of " + std::to_string(record.dwStreamNameSize) +
                      " bytes (names go up to " + std::to_string(backup_stream::kMaxNameSize) +
                      " bytes)");
      break;
    }
    // Announced $DATA counts even when the file ends before the body does.
    if (record.dwStreamId == backup_stream::kData) {
      // Past 2^64 - 1 the total saturates, and only the first overflowing record's offset is kept.
      if (record.Size > UINT64_MAX - summary_.dataBytes) {
        if (!summary_.dataBytesOverflow) summary_.overflowOffset = pos;
        summary_.dataBytesOverflow = true;
        summary_.dataBytes = UINT64_MAX;
      } else {
        summary_.dataBytes += record.Size;
      }
    }
    left -= backup_stream::kHeadSize;
    if (left < record.dwStreamNameSize) {
      stop(true, "the stream ends inside a stream name");
      break;
    }
    std::string name(record.dwStreamNameSize, '\0');
    if (!readAt(fd, &name[0], name.size(), pos + backup_stream::kHeadSize)) return false;
    record.name = nameFromUtf16le(name.data(), name.size());
    left -= record.dwStreamNameSize;
    // The size counts as announced, even when the body turns out to be cut short.
    if (record.dwStreamId != backup_stream::kData) addSaturating(summary_.otherBytes, record.Size);
    if (record.dwStreamId == backup_stream::kSparseBlock) {
      ++summary_.sparseBlocks;
      // Sparse bytes exclude the offset field at the start of each block.
      if (record.Size > backup_stream::kSparseBlockOffsetSize)
        addSaturating(summary_.sparseBytes, record.Size - backup_stream::kSparseBlockOffsetSize);
      // The file offset is read only when it is both announced and present in the file.
      if (record.Size >= backup_stream::kSparseBlockOffsetSize &&
          left >= backup_stream::kSparseBlockOffsetSize) {
        unsigned char offset[backup_stream::kSparseBlockOffsetSize];
        if (!readAt(fd, reinterpret_cast<char*>(offset), sizeof offset,
                    pos + backup_stream::kHeadSize + record.dwStreamNameSize))
          return false;
        record.sparseOffset = le64(offset);
        record.hasSparseOffset = true;
      }
    }
    ++summary_.records;
    // A record whose body is cut short still reaches the layout and the callback before the walk
    // stops.
    layout_.add(record);
    if (onRecord) onRecord(record);
    if (left < record.Size) {
      stop(true, "the stream ends inside the body of a " +
                     std::string(backup_stream::streamIdName(record.dwStreamId)) + " record (" +
                     std::to_string(left) + " of " + std::to_string(record.Size) + " bytes)");
      break;
    }
    // This cannot pass fileSize: left was at least Size here.
    pos += backup_stream::kHeadSize + record.dwStreamNameSize + record.Size;
  }
  // Also runs after a break, so the layout is finished for truncated and invalid streams too.
  layout_.finish();
  return true;
}
