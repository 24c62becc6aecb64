// Bounds-checked little-endian reads, GUID text and error text shared by the
// decoders of backup stream record bodies (StreamName, SecurityDescriptor,
// EaList, ReparsePoint, ObjectId). Record bodies are untrusted: every read
// here is preceded by a range check written with fits(), which cannot
// overflow, so no decoder reads past the bytes it was given.
//
// Static functions only; nothing to own. Any thread may call them. They do not
// fail: callers check ranges with fits() before reading.
#ifndef KELP_DRIVER_RECORDS_RECORDBYTES_H_
#define KELP_DRIVER_RECORDS_RECORDBYTES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class RecordBytes {
 public:
  // A GUID's bytes as stored: Data1 u32, Data2 u16, Data3 u16, Data4 8 bytes.
  static constexpr size_t kGuidSize = 16;

  static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
  static uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  static void putLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }

  // Whether `length` bytes from `offset` lie within `size` bytes.
  static bool fits(size_t size, size_t offset, size_t length) {
    return offset <= size && length <= size - offset;
  }

  // The GUID at `p` (kGuidSize bytes) as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}",
  // lower-case: Data1 to Data3 little-endian as Windows stores them, Data4 in
  // byte order.
  static std::string guidText(const uint8_t* p);

  // "byte N: what", the form every decoder's error takes.
  static std::string errorText(size_t offset, const std::string& what);
};

#endif  // KELP_DRIVER_RECORDS_RECORDBYTES_H_
