// Places the records of a Windows backup stream that are not data onto a
// file in a Samba share's folder, in the attributes Samba reads them from
// (a share with vfs objects = acl_xattr streams_xattr and store dos
// attributes = yes):
//   an alternate stream   user.DosStream.NAME:$DATA, its bytes and one 0
//                         byte (Samba takes the last byte for a terminator)
//   the EAs               user.NAME each, the raw value (EA flags are lost)
//   the sparse attribute  user.DOSATTRIB, the NDR form version 5
//   the descriptor        security.NTACL, the NDR form version 1
// in that order. The object id, the reparse point and the others have no
// place on a share.
//
// refusal() says, before anything is written, what a share cannot hold: a
// stream above kMaxStreamBytes, an EA named like one of Samba's own
// attributes, an EA name too long for an attribute name. What the file
// system still refuses (EPERM for security.NTACL without the superuser,
// EOPNOTSUPP without user attributes, ENOSPC when a file's attributes are
// full, as on ext4 without ea_inode) fails with one line naming the record,
// its offset and the reason.
//
// Borrows nothing; holds the path and the last error. One thread at a time.
#ifndef KELP_DRIVER_TARGETS_SAMBAMETADATAWRITER_H_
#define KELP_DRIVER_TARGETS_SAMBAMETADATAWRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "driver/input/StreamRecordPlan.h"

class SambaMetadataWriter {
 public:
  static constexpr const char kStreamPrefix[] = "user.DosStream.";
  static constexpr const char kStreamSuffix[] = ":$DATA";
  static constexpr const char kEaPrefix[] = "user.";
  // Linux's limits on one extended attribute: XATTR_NAME_MAX, XATTR_SIZE_MAX.
  static constexpr size_t kMaxAttributeName = 255;
  static constexpr size_t kMaxAttributeValue = 65536;
  // The value holds the stream and its terminating 0 byte.
  static constexpr size_t kMaxStreamBytes = kMaxAttributeValue - 1;
  // The longest stream NAME, in UTF-8 bytes, the attribute name has room for.
  static constexpr size_t kMaxStreamName =
      kMaxAttributeName - (sizeof kStreamPrefix - 1) - (sizeof kStreamSuffix - 1);
  // FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SPARSE_FILE: what Samba gives a
  // new file, and sparse.
  static constexpr uint32_t kSparseFileAttributes = 0x20 | 0x200;

  // Writes onto `path`; messages call the file `shownName`.
  SambaMetadataWriter(const std::string& path, const std::string& shownName)
      : path_(path), shownName_(shownName) {}

  // What of `plan` a share cannot hold, in one line without the input's
  // name; empty when it holds it all.
  static std::string refusal(const StreamRecordPlan& plan);
  // Whether an EA of this name, as user.NAME, would be one of Samba's own
  // attributes (compared without regard to case, as Samba does).
  static bool isSambaAttribute(const std::string& eaName);
  // user.DOSATTRIB's value, NDR version 5, with the attributes alone valid:
  // the stream carries no creation time, so Samba keeps the file's own.
  static std::string dosAttribute(uint32_t attributes);

  // An alternate stream's bytes as user.DosStream.NAME:$DATA.
  bool writeStreamAttribute(const StreamRecordPlan::AlternateStream& stream,
                            const std::string& bytes);
  // The EAs, the sparse attribute when `sparseData`, the descriptor.
  bool writeMetadata(const StreamRecordPlan& plan, bool sparseData);

  const std::string& error() const { return error_; }

 private:
  // `what` names the record in the message: "the EA 'X' (record at offset 4)".
  bool set(const std::string& attribute, const std::string& value, const std::string& what);

  std::string path_;
  std::string shownName_;
  std::string error_;
};

#endif  // KELP_DRIVER_TARGETS_SAMBAMETADATAWRITER_H_
