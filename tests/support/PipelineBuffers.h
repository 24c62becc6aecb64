// Pipeline buffers as a host builds them: a 96-byte header (filled with a
// sentinel the handler must never read into a destination), then the payload
// or a big-endian hole length.
#ifndef KELP_TESTS_SUPPORT_PIPELINEBUFFERS_H_
#define KELP_TESTS_SUPPORT_PIPELINEBUFFERS_H_

#include <stdint.h>

#include <string>
#include <vector>

constexpr char kHeaderSentinel = static_cast<char>(0xA5);
constexpr size_t kTestPipelineHeader = 96;

inline std::vector<char> dataBuffer(const std::string& payload) {
  const std::string bytes = std::string(kTestPipelineHeader, kHeaderSentinel) + payload;
  return std::vector<char>(bytes.begin(), bytes.end());
}

inline std::vector<char> holeBuffer(uint32_t length) {
  std::vector<char> buffer(kTestPipelineHeader, kHeaderSentinel);
  for (int shift = 24; shift >= 0; shift -= 8) {
    buffer.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return buffer;
}

#endif  // KELP_TESTS_SUPPORT_PIPELINEBUFFERS_H_
