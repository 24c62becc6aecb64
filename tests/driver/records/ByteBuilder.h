// Builds small record bodies for the record decoder tests: little-endian
// writers, UTF-16LE text and patching of fields already written, so tests
// state a body's fields instead of typing its bytes. Owns its bytes; one
// thread; no errors (patching outside the bytes is a test bug and asserts).
#ifndef KELP_TESTS_DRIVER_RECORDS_BYTEBUILDER_H_
#define KELP_TESTS_DRIVER_RECORDS_BYTEBUILDER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class ByteBuilder {
 public:
  ByteBuilder& u8(uint8_t v);
  ByteBuilder& u16(uint16_t v);
  ByteBuilder& u32(uint32_t v);
  ByteBuilder& bytes(const std::string& v);
  ByteBuilder& zeros(size_t n);
  // Each char16_t as one little-endian unit; "\xD800" writes a lone surrogate.
  ByteBuilder& utf16(const std::u16string& v);

  ByteBuilder& setU8(size_t at, uint8_t v);
  ByteBuilder& setU16(size_t at, uint16_t v);
  ByteBuilder& setU32(size_t at, uint32_t v);

  size_t size() const { return bytes_.size(); }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

#endif  // KELP_TESTS_DRIVER_RECORDS_BYTEBUILDER_H_
