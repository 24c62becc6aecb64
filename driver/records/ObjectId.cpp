/*
 * Accepts any body of 16 to 64 bytes and renders only its first 16 bytes as the object id. All
 * results are cleared first, so a failed parse keeps nothing from an earlier one.
 */
#include "driver/records/ObjectId.h"

#include "driver/records/RecordBytes.h"

bool ObjectId::parse(const uint8_t* bytes, size_t length) {
  objectId_.clear();
  size_ = 0;
  error_.clear();
  errorOffset_ = 0;
  if (length < kMinSize || length > kMaxSize) {
    errorOffset_ = length < kMinSize ? 0 : kMaxSize;
    error_ = RecordBytes::errorText(errorOffset_, "object id record of " + std::to_string(length) +
                                                      " bytes (must be 16 to 64)");
    return false;
  }
  objectId_ = RecordBytes::guidText(bytes);
  size_ = length;
  return true;
}
