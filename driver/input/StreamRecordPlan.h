// What a Windows backup stream holds besides $DATA, gathered and checked
// before anything is written: the security descriptor, the EAs, the object
// id and the reparse point (their bodies read and validated with the
// decoders of driver/records), each alternate data stream (its name and its
// data and hole ranges in the stream, sparse blocks included), and the
// records no Linux target holds (BACKUP_LINK, BACKUP_PROPERTY_DATA, ids 10
// and 11).
//
// Fed the record heads by BackupStreamReader::walk, in order, with the
// stream's descriptor to read the small bodies from. Refuses, with the
// record's offset in the message: a body a decoder rejects, a second
// security, EA, object id or reparse record, a stream name that could leave
// the file (see StreamName), two alternate streams of one name, broken or
// out-of-order sparse blocks of an alternate stream, and metadata bodies
// above kMaxMetadataBody.
//
// A plan that does not check only counts the records for the summary.
//
// Owns copies of the metadata bodies and the streams' ranges. Errors:
// failed() and error(), first failure only; the caller stops using the plan.
// One thread at a time.
#ifndef KELP_DRIVER_INPUT_STREAMRECORDPLAN_H_
#define KELP_DRIVER_INPUT_STREAMRECORDPLAN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "driver/io/FileRange.h"

struct BackupStreamRecord;

class StreamRecordPlan {
 public:
  // Larger bodies of the small records are refused unread: no Windows
  // security descriptor, EA set or reparse buffer comes near it.
  static constexpr uint64_t kMaxMetadataBody = uint64_t{1} << 20;

  // One small record kept whole: its offset in the stream and the value a
  // target takes (the descriptor cut to its size, the EAs in ntfs-3g's form,
  // the object id and reparse buffer as they are).
  struct Metadata {
    bool present = false;
    uint64_t offset = 0;
    std::string value;
  };

  struct AlternateStream {
    std::string name;   // UTF-8, checked by StreamName
    uint64_t offset;    // of its record in the stream
    uint64_t size = 0;  // the stream's length
    bool sparse = false;
    std::vector<FileRange> ranges;  // data (at their input offsets) and holes, 0 to size
  };

  // The longest alternate stream name in UTF-8 bytes the target can take.
  // With `check` false (records that go nowhere) the plan only counts what
  // is there for the summary: bodies are not read, nothing is refused.
  StreamRecordPlan(size_t maxNameBytes, bool check) : maxNameBytes_(maxNameBytes), check_(check) {}

  // Takes the next record of the stream; reads small bodies from `fd`,
  // `fileSize` bytes long. Records beyond the file are left to the walk.
  void add(int fd, uint64_t fileSize, const BackupStreamRecord& record);
  // Ends the stream: an alternate stream's sparse blocks must have ended.
  void finish();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  const Metadata& security() const { return security_; }
  const Metadata& eas() const { return eas_; }
  const Metadata& objectId() const { return objectId_; }
  const Metadata& reparse() const { return reparse_; }
  const std::vector<AlternateStream>& streams() const { return streams_; }
  uint64_t streamBytes() const;
  // Names ("BACKUP_LINK") of records no target keeps, one per record.
  const std::vector<std::string>& unplaceable() const { return unplaceable_; }

  // What is in the stream besides $DATA, in the summary's words, one entry
  // per kind: "security descriptor", "2 alternate streams (5026 bytes)",
  // "extended attributes", "object id", "reparse point", then the others'
  // record names. With `unplaceableOnly`, only the records no target keeps.
  std::vector<std::string> describe(bool unplaceableOnly) const;

 private:
  void fail(const std::string& what);
  bool readBody(int fd, uint64_t fileSize, const BackupStreamRecord& record, const char* what,
                Metadata* to);
  void addStream(int fd, uint64_t fileSize, const BackupStreamRecord& record);
  void addStreamBlock(const BackupStreamRecord& record);
  void endStream();

  size_t maxNameBytes_;
  bool check_;
  Metadata security_;
  Metadata eas_;
  Metadata objectId_;
  Metadata reparse_;
  std::vector<AlternateStream> streams_;
  std::vector<std::string> unplaceable_;
  // The alternate stream whose sparse blocks follow, if any.
  bool inSparseStream_ = false;
  uint64_t blocksEnd_ = 0;  // file offset where its last range ends
  std::string error_;
};

#endif  // KELP_DRIVER_INPUT_STREAMRECORDPLAN_H_
