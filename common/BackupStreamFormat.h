// The Windows backup stream format (the record sequence BackupRead produces
// for one file) and the item header flag that turns the stream filter off:
// the one place their numbers are written down. The plug-in's parser, the
// driver's reader, the stream writer and the sample maker all take them from
// here, so the driver's pre-scan refuses exactly what the parser refuses.
//
// A record is a 20-byte little-endian head (stream id, attributes, body size,
// name size), a UTF-16LE name of the head's name size, then the body.
// Constants only; nothing to own, call or fail.
#ifndef KELP_COMMON_BACKUPSTREAMFORMAT_H_
#define KELP_COMMON_BACKUPSTREAMFORMAT_H_

#include <stdint.h>

namespace backup_stream {

// Length of a record head.
constexpr uint32_t kHeadSize = 20;
// Largest accepted name length in bytes: ":" + a 255-character NTFS stream
// name + ":$DATA", in UTF-16, is 2 x (1 + 255 + 6) = 524 bytes.
constexpr uint32_t kMaxNameSize = 524;

// Stream ids.
constexpr uint32_t kInvalid = 0;
constexpr uint32_t kData = 1;
constexpr uint32_t kEaData = 2;
constexpr uint32_t kSecurityData = 3;
constexpr uint32_t kAlternateData = 4;
constexpr uint32_t kLink = 5;
constexpr uint32_t kPropertyData = 6;
constexpr uint32_t kObjectId = 7;
constexpr uint32_t kReparseData = 8;
constexpr uint32_t kSparseBlock = 9;
// Transactional NTFS data.
constexpr uint32_t kTxfsData = 10;
// The extents of a cloud-file placeholder.
constexpr uint32_t kGhostedFileExtents = 11;
// Ids above this make a stream invalid.
constexpr uint32_t kMaxStreamId = kGhostedFileExtents;

// The record names Windows gives ids 0 to kMaxStreamId ("BACKUP_DATA" and
// its kin), "unknown" for any other id.
inline const char* streamIdName(uint32_t id) {
  static const char* const kNames[] = {
      "BACKUP_INVALID",       "BACKUP_DATA",           "BACKUP_EA_DATA",
      "BACKUP_SECURITY_DATA", "BACKUP_ALTERNATE_DATA", "BACKUP_LINK",
      "BACKUP_PROPERTY_DATA", "BACKUP_OBJECT_ID",      "BACKUP_REPARSE_DATA",
      "BACKUP_SPARSE_BLOCK",  "BACKUP_TXFS_DATA",      "BACKUP_GHOSTED_FILE_EXTENTS"};
  return id <= kMaxStreamId ? kNames[id] : "unknown";
}

// Record attributes: the record's body is a sparse file's block.
constexpr uint32_t kSparseAttribute = 8;
// A sparse block's body starts with the 64-bit file offset of its bytes.
constexpr uint64_t kSparseBlockOffsetSize = 8;

}  // namespace backup_stream

// Flag bit 60 of an item header's flags: the plug-in installs no stream
// filter for the item and places its data as it arrives, whatever its data
// type. The driver sets it for streams it has parsed itself.
constexpr uint64_t kItemNoStreamFilterFlag = uint64_t{1} << 60;

#endif  // KELP_COMMON_BACKUPSTREAMFORMAT_H_
