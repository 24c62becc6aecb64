/*
 * Checks sparse block records against the layout rules, one record at a time. add() tracks whether
 * the current data stream is $DATA or an alternate one, and sends $DATA's blocks to
 * addDataBlock(), which validates each block and appends its range. finish() then requires the end
 * marker. The first failure sticks: fail() keeps only the first message, and add() ignores every
 * record after it.
 */
#include "driver/input/SparseDataLayout.h"

#include <string>

#include "common/BackupStreamFormat.h"
#include "driver/input/BackupStreamRecord.h"

namespace {}  // namespace

void SparseDataLayout::fail(uint64_t recordOffset, const std::string& what) {
  if (error_.empty())
    error_ = "sparse block at offset " + std::to_string(recordOffset) + ": " + what;
}

void SparseDataLayout::add(const BackupStreamRecord& record) {
  if (failed()) return;
  switch (record.dwStreamId) {
    case backup_stream::kData:
      if (dataBlocks_ > 0) {
        error_ = "$DATA record at offset " + std::to_string(record.offset) +
                 " follows the sparse blocks of an earlier $DATA record";
        return;
      }
      inAlternateStream_ = false;
      if (record.Size > 0) dataHasBody_ = true;
      return;
    case backup_stream::kAlternateData:
      inAlternateStream_ = true;
      return;
    case backup_stream::kSparseBlock:
      if (inAlternateStream_) {
        ++otherStreamBlocks_;
      } else {
        addDataBlock(record);
      }
      return;
    default:
      return;
  }
}

void SparseDataLayout::addDataBlock(const BackupStreamRecord& record) {
  // The block is counted before the checks, so sparse() and finish() see it even when it fails.
  ++dataBlocks_;
  lastBlockOffset_ = record.offset;
  if (dataHasBody_) {
    fail(record.offset,
         "the $DATA record before it has a body of its own; a sparse file's $DATA "
         "record is empty");
    return;
  }
  if (record.Size < backup_stream::kSparseBlockOffsetSize) {
    fail(record.offset, "its body of " + std::to_string(record.Size) + " bytes cannot hold the " +
                            std::to_string(backup_stream::kSparseBlockOffsetSize) +
                            "-byte file offset");
    return;
  }
  // A block whose offset lies beyond the end of the input: the stream is
  // truncated, which the reader reports.
  if (!record.hasSparseOffset) return;
  const uint64_t offset = record.sparseOffset;
  const uint64_t length = record.Size - backup_stream::kSparseBlockOffsetSize;
  if (endSeen_) {
    fail(record.offset,
         "it lies past the end marker (file size " + std::to_string(fileSize_) + ")");
    return;
  }
  // Example: offset 2^64 - 10 with length 20 would wrap; the test is written so that the sum is
  // never computed.
  if (length > UINT64_MAX - offset) {
    fail(record.offset, "file offset " + std::to_string(offset) + " + length " +
                            std::to_string(length) + " wraps past 2^64");
    return;
  }
  // rangesEnd_ starts at 0, so the first block may begin anywhere; a later block may begin exactly
  // where the previous one ended.
  if (offset < rangesEnd_) {
    fail(record.offset, "file offset " + std::to_string(offset) +
                            " lies before the end of the previous block (" +
                            std::to_string(rangesEnd_) + "): blocks out of order or overlapping");
    return;
  }
  // A zero-length block is the end marker. Its offset is the file's size, and any block after it
  // fails the endSeen_ test above.
  if (length == 0) {
    endSeen_ = true;
    fileSize_ = offset;
    return;
  }
  // The input offset skips the head, the name and the 8-byte file offset: a block at 1000 with a
  // 4-byte name gives 1000 + kHeadSize + 4 + 8.
  ranges_.push_back({offset, length,
                     record.offset + backup_stream::kHeadSize + record.dwStreamNameSize +
                         backup_stream::kSparseBlockOffsetSize});
  rangesEnd_ = offset + length;
}

void SparseDataLayout::finish() {
  // A stream without $DATA blocks is not sparse and needs no end marker.
  if (failed() || dataBlocks_ == 0 || endSeen_) return;
  fail(lastBlockOffset_,
       "the last sparse block of $DATA, and no end marker (an empty block at "
       "the file's size) follows it");
}
