// Layout of the host's pipeline buffer: a 96-byte header the handler never
// reads, then the payload (data and end-of-file buffers) or a 32-bit
// big-endian hole length (hole buffers). The buffer belongs to the host; the
// handler keeps no pointer into it after an operation returns.
#ifndef KELP_HANDLER_PIPELINEBUFFER_H_
#define KELP_HANDLER_PIPELINEBUFFER_H_

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

constexpr size_t kPipelineHeaderSize = 96;

inline const char* pipelinePayload(const void* pipelineBuffer) {
  return static_cast<const char*>(pipelineBuffer) + kPipelineHeaderSize;
}

// The hole length in host byte order. Read bytewise: the host gives no
// alignment guarantee for the field.
inline uint32_t pipelineHoleLength(const void* pipelineBuffer) {
  uint32_t networkOrder;
  memcpy(&networkOrder, pipelinePayload(pipelineBuffer), sizeof networkOrder);
  return ntohl(networkOrder);
}

#endif  // KELP_HANDLER_PIPELINEBUFFER_H_
