/*
 * parse() validates a self-relative security descriptor. It reads the four component offsets from
 * the 20-byte header, decodes the owner and group SIDs to text, and walks the ACE headers of each
 * ACL present, tracking the furthest byte any component reaches. Only after every check passes are
 * the decoded fields and the record's bytes up to that point kept, so trailing bytes after the
 * last component are dropped. Each helper reports problems through fail(), which clears every
 * result. sambaNtAcl() puts a fixed header in front of the kept bytes and shifts each non-zero
 * offset by that header's size.
 */
#include "driver/records/SecurityDescriptor.h"

#include <stdio.h>

#include <algorithm>

#include "driver/records/RecordBytes.h"

namespace {

// Header fields.
constexpr size_t kControlField = 2;
constexpr size_t kOwnerField = 4;
constexpr size_t kGroupField = 8;
constexpr size_t kSaclField = 12;
constexpr size_t kDaclField = 16;
// The order in which sambaNtAcl() rewrites the offset fields; the control word at 2 is not an
// offset and is left alone.
constexpr size_t kOffsetFields[] = {kOwnerField, kGroupField, kSaclField, kDaclField};

// SID: Revision u8, SubAuthorityCount u8, IdentifierAuthority 6 bytes
// big-endian, then SubAuthorityCount u32.
constexpr uint8_t kSidRevision = 1;
constexpr size_t kSidFixedSize = 8;
constexpr size_t kSidAuthoritySize = 6;
// At the limit of 15, a SID spans 8 + 60 = 68 bytes.
constexpr unsigned kMaxSubAuthorities = 15;
constexpr size_t kSubAuthoritySize = 4;
// Authorities from 2^32 on are written in hex.
constexpr uint64_t kDecimalAuthorityLimit = uint64_t{1} << 32;

// ACL: AclRevision u8, Sbz1 u8, AclSize u16, AceCount u16, Sbz2 u16.
constexpr uint8_t kAclRevision = 2;
constexpr uint8_t kAclRevisionDs = 4;
constexpr size_t kAclHeaderSize = 8;
constexpr size_t kAclSizeField = 2;
constexpr size_t kAceCountField = 4;
// ACE header: AceType u8, AceFlags u8, AceSize u16.
constexpr size_t kAceHeaderSize = 4;
constexpr size_t kAceSizeField = 2;

constexpr size_t kAlignment = 4;

// A fixed prefix of kNtAclHeaderSize bytes that sambaNtAcl() copies verbatim in front of the
// descriptor.
constexpr uint8_t kNtAclHeader[SecurityDescriptor::kNtAclHeaderSize] = {1, 0, 1, 0, 0, 0, 2, 0};

std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace

bool SecurityDescriptor::fail(size_t offset, const std::string& what) {
  errorOffset_ = offset;
  error_ = RecordBytes::errorText(offset, what);
  exactBytes_.clear();
  owner_.clear();
  group_.clear();
  control_ = 0;
  hasDacl_ = hasSacl_ = false;
  daclAces_ = saclAces_ = 0;
  return false;
}

bool SecurityDescriptor::componentOffset(const uint8_t* bytes, size_t length, size_t field,
                                         const char* what, uint32_t* offset) {
  *offset = RecordBytes::le32(bytes + field);
  // Zero means the component is absent; parse() decides afterwards whether absence is allowed.
  if (*offset == 0) return true;
  // Offsets below 20 would land in the header: 4 is refused here, 20 accepted.
  if (*offset < kHeaderSize) {
    return fail(field, std::string(what) + " offset " + number(*offset) +
                           " points into the 20-byte header");
  }
  if (*offset % kAlignment != 0) {
    return fail(field, std::string(what) + " offset " + number(*offset) + " is not 4-aligned");
  }
  // Only the start is checked here; sid() and acl() check the component's full extent.
  if (*offset >= length) {
    return fail(field, std::string(what) + " offset " + number(*offset) + " lies beyond the " +
                           number(length) + "-byte record");
  }
  return true;
}

bool SecurityDescriptor::sid(const uint8_t* bytes, size_t length, size_t offset, const char* what,
                             std::string* text, size_t* end) {
  if (!RecordBytes::fits(length, offset, kSidFixedSize)) {
    // length - offset cannot underflow, because componentOffset() already made every non-zero
    // offset less than length.
    return fail(offset, std::string(what) + " is cut off by the end of the record (" +
                            number(length - offset) + " of at least 8 bytes)");
  }
  const uint8_t* p = bytes + offset;
  if (p[0] != kSidRevision) {
    return fail(offset, std::string(what) + " has revision " + number(p[0]) + " (must be 1)");
  }
  const unsigned count = p[1];
  if (count > kMaxSubAuthorities) {
    return fail(offset + 1,
                std::string(what) + " has " + number(count) + " sub-authorities (at most 15)");
  }
  // Example: 5 sub-authorities make 8 + 4 * 5 = 28 bytes.
  const size_t size = kSidFixedSize + kSubAuthoritySize * count;
  if (!RecordBytes::fits(length, offset, size)) {
    return fail(offset, std::string(what) + " of " + number(size) +
                            " bytes is cut off by the end of the record");
  }
  uint64_t authority = 0;
  // The six authority bytes are read big-endian, unlike every other field: bytes 0, 0, 0, 0, 0, 5
  // give 5.
  for (size_t i = 0; i < kSidAuthoritySize; ++i) authority = authority << 8 | p[2 + i];
  std::string out = "S-" + number(p[0]) + "-";
  if (authority < kDecimalAuthorityLimit) {
    out += number(authority);
  } else {
    char hex[24];
    // %012llX pads to the 12 hex digits of six bytes.
    snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    out += hex;
  }
  for (unsigned i = 0; i < count; ++i) {
    out += "-" + number(RecordBytes::le32(p + kSidFixedSize + kSubAuthoritySize * i));
  }
  *text = std::move(out);
  *end = offset + size;
  return true;
}

bool SecurityDescriptor::acl(const uint8_t* bytes, size_t length, size_t offset, const char* what,
                             unsigned* aces, size_t* end) {
  if (!RecordBytes::fits(length, offset, kAclHeaderSize)) {
    return fail(offset, std::string(what) + " header is cut off by the end of the record");
  }
  const uint8_t* p = bytes + offset;
  if (p[0] != kAclRevision && p[0] != kAclRevisionDs) {
    return fail(offset, std::string(what) + " has revision " + number(p[0]) + " (must be 2 or 4)");
  }
  const size_t size = RecordBytes::le16(p + kAclSizeField);
  // A size below 8 would leave no room for the header just checked.
  if (size < kAclHeaderSize) {
    return fail(offset + kAclSizeField,
                std::string(what) + " size " + number(size) + " is below its 8-byte header");
  }
  if (!RecordBytes::fits(length, offset, size)) {
    return fail(offset + kAclSizeField, std::string(what) + " of " + number(size) +
                                            " bytes runs past the end of the record");
  }
  const unsigned count = RecordBytes::le16(p + kAceCountField);
  // at counts from the ACL's start, so each ACE is bounded by AclSize and not only by the record.
  size_t at = kAclHeaderSize;  // within the ACL
  for (unsigned i = 0; i < count; ++i) {
    const std::string ace = std::string(what) + " ACE " + number(i);
    // An ACE count larger than the ACL can hold is caught here: with AclSize 8 the first ACE
    // already fails.
    if (!RecordBytes::fits(size, at, kAceHeaderSize)) {
      return fail(offset + at, ace + " of " + number(count) + " lies beyond the ACL's " +
                                   number(size) + " bytes");
    }
    const size_t aceSize = RecordBytes::le16(p + at + kAceSizeField);
    // A size of at least 4 means at always advances, so a zero-sized ACE cannot stall the walk.
    if (aceSize < kAceHeaderSize || aceSize % kAlignment != 0) {
      return fail(offset + at + kAceSizeField,
                  ace + " size " + number(aceSize) + " is not a multiple of 4 of at least 4");
    }
    if (!RecordBytes::fits(size, at, aceSize)) {
      return fail(
          offset + at + kAceSizeField,
          ace + " of " + number(aceSize) + " bytes runs past the ACL's " + number(size) + " bytes");
    }
    // ACE bodies are not decoded, only their sizes walked; space after the last ACE within AclSize
    // is allowed.
    at += aceSize;
  }
  *aces = count;
  *end = offset + size;
  return true;
}

bool SecurityDescriptor::parse(const uint8_t* bytes, size_t length) {
  error_.clear();
  errorOffset_ = 0;
  if (length < kHeaderSize) {
    return fail(0, "security descriptor of " + number(length) +
                       " bytes is shorter than its 20-byte header");
  }
  if (bytes[0] != kRevision) {
    return fail(0, "security descriptor revision " + number(bytes[0]) + " (must be 1)");
  }
  uint32_t owner, group, sacl, dacl;
  // || short-circuits, so the first bad offset is reported and the later fields are not read.
  if (!componentOffset(bytes, length, kOwnerField, "owner", &owner) ||
      !componentOffset(bytes, length, kGroupField, "group", &group) ||
      !componentOffset(bytes, length, kSaclField, "SACL", &sacl) ||
      !componentOffset(bytes, length, kDaclField, "DACL", &dacl)) {
    return false;
  }
  // Owner and group are required; SACL and DACL may be absent.
  if (owner == 0) return fail(kOwnerField, "security descriptor has no owner");
  if (group == 0) return fail(kGroupField, "security descriptor has no group");

  // end starts at the header, so at least 20 bytes are always kept; components may lie in any
  // order, hence the running maximum.
  size_t end = kHeaderSize;
  size_t partEnd = 0;
  std::string ownerText, groupText;
  if (!sid(bytes, length, owner, "owner SID", &ownerText, &partEnd)) return false;
  end = std::max(end, partEnd);
  if (!sid(bytes, length, group, "group SID", &groupText, &partEnd)) return false;
  end = std::max(end, partEnd);
  unsigned saclAces = 0, daclAces = 0;
  if (sacl != 0) {
    if (!acl(bytes, length, sacl, "SACL", &saclAces, &partEnd)) return false;
    end = std::max(end, partEnd);
  }
  if (dacl != 0) {
    if (!acl(bytes, length, dacl, "DACL", &daclAces, &partEnd)) return false;
    end = std::max(end, partEnd);
  }

  // The control flags are copied without being interpreted.
  control_ = RecordBytes::le16(bytes + kControlField);
  owner_ = std::move(ownerText);
  group_ = std::move(groupText);
  hasSacl_ = sacl != 0;
  saclAces_ = saclAces;
  hasDacl_ = dacl != 0;
  daclAces_ = daclAces;
  // Keeps bytes up to the furthest component: a 20-byte header, an owner ending at 48 and a DACL
  // ending at 80 keep 80 bytes and drop anything after.
  exactBytes_.assign(reinterpret_cast<const char*>(bytes), end);
  return true;
}

std::string SecurityDescriptor::sambaNtAcl() const {
  // exactBytes_ is filled only by a successful parse and cleared by fail(), so a failed parse
  // yields an empty blob.
  if (exactBytes_.empty()) return std::string();
  std::string blob(reinterpret_cast<const char*>(kNtAclHeader), kNtAclHeaderSize);
  blob += exactBytes_;
  uint8_t* descriptor = reinterpret_cast<uint8_t*>(&blob[kNtAclHeaderSize]);
  // Each non-zero offset grows by kNtAclHeaderSize because the descriptor now starts that many
  // bytes into the blob; a zero offset stays zero and still means absent.
  for (size_t field : kOffsetFields) {
    const uint32_t offset = RecordBytes::le32(descriptor + field);
    // Offsets lie within the record, so raising them cannot wrap.
    if (offset != 0) RecordBytes::putLe32(descriptor + field, offset + kNtAclHeaderSize);
  }
  return blob;
}
