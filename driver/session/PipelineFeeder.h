// Drives one handler with real pipeline buffers, as a host's pipeline does:
// a 96-byte host header, then the payload of a data or end-of-file buffer, or
// the big-endian 32-bit length of a hole.
//
// Owns one data pipeline buffer, reused for every call and, through
// restart(), for every item of a set worker, and one hole buffer.
// The caller fills the payload in one of two ways: it reads bytes into
// writablePayload(), or, for a run that starts on a page boundary of an input
// file, it maps the file's pages read-only behind the header with
// mapPayload(), so the input is not copied on its way to the plug-in (which
// only ever reads a pipeline buffer). Holes longer than kMaxHolePiece go out
// as several hole buffers so that no hole needs more than one piece of memory
// in the handler.
//
// The handler belongs to the caller. Every send returns the handler's result;
// the feeder remembers the operation that failed for the caller's message.
// Errors of mapPayload() are reported by its result (the payload is then
// read instead), those of writablePayload() by a null result and
// remapError(). One thread at a time.
#ifndef KELP_DRIVER_SESSION_PIPELINEFEEDER_H_
#define KELP_DRIVER_SESSION_PIPELINEFEEDER_H_

#include <stddef.h>
#include <stdint.h>

#include "handler/DUVBufferHandlerDirectIOImpl.h"
#include "handler/PipelineBuffer.h"

class PipelineFeeder {
 public:
  // The handler call a send makes; kNone until one fails.
  enum class Operation { kNone, kHeader, kData, kHole, kEof };

  // Largest hole handed over in one buffer: a multiple of every sector size,
  // so the pieces of an aligned hole stay aligned.
  static constexpr uint64_t kMaxHolePiece = uint64_t{64} << 20;
  // The host header bytes; the handler never reads them.
  static constexpr unsigned char kHeaderFill = 0x5A;

  PipelineFeeder(DUVBufferHandlerDirectIOImpl& handler, size_t payloadCapacity);
  ~PipelineFeeder();
  PipelineFeeder(const PipelineFeeder&) = delete;
  PipelineFeeder& operator=(const PipelineFeeder&) = delete;

  // The payload, writable; undoes a mapPayload(). Null when the input's
  // pages cannot be replaced by writable memory (remapError() says why); the
  // payload must then not be used again.
  char* writablePayload();
  // The errno value of the failed remap behind a null writablePayload().
  int remapError() const { return remapError_; }
  // Maps `length` bytes of `fd` at `offset` as the payload. False when the
  // run does not start on a page boundary or the mapping fails; the payload
  // is then writable memory as before.
  bool mapPayload(int fd, uint64_t offset, size_t length);
  size_t capacity() const { return capacity_; }
  // The handler the feeder drives.
  const DUVBufferHandlerDirectIOImpl& handler() const { return handler_; }
  // Starts over for the next item: the counters and the failed operation are
  // cleared, the buffer (its pages already touched) is kept.
  void restart();
  // The memory that mapPayload() maps input pages into, for FaultGuard.
  const char* payloadRegion() const { return payload(); }
  size_t payloadRegionBytes() const { return regionBytes_ - page_; }

  // Starts an item: OnBufferPlFsHdr with a header carrying dataType and flags.
  CNyError header(int32_t dataType, uint64_t flags);
  // OnBufferPlData with the first `length` bytes of the payload.
  CNyError data(unsigned int length);
  // OnBufferPlHole, as many times as the hole needs.
  CNyError hole(uint64_t length);
  // OnBufferPlFsEof with the first `length` bytes of the payload.
  CNyError eof(unsigned int length);

  // The operation that returned the last failure.
  Operation failedOperation() const { return failedOperation_; }
  // The handler function an operation calls ("OnBufferPlData"), for messages.
  static const char* operationName(Operation operation);
  uint64_t dataBytes() const { return dataBytes_; }
  uint64_t holeBytes() const { return holeBytes_; }

 private:
  CNyError check(const CNyError& result, Operation operation);
  char* payload() const { return region_ + page_; }
  char* pipelineBuffer() const { return payload() - kPipelineHeaderSize; }

  DUVBufferHandlerDirectIOImpl& handler_;
  size_t capacity_;
  size_t page_;
  // One page whose end holds the header, then the payload pages.
  char* region_ = nullptr;
  size_t regionBytes_ = 0;
  size_t mappedBytes_ = 0;  // payload bytes now mapped from an input file
  int remapError_ = 0;
  char holeBuffer_[kPipelineHeaderSize + sizeof(uint32_t)];
  Operation failedOperation_ = Operation::kNone;
  uint64_t dataBytes_ = 0;
  uint64_t holeBytes_ = 0;
};

#endif  // KELP_DRIVER_SESSION_PIPELINEFEEDER_H_
