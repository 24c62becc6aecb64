// Walks UTF-16LE text as it appears in record names and reparse path buffers
// and converts it to UTF-8. Borrows the bytes it is given; the caller keeps
// them alive and has checked that they lie within the record.
//
// characterAt() reports an unpaired surrogate instead of hiding it, so a
// strict caller (StreamName) can refuse it; toUtf8Lenient() replaces it with
// U+FFFD for text that is only listed. No errors of its own; any thread.
#ifndef KELP_DRIVER_RECORDS_UTF16TEXT_H_
#define KELP_DRIVER_RECORDS_UTF16TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

class Utf16Text {
 public:
  static constexpr uint32_t kReplacementCharacter = 0xFFFD;

  struct Character {
    uint32_t codePoint;  // kReplacementCharacter when unpaired
    size_t units;        // 1, or 2 for a surrogate pair
    bool unpaired;       // a high surrogate without its low one, or a lone low one
  };

  // `length` bytes at `bytes`; a trailing odd byte is not part of any unit.
  Utf16Text(const uint8_t* bytes, size_t length) : bytes_(bytes), units_(length / 2) {}

  size_t units() const { return units_; }
  uint16_t unit(size_t i) const {
    return static_cast<uint16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8);
  }
  // The character that begins at unit i (i < units()).
  Character characterAt(size_t i) const;

  static void appendUtf8(std::string& out, uint32_t codePoint);
  // The whole text in UTF-8, unpaired surrogates and a trailing odd byte as
  // U+FFFD.
  static std::string toUtf8Lenient(const uint8_t* bytes, size_t length);

 private:
  const uint8_t* bytes_;
  size_t units_;
};

#endif  // KELP_DRIVER_RECORDS_UTF16TEXT_H_
