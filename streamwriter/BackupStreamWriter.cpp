/*
 * Builds backup stream bytes in a std::string: header lays out its four fields, record puts a
 * header sized from the name and body in front of them, sparseBlock wraps an offset and bytes into
 * a record of the sparse block id, and add and raw append to the writer's own buffer in call
 * order.
 */
#include "streamwriter/BackupStreamWriter.h"

namespace {

// The four header widths add up to the 20-byte header, written in this order: id, attributes, body
// size, name size.
constexpr int kIdBytes = 4;
constexpr int kAttributeBytes = 4;
constexpr int kSizeBytes = 8;
constexpr int kNameSizeBytes = 4;
constexpr int kSparseOffsetBytes = 8;

void putLittleEndian(std::string& out, uint64_t value, int bytes) {
  // Lowest byte first: 0x0102 written with 4 bytes gives 02 01 00 00. Bits above 8 * bytes are
  // dropped, so a value wider than its field keeps only its low bytes.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string BackupStreamWriter::header(uint32_t streamId, uint32_t attributes, uint64_t bodySize,
                                       uint32_t nameSize) {
  std::string out;
  putLittleEndian(out, streamId, kIdBytes);
  putLittleEndian(out, attributes, kAttributeBytes);
  putLittleEndian(out, bodySize, kSizeBytes);
  putLittleEndian(out, nameSize, kNameSizeBytes);
  return out;
}

std::string BackupStreamWriter::record(uint32_t streamId, const std::string& name,
                                       const std::string& body, uint32_t attributes) {
  return header(streamId, attributes, body.size(), static_cast<uint32_t>(name.size())) + name +
         body;
}

std::string BackupStreamWriter::sparseBlock(uint64_t offset, const std::string& bytes) {
  std::string body;
  putLittleEndian(body, offset, kSparseOffsetBytes);
  // An empty `bytes` still gives an 8-byte body, so such a record is 20 + 8 = 28 bytes long.
  return record(kSparseBlockStreamId, "", body + bytes);
}

BackupStreamWriter& BackupStreamWriter::add(uint32_t streamId, const std::string& name,
                                            const std::string& body, uint32_t attributes) {
  bytes_ += record(streamId, name, body, attributes);
  return *this;
}

BackupStreamWriter& BackupStreamWriter::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}
