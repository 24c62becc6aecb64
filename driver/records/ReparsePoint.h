// Validates and decodes the body of a BACKUP_REPARSE_DATA record: a
// REPARSE_DATA_BUFFER (ReparseTag u32, ReparseDataLength u16, Reserved u16,
// little-endian; then, for tags without bit 31 (not Microsoft's), a 16-byte
// GUID; then ReparseDataLength bytes of data), stored as
// system.ntfs_reparse_data on ntfs-3g, which takes it only at exactly that size.
//
// parse() checks the size against the header and, for symbolic links and mount
// points (junctions), decodes the target: SubstituteNameOffset,
// SubstituteNameLength, PrintNameOffset, PrintNameLength (u16 each), for
// symbolic links a Flags u32 (bit 0: relative), then the UTF-16LE path buffer
// the names lie in. Names are only listed, so an unpaired surrogate in them
// becomes U+FFFD instead of an error. Other tags keep their data undecoded.
//
// Owns copies of the decoded fields. Errors: parse() returns false, error()
// says what is wrong, errorOffset() where in the body. One thread at a time
// per object.
#ifndef KELP_DRIVER_RECORDS_REPARSEPOINT_H_
#define KELP_DRIVER_RECORDS_REPARSEPOINT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class ReparsePoint {
 public:
  static constexpr size_t kHeaderSize = 8;
  static constexpr uint32_t kMicrosoftTagBit = 0x80000000;
  static constexpr uint32_t kTagMountPoint = 0xA0000003;
  static constexpr uint32_t kTagSymbolicLink = 0xA000000C;
  // Symbolic link flag: the substitute name is relative to the link's folder.
  static constexpr uint32_t kSymbolicLinkRelative = 1;

  bool parse(const uint8_t* bytes, size_t length);
  bool parse(const char* bytes, size_t length) {
    return parse(reinterpret_cast<const uint8_t*>(bytes), length);
  }
  bool parse(const std::string& bytes) { return parse(bytes.data(), bytes.size()); }

  uint32_t tag() const { return tag_; }
  bool isMicrosoftTag() const { return (tag_ & kMicrosoftTagBit) != 0; }
  // "symbolic link", "mount point", or the tag in hex ("0x80000017").
  std::string tagName() const;
  // The GUID of a tag that is not Microsoft's, "{...}"; empty otherwise.
  const std::string& guid() const { return guid_; }

  // Whether the tag is a symbolic link or mount point, whose target follows.
  bool hasTarget() const { return hasTarget_; }
  const std::string& substituteName() const { return substituteName_; }
  const std::string& printName() const { return printName_; }
  // The print name, or the substitute name when the print name is empty.
  const std::string& target() const { return printName_.empty() ? substituteName_ : printName_; }
  // A symbolic link whose target is relative.
  bool isRelative() const { return relative_; }

  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorOffset_; }

 private:
  bool fail(size_t offset, const std::string& what);
  bool targetNames(const uint8_t* bytes, size_t dataAt, size_t dataLength, bool symbolicLink);

  uint32_t tag_ = 0;
  std::string guid_;
  bool hasTarget_ = false;
  std::string substituteName_;
  std::string printName_;
  bool relative_ = false;
  std::string error_;
  size_t errorOffset_ = 0;
};

#endif  // KELP_DRIVER_RECORDS_REPARSEPOINT_H_
