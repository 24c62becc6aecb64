/*
 * Gathers, record by record, what a restore must place besides $DATA. That covers the bodies of
 * security, extended-attribute, object-id and reparse records, read and parsed, and each alternate
 * stream with its name and its ranges in the input; sparse streams are assembled from their
 * blocks. add() routes the records, and any record that is not a sparse block first closes an open
 * sparse stream, so that stream's end marker must come before the next record. With check_ off,
 * metadata bodies are not read and no message is kept. With check_ on, fail() keeps the first
 * problem. describe() summarizes the result for messages.
 */
#include "driver/input/StreamRecordPlan.h"

#include <string.h>

#include "common/BackupStreamFormat.h"
#include "driver/input/BackupStreamRecord.h"
#include "driver/io/FileIo.h"
#include "driver/records/EaList.h"
#include "driver/records/ObjectId.h"
#include "driver/records/ReparsePoint.h"
#include "driver/records/SecurityDescriptor.h"
#include "driver/records/StreamName.h"

namespace {

std::string recordAt(const char* what, uint64_t offset) {
  return std::string(what) + " record at offset " + std::to_string(offset);
}

std::string plural(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void StreamRecordPlan::fail(const std::string& what) {
  if (check_ && error_.empty()) error_ = what;
}

bool StreamRecordPlan::readBody(int fd, uint64_t fileSize, const BackupStreamRecord& record,
                                const char* what, Metadata* to) {
  // Each kind may appear only once. The duplicate test runs in both modes, but only a checking
  // plan keeps its message.
  if (to->present) {
    fail("a second " + recordAt(what, record.offset) + " (the first is at offset " +
         std::to_string(to->offset) + ")");
    return false;
  }
  const uint64_t body = record.offset + backup_stream::kHeadSize + record.dwStreamNameSize;
  // Without checking, the body is never read; presence and offset still feed describe().
  if (!check_) {
    to->present = true;
    to->offset = record.offset;
    return false;
  }
  // Two comparisons, so that body + Size cannot wrap: with fileSize 1000 and body 100, any Size
  // above 900 is left to the walk.
  if (body > fileSize || record.Size > fileSize - body) return false;  // the walk reports it
  if (record.Size > kMaxMetadataBody) {
    fail("the " + recordAt(what, record.offset) + " holds " + std::to_string(record.Size) +
         " bytes, more than the " + std::to_string(kMaxMetadataBody) + " such a record may hold");
    return false;
  }
  to->present = true;
  to->offset = record.offset;
  to->value.assign(static_cast<size_t>(record.Size), '\0');
  IoResult read = preadAll(fd, &to->value[0], to->value.size(), body);
  if (!read.complete()) {
    fail("cannot read the " + recordAt(what, record.offset) + ": " +
         (read.status == IoResult::Status::kFailed ? strerror(read.error)
                                                   : "input became shorter while it was read"));
    return false;
  }
  return true;
}

void StreamRecordPlan::add(int fd, uint64_t fileSize, const BackupStreamRecord& record) {
  if (failed()) return;
  if (record.dwStreamId == backup_stream::kSparseBlock) {
    if (inSparseStream_) addStreamBlock(record);
    return;
  }
  // Any record other than a sparse block ends a sparse alternate stream still open, which fails it
  // for lacking its end marker.
  endStream();
  if (failed()) return;
  auto invalid = [&](const char* what, const Metadata& m, const std::string& why) {
    fail("invalid " + recordAt(what, m.offset) + ": " + why);
  };
  switch (record.dwStreamId) {
    case backup_stream::kSecurityData: {
      if (!readBody(fd, fileSize, record, "security descriptor", &security_)) return;
      SecurityDescriptor sd;
      if (!sd.parse(security_.value)) return invalid("security descriptor", security_, sd.error());
      // The stored value becomes the descriptor's exactBytes() in place of the raw body.
      security_.value = sd.exactBytes();
      return;
    }
    case backup_stream::kEaData: {
      if (!readBody(fd, fileSize, record, "extended attributes", &eas_)) return;
      EaList list;
      if (!list.parse(eas_.value)) return invalid("extended attributes", eas_, list.error());
      // The list is kept in its ntfsForm(), not as it was read.
      eas_.value = list.ntfsForm();
      return;
    }
    case backup_stream::kObjectId: {
      if (!readBody(fd, fileSize, record, "object id", &objectId_)) return;
      ObjectId id;
      if (!id.parse(objectId_.value)) return invalid("object id", objectId_, id.error());
      return;
    }
    case backup_stream::kReparseData: {
      if (!readBody(fd, fileSize, record, "reparse point", &reparse_)) return;
      ReparsePoint point;
      if (!point.parse(reparse_.value)) return invalid("reparse point", reparse_, point.error());
      return;
    }
    case backup_stream::kAlternateData:
      return addStream(fd, fileSize, record);
    case backup_stream::kLink:
    case backup_stream::kPropertyData:
    case backup_stream::kTxfsData:
    case backup_stream::kGhostedFileExtents:
      // Kinds the restore cannot place are only named, once per record, for describe() to count.
      unplaceable_.push_back(backup_stream::streamIdName(record.dwStreamId));
      return;
    default:
      return;
  }
}

void StreamRecordPlan::addStream(int fd, uint64_t fileSize, const BackupStreamRecord& record) {
  const uint64_t nameAt = record.offset + backup_stream::kHeadSize;
  // If the name does not lie in the file, the stream is not recorded; the walk reports the
  // truncation.
  if (nameAt > fileSize || record.dwStreamNameSize > fileSize - nameAt) return;
  AlternateStream stream;
  std::string raw(record.dwStreamNameSize, '\0');
  IoResult read = preadAll(fd, &raw[0], raw.size(), nameAt);
  if (check_ && !read.complete()) {
    return fail("cannot read the name of the " + recordAt("alternate stream", record.offset));
  }
  StreamName name;
  // Without checking, the reader's decoded name is used; with checking, StreamName parses the raw
  // bytes against maxNameBytes_.
  if (!check_) {
    stream.name = record.name;
  } else if (!name.parse(raw, maxNameBytes_)) {
    return fail("invalid name of the " + recordAt("alternate stream", record.offset) + ": " +
                name.error());
  }
  if (check_) stream.name = name.name();
  for (const AlternateStream& other : streams_) {
    if (check_ && other.name == stream.name) {
      return fail("a second alternate stream named '" + name.name() + "' in the record at offset " +
                  std::to_string(record.offset) + " (the first is at offset " +
                  std::to_string(other.offset) + ")");
    }
  }
  stream.offset = record.offset;
  const uint64_t body = nameAt + record.dwStreamNameSize;
  // Only a sparse-flagged record with no body starts a block list. blocksEnd_ is reset, so the
  // stream's first block may start anywhere.
  if ((record.dwStreamAttributes & backup_stream::kSparseAttribute) != 0 && record.Size == 0) {
    stream.sparse = true;
    inSparseStream_ = true;
    blocksEnd_ = 0;
  } else {
    stream.size = record.Size;
    // A non-empty plain stream is one data range from 0 whose bytes begin right after the name.
    if (record.Size > 0) stream.ranges.emplace_back(0, record.Size, false, body);
  }
  streams_.push_back(stream);
}

void StreamRecordPlan::addStreamBlock(const BackupStreamRecord& record) {
  // Reached only while inSparseStream_ is set, so the last stream is the sparse one these blocks
  // belong to.
  AlternateStream& stream = streams_.back();
  const std::string where = "sparse block at offset " + std::to_string(record.offset) +
                            " of the alternate stream '" + stream.name + "'";
  if (!record.hasSparseOffset) {
    return fail("the " + where + " is too short to hold its file offset");
  }
  // The record has a sparse offset only when its body can hold it, so Size is at least the
  // offset's size here.
  const uint64_t length = record.Size - backup_stream::kSparseBlockOffsetSize;
  if (record.sparseOffset < blocksEnd_) {
    return fail("the " + where + " begins at file offset " + std::to_string(record.sparseOffset) +
                ", before the end of the block before it (" + std::to_string(blocksEnd_) + ")");
  }
  // Also capped at the largest signed 64-bit file size: offset 2^63 - 10 with length 20 fails.
  if (length > UINT64_MAX - record.sparseOffset ||
      record.sparseOffset + length > static_cast<uint64_t>(INT64_MAX)) {
    return fail("the " + where + " reaches beyond the largest file size");
  }
  // Example: after blocks ending at 4096, a marker at 10000 adds the trailing hole [4096, 10000)
  // and sets the size to 10000.
  if (length == 0) {  // the end marker: the stream's size
    if (record.sparseOffset > blocksEnd_)
      stream.ranges.emplace_back(blocksEnd_, record.sparseOffset - blocksEnd_, true);
    stream.size = record.sparseOffset;
    inSparseStream_ = false;
    return;
  }
  // Gaps become hole ranges, so the ranges run without gaps from 0: blocks at 0..100 and 300..400
  // give data, hole 100..300, data.
  if (record.sparseOffset > blocksEnd_)
    stream.ranges.emplace_back(blocksEnd_, record.sparseOffset - blocksEnd_, true);
  const uint64_t body = record.offset + backup_stream::kHeadSize + record.dwStreamNameSize +
                        backup_stream::kSparseBlockOffsetSize;
  stream.ranges.emplace_back(record.sparseOffset, length, false, body);
  blocksEnd_ = record.sparseOffset + length;
}

// Called before each non-block record and at finish(); a sparse stream still open at that point
// never got its end marker.
void StreamRecordPlan::endStream() {
  if (!inSparseStream_) return;
  const AlternateStream& stream = streams_.back();
  fail("the sparse alternate stream '" + stream.name + "' at offset " +
       std::to_string(stream.offset) + " has no end marker (an empty sparse block at its size)");
  inSparseStream_ = false;
}

void StreamRecordPlan::finish() {
  if (!failed()) endStream();
}

uint64_t StreamRecordPlan::streamBytes() const {
  uint64_t total = 0;
  for (const AlternateStream& stream : streams_)
    total = stream.size > UINT64_MAX - total ? UINT64_MAX : total + stream.size;
  return total;
}

// Placed kinds come first unless unplaceableOnly is set, for example "2 alternate streams (10
// bytes)"; then each unplaceable kind follows in first-seen order.
std::vector<std::string> StreamRecordPlan::describe(bool unplaceableOnly) const {
  std::vector<std::string> out;
  if (!unplaceableOnly) {
    if (security_.present) out.push_back("security descriptor");
    if (!streams_.empty()) {
      out.push_back(plural(streams_.size(), "alternate stream", "alternate streams") + " (" +
                    plural(streamBytes(), "byte", "bytes") + ")");
    }
    if (eas_.present) out.push_back("extended attributes");
    if (objectId_.present) out.push_back("object id");
    if (reparse_.present) out.push_back("reparse point");
  }
  // Each kind of the others once, with its count when there are several.
  std::vector<std::string> kinds;
  for (const std::string& name : unplaceable_) {
    bool seen = false;
    for (const std::string& k : kinds) seen = seen || k == name;
    if (!seen) kinds.push_back(name);
  }
  for (const std::string& kind : kinds) {
    uint64_t count = 0;
    for (const std::string& name : unplaceable_) count += name == kind;
    out.push_back(count == 1 ? kind : std::to_string(count) + " " + kind + " records");
  }
  return out;
}
