// Symbol-related operations of the package module utility that read an opened ELF or
// know the target architecture: the Rust test, the capstone settings of a machine, the
// versioned names of the dynamic symbol table. (The name splitting lives in
// support/utility_symbols.h; the Thumb-bit normalisation of code addresses in
// core/utility_elf.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/constants.h"
#include "core/elf_file.h"
#include "core/utility_elf.h"  // normalize_addr

namespace utility {

// A Rust program: its .comment names rustc, or it defines one of the symbols that
// every Rust program with the standard library or a panic handler carries
// ("rust_begin_unwind", "rust_eh_personality", or a name starting with "__rust_").
bool is_rust_elf(const corvalent::ElfFile& elf);

struct ArchAndMode {
  std::optional<int> cs_arch;
  std::optional<int> cs_mode;
  bool skipdata = true;
  std::string error;  // empty when the machine is supported
};
// Capstone settings for the ELF's machine: AArch64, 32-bit ARM (Thumb for Cortex-M
// M-profile files), TriCore, i386, x86-64.
ArchAndMode get_arch_and_mode(const corvalent::ElfFile& elf);

// Dynamic symbol value -> the names the dynamic symbol table gives at that value with
// their version ("name@@V" for a default version, "name@V" for a hidden one), in table
// order. Only defined symbols with a version of their own are listed; version tables
// that LLVM's ELF reader cannot read give none.
std::unordered_map<uint64_t, std::vector<std::string>> get_dynsym_with_versions(
    const corvalent::ElfFile& elf);

}  // namespace utility
