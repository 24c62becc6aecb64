// Validates and decodes the body of a BACKUP_EA_DATA record: a chain of
// FILE_FULL_EA_INFORMATION entries (NextEntryOffset u32, Flags u8,
// EaNameLength u8, EaValueLength u16, the name and a NUL, the value; little-
// endian), and builds the form ntfs-3g's system.ntfs_ea takes.
//
// BackupRead leaves the last entry's NextEntryOffset 0. parse() requires each
// entry to lie inside the record with its NUL in place, a non-empty name
// without a NUL in it, and every non-zero NextEntryOffset to reach at least
// past its own entry and at most to the record's end: so the walk always
// moves forward, entries never overlap and the chain cannot loop. An offset
// to the record's very end ends the chain, so the ntfs-3g form below parses
// too. Bytes after the last entry are ignored. An empty body holds no EAs.
//
// ntfsForm() lays the same entries out as ntfs-3g requires: each one, the last
// included, with NextEntryOffset equal to its length padded to 4 with zeros,
// so the offsets add up to the value's size exactly.
//
// Owns copies of the decoded entries. Errors: parse() returns false, error()
// says what is wrong, errorOffset() where in the body. One thread at a time
// per object.
#ifndef KELP_DRIVER_RECORDS_EALIST_H_
#define KELP_DRIVER_RECORDS_EALIST_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class EaList {
 public:
  // NextEntryOffset, Flags, EaNameLength, EaValueLength.
  static constexpr size_t kEntryHeaderSize = 8;
  static constexpr size_t kAlignment = 4;

  struct Entry {
    std::string name;  // without its NUL
    uint8_t flags = 0;
    std::string value;
  };

  bool parse(const uint8_t* bytes, size_t length);
  bool parse(const char* bytes, size_t length) {
    return parse(reinterpret_cast<const uint8_t*>(bytes), length);
  }
  bool parse(const std::string& bytes) { return parse(bytes.data(), bytes.size()); }

  // In record order; empty after a failed parse.
  const std::vector<Entry>& entries() const { return entries_; }
  // The value for system.ntfs_ea; empty when there are no entries.
  std::string ntfsForm() const;

  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorOffset_; }

 private:
  bool fail(size_t offset, const std::string& what);

  std::vector<Entry> entries_;
  std::string error_;
  size_t errorOffset_ = 0;
};

#endif  // KELP_DRIVER_RECORDS_EALIST_H_
