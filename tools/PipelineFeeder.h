// Drives one handler with real pipeline buffers, as a host's pipeline does:
// a 96-byte host header, then the payload of a data or end-of-file buffer, or
// the big-endian 32-bit length of a hole.
//
// Owns one pipeline buffer, reused for every call: the caller reads payload
// bytes straight into payload() and then sends them. Holes longer than one
// hole buffer can say, or than kMaxHolePiece, go out as several hole buffers
// so that a hole never needs more memory than one piece in the handler.
//
// The handler belongs to the caller. Every send returns the handler's result;
// the feeder remembers the operation that failed for the caller's message.
// One thread at a time.
#ifndef KELP_TOOLS_PIPELINEFEEDER_H_
#define KELP_TOOLS_PIPELINEFEEDER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "DUVBufferHandlerDirectIOImpl.h"
#include "PipelineBuffer.h"

class PipelineFeeder {
 public:
  // Largest hole handed over in one buffer: a multiple of every sector size,
  // so the pieces of an aligned hole stay aligned.
  static constexpr uint64_t kMaxHolePiece = uint64_t{64} << 20;
  // The host header bytes; the handler never reads them.
  static constexpr unsigned char kHeaderFill = 0x5A;

  // Called after each hole piece the handler accepted: its extent offset and
  // length (only for items whose offsets the feeder can follow, see below).
  typedef std::function<void(uint64_t offset, uint64_t length)> HoleFn;

  PipelineFeeder(DUVBufferHandlerDirectIOImpl& handler, size_t payloadCapacity);

  char* payload() { return buffer_.get() + kPipelineHeaderSize; }
  size_t capacity() const { return capacity_; }

  // Starts an item: OnBufferPlFsHdr with a header carrying dataType and flags.
  CNyError header(int32_t dataType, uint64_t flags);
  // OnBufferPlData with the first `length` bytes of payload().
  CNyError data(unsigned int length);
  // OnBufferPlHole, as many times as the hole needs.
  CNyError hole(uint64_t length, const HoleFn& onHole = HoleFn());
  // OnBufferPlFsEof with the first `length` bytes of payload().
  CNyError eof(unsigned int length);

  // The name of the operation that returned the last failure.
  const char* failedOperation() const { return failedOperation_; }
  // Offset in the item of the unfiltered bytes sent so far (data, holes and
  // end of file): the handler's extent offset unless a filter reduced data.
  uint64_t itemOffset() const { return itemOffset_; }
  uint64_t dataBytes() const { return dataBytes_; }
  uint64_t holeBytes() const { return holeBytes_; }
  uint64_t holes() const { return holes_; }

 private:
  CNyError check(const CNyError& result, const char* operation);

  DUVBufferHandlerDirectIOImpl& handler_;
  size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  const char* failedOperation_ = "";
  uint64_t itemOffset_ = 0;
  uint64_t dataBytes_ = 0;
  uint64_t holeBytes_ = 0;
  uint64_t holes_ = 0;
};

#endif  // KELP_TOOLS_PIPELINEFEEDER_H_
