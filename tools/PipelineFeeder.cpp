/*
 * Drives a DUVBufferHandlerDirectIOImpl one item at a time through a single buffer: a fixed header
 * area followed by the payload. header() starts an item and resets its offset. data(), hole() and
 * eof() advance that offset and the running byte counts only when the handler succeeds. check()
 * keeps the name of the failing operation.
 */
#include "PipelineFeeder.h"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr size_t kHoleLengthBytes = sizeof(uint32_t);

}  // namespace

PipelineFeeder::PipelineFeeder(DUVBufferHandlerDirectIOImpl& handler, size_t payloadCapacity)
    : handler_(handler),
      capacity_(payloadCapacity),
      buffer_(new char[kPipelineHeaderSize + std::max(payloadCapacity, kHoleLengthBytes)]) {
  // The header area is filled once here and is not rewritten in this file.
  memset(buffer_.get(), kHeaderFill, kPipelineHeaderSize);
}

CNyError PipelineFeeder::check(const CNyError& result, const char* operation) {
  // Each failure overwrites the name; successes leave it unchanged.
  if (!result.isSuccess()) failedOperation_ = operation;
  return result;
}

CNyError PipelineFeeder::header(int32_t dataType, uint64_t flags) {
  CXFileHeader fileHeader;
  memset(&fileHeader, 0, sizeof fileHeader);
  fileHeader.dataType = dataType;
  fileHeader.flags = flags;
  itemOffset_ = 0;
  return check(handler_.OnBufferPlFsHdr(&fileHeader), "OnBufferPlFsHdr");
}

CNyError PipelineFeeder::data(unsigned int length) {
  CNyError result = check(handler_.OnBufferPlData(buffer_.get(), length), "OnBufferPlData");
  if (result.isSuccess()) {
    itemOffset_ += length;
    dataBytes_ += length;
  }
  return result;
}

CNyError PipelineFeeder::hole(uint64_t length, const HoleFn& onHole) {
  // Counted once per call, however many pieces the hole takes.
  ++holes_;
  while (length > 0) {
    // Each piece is sent as a 32-bit big-endian length: a hole of 2 * kMaxHolePiece + 5 bytes
    // makes three calls. If a call fails, pieces already sent stay counted.
    uint64_t piece = std::min(length, kMaxHolePiece);
    uint32_t networkOrder = htonl(static_cast<uint32_t>(piece));
    memcpy(payload(), &networkOrder, sizeof networkOrder);
    CNyError result = check(handler_.OnBufferPlHole(buffer_.get()), "OnBufferPlHole");
    if (!result.isSuccess()) return result;
    if (onHole) onHole(itemOffset_, piece);
    itemOffset_ += piece;
    holeBytes_ += piece;
    length -= piece;
  }
  return CNyError::Success();
}

CNyError PipelineFeeder::eof(unsigned int length) {
  CNyError result = check(handler_.OnBufferPlFsEof(buffer_.get(), length), "OnBufferPlFsEof");
  if (result.isSuccess()) {
    itemOffset_ += length;
    dataBytes_ += length;
  }
  return result;
}
