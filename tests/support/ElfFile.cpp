/*
 * Parses a whole 64-bit ELF file held in memory. The constructor copies the file into bytes_ and
 * reads the section headers. It then walks the dynamic symbol table and the dynamic section to
 * fill the symbol sets, the needed libraries, RUNPATH and RPATH. Every early return leaves ok_
 * false, and the lookups search the parsed section list.
 */
#include "tests/support/ElfFile.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <sstream>

ElfFile::ElfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream all;
  all << in.rdbuf();
  bytes_ = all.str();
  // A file shorter than an ELF header, or without the magic bytes, stops here.
  if (bytes_.size() < sizeof(Elf64_Ehdr) || memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) return;
  Elf64_Ehdr header;
  memcpy(&header, bytes_.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return;
  // Checks that the section header table lies inside the file before copying it.
  if (header.e_shoff + uint64_t(header.e_shnum) * sizeof(Elf64_Shdr) > bytes_.size()) return;

  std::vector<Elf64_Shdr> raw(header.e_shnum);
  memcpy(raw.data(), bytes_.data() + header.e_shoff, raw.size() * sizeof(Elf64_Shdr));
  // Section names are offsets into the string section that e_shstrndx points to, and at() throws
  // if that index is past the table.
  const Elf64_Shdr& names = raw.at(header.e_shstrndx);
  for (const Elf64_Shdr& s : raw) {
    sections_.push_back(Section{bytes_.c_str() + names.sh_offset + s.sh_name, s.sh_type, s.sh_flags,
                                s.sh_offset, s.sh_size, s.sh_link});
  }

  for (const Section& s : sections_) {
    if (s.type == SHT_DYNSYM) {
      const Section& strtab = sections_.at(s.link);
      // Starts one entry in, because index 0 of a symbol table is the reserved null symbol.
      for (uint64_t off = s.offset + sizeof(Elf64_Sym);
           off + sizeof(Elf64_Sym) <= s.offset + s.size; off += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        memcpy(&sym, bytes_.data() + off, sizeof sym);
        std::string name = stringAt(strtab, sym.st_name);
        // Symbols with no name are skipped; SHN_UNDEF entries are imports and the rest are
        // definitions.
        if (name.empty()) continue;
        (sym.st_shndx == SHN_UNDEF ? undefined_ : defined_).insert(name);
      }
    } else if (s.type == SHT_DYNAMIC) {
      const Section& strtab = sections_.at(s.link);
      for (uint64_t off = s.offset; off + sizeof(Elf64_Dyn) <= s.offset + s.size;
           off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        memcpy(&dyn, bytes_.data() + off, sizeof dyn);
        if (dyn.d_tag == DT_NEEDED) needed_.push_back(stringAt(strtab, dyn.d_un.d_val));
        if (dyn.d_tag == DT_RUNPATH) runpath_ = stringAt(strtab, dyn.d_un.d_val);
        if (dyn.d_tag == DT_RPATH) rpath_ = stringAt(strtab, dyn.d_un.d_val);
      }
    }
  }
  ok_ = true;
}

std::string ElfFile::stringAt(const Section& strtab, uint64_t offset) const {
  return std::string(bytes_.c_str() + strtab.offset + offset);
}

const ElfFile::Section* ElfFile::find(const std::string& name) const {
  for (const Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool ElfFile::hasSection(const std::string& name) const { return find(name) != nullptr; }

uint64_t ElfFile::sectionFlags(const std::string& name) const {
  const Section* s = find(name);
  return s ? s->flags : 0;
}

std::string ElfFile::sectionContents(const std::string& name) const {
  const Section* s = find(name);
  return s ? bytes_.substr(s->offset, s->size) : std::string();
}
