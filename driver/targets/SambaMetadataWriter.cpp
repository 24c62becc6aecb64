/*
 * Maps a stream plan onto the extended attributes a Samba share reads: alternate streams, each EA
 * as its own user.NAME, a DOS attribute value for sparse files, and the security descriptor in
 * Samba's NT ACL form. refusal() is a static check to run before writing; writeMetadata parses the
 * EA list and the descriptor again and writes the results in order. Every write goes through
 * set(), which stores one message with a hint in error_. The first failure stops the sequence and
 * leaves earlier attributes in place.
 */
#include "driver/targets/SambaMetadataWriter.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/xattr.h>

#include "driver/records/EaList.h"
#include "driver/records/SecurityDescriptor.h"

namespace {

constexpr const char* kDosAttribute = "user.DOSATTRIB";
constexpr const char* kNtAclAttribute = "security.NTACL";
// The attributes Samba keeps for itself under user.: an EA of one of these
// names would be taken for Samba's own, and hidden from clients.
constexpr const char* kSambaEaNames[] = {"DOSATTRIB", "SAMBA_PAI", "SAMBA_STREAMS", "SmbReparse"};
// And every stream's attribute begins with user. and this.
constexpr const char kSambaEaPrefix[] = "DosStream.";

// user.DOSATTRIB version 5 in NDR: an empty attribute string (u16 0), the
// version (u16 5), the union's level (u16 5) and its alignment to 4, then
// the valid flags, the attributes and the creation time.
constexpr unsigned char kDosInfo5Header[] = {0x00, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x00};
constexpr uint32_t kDosInfoAttributesValid = 0x1;

// Emits the low `bytes` bytes of `value`, least significant first: value 0x220 with 4 bytes gives
// 20 02 00 00.
void appendLe(std::string* to, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) to->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string recordAt(const char* what, uint64_t offset) {
  return std::string(what) + " (record at offset " + std::to_string(offset) + ")";
}

// What the system's reason means for a restore onto a share.
std::string hint(int error, const std::string& attribute) {
  // compare with a count clamps to the string's length, so a name shorter than nine bytes simply
  // fails the prefix test.
  if (error == EPERM && attribute.compare(0, 9, "security.") == 0)
    return " (only the superuser may set security.* attributes)";
  if (error == EOPNOTSUPP) return " (the file system keeps no such extended attributes)";
  if (error == ENOSPC || error == E2BIG) {
    return " (the file system has no room for this many attribute bytes on one file; ext4 "
           "needs the ea_inode feature for large ones)";
  }
  return "";
}

}  // namespace

// The match ignores case: "dosattrib" matches by its full name, and "dosstream.x" matches by the
// prefix, while "DosStrea" is too short to match it.
bool SambaMetadataWriter::isSambaAttribute(const std::string& eaName) {
  for (const char* name : kSambaEaNames)
    if (strcasecmp(eaName.c_str(), name) == 0) return true;
  return eaName.size() >= sizeof kSambaEaPrefix - 1 &&
         strncasecmp(eaName.c_str(), kSambaEaPrefix, sizeof kSambaEaPrefix - 1) == 0;
}

// The value is 24 bytes: the 8-byte header, the valid flags, the attributes, and eight zero bytes
// for the time. With attributes 0x220 the middle reads 01 00 00 00 20 02 00 00.
std::string SambaMetadataWriter::dosAttribute(uint32_t attributes) {
  std::string value(reinterpret_cast<const char*>(kDosInfo5Header), sizeof kDosInfo5Header);
  appendLe(&value, kDosInfoAttributesValid, 4);
  appendLe(&value, attributes, 4);
  appendLe(&value, 0, 8);  // creation time, not valid
  return value;
}

