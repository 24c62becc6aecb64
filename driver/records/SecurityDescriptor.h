// Validates and decodes the body of a BACKUP_SECURITY_DATA record: a
// self-relative SECURITY_DESCRIPTOR, stored as system.ntfs_acl on ntfs-3g and
// inside security.NTACL on a Samba share.
//
// Layout (little-endian): Revision u8, Sbz1 u8, Control u16, then the offsets
// of the owner SID, group SID, SACL and DACL, u32 each, counted from the
// descriptor's start; 0 means absent. parse() requires revision 1, an owner
// and a group, 4-aligned offsets past the 20-byte header, valid SIDs and ACLs
// lying inside the record, and ACEs lying inside their ACL. It computes the
// descriptor's exact size, the end of its furthest part, because ntfs-3g
// refuses trailing bytes; exactBytes() is the body cut to that size.
//
// Owns a copy of the exact bytes and the decoded fields. Errors: parse()
// returns false, error() says what is wrong, errorOffset() where in the body.
// One thread at a time per object.
#ifndef KELP_DRIVER_RECORDS_SECURITYDESCRIPTOR_H_
#define KELP_DRIVER_RECORDS_SECURITYDESCRIPTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class SecurityDescriptor {
 public:
  static constexpr size_t kHeaderSize = 20;
  static constexpr uint8_t kRevision = 1;
  // The NDR header before the descriptor in Samba's security.NTACL version 1:
  // version 1 (u16), union level 1 (u16), a non-zero referent (u32).
  static constexpr size_t kNtAclHeaderSize = 8;

  bool parse(const uint8_t* bytes, size_t length);
  bool parse(const char* bytes, size_t length) {
    return parse(reinterpret_cast<const uint8_t*>(bytes), length);
  }
  bool parse(const std::string& bytes) { return parse(bytes.data(), bytes.size()); }

  // The end of the furthest SID or ACL, at least kHeaderSize.
  size_t exactSize() const { return exactBytes_.size(); }
  // The body cut to exactSize(): what system.ntfs_acl takes.
  const std::string& exactBytes() const { return exactBytes_; }
  // Samba's security.NTACL blob, version 1: the NDR header, then the exact
  // descriptor with every non-zero offset raised by kNtAclHeaderSize, since
  // NDR counts them from the blob's start.
  std::string sambaNtAcl() const;

  uint16_t control() const { return control_; }
  // Owner and group SIDs in the "S-1-5-32-544" form.
  const std::string& owner() const { return owner_; }
  const std::string& group() const { return group_; }
  bool hasDacl() const { return hasDacl_; }
  unsigned daclAceCount() const { return daclAces_; }
  bool hasSacl() const { return hasSacl_; }
  unsigned saclAceCount() const { return saclAces_; }

  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorOffset_; }

 private:
  bool fail(size_t offset, const std::string& what);
  // The SID at `offset` as text and its end, or false when it is invalid or
  // does not fit; `what` names it in the error ("owner SID").
  bool sid(const uint8_t* bytes, size_t length, size_t offset, const char* what, std::string* text,
           size_t* end);
  bool componentOffset(const uint8_t* bytes, size_t length, size_t field, const char* what,
                       uint32_t* offset);
  bool acl(const uint8_t* bytes, size_t length, size_t offset, const char* what, unsigned* aces,
           size_t* end);

  std::string exactBytes_;
  uint16_t control_ = 0;
  std::string owner_;
  std::string group_;
  bool hasDacl_ = false;
  unsigned daclAces_ = 0;
  bool hasSacl_ = false;
  unsigned saclAces_ = 0;
  std::string error_;
  size_t errorOffset_ = 0;
};

#endif  // KELP_DRIVER_RECORDS_SECURITYDESCRIPTOR_H_
