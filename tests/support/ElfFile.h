// A minimal reader of a 64-bit little-endian ELF shared object, enough to
// check what a library exports and imports, what it needs, its RUNPATH and
// its named sections. Reads the whole file at construction; ok() says whether
// that worked.
#ifndef KELP_TESTS_SUPPORT_ELFFILE_H_
#define KELP_TESTS_SUPPORT_ELFFILE_H_

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

class ElfFile {
 public:
  explicit ElfFile(const std::string& path);

  bool ok() const { return ok_; }
  // Names in the dynamic symbol table that the file defines / leaves undefined.
  const std::set<std::string>& definedDynamicSymbols() const { return defined_; }
  const std::set<std::string>& undefinedDynamicSymbols() const { return undefined_; }
  const std::vector<std::string>& needed() const { return needed_; }
  const std::string& runpath() const { return runpath_; }
  const std::string& rpath() const { return rpath_; }

  // Whether a section of that name exists; its flags and contents.
  bool hasSection(const std::string& name) const;
  uint64_t sectionFlags(const std::string& name) const;
  std::string sectionContents(const std::string& name) const;

 private:
  struct Section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
  };
  const Section* find(const std::string& name) const;
  std::string stringAt(const Section& strtab, uint64_t offset) const;

  bool ok_ = false;
  std::string bytes_;
  std::vector<Section> sections_;
  std::set<std::string> defined_;
  std::set<std::string> undefined_;
  std::vector<std::string> needed_;
  std::string runpath_;
  std::string rpath_;
};

#endif  // KELP_TESTS_SUPPORT_ELFFILE_H_
