// The plug-in's build record: the one line of text that the build writes into
// the non-loaded ZrVersion section of libKelpDirectIO.so, a four-part version,
// the build date and the build time ("01.00.000.00001 12/12/26 20:31:07").
//
// read() takes it from the file itself, through the ELF section headers,
// without loading the library, so it works for any plug-in file, loadable or
// not. A plain value type; one thread at a time. Errors: read() returns false
// and status() says whether the file could not be read as a 64-bit ELF file,
// has no ZrVersion section, or has one that is not a single line of text;
// error() says it in words.
#ifndef KELP_DRIVER_SESSION_BUILDRECORD_H_
#define KELP_DRIVER_SESSION_BUILDRECORD_H_

#include <string>

class BuildRecord {
 public:
  enum class Status { kNotRead, kFound, kUnreadable, kMissing, kMalformed };

  static constexpr const char* kSectionName = "ZrVersion";

  bool read(const std::string& path);

  Status status() const { return status_; }
  // The record without its closing line feed (kFound only).
  const std::string& text() const { return text_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(Status status, const std::string& error);

  Status status_ = Status::kNotRead;
  std::string text_;
  std::string error_;
};

#endif  // KELP_DRIVER_SESSION_BUILDRECORD_H_
