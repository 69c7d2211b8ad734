// caskey: the procedure-linkage-table stubs of a dynamically linked ELF, each matched to
// the dynamic symbol whose GOT slot it loads.
//
// Every PLT relocation names one GOT slot and one .dynsym symbol; the stub whose code
// addresses that slot belongs to that symbol. The PLT is walked in entries of its
// sh_entsize (16 when that is 0); the header entry at the start of .plt never matches.
// Recognised stubs: AArch64 (adrp of the slot's page, then ldr from the page offset; the
// full slot address is computed from both, so slots a page apart never collide), 32-bit
// x86 (jmp through the absolute slot address) and x86-64 (jmp through a RIP-relative
// slot).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/elf_file.h"
#include "support/log.h"

struct cs_insn;

namespace caskey {

struct PLTStubEntry {
  uint64_t addr = 0;  // PLT section address plus the entry's offset
  uint64_t size = 0;  // the entry size of the walk
  corvalent::ElfSymbolEntry symbol;
};

// All stubs of `elf`, in PLT order. The capstone settings always come from the ELF's own
// machine; `cs_arch` and `cs_mode` are accepted for the callers' convenience and unused.
// Logs the summary ("dynamic symbols: N", or the unresolved slots) at the end.
std::vector<PLTStubEntry> get_dyn_elf_symbols(const corvalent::ElfFile& elf,
                                              std::optional<int> cs_arch,
                                              std::optional<int> cs_mode,
                                              logging::Logger& logger);

// Whether the instructions of one PLT entry load the GOT slot `r_offset`.
bool _match_plt_stub(const cs_insn* insns, size_t count, uint64_t r_offset, uint64_t plt_base,
                     int arch, logging::Logger& logger);

}  // namespace caskey
