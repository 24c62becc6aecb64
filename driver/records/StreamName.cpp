/*
 * Turns a UTF-16LE record name of the form ":NAME:$DATA" into UTF-8 NAME. parse() first checks the
 * shape: an even length, a leading ':', a last ':' found by scanning back from the end, a type
 * that is exactly $DATA, and a non-empty NAME. It then walks NAME one character at a time through
 * Utf16Text, refusing surrogates and forbidden characters, and stops once the UTF-8 output exceeds
 * the caller's limit. Each refusal goes through fail(), which empties name_ and keeps the byte
 * offset with a message.
 */
#include "driver/records/StreamName.h"

#include <stdio.h>

#include <utility>

#include "driver/records/RecordBytes.h"
#include "driver/records/Utf16Text.h"

namespace {

constexpr uint16_t kColon = ':';
constexpr size_t kUnitSize = 2;

// How a forbidden character is named in a message, or nullptr when NAME may
// hold it.
const char* forbiddenCharacter(uint32_t cp) {
  switch (cp) {
    case 0:
      return "a NUL";
    case '/':
      return "a '/'";
    case '\\':
      return "a '\\'";
    case ':':
      return "a ':'";
    default:
      return nullptr;
  }
}

}  // namespace

bool StreamName::fail(size_t offset, const std::string& what) {
  name_.clear();
  errorOffset_ = offset;
  error_ = RecordBytes::errorText(offset, what);
  return false;
}

bool StreamName::parse(const uint8_t* bytes, size_t length, size_t maxUtf8Bytes) {
  name_.clear();
  error_.clear();
  errorOffset_ = 0;
  if (length % kUnitSize != 0) {
    // An odd length is at least 1, so length - 1 names the stray last byte.
    return fail(length - 1, "stream name of odd length " + std::to_string(length) +
                                " (UTF-16 takes 2 bytes a unit)");
  }
  const Utf16Text text(bytes, length);
  if (text.units() == 0 || text.unit(0) != kColon) {
    return fail(0, "stream name does not begin with ':'");
  }
  // The stream type follows the last ':'; a ':' before it is inside NAME.
  size_t typeColon = text.units() - 1;
  while (typeColon > 0 && text.unit(typeColon) != kColon) --typeColon;
  // Only the leading ':' was found, as in ":abc" or ":".
  if (typeColon == 0) {
    return fail(length, "stream name has no stream type (it must end in \":$DATA\")");
  }
  const size_t typeUnits = text.units() - typeColon - 1;
  // sizeof counts the terminator, so exactly five units must match. The match is case-sensitive,
  // so ":a:$data" is refused; for ":a:$DATA", typeColon is 2 and typeUnits 5.
  bool isData = typeUnits == sizeof kDataType - 1;
  for (size_t i = 0; isData && i < typeUnits; ++i) {
    isData = text.unit(typeColon + 1 + i) == static_cast<uint8_t>(kDataType[i]);
  }
  if (!isData) {
    // The offset points at the type's ':', not at the type itself.
    return fail(
        typeColon * kUnitSize,
        "stream type is not $DATA: \"" +
            Utf16Text::toUtf8Lenient(bytes + (typeColon + 1) * kUnitSize, typeUnits * kUnitSize) +
            "\"");
  }
  // The type's ':' directly follows the leading one.
  if (typeColon == 1) return fail(kUnitSize, "stream name is empty (\"::$DATA\")");

  std::string name;
  for (size_t i = 1; i < typeColon;) {
    const Utf16Text::Character c = text.characterAt(i);
    const size_t at = i * kUnitSize;
    if (c.unpaired) {
      char unit[8];
      snprintf(unit, sizeof unit, "%04X", unsigned{text.unit(i)});
      return fail(at, std::string("stream name holds an unpaired surrogate U+") + unit);
    }
    // A pair runs past NAME only into the type's ':', which is no surrogate.
    if (const char* forbidden = forbiddenCharacter(c.codePoint)) {
      return fail(at, std::string("stream name holds ") + forbidden);
    }
    Utf16Text::appendUtf8(name, c.codePoint);
    // The check follows the append, so a character whose bytes cross the limit is refused at its
    // own offset.
    if (name.size() > maxUtf8Bytes) {
      return fail(at,
                  "stream name is longer than " + std::to_string(maxUtf8Bytes) + " bytes in UTF-8");
    }
    i += c.units;
  }
  name_ = std::move(name);
  return true;
}
