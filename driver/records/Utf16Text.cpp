/*
 * Implements the surrogate pairing and UTF-8 encoding behind Utf16Text; toUtf8Lenient() chains
 * characterAt() and appendUtf8() over the whole text.
 */
#include "driver/records/Utf16Text.h"

namespace {

constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;
constexpr uint32_t kFirstSupplementary = 0x10000;

bool isHigh(uint32_t u) { return u >= kHighSurrogateFirst && u < kLowSurrogateFirst; }
bool isLow(uint32_t u) { return u >= kLowSurrogateFirst && u < kSurrogateEnd; }

}  // namespace

Utf16Text::Character Utf16Text::characterAt(size_t i) const {
  const uint32_t u = unit(i);
  // A high surrogate pairs only with a low one inside the text, so one in the last unit counts as
  // unpaired. For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  if (isHigh(u) && i + 1 < units_ && isLow(unit(i + 1))) {
    return {kFirstSupplementary + ((u - kHighSurrogateFirst) << 10) +
                (unit(i + 1) - kLowSurrogateFirst),
            2, false};
  }
  // A lone surrogate takes one unit, so a walk resumes at the very next unit.
  if (isHigh(u) || isLow(u)) return {kReplacementCharacter, 1, true};
  return {u, 1, false};
}

void Utf16Text::appendUtf8(std::string& out, uint32_t cp) {
  // Encodes in one to four bytes by range; U+00E9 gives C3 A9. A code point from characterAt() is
  // at most 0x10FFFF, which four bytes hold.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16Text::toUtf8Lenient(const uint8_t* bytes, size_t length) {
  const Utf16Text text(bytes, length);
  std::string out;
  for (size_t i = 0; i < text.units();) {
    const Character c = text.characterAt(i);
    appendUtf8(out, c.codePoint);
    i += c.units;
  }
  // The odd byte belongs to no unit, so it adds one U+FFFD at the end.
  if (length % 2 != 0) appendUtf8(out, kReplacementCharacter);
  return out;
}
