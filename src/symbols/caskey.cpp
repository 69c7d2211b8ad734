#include "symbols/caskey.h"

#include <capstone/capstone.h>
#include <llvm/BinaryFormat/ELF.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <unordered_map>

#include "symbols/utility_elf_symbols.h"

namespace caskey {

using corvalent::ElfFile;
using corvalent::ElfSection;

namespace {

// The GOT slot an AArch64 stub loads: the page that an adrp put into the ldr's base
// register plus the ldr's offset. None when the entry holds no such ldr; `page_known`
// tells whether the base register's page was seen.
struct Arm64Load {
  uint64_t disp = 0;
  std::optional<uint64_t> slot;
};

std::vector<Arm64Load> arm64_loads(const cs_insn* insns, size_t count) {
  std::vector<Arm64Load> loads;
  std::unordered_map<unsigned, uint64_t> pages;  // register -> page address from adrp
  for (size_t i = 0; i < count; ++i) {
    const cs_insn& insn = insns[i];
    if (!insn.detail) continue;
    const cs_arm64& a = insn.detail->arm64;
    if (std::strcmp(insn.mnemonic, "adrp") == 0 && a.op_count >= 2 &&
        a.operands[0].type == ARM64_OP_REG && a.operands[1].type == ARM64_OP_IMM) {
      pages[a.operands[0].reg] = static_cast<uint64_t>(a.operands[1].imm);
      continue;
    }
    if (std::strcmp(insn.mnemonic, "ldr") == 0 && a.op_count >= 2 &&
        a.operands[1].type == ARM64_OP_MEM) {
      Arm64Load load;
      load.disp = static_cast<uint64_t>(static_cast<int64_t>(a.operands[1].mem.disp));
      auto page = pages.find(a.operands[1].mem.base);
      if (page != pages.end()) load.slot = page->second + load.disp;
      loads.push_back(load);
    }
  }
  return loads;
}

struct CsHandle {
  csh handle = 0;
  ~CsHandle() {
    if (handle) cs_close(&handle);
  }
};

struct CsInsns {
  cs_insn* insns = nullptr;
  size_t count = 0;
  ~CsInsns() {
    if (insns) cs_free(insns, count);
  }
};

// The GOT slot an x86 jmp through memory names: its displacement, or, for x86-64's
// RIP-relative form, the address after the jump plus the displacement.
std::optional<uint64_t> x86_jump_slot(const cs_insn& insn) {
  if (!insn.detail || std::strcmp(insn.mnemonic, "jmp") != 0) return std::nullopt;
  const cs_x86& x = insn.detail->x86;
  if (x.op_count < 1 || x.operands[0].type != X86_OP_MEM) return std::nullopt;
  const x86_op_mem& mem = x.operands[0].mem;
  if (mem.base == X86_REG_RIP) return insn.address + insn.size + static_cast<uint64_t>(mem.disp);
  return static_cast<uint64_t>(mem.disp);
}

}  // namespace

bool _match_plt_stub(const cs_insn* insns, size_t count, uint64_t r_offset, uint64_t plt_base,
                     int arch, logging::Logger& logger) {
  if (count > 0 && insns[0].address == plt_base) return false;
  if (arch == CS_ARCH_ARM64) {
    for (const Arm64Load& load : arm64_loads(insns, count)) {
      // With the adrp page known the whole slot address must agree; a bare ldr can only
      // be compared by its page offset.
      if (load.slot ? *load.slot == r_offset : load.disp == (r_offset & 4095)) return true;
    }
    return false;
  }
  if (arch == CS_ARCH_X86) {
    for (size_t i = 0; i < count; ++i) {
      if (x86_jump_slot(insns[i]) == r_offset) return true;
    }
    return false;
  }
  LOG_WARNING(logger, "PLT stub matching not implemented for arch: {}", arch);
  return false;
}

std::vector<PLTStubEntry> get_dyn_elf_symbols(const ElfFile& elf, std::optional<int> /*cs_arch*/,
                                              std::optional<int> /*cs_mode*/,
                                              logging::Logger& logger) {
  std::vector<PLTStubEntry> entries;
  utility::ArchAndMode settings = utility::get_arch_and_mode(elf);
  if (!settings.error.empty()) {
    LOG_WARNING(logger, "{}", settings.error);
    return entries;
  }
  const ElfSection* plt = elf.section_by_name(".plt");
  const ElfSection* dynsym = elf.section_by_name(".dynsym");
  const ElfSection* rel = elf.section_by_name(".rela.plt");
  if (!rel) rel = elf.section_by_name(".rel.plt");
  if (!plt || !dynsym || !rel) return entries;

  std::vector<corvalent::ElfSymbolView> dyn_symbols;
  elf.for_each_symbol(*dynsym, [&](const corvalent::ElfSymbolView& s) { dyn_symbols.push_back(s); });
  // GOT slot -> dynamic symbol, in relocation order; a repeated slot keeps its place. A
  // slot matched to a stub is taken, and the search goes on among the others.
  struct Slot {
    uint64_t offset;
    uint32_t symbol;
    bool taken = false;
  };
  std::vector<Slot> slots;
  std::unordered_map<uint64_t, size_t> slot_at;  // offset -> position in `slots`
  // A TLS descriptor in the table (R_AARCH64_TLSDESC, R_ARM_TLS_DESC, R_X86_64_TLSDESC)
  // is a thread-local variable's, with no stub.
  const uint16_t machine = elf.e_machine();
  auto tls_descriptor = [machine](uint32_t type) {
    return (machine == llvm::ELF::EM_AARCH64 && type == llvm::ELF::R_AARCH64_TLSDESC) ||
           (machine == llvm::ELF::EM_ARM && type == llvm::ELF::R_ARM_TLS_DESC) ||
           (machine == llvm::ELF::EM_X86_64 && type == llvm::ELF::R_X86_64_TLSDESC);
  };
  for (const auto& r : elf.relocations(*rel)) {
    if (tls_descriptor(r.type)) continue;
    if (r.symbol >= dyn_symbols.size())
      throw corvalent::ElfError(elf.path() + ": relocation names symbol " +
                                std::to_string(r.symbol) + " beyond the dynamic symbol table");
    auto [it, added] = slot_at.try_emplace(r.offset, slots.size());
    if (added) slots.push_back({r.offset, r.symbol});
    else slots[it->second].symbol = r.symbol;
  }
  if (slots.empty()) return entries;
  size_t slot_count = slots.size();
  // A relocation of no symbol (TLSDESC, IRELATIVE) names no import: nothing is left
  // unresolved when no stub is found for it.
  size_t open = static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.symbol != 0; }));

  auto plt_code = elf.section_data(*plt);
  uint64_t plt_base = plt->addr;
  uint64_t entsize = plt->entsize;
  if (entsize == 0) {
    entsize = 16;
    LOG_INFO(logger, "setting plt_entsize: {}", entsize);
  }

  CsHandle cs;
  if (cs_open(static_cast<cs_arch>(*settings.cs_arch), static_cast<cs_mode>(*settings.cs_mode),
              &cs.handle) != CS_ERR_OK)
    throw corvalent::ElfError(elf.path() + ": the disassembler cannot be set up for " +
                              elf.machine_name());
  cs_option(cs.handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_option(cs.handle, CS_OPT_SKIPDATA, settings.skipdata ? CS_OPT_ON : CS_OPT_OFF);
  int arch = *settings.cs_arch;
  bool exact_lookup = arch == CS_ARCH_X86 || arch == CS_ARCH_ARM64;

  for (uint64_t i = 0; i < plt_code.size(); i += entsize) {
    uint64_t len = std::min<uint64_t>(entsize, plt_code.size() - i);
    CsInsns decoded;
    decoded.count = cs_disasm(cs.handle, plt_code.data() + i, len, plt_base + i, 0, &decoded.insns);
    std::optional<size_t> matched;  // position in `slots`
    if (exact_lookup && !(decoded.count > 0 && decoded.insns[0].address == plt_base)) {
      // On these architectures a stub names its slot exactly (or, for a bare AArch64 ldr,
      // by page offset), so the slot is looked up instead of trying every relocation.
      std::vector<uint64_t> candidates;
      bool page_offset_only = false;
      if (arch == CS_ARCH_ARM64) {
        for (const Arm64Load& load : arm64_loads(decoded.insns, decoded.count)) {
          if (load.slot) candidates.push_back(*load.slot);
          else page_offset_only = true;
        }
      } else {
        for (size_t k = 0; k < decoded.count; ++k) {
          if (auto slot = x86_jump_slot(decoded.insns[k])) candidates.push_back(*slot);
        }
      }
      if (page_offset_only) {
        for (size_t pos = 0; pos < slots.size(); ++pos) {
          if (slots[pos].taken) continue;
          if (_match_plt_stub(decoded.insns, decoded.count, slots[pos].offset, plt_base, arch, logger)) {
            matched = pos;
            break;
          }
        }
      } else {
        // The earliest slot in relocation order among those the stub names.
        size_t best = slots.size();
        for (uint64_t c : candidates) {
          auto it = slot_at.find(c);
          if (it != slot_at.end() && !slots[it->second].taken) best = std::min(best, it->second);
        }
        if (best < slots.size()) matched = best;
      }
    } else if (!exact_lookup) {
      for (size_t pos = 0; pos < slots.size(); ++pos) {
        if (slots[pos].taken) continue;
        if (_match_plt_stub(decoded.insns, decoded.count, slots[pos].offset, plt_base, arch, logger)) {
          matched = pos;
          break;
        }
      }
    }
    if (matched) {
      Slot& slot = slots[*matched];
      entries.push_back(PLTStubEntry{plt_base + i, entsize, dyn_symbols[slot.symbol].entry()});
      slot.taken = true;
      if (slot.symbol != 0) --open;
    }
    if (open == 0) break;
  }

  if (open == 0) {
    LOG_INFO(logger, "dynamic symbols: {}", slot_count);
  } else {
    LOG_WARNING(logger, "dynamic symbols: {}. unresolved: {}", slot_count, open);
    for (const Slot& slot : slots) {
      if (!slot.taken && slot.symbol != 0)
        LOG_WARNING(logger, "unresolved symbol: {}. got_offset: {}", dyn_symbols[slot.symbol].name,
                    slot.offset);
    }
  }
  return entries;
}

}  // namespace caskey
