/*
 * Writes the records of a stream plan that are not file data onto one path on an ntfs-3g mount as
 * that driver's system.ntfs_* extended attributes, and alternate streams as user.NAME. Both public
 * methods go through set(), which calls lsetxattr and, on failure, stores one message in error_
 * and returns false. writeMetadata stops at the first failure, so records written before it stay
 * on the file.
 */
#include "driver/targets/NtfsMetadataWriter.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

namespace {

constexpr const char* kEaAttribute = "system.ntfs_ea";
constexpr const char* kObjectIdAttribute = "system.ntfs_object_id";
constexpr const char* kAclAttribute = "system.ntfs_acl";
constexpr const char* kReparseAttribute = "system.ntfs_reparse_data";

}  // namespace

bool NtfsMetadataWriter::set(const char* attribute, const std::string& value,
                             const std::string& what, uint64_t offset) {
  // Flags 0 create the attribute or replace an existing one; the l- variant acts on a symbolic
  // link itself rather than on its target.
  if (lsetxattr(path_.c_str(), attribute, value.data(), value.size(), 0) == 0) return true;
  // errno is captured before the message is built, since the string operations that follow may
  // change it.
  const int error = errno;
  error_ = shownName_ + ": cannot keep the " + what + " (record at offset " +
           std::to_string(offset) + ") as " + attribute + ": " + strerror(error);
  return false;
}

bool NtfsMetadataWriter::writeStreamAttribute(const StreamRecordPlan::AlternateStream& stream,
                                              const std::string& bytes) {
  return set((kStreamAttributePrefix + stream.name).c_str(), bytes,
             "alternate stream '" + stream.name + "'", stream.offset);
}

bool NtfsMetadataWriter::writeMetadata(const StreamRecordPlan& plan) {
  // An EA record with an empty value is skipped, while the object id, descriptor and reparse point
  // are written whenever present.
  if (plan.eas().present && !plan.eas().value.empty() &&
      !set(kEaAttribute, plan.eas().value, "extended attributes", plan.eas().offset))
    return false;
  if (plan.objectId().present &&
      !set(kObjectIdAttribute, plan.objectId().value, "object id", plan.objectId().offset))
    return false;
  if (plan.security().present &&
      !set(kAclAttribute, plan.security().value, "security descriptor", plan.security().offset))
    return false;
  if (plan.reparse().present &&
      !set(kReparseAttribute, plan.reparse().value, "reparse point", plan.reparse().offset))
    return false;
  return true;
}
