// Symbol-related operations of the package module utility that read an opened ELF or
// know the target architecture: the Rust test, the capstone settings of a machine, the
// versioned names of the dynamic symbol table, and the Thumb-bit normalisation of code
// addresses. (The name splitting lives in support/utility_symbols.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/constants.h"
#include "core/elf_file.h"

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

// Clears the Thumb bit (bit 0) of a code address on 32-bit ARM; other architectures keep
// the address unchanged.
uint64_t normalize_addr(uint64_t addr, corvalent::Architecture architecture);

}  // namespace utility
