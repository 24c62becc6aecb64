// Decodes the name of a BACKUP_ALTERNATE_DATA record, UTF-16LE ":NAME:$DATA",
// to the UTF-8 NAME a target stores the alternate stream under (FILE:NAME on
// ntfs-3g, user.DosStream.NAME:$DATA on a Samba share).
//
// The name comes from an untrusted stream and ends up in a path or an
// attribute name, so parse() refuses anything that could escape or confuse
// either: an odd byte length, a missing leading ':', a stream type other than
// $DATA, an empty NAME, an unpaired surrogate, and a NUL, '/', '\' or ':'
// inside NAME. The byte limit on the UTF-8 NAME is the caller's, as each target
// has its own.
//
// Owns a copy of the decoded name. Errors: parse() returns false, error() says
// what is wrong, errorOffset() where in the record name (in bytes). One thread
// at a time per object.
#ifndef KELP_DRIVER_RECORDS_STREAMNAME_H_
#define KELP_DRIVER_RECORDS_STREAMNAME_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class StreamName {
 public:
  // The one stream type a named data stream may have.
  static constexpr char kDataType[] = "$DATA";

  // Decodes `length` bytes of a record name; NAME may take at most
  // `maxUtf8Bytes` bytes in UTF-8.
  bool parse(const uint8_t* bytes, size_t length, size_t maxUtf8Bytes);
  bool parse(const char* bytes, size_t length, size_t maxUtf8Bytes) {
    return parse(reinterpret_cast<const uint8_t*>(bytes), length, maxUtf8Bytes);
  }
  bool parse(const std::string& bytes, size_t maxUtf8Bytes) {
    return parse(bytes.data(), bytes.size(), maxUtf8Bytes);
  }

  // NAME in UTF-8; empty after a failed parse.
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorOffset_; }

 private:
  bool fail(size_t offset, const std::string& what);

  std::string name_;
  std::string error_;
  size_t errorOffset_ = 0;
};

#endif  // KELP_DRIVER_RECORDS_STREAMNAME_H_