// Streams are checked before EAs, and only the first problem found is reported.
std::string SambaMetadataWriter::refusal(const StreamRecordPlan& plan) {
  for (const StreamRecordPlan::AlternateStream& stream : plan.streams()) {
    if (stream.size > kMaxStreamBytes) {
      return "the alternate stream '" + stream.name + "' (record at offset " +
             std::to_string(stream.offset) + ") holds " + std::to_string(stream.size) +
             " bytes; a Samba share keeps at most " + std::to_string(kMaxStreamBytes) +
             " in its attribute " + kStreamPrefix + stream.name + kStreamSuffix + ": " +
             strerror(E2BIG);
    }
  }
  if (!plan.eas().present) return "";
  EaList list;
  // The plan checked the body; its ntfs-3g form parses the same.
  if (!list.parse(plan.eas().value)) return "";
  const std::string where = recordAt("extended attributes", plan.eas().offset);
  for (const EaList::Entry& entry : list.entries()) {
    if (isSambaAttribute(entry.name)) {
      return "the EA '" + entry.name + "' in the " + where + " would be " + kEaPrefix + entry.name +
             ", an attribute Samba keeps for itself";
    }
    // With the 5-byte "user." prefix, a 251-byte EA name gives a 256-byte attribute name, above
    // 255, so it is refused and the message gives 250 as the limit.
    if (sizeof kEaPrefix - 1 + entry.name.size() > kMaxAttributeName) {
      return "the EA '" + entry.name + "' in the " + where + " has a " +
             std::to_string(entry.name.size()) + "-byte name; as " + kEaPrefix +
             "NAME an attribute name takes at most " +
             std::to_string(kMaxAttributeName - (sizeof kEaPrefix - 1)) + ": " + strerror(ERANGE);
    }
  }
  return "";
}

bool SambaMetadataWriter::set(const std::string& attribute, const std::string& value,
                              const std::string& what) {
  if (lsetxattr(path_.c_str(), attribute.c_str(), value.data(), value.size(), 0) == 0) return true;
  const int error = errno;
  error_ = shownName_ + ": cannot keep " + what + " as " + attribute + ": " + strerror(error) +
           hint(error, attribute);
  return false;
}

bool SambaMetadataWriter::writeStreamAttribute(const StreamRecordPlan::AlternateStream& stream,
                                               const std::string& bytes) {
  // The copy gains one 0 byte, so a stream of kMaxStreamBytes (65535) bytes becomes a 65536-byte
  // value, the largest the limit allows.
  std::string value = bytes;
  value.push_back('\0');
  return set(kStreamPrefix + stream.name + kStreamSuffix, value,
             "the alternate stream '" + stream.name + "' (record at offset " +
                 std::to_string(stream.offset) + ")");
}

bool SambaMetadataWriter::writeMetadata(const StreamRecordPlan& plan, bool sparseData) {
  if (plan.eas().present) {
    EaList list;
    // A parse failure becomes the writer's error, carrying EaList's own reason.
    if (!list.parse(plan.eas().value)) {
      error_ = shownName_ + ": the " + recordAt("extended attributes", plan.eas().offset) +
               " no longer decodes: " + list.error();
      return false;
    }
    // Each entry is written under its own name with its raw value; a failure stops at that entry,
    // and the entries before it stay written.
    for (const EaList::Entry& entry : list.entries()) {
      if (!set(kEaPrefix + entry.name, entry.value,
               "the EA '" + entry.name + "' of the " +
                   recordAt("extended attributes", plan.eas().offset)))
        return false;
    }
  }
  // The sparse attribute is written after the EAs and before the descriptor.
  if (sparseData &&
      !set(kDosAttribute, dosAttribute(kSparseFileAttributes), "the sparse file's attributes"))
    return false;
  if (plan.security().present) {
    SecurityDescriptor descriptor;
    if (!descriptor.parse(plan.security().value)) {
      error_ = shownName_ + ": the " + recordAt("security descriptor", plan.security().offset) +
               " no longer decodes: " + descriptor.error();
      return false;
    }
    // What is stored is the descriptor's NT ACL form produced by SecurityDescriptor, not the
    // record's raw bytes.
    if (!set(kNtAclAttribute, descriptor.sambaNtAcl(),
             "the " + recordAt("security descriptor", plan.security().offset)))
      return false;
  }
  return true;
}
