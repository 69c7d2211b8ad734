/*
 * Turns one linked ELF into a list of direct calls per function, each with the constant held by
 * the first argument register where that is known, and hands it to heap::summarise with the total
 * size of the heap sections. The symbol table feeds two structures: a sorted list of sized
 * functions to decode, and a map from address to name that resolves call targets. Each function is
 * decoded on its own, so nothing known about the argument register passes from one function to the
 * next.
 */
#include "elfkit/heap_scan.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/constants.h"
#include "core/elf_file.h"
#include "core/insn.h"
#include "support/text.h"

namespace wexley {

namespace elf = corvalent::elf;
using corvalent::Architecture;
using corvalent::CorvalentError;
using corvalent::CorvalentException;
using corvalent::ElfFile;

namespace {

struct Target {
  Architecture arch;
  std::string_view argument;  // first argument register as capstone names it
  // On AArch64 a write to w0 also changes x0, so both names have to be watched; the other machines
  // repeat the one name.
  std::string_view argument_alt;
};

Target target_of(const ElfFile& file) {
  switch (file.e_machine()) {
    case elf::EM_ARM: return {Architecture::ARM_CORTEXM, "r0", "r0"};
    case elf::EM_AARCH64: return {Architecture::AARCH64, "x0", "w0"};
    case elf::EM_TRICORE: return {Architecture::TRICORE, "d4", "d4"};
  }
  std::string machine = file.e_machine() ? file.machine_name() : "EM_NONE";
  throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                           "heap scan does not support machine " + machine + " of " + file.path());
}

// A `blx` through a register also passes; it has no immediate operand, so it records no call but
// still clears the argument.
bool is_call(const corvalent::Insn& insn, Architecture arch) {
  std::string_view m = insn.mnemonic;
  if (arch == Architecture::TRICORE) return m == "call" || m == "calla" || m == "fcall" || m == "fcalla";
  return m == "bl" || m == "blx";
}

// Judges the mnemonic alone: `mov` also copies registers, so the caller still checks that the
// second operand is an immediate.
bool is_move_immediate(std::string_view m) {
  return m == "mov" || m == "movs" || m == "mov.w" || m == "movw" || m == "movz" || m == "mov.u" ||
         m == "movs.n" || m == "mov.n";
}

struct Function {
  uint64_t address = 0;
  uint64_t size = 0;
  std::string name;
};

}  // namespace

heap::HeapReport scan_heap(const std::string& elf_path, const heap::AllocatorSet& allocators) {
  auto file = ElfFile::open(elf_path);
  // Symbol values in a relocatable object are offsets into sections, so they could not be matched
  // with call targets.
  if (file->e_type() == elf::ET_REL)
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                             "heap scan needs a linked ELF, not the relocatable object " + elf_path);
  Target target = target_of(*file);
  const bool thumb_bit = target.arch == Architecture::ARM_CORTEXM;

  const corvalent::ElfSection* table = file->symtab() ? file->symtab() : file->dynsym();
  std::vector<Function> functions;
  // Zero-sized functions are entered here too: they cannot be decoded, but they can be called.
  std::map<uint64_t, std::string> name_at;
  if (table) {
    for (const auto& sym : file->symbols(*table)) {
      if (sym.type != elf::STT_FUNC || sym.name.empty() || sym.shndx == elf::SHN_UNDEF) continue;
      // A Thumb symbol value of 0x8001 means code at 0x8000, the address that a call instruction
      // names.
      uint64_t address = thumb_bit ? sym.value & ~uint64_t{1} : sym.value;
      // Of several symbols at one address, the first in the table names the callee.
      name_at.try_emplace(address, sym.name);
      if (sym.size > 0) functions.push_back({address, sym.size, sym.name});
    }
  }
  std::stable_sort(functions.begin(), functions.end(),
                   [](const Function& a, const Function& b) { return a.address < b.address; });

  corvalent::Decoder decoder(target.arch, /*skipdata=*/true);
  std::vector<heap::FunctionCalls> calls;
  for (const Function& fn : functions) {
    const corvalent::ElfSection* home = nullptr;
    // Comparing the difference with the size avoids the overflow that s.addr + s.size could have.
    for (const auto& s : file->sections())
      if (s.is_exec() && !s.is_nobits() && fn.address >= s.addr && fn.address - s.addr < s.size) home = &s;
    if (!home) continue;
    auto data = file->section_data(*home);
    uint64_t offset = fn.address - home->addr;
    // Stops at the end of the section's bytes: size 0x40 at offset 0xF0 of 0x100 bytes gives 0x10.
    uint64_t length = std::min<uint64_t>(fn.size, data.size() - std::min<uint64_t>(offset, data.size()));
    heap::FunctionCalls found{fn.name, {}};
    std::optional<uint64_t> argument;
    decoder.decode_each(data.subspan(offset, length), fn.address, [&](corvalent::Insn&& insn) {
      if (is_call(insn, target.arch)) {
        for (size_t i = 0; i < insn.operands.size(); ++i) {
          if (insn.operands[i].kind != corvalent::OpKind::IMM) continue;
          auto callee = name_at.find(insn.uimm(i));
          if (callee != name_at.end()) found.calls.push_back({insn.address, callee->second, argument});
          break;
        }
        argument.reset();
        return true;
      }
      // Code after a branch may be reached by another path, so the earlier value proves nothing
      // there.
      if (insn.in_group(CS_GRP_JUMP)) {
        argument.reset();
        return true;
      }
      bool writes_argument = false;
      for (const auto& op : insn.operands) {
        if (op.kind != corvalent::OpKind::REG || !(op.access & corvalent::ACCESS_WRITE)) continue;
        std::string_view reg = insn.reg_name(op.reg);
        writes_argument |= reg == target.argument || reg == target.argument_alt;
      }
      if (!writes_argument) return true;
      // Only an unconditional move of an immediate into the register tells its value.
      bool conditional = insn.has_cc && insn.cc != ARM_CC_INVALID && insn.cc != ARM_CC_AL;
      if (!conditional && is_move_immediate(insn.mnemonic) && insn.operands.size() == 2 &&
          insn.operands[1].kind == corvalent::OpKind::IMM && insn.operands[1].value >= 0)
        argument = static_cast<uint64_t>(insn.operands[1].value);
      else
        argument.reset();
      return true;
    });
    if (!found.calls.empty()) calls.push_back(std::move(found));
  }

  uint64_t heap_bytes = 0;
  for (const auto& s : file->sections()) {
    if (s.has_flag(elf::SHF_ALLOC) && text::lower(s.name).find("heap") != std::string::npos) heap_bytes += s.size;
  }
  return heap::summarise(calls, allocators, heap_bytes);
}

}  // namespace wexley
