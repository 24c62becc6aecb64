/*
 * Reads the ZrVersion record straight from an ELF file without loading it. It reads the ELF
 * header, then every section header, then the section-name table, then the first section whose
 * name matches. Every read goes through readExact(), bounded by the size fstat() reports, and the
 * limits below cap each allocation before it is made. Each outcome lands in status_, text_ and
 * error_; fail() also empties text_.
 */
#include "driver/session/BuildRecord.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "driver/io/FileIo.h"

namespace {

// Limits that keep a damaged file from making the reader allocate much: a
// real plug-in has a few dozen sections, a section-name table of a few hundred
// bytes and a 34-byte record.
constexpr size_t kMaxSections = 4096;
constexpr uint64_t kMaxNameTableBytes = 1 << 20;
constexpr uint64_t kMaxRecordBytes = 256;

// Closes the descriptor on every return from read(); copying is deleted so it is never closed
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `length` bytes at `offset` that lie within a file of
// `fileSize` bytes.
bool readExact(int fd, uint64_t fileSize, uint64_t offset, void* to, uint64_t length) {
  // Written as a subtraction so offset + length cannot overflow. With fileSize 100, offset 90 and
  // length 20, the test 20 > 10 refuses the read.
  if (offset > fileSize || length > fileSize - offset) return false;
  return preadAll(fd, to, static_cast<size_t>(length), offset).complete();
}

bool isRecordText(const std::string& bytes) {
  // The record needs at least one character, then the closing line feed. Every earlier byte must
  // be printable ASCII, so a tab, NUL, CR or second line refuses it.
  if (bytes.size() < 2 || bytes.back() != '\n') return false;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool BuildRecord::fail(Status status, const std::string& error) {
  status_ = status;
  error_ = error;
  text_.clear();
  return false;
}

bool BuildRecord::read(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Status::kUnreadable, path + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(Status::kUnreadable, path + ": " + strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const std::string notElf = path + ": not a 64-bit ELF file";

  Elf64_Ehdr header;
  // e_shentsize must equal the struct's size for the array read below to line up, and e_shstrndx
  // must index a real section.
  if (!readExact(fd.get(), size, 0, &header, sizeof header) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum > kMaxSections ||
      (header.e_shnum > 0 && header.e_shstrndx >= header.e_shnum))
    return fail(Status::kUnreadable, notElf);

  // With no sections, names stays empty and the loop below finds nothing, so the result is
  // kMissing.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!sections.empty() && !readExact(fd.get(), size, header.e_shoff, sections.data(),
                                      sections.size() * sizeof(Elf64_Shdr)))
    return fail(Status::kUnreadable, notElf + " (its section headers lie beyond its end)");

  std::string names;
  if (!sections.empty()) {
    const Elf64_Shdr& table = sections[header.e_shstrndx];
    // The size is capped before resize() allocates it.
    if (table.sh_size > kMaxNameTableBytes) return fail(Status::kUnreadable, notElf);
    names.resize(table.sh_size);
    if (!readExact(fd.get(), size, table.sh_offset, &names[0], table.sh_size))
      return fail(Status::kUnreadable, notElf + " (its section names lie beyond its end)");
  }

  for (const Elf64_Shdr& section : sections) {
    // c_str() ends in a NUL, so strcmp stops inside names even if the table lacks its own
    // terminator.
    if (section.sh_name >= names.size() || strcmp(names.c_str() + section.sh_name, kSectionName))
      continue;
    const std::string malformed =
        path + ": the " + kSectionName + " section is not one line of text";
    if (section.sh_size > kMaxRecordBytes) return fail(Status::kMalformed, malformed);
    std::string bytes(section.sh_size, '\0');
    if (!readExact(fd.get(), size, section.sh_offset, &bytes[0], section.sh_size) ||
        !isRecordText(bytes))
      return fail(Status::kMalformed, malformed);
    // The first section with this name decides the outcome, whether it is well formed or not.
    status_ = Status::kFound;
    error_.clear();
    // isRecordText() guaranteed at least two bytes, so the text is never empty.
    text_ = bytes.substr(0, bytes.size() - 1);
    return true;
  }
  return fail(Status::kMissing,
              path + " has no " + kSectionName + " section: the plug-in carries no build record");
}
