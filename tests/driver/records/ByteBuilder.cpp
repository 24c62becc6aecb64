/*
 * Appends and patches little-endian fields in one growing string, each call returning the builder
 * so calls chain; the wider writers are built from u8 and setU8.
 */
#include "tests/driver/records/ByteBuilder.h"

#include <assert.h>

ByteBuilder& ByteBuilder::u8(uint8_t v) {
  bytes_ += static_cast<char>(v);
  return *this;
}

// Low byte first: 0x1234 appends 0x34, then 0x12.
ByteBuilder& ByteBuilder::u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }

ByteBuilder& ByteBuilder::u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }

ByteBuilder& ByteBuilder::bytes(const std::string& v) {
  bytes_ += v;
  return *this;
}

ByteBuilder& ByteBuilder::zeros(size_t n) {
  bytes_.append(n, '\0');
  return *this;
}

ByteBuilder& ByteBuilder::utf16(const std::u16string& v) {
  for (char16_t c : v) u16(c);
  return *this;
}

// setU16 and setU32 patch through here, so each of their bytes must already exist.
ByteBuilder& ByteBuilder::setU8(size_t at, uint8_t v) {
  assert(at < bytes_.size());
  bytes_[at] = static_cast<char>(v);
  return *this;
}

ByteBuilder& ByteBuilder::setU16(size_t at, uint16_t v) {
  return setU8(at, v & 0xFF).setU8(at + 1, v >> 8);
}

ByteBuilder& ByteBuilder::setU32(size_t at, uint32_t v) {
  return setU16(at, v & 0xFFFF).setU16(at + 2, v >> 16);
}
