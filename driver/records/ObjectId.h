// Validates and decodes the body of a BACKUP_OBJECT_ID record, stored as
// system.ntfs_object_id on ntfs-3g: the file's 16-byte object id, optionally
// followed by its birth volume id, birth object id and domain id (16 bytes
// each), so 16 to 64 bytes in all.
//
// Owns copies of the decoded GUID texts. Errors: parse() returns false,
// error() says what is wrong, errorOffset() where in the body. One thread at a
// time per object.
#ifndef KELP_DRIVER_RECORDS_OBJECTID_H_
#define KELP_DRIVER_RECORDS_OBJECTID_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class ObjectId {
 public:
  static constexpr size_t kMinSize = 16;
  static constexpr size_t kMaxSize = 64;

  bool parse(const uint8_t* bytes, size_t length);
  bool parse(const char* bytes, size_t length) {
    return parse(reinterpret_cast<const uint8_t*>(bytes), length);
  }
  bool parse(const std::string& bytes) { return parse(bytes.data(), bytes.size()); }

  // The object id as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower-case,
  // its first three fields little-endian as Windows writes GUIDs.
  const std::string& objectId() const { return objectId_; }
  // The body's length (kMinSize to kMaxSize after a successful parse).
  size_t size() const { return size_; }

  const std::string& error() const { return error_; }
  size_t errorOffset() const { return errorOffset_; }

 private:
  std::string objectId_;
  size_t size_ = 0;
  std::string error_;
  size_t errorOffset_ = 0;
};

#endif  // KELP_DRIVER_RECORDS_OBJECTID_H_
