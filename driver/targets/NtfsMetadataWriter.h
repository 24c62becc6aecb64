// Places the records of a Windows backup stream that are not data onto a
// file on an ntfs-3g mount, where Windows would have them: the EAs as
// system.ntfs_ea, the object id as system.ntfs_object_id, the security
// descriptor as system.ntfs_acl and the reparse point as
// system.ntfs_reparse_data, in that order (a reparse point last, since it
// may make the name a link: l*xattr calls throughout), and, in the xattr
// stream mode, an alternate stream as user.NAME.
//
// The values come checked from StreamRecordPlan; what the target still
// refuses (EEXIST for an object id already on the volume, EINVAL for a
// mount point on a file, E2BIG, ENOSPC, EPERM) fails with one line naming
// the record, its offset and the system's reason.
//
// Borrows nothing; holds the path and the last error. One thread at a time.
#ifndef KELP_DRIVER_TARGETS_NTFSMETADATAWRITER_H_
#define KELP_DRIVER_TARGETS_NTFSMETADATAWRITER_H_

#include <stddef.h>

#include <string>

#include "driver/input/StreamRecordPlan.h"

class NtfsMetadataWriter {
 public:
  // The most bytes the xattr stream mode keeps in one user.NAME.
  static constexpr size_t kMaxXattrStreamBytes = 65536;
  // The longest alternate stream name in each mode, in UTF-8 bytes: NTFS
  // names have up to 255 UTF-16 units, and an attribute name up to 255
  // bytes with its "user." prefix.
  static constexpr size_t kMaxWindowsStreamName = 255 * 3;
  static constexpr size_t kMaxXattrStreamName = 255 - 5;
  static constexpr const char* kStreamAttributePrefix = "user.";

  // Writes onto `path`; messages call the file `shownName`.
  NtfsMetadataWriter(const std::string& path, const std::string& shownName)
      : path_(path), shownName_(shownName) {}

  // An alternate stream's bytes as user.NAME (xattr stream mode).
  bool writeStreamAttribute(const StreamRecordPlan::AlternateStream& stream,
                            const std::string& bytes);
  // EAs, object id, security descriptor, reparse point, those the plan holds.
  bool writeMetadata(const StreamRecordPlan& plan);

  const std::string& error() const { return error_; }

 private:
  bool set(const char* attribute, const std::string& value, const std::string& what,
           uint64_t offset);

  std::string path_;
  std::string shownName_;
  std::string error_;
};

#endif  // KELP_DRIVER_TARGETS_NTFSMETADATAWRITER_H_
