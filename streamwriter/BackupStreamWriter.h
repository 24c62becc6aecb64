// Writes Windows backup streams byte by byte: records of any stream id,
// attributes, name and body, sparse block records, and raw headers with any
// field values (malformed ones included). Shared by kelp-make-samples and,
// through tests/support/BackupStreamBuilder, by the tests and benchmarks.
// Knows nothing of the parser. Not thread-safe; each writer belongs to one
// caller. Reports no errors: every input makes bytes.
#ifndef KELP_STREAMWRITER_BACKUPSTREAMWRITER_H_
#define KELP_STREAMWRITER_BACKUPSTREAMWRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/BackupStreamFormat.h"

class BackupStreamWriter {
 public:
  static constexpr uint32_t kDataStreamId = backup_stream::kData;
  static constexpr uint32_t kSparseBlockStreamId = backup_stream::kSparseBlock;
  static constexpr size_t kHeaderBytes = backup_stream::kHeadSize;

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
  BackupStreamWriter& add(uint32_t streamId, const std::string& name, const std::string& body,
                          uint32_t attributes = 0);
  // Appends raw bytes (a hand-made header, say).
  BackupStreamWriter& raw(const std::string& bytes);

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

#endif  // KELP_STREAMWRITER_BACKUPSTREAMWRITER_H_
