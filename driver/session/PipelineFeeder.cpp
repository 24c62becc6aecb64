/*
 * Hands a DUVBufferHandlerDirectIOImpl its pipeline calls from one anonymous mapping: a page plus
 * the payload capacity rounded up to pages. The payload is either private writable memory or input
 * file pages mapped read-only in place by mapPayload(); writablePayload() swaps them back before
 * anything is written. header(), data(), hole() and eof() each call one handler callback through
 * check(), which notes a failing operation. They also count the bytes accepted, until restart()
 * clears the count.
 */
#include "driver/session/PipelineFeeder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace {

// With 4096-byte pages, roundUp(5000, 4096) is 8192.
size_t roundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

PipelineFeeder::PipelineFeeder(DUVBufferHandlerDirectIOImpl& handler, size_t payloadCapacity)
    : handler_(handler),
      capacity_(payloadCapacity),
      page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
  // max() keeps a zero capacity at one payload page; with 4096-byte pages, a capacity of 5000
  // gives 4096 + 8192 bytes.
  regionBytes_ = page_ + roundUp(std::max<size_t>(payloadCapacity, 1), page_);
  void* at =
      mmap(nullptr, regionBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  region_ = static_cast<char*>(at);
  // Both headers are filled once here; the calls below never rewrite these header bytes.
  memset(pipelineBuffer(), kHeaderFill, kPipelineHeaderSize);
  memset(holeBuffer_, kHeaderFill, kPipelineHeaderSize);
}

PipelineFeeder::~PipelineFeeder() { munmap(region_, regionBytes_); }

char* PipelineFeeder::writablePayload() {
  if (mappedBytes_ > 0) {
    // Back to private memory; the old pages stay the input's. Should that
    // fail, the payload may still be the input's read-only pages or no
    // memory at all: nothing may be written there.
    void* at = mmap(payload(), mappedBytes_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    // A MAP_FIXED mapping placed at another address is reported as EFAULT.
    if (at != payload()) {
      remapError_ = at == MAP_FAILED ? errno : EFAULT;
      return nullptr;
    }
    mappedBytes_ = 0;
  }
  return payload();
}

bool PipelineFeeder::mapPayload(int fd, uint64_t offset, size_t length) {
  // mmap needs a page-aligned file offset, and the length bound keeps the rounded mapping inside
  // the payload pages.
  if (offset % page_ != 0 || length == 0 || length > capacity_) return false;
  size_t bytes = roundUp(length, page_);
  // The mapping is read-only, so a write into it faults instead of changing the input;
  // MAP_POPULATE reads the pages in now.
  void* at = mmap(payload(), bytes, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd,
                  static_cast<off_t>(offset));
  if (at == MAP_FAILED) {
    // MAP_FIXED may have dropped the old pages; make the payload usable
    // again. Should that fail too, the caller's writablePayload() says so.
    mappedBytes_ = std::max(mappedBytes_, bytes);
    writablePayload();
    return false;
  }
  mappedBytes_ = std::max(mappedBytes_, bytes);
  return true;
}

void PipelineFeeder::restart() {
  // Only the failure and the counters reset; the payload mapping stays as it is.
  failedOperation_ = Operation::kNone;
  dataBytes_ = 0;
  holeBytes_ = 0;
}

const char* PipelineFeeder::operationName(Operation operation) {
  switch (operation) {
    case Operation::kNone:
      return "";
    case Operation::kHeader:
      return "OnBufferPlFsHdr";
    case Operation::kData:
      return "OnBufferPlData";
    case Operation::kHole:
      return "OnBufferPlHole";
    case Operation::kEof:
      return "OnBufferPlFsEof";
  }
  return "";
}

CNyError PipelineFeeder::check(const CNyError& result, Operation operation) {
  if (!result.isSuccess()) failedOperation_ = operation;
  return result;
}

CNyError PipelineFeeder::header(int32_t dataType, uint64_t flags) {
  CXFileHeader fileHeader;
  memset(&fileHeader, 0, sizeof fileHeader);
  fileHeader.dataType = dataType;
  fileHeader.flags = flags;
  return check(handler_.OnBufferPlFsHdr(&fileHeader), Operation::kHeader);
}

CNyError PipelineFeeder::data(unsigned int length) {
  CNyError result = check(handler_.OnBufferPlData(pipelineBuffer(), length), Operation::kData);
  if (result.isSuccess()) dataBytes_ += length;
  return result;
}

CNyError PipelineFeeder::hole(uint64_t length) {
  while (length > 0) {
    // Each callback carries a 32-bit big-endian count after the header, so a length of 2 *
    // kMaxHolePiece + 7 takes three calls, the last with 7.
    uint64_t piece = std::min(length, kMaxHolePiece);
    uint32_t networkOrder = htonl(static_cast<uint32_t>(piece));
    memcpy(holeBuffer_ + kPipelineHeaderSize, &networkOrder, sizeof networkOrder);
    CNyError result = check(handler_.OnBufferPlHole(holeBuffer_), Operation::kHole);
    // holeBytes_ keeps the pieces accepted before the failure.
    if (!result.isSuccess()) return result;
    holeBytes_ += piece;
    length -= piece;
  }
  return CNyError::Success();
}

CNyError PipelineFeeder::eof(unsigned int length) {
  CNyError result = check(handler_.OnBufferPlFsEof(pipelineBuffer(), length), Operation::kEof);
  if (result.isSuccess()) dataBytes_ += length;
  return result;
}
