/*
 * Builds one JSON object as text. Each add method renders its value, and addRaw() appends
 * "key":value to fields_ with a comma before every field but the first, so text() only has to wrap
 * the braces. Strings pass through quote(), which keeps well-formed UTF-8, replaces any other byte
 * of 0x80 or above with U+FFFD, and escapes quotes, backslashes and control characters.
 */
#include "driver/cli/JsonLine.h"

#include <math.h>

namespace {

constexpr double kLargestFixed = 1e15;
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not well formed).
size_t utf8SequenceLength(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // The lead byte's range decides the length, and the lead bytes E0, ED, F0 and F4 narrow the
  // range allowed for the second byte. For example, E0 80 80 fails because 0x80 is below 0xA0.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is not well formed.
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::string JsonLine::quote(const std::string& value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      size_t length = utf8SequenceLength(value, i);
      // Only the lead byte is replaced, and the loop then examines the next byte afresh. So E0 80
      // 80 becomes three U+FFFD, since 0x80 starts no sequence.
      if (length == 0) {
        out += kReplacementCharacter;
        ++i;
      } else {
        out.append(value, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          snprintf(escaped, sizeof escaped, "\\u%04X", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

JsonLine& JsonLine::addRaw(const char* key, const std::string& json) {
  if (!fields_.empty()) fields_ += ",";
  fields_ += quote(key) + ":" + json;
  return *this;
}

JsonLine& JsonLine::addString(const char* key, const std::string& value) {
  return addRaw(key, quote(value));
}

JsonLine& JsonLine::addUnsigned(const char* key, uint64_t value) {
  return addRaw(key, std::to_string(value));
}

JsonLine& JsonLine::addSigned(const char* key, int64_t value) {
  return addRaw(key, std::to_string(value));
}

JsonLine& JsonLine::addReal(const char* key, double value) {
  if (!isfinite(value)) return addRaw(key, "null");
  // Fixed notation for ordinary magnitudes; exponent notation (also valid
  // JSON) beyond, so that the text always fits.
  char text[64];
  // For example, 1.5 gives 1.500000 and 1e20 gives 1e+20. Below 1e15 the fixed form has at most 16
  // integer digits, so 64 bytes hold either form.
  snprintf(text, sizeof text, fabs(value) < kLargestFixed ? "%.6f" : "%.17g", value);
  return addRaw(key, text);
}

JsonLine& JsonLine::addBool(const char* key, bool value) {
  return addRaw(key, value ? "true" : "false");
}

JsonLine& JsonLine::addStrings(const char* key, const std::vector<std::string>& values) {
  std::string list = "[";
  for (size_t i = 0; i < values.size(); ++i) list += (i > 0 ? "," : "") + quote(values[i]);
  return addRaw(key, list + "]");
}

JsonLine& JsonLine::addObjects(const char* key, const std::vector<JsonLine>& objects) {
  std::string list = "[";
  for (size_t i = 0; i < objects.size(); ++i) list += (i > 0 ? "," : "") + objects[i].text();
  return addRaw(key, list + "]");
}

JsonLine& JsonLine::addFields(const JsonLine& other) {
  // The comma goes in only when both sides have fields, so adding an empty JsonLine changes
  // nothing.
  if (!fields_.empty() && !other.fields_.empty()) fields_ += ",";
  fields_ += other.fields_;
  return *this;
}

std::string JsonLine::text() const { return "{" + fields_ + "}"; }

void JsonLine::print(FILE* out) const {
  fprintf(out, "%s\n", text().c_str());
  fflush(out);
}
