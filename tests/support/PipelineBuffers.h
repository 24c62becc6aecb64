// Pipeline buffers as a host builds them: a 96-byte header (filled with a
// sentinel the handler must never read into a destination), then the payload
// or a big-endian hole length. Header-only, shared by the tests, the fuzzers
// and the benchmarks.
#ifndef KELP_TESTS_SUPPORT_PIPELINEBUFFERS_H_
#define KELP_TESTS_SUPPORT_PIPELINEBUFFERS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

constexpr char kHeaderSentinel = static_cast<char>(0xA5);
constexpr size_t kTestPipelineHeader = 96;
constexpr int kHoleLengthBytes = 4;

// Appends one data buffer, header then `length` payload bytes, to `out`; with
// a cleared `out` this rebuilds a reused buffer without reallocating it.
inline void appendDataBuffer(std::vector<char>& out, const char* payload, size_t length) {
  out.insert(out.end(), kTestPipelineHeader, kHeaderSentinel);
  out.insert(out.end(), payload, payload + length);
}

inline std::vector<char> dataBuffer(const std::string& payload) {
  std::vector<char> buffer;
  buffer.reserve(kTestPipelineHeader + payload.size());
  appendDataBuffer(buffer, payload.data(), payload.size());
  return buffer;
}

inline std::vector<char> holeBuffer(uint32_t length) {
  std::vector<char> buffer(kTestPipelineHeader, kHeaderSentinel);
  for (int shift = 8 * (kHoleLengthBytes - 1); shift >= 0; shift -= 8) {
    buffer.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return buffer;
}

#endif  // KELP_TESTS_SUPPORT_PIPELINEBUFFERS_H_
