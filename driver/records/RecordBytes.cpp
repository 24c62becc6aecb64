/*
 * Formats GUID bytes as text and builds the "byte N: what" error strings that the record decoders
 * share.
 */
#include "driver/records/RecordBytes.h"

#include <stdio.h>

std::string RecordBytes::guidText(const uint8_t* p) {
  // "{" 8 "-" 4 "-" 4 "-" 4 "-" 12 "}" and the terminating NUL.
  char text[39];
  // unsigned{} widens the u16 fields so that they match %04x.
  snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", le32(p),
           unsigned{le16(p + 4)}, unsigned{le16(p + 6)}, p[8], p[9], p[10], p[11], p[12], p[13],
           p[14], p[15]);
  return text;
}

std::string RecordBytes::errorText(size_t offset, const std::string& what) {
  return "byte " + std::to_string(offset) + ": " + what;
}
