// An ELF as a run holds it once it is opened: the path it is known by, the opened file and
// the xxh128 digest of its bytes, the key of every cache of it. A run opens and hashes an
// ELF once, here, and hands this record to whatever reads the ELF after (the ELF's
// preparation, the analysis, the disassembly), rather than its path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/elf_file.h"

namespace corvalent {

struct OpenedElf {
  std::string path;                     // the ELF as the run names it
  std::shared_ptr<const ElfFile> file;  // its bytes, read once
  std::string digest;                   // xxh128 of those bytes (utility::hash_file_xxh128's text)

  // Opens the local file `path` and hashes the bytes it read; ElfError as ElfFile::open.
  static OpenedElf open(const std::string& path);
  // The same for a file known by another name (an object-storage ELF fetched to `local`).
  static OpenedElf open(const std::string& local, const std::string& name);
};

// How many ELF files this process has opened so far (ElfFile::open and from_bytes): what
// lets a run check that it opens each of its ELFs once.
uint64_t elf_files_opened();

}  // namespace corvalent
