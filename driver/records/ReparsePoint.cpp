/*
 * parse() clears earlier results and reads the 8-byte header. It requires the record length to
 * equal the header, the optional GUID and the data length exactly. For symbolic link and mount
 * point tags it hands the data to targetNames(), which bounds-checks both names inside the path
 * buffer and converts them from UTF-16LE. Any failure goes through fail(), which resets every
 * decoded field, so a failed parse exposes only error() and errorOffset().
 */
#include "driver/records/ReparsePoint.h"

#include <stdio.h>

#include <utility>

#include "driver/records/RecordBytes.h"
#include "driver/records/Utf16Text.h"

namespace {

constexpr size_t kDataLengthField = 4;
// Within the data of a symbolic link or mount point.
constexpr size_t kSubstituteOffsetField = 0;
constexpr size_t kSubstituteLengthField = 2;
constexpr size_t kPrintOffsetField = 4;
constexpr size_t kPrintLengthField = 6;
// The fixed part before the path buffer: four u16 fields for a mount point (8 bytes), plus the u32
// flags for a symbolic link (12 bytes).
constexpr size_t kMountPointFixedSize = 8;
constexpr size_t kFlagsField = 8;
constexpr size_t kSymbolicLinkFixedSize = 12;

std::string number(uint64_t v) { return std::to_string(v); }

}  // namespace

bool ReparsePoint::fail(size_t offset, const std::string& what) {
  errorOffset_ = offset;
  error_ = RecordBytes::errorText(offset, what);
  tag_ = 0;
  guid_.clear();
  hasTarget_ = relative_ = false;
  substituteName_.clear();
  printName_.clear();
  return false;
}

std::string ReparsePoint::tagName() const {
  switch (tag_) {
    case kTagSymbolicLink:
      return "symbolic link";
    case kTagMountPoint:
      return "mount point";
    default: {
      char hex[16];
      // Unknown tags print as 0x and eight upper-case hex digits; 16 bytes hold that and the NUL.
      snprintf(hex, sizeof hex, "0x%08X", tag_);
      return hex;
    }
  }
}

bool ReparsePoint::targetNames(const uint8_t* bytes, size_t dataAt, size_t dataLength,
                               bool symbolicLink) {
  const char* kind = symbolicLink ? "symbolic link" : "mount point";
  const size_t fixedSize = symbolicLink ? kSymbolicLinkFixedSize : kMountPointFixedSize;
  // The fixed part is checked before any field is read, so the le16 and le32 reads below stay
  // inside the data.
  if (dataLength < fixedSize) {
    return fail(kDataLengthField, std::string(kind) + " data of " + number(dataLength) +
                                      " bytes is shorter than its " + number(fixedSize) +
                                      "-byte fixed part");
  }
  const uint8_t* data = bytes + dataAt;
  // Name offsets count from the path buffer, which starts right after the fixed part, not from the
  // start of the data.
  const size_t bufferAt = dataAt + fixedSize;
  const size_t bufferLength = dataLength - fixedSize;
  struct Name {
    const char* what;
    size_t offsetField;
    size_t lengthField;
    std::string* text;
  };
  const Name names[] = {
      {"substitute name", kSubstituteOffsetField, kSubstituteLengthField, &substituteName_},
      {"print name", kPrintOffsetField, kPrintLengthField, &printName_}};
  // Names are decoded into locals and assigned to the members only after both have passed.
  std::string texts[2];
  for (size_t i = 0; i < 2; ++i) {
    const Name& n = names[i];
    const size_t offset = RecordBytes::le16(data + n.offsetField);
    const size_t length = RecordBytes::le16(data + n.lengthField);
    // UTF-16 lengths are in bytes, so an odd count cannot be a whole number of code units.
    if (length % 2 != 0) {
      return fail(dataAt + n.lengthField,
                  std::string(kind) + " " + n.what + " has odd length " + number(length));
    }
    // Example: with a 20-byte buffer, offset 16 and length 8 fail because 8 > 20 - 16.
    if (!RecordBytes::fits(bufferLength, offset, length)) {
      return fail(dataAt + n.offsetField, std::string(kind) + " " + n.what + " (offset " +
                                              number(offset) + ", " + number(length) +
                                              " bytes) lies outside the " + number(bufferLength) +
                                              "-byte path buffer");
    }
    texts[i] = Utf16Text::toUtf8Lenient(bytes + bufferAt + offset, length);
  }
  substituteName_ = std::move(texts[0]);
  printName_ = std::move(texts[1]);
  // Mount points have no flags field, so relative_ stays false for them.
  relative_ = symbolicLink && (RecordBytes::le32(data + kFlagsField) & kSymbolicLinkRelative);
  hasTarget_ = true;
  return true;
}

bool ReparsePoint::parse(const uint8_t* bytes, size_t length) {
  error_.clear();
  errorOffset_ = 0;
  guid_.clear();
  hasTarget_ = relative_ = false;
  substituteName_.clear();
  printName_.clear();
  if (length < kHeaderSize) {
    return fail(0,
                "reparse data of " + number(length) + " bytes is shorter than its 8-byte header");
  }
  tag_ = RecordBytes::le32(bytes);
  const size_t dataLength = RecordBytes::le16(bytes + kDataLengthField);
  const bool microsoft = isMicrosoftTag();
  // Example: tag 0x80000017 has bit 31 set, so its data starts at 8; a tag without bit 31 has a
  // GUID at 8 and its data at 24.
  const size_t dataAt = kHeaderSize + (microsoft ? 0 : RecordBytes::kGuidSize);
  // The check is exact equality, so trailing bytes are refused as well as short data, in line with
  // the stored attribute being taken only at exactly this size.
  if (length != dataAt + dataLength) {
    return fail(kDataLengthField, "reparse data length " + number(dataLength) +
                                      " makes the buffer " + number(dataAt + dataLength) +
                                      " bytes (8-byte header" +
                                      (microsoft ? "" : ", 16-byte GUID") +
                                      "), but the record holds " + number(length));
  }
  if (!microsoft) guid_ = RecordBytes::guidText(bytes + kHeaderSize);
  // Other tags succeed with their data undecoded and hasTarget() false.
  if (tag_ == kTagSymbolicLink || tag_ == kTagMountPoint) {
    if (!targetNames(bytes, dataAt, dataLength, tag_ == kTagSymbolicLink)) return false;
  }
  return true;
}
