// Writes Windows backup streams byte by byte for tests, benchmarks and fuzz
// seeds: records of any stream id, attributes, name and body, and raw headers
// with any field values (malformed ones included). Knows nothing of the
// parser. Not thread-safe; each builder belongs to one caller.
#ifndef KELP_TESTS_SUPPORT_BACKUPSTREAMBUILDER_H_
#define KELP_TESTS_SUPPORT_BACKUPSTREAMBUILDER_H_

#include <stdint.h>

#include <random>
#include <string>

class BackupStreamBuilder {
 public:
  static constexpr uint32_t kDataStreamId = 1;
  static constexpr uint32_t kSparseBlockStreamId = 9;
  static constexpr size_t kHeaderBytes = 20;

  // The 20 header bytes: id, attributes, body size, name size, little-endian.
  static std::string header(uint32_t streamId, uint32_t attributes, uint64_t bodySize,
                            uint32_t nameSize);
  // A whole record: a header whose sizes are those of `name` and `body`, the
  // name, the body.
  static std::string record(uint32_t streamId, const std::string& name, const std::string& body,
                            uint32_t attributes = 0);
  // A sparse block record: its body is the block's offset in the file, 8 bytes
  // little-endian, then the block's bytes.
  static std::string sparseBlock(uint64_t offset, const std::string& bytes);

  // Appends record(streamId, name, body, attributes).
  BackupStreamBuilder& add(uint32_t streamId, const std::string& name, const std::string& body,
                           uint32_t attributes = 0);
  // Appends raw bytes (a hand-made header, say).
  BackupStreamBuilder& raw(const std::string& bytes);

  const std::string& bytes() const { return bytes_; }

  // `n` bytes of a pattern that differs from record to record and from byte to
  // byte, so misplaced or repeated bytes show.
  static std::string pattern(size_t n, uint32_t seed);

  // A random valid stream of `records` records: stream ids 0 to 11, names of 0
  // to 524 bytes, bodies empty, small or up to `maxBody` bytes.
  static BackupStreamBuilder random(std::mt19937_64& rng, int records, size_t maxBody);

 private:
  std::string bytes_;
};

#endif  // KELP_TESTS_SUPPORT_BACKUPSTREAMBUILDER_H_
