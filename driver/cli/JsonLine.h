// One JSON object written as one line, for kelp-restore --json: a script
// reads each line with any JSON parser instead of parsing text meant for eyes.
//
// Fields keep the order they were added in. Counts are JSON numbers (64-bit
// values are written exactly; parsers that read numbers as doubles lose
// precision above 2^53), seconds are decimal numbers, texts are strings:
// control characters and quotes are escaped, and bytes that are not UTF-8
// (file names may hold any byte) become U+FFFD, so every line is valid JSON.
// A field may hold a list of texts or of nested objects, so records can grow
// sub-records (for example the blocks of a sparse file) without a new format.
//
// A plain value type that owns its text; no errors.
#ifndef KELP_DRIVER_CLI_JSONLINE_H_
#define KELP_DRIVER_CLI_JSONLINE_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

class JsonLine {
 public:
  JsonLine& addString(const char* key, const std::string& value);
  JsonLine& addUnsigned(const char* key, uint64_t value);
  JsonLine& addSigned(const char* key, int64_t value);
  // Written with microsecond precision; null when not finite.
  JsonLine& addReal(const char* key, double value);
  JsonLine& addBool(const char* key, bool value);
  JsonLine& addStrings(const char* key, const std::vector<std::string>& values);
  JsonLine& addObjects(const char* key, const std::vector<JsonLine>& objects);
  // Appends the fields of `other`, in their order.
  JsonLine& addFields(const JsonLine& other);

  // "{...}" without a line feed.
  std::string text() const;
  // Writes text() and a line feed to `out` and flushes it.
  void print(FILE* out) const;

  // `value` as a JSON string, quotes included.
  static std::string quote(const std::string& value);

 private:
  JsonLine& addRaw(const char* key, const std::string& json);

  std::string fields_;
};

#endif  // KELP_DRIVER_CLI_JSONLINE_H_
