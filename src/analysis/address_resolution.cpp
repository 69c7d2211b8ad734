#include "analysis/address_resolution.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/constants.h"
#include "core/elf_file.h"
#include "support/text.h"

namespace corvalent {

namespace {

constexpr WideAddr kAddressEnd = static_cast<WideAddr>(std::numeric_limits<uint64_t>::max()) + 1;

bool in_address_space(WideAddr value) { return value >= 0 && value < kAddressEnd; }

bool is_arm_family(Architecture arch) { return arch == Architecture::ARM || arch == Architecture::ARM_CORTEXM; }

constexpr auto lowered = text::lower;

// Whether the code at `addr` is Thumb: always on Cortex-M; on A-profile Arm code as the
// object's mapping symbols or the function's Thumb bit say (A32 when nothing says).
bool code_is_thumb(Architecture arch, uint64_t addr, const ArmCodeModes* modes) {
  if (arch == Architecture::ARM_CORTEXM) return true;
  if (arch != Architecture::ARM || !modes) return false;
  return modes->is_thumb(addr).value_or(false);
}

// The immediate an "add" adds: capstone's signed value with its left shift applied;
// nothing for another shift.
std::optional<WideAddr> add_immediate(const Insn& insn, const Operand& op) {
  if (op.kind != OpKind::IMM) return WideAddr{0};  // a register operand adds nothing here
  WideAddr value = op.value;
  if (op.shift_type == 0) return value;
  const bool lsl = insn.arch == Architecture::AARCH64 ? op.shift_type == ARM64_SFT_LSL : op.shift_type == ARM_SFT_LSL;
  if (!lsl || op.shift_value >= 64) return std::nullopt;
  return value * (WideAddr{1} << op.shift_value);
}

// The entry of a pool word that holds no address: its value as text, at the word.
ResolvedData constant_entry(uint64_t value, uint64_t word) {
  return ResolvedData{hex_text(value), 0, word, InsnType::LOAD, false};
}

// Records the constant a pc-relative load of a relocatable object reads, when no
// relocation lies in the bytes it loads.
void record_pool_constant(const Insn& insn, WideAddr word, unsigned width, const RefResolver& resolver,
                          RegisterTracker& rt, const ElfFileInfo& image) {
  if (!in_address_space(word)) return;
  const auto at = static_cast<uint64_t>(word);
  if (!resolver.index().for_instruction(at, width).empty()) return;
  if (auto value = read_image_word(image, at, width))
    rt.record(insn.address, constant_entry(*value, at));
}

// The literal-pool word of a pc-relative load of linked Arm code, read from the image.
// An address the table names is recorded (and, for exactly "ldr", the destination holds
// it); a word that is no address in a loaded section is recorded as a constant; a word
// pointing into a loaded section at nothing named records nothing. True when the
// destination register was tracked.
bool apply_linked_pool_word(const Insn& insn, bool thumb, const LiteralLoad& load, RegisterTracker& rt,
                            const ElfFileInfo& image) {
  const WideAddr word = pool_word_address(insn.address, load.disp, thumb);
  if (!in_address_space(word)) return false;
  const auto at = static_cast<uint64_t>(word);
  const std::optional<uint64_t> value = read_image_word(image, at, load.width);
  if (!value) return false;
  if (load.width == 4) {
    uint64_t address = *value;
    auto named = rt.table().lookup(address);
    if (!named && (address & 1)) {
      // A Thumb function pointer: bit 0 set, the function at the even address.
      auto function = rt.table().lookup(address & ~uint64_t{1});
      if (function && function->function) {
        named = function;
        address &= ~uint64_t{1};
      }
    }
    if (named) {
      rt.record(insn.address, ResolvedData{std::string(named->name_id), static_cast<int64_t>(named->offset),
                                           address, InsnType::LOAD, false});
      if (!load.exact_ldr) return false;
      rt.track(load.reg, address);
      return true;
    }
  }
  if (is_loaded_address(image, *value)) return false;
  rt.record(insn.address, constant_entry(*value, at));
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Functions and their instructions; the resolver of one object

std::vector<std::pair<ELFSymbolPtr, const std::vector<InsnPtr>*>> function_insns(const SymbolsByAddress& functions,
                                                                                 const AsmPerSymbol& asm_,
                                                                                 const std::string& elf,
                                                                                 logging::Logger& log) {
  std::vector<std::pair<ELFSymbolPtr, const std::vector<InsnPtr>*>> out;
  if (functions.empty() || asm_.empty()) return out;
  for (const auto& [addr, symbol] : functions) {
    if (!symbol) continue;
    auto it = asm_.find(addr);
    const bool disassembled = it != asm_.end() && it->second.asm_.has_value();
    if (!disassembled || it->second.asm_->instructions.empty())
      LOG_WARNING(log, "missing instructions for function: {} with address {:#x} and size {} in {}", symbol->name_id(),
                  symbol->addr(), symbol->size(), elf);
    if (disassembled) out.emplace_back(symbol, &it->second.asm_->instructions);
  }
  return out;
}

std::unique_ptr<RefResolver> make_resolver(const RunContext& elf, const SymbolsByAddress& functions,
                                           const SymbolsByAddress& variables, const AsmPerSymbol& asm_,
                                           logging::Logger& log) {
  const ElfFileInfo& info = elf.elffile_info();
  if (!info.is_relocatable()) return nullptr;
  // The symbol manager indexed the object's relocations already; the resolver keeps a
  // copy of its own, in which it marks the instructions.
  hadrix::RelocationIndex index = elf.symbol_manager().relocations();
  if (index.is_empty()) return nullptr;

  std::vector<std::pair<uint64_t, int64_t>> ranges;
  for (const auto& [symbol, insns] : function_insns(functions, asm_, elf.elf_base_name(), log))
    for (const auto& insn : *insns)
      if (insn && !ElfInstruction::is_invalid(*insn)) ranges.emplace_back(insn->address, insn->size);
  index.mark_instructions(ranges);
  LOG_INFO(log, "{}: relocatable object, {} relocations in executable sections", elf.elf_base_name(), index.size());

  WideAddr ceiling = 0;
  for (const auto& section : info.elf()->sections()) {
    auto base = info.section_bases().find(section.index);
    if (base != info.section_bases().end())
      ceiling = std::max(ceiling, static_cast<WideAddr>(base->second) + section.size);
  }
  const uint64_t address_ceiling =
      static_cast<uint64_t>(std::min(ceiling, static_cast<WideAddr>(std::numeric_limits<uint64_t>::max())));
  const SymbolManager& symbols = elf.symbol_manager();
  return std::make_unique<RefResolver>(functions, variables, std::move(index), address_ceiling, symbols.is_rust(),
                                       symbols.rust_keys_in_effect(), ArmCodeModes::of(info));
}

// ---------------------------------------------------------------------------------------
// Relocation-driven naming

bool loads_a_symbol_address(const Insn& insn, const RefResolver& resolver) {
  for (const auto& ref : resolver.index().for_instruction(insn.address, insn.size))
    if (ref.is_got_entry()) return true;
  return false;
}

void record_relocation(const Insn& insn, const std::optional<RefResolver::Hit>& hit, InsnType access,
                       const std::vector<std::string>& dst_regs, RegisterTracker& rt) {
  if (!hit || hit->unnamed) {
    // The placeholder: masking prints no name and never reads the zero address.
    rt.replace(insn.address, ResolvedData{"", 0, 0, access, true});
    for (const auto& reg : dst_regs) rt.stop_tracking(reg);
    return;
  }
  if (!(access == InsnType::ADDRESS && hit->anchor))
    rt.replace(insn.address, ResolvedData{hit->symbol, hit->offset, hit->target.value_or(0), access, true});
  for (const auto& reg : dst_regs) {
    if (hit->target)
      rt.track(reg, *hit->target);
    else
      rt.stop_tracking(reg);
  }
}

bool apply_relocation(const Insn& insn, Architecture arch, const RefResolver& resolver, RegisterTracker& rt) {
  const auto refs = resolver.index().for_instruction(insn.address, insn.size);
  if (refs.empty()) return false;
  std::optional<RefResolver::Hit> hit;
  for (const auto& ref : refs) {
    hit = resolver.resolve_ref(ref);
    if (hit) break;
  }

  const std::string mnemonic = lowered(insn.mnemonic.view());
  InsnType access = InsnType::ADDRESS;
  if (ElfInstruction::is_jump(insn, arch)) {
    access = InsnType::CALL;
  } else if (auto ii = ElfInstruction::parse_memory_access(insn, std::nullopt, false)) {
    access = ii->type;
  } else if (std::find(ADDRESS_ARITHMETIC_MNEMONICS.begin(), ADDRESS_ARITHMETIC_MNEMONICS.end(), mnemonic) !=
             ADDRESS_ARITHMETIC_MNEMONICS.end()) {
    access = InsnType::ADDRESS;
  } else if (std::any_of(insn.operands.begin(), insn.operands.end(),
                         [](const Operand& op) { return op.kind == OpKind::MEM; })) {
    access = mnemonic.starts_with("st") ? InsnType::STORE : InsnType::LOAD;
  }

  const bool materialises = access == InsnType::ADDRESS;
  record_relocation(insn, hit, access, materialises ? ElfInstruction::dst_regs(insn) : std::vector<std::string>{},
                    rt);
  return materialises;
}

bool apply_pool_word(const Insn& insn, Architecture arch, const InsnInfo& ii, const RefResolver& resolver,
                     RegisterTracker& rt, const ElfFileInfo& image) {
  const bool thumb = code_is_thumb(arch, insn.address, &resolver.code_modes());
  const WideAddr word = pool_word_address(insn.address, ii.disp, thumb);
  if (!in_address_space(word)) return false;
  const auto at = static_cast<uint64_t>(word);
  std::optional<RefResolver::Hit> hit = resolver.resolve_word(at);
  if (!hit && !resolver.index().at(at)) {
    const auto load = pc_literal_load(insn);
    record_pool_constant(insn, word, load ? load->width : 4, resolver, rt, image);
    return false;
  }
  const bool anchor = hit && hit->anchor;
  record_relocation(insn, hit, anchor ? InsnType::ADDRESS : ii.type, {ii.reg}, rt);
  if (anchor) rt.forget(insn.address);
  return true;
}

// ---------------------------------------------------------------------------------------
// Literal pools

std::optional<LiteralLoad> pc_literal_load(const Insn& insn) {
  if (!is_arm_family(insn.arch) || !insn.has_detail) return std::nullopt;
  unsigned width = 0;
  switch (insn.id) {
    case ARM_INS_LDR:
      width = 4;
      break;
    case ARM_INS_LDRB:
    case ARM_INS_LDRSB:
      width = 1;
      break;
    case ARM_INS_LDRH:
    case ARM_INS_LDRSH:
      width = 2;
      break;
    case ARM_INS_LDRD:
      width = 8;
      break;
    case ARM_INS_VLDR:
      width = 0;  // from the register below
      break;
    default:
      return std::nullopt;
  }
  LiteralLoad load;
  const Operand* mem = nullptr;
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG && load.reg.empty()) load.reg = std::string(insn.reg_name(op.reg));
    if (op.kind == OpKind::MEM) mem = &op;
  }
  if (!mem || mem->index != 0 || insn.reg_name(mem->base) != "pc" || load.reg.empty()) return std::nullopt;
  if (width == 0) {
    if (insn.mnemonic.ends_with(".16"))
      width = 2;
    else
      width = load.reg[0] == 'd' ? 8 : 4;
  }
  load.disp = mem->value;
  load.width = width;
  load.exact_ldr = lowered(insn.mnemonic.view()) == "ldr";
  return load;
}

WideAddr pool_word_address(uint64_t insn_addr, int64_t disp, bool thumb) {
  const WideAddr pc =
      thumb ? static_cast<WideAddr>(insn_addr & ~uint64_t{3}) + 4 : static_cast<WideAddr>(insn_addr) + 8;
  return pc + disp;
}

std::optional<uint64_t> read_image_word(const ElfFileInfo& image, uint64_t addr, unsigned width) {
  if (!image.elf() || width == 0 || width > 8) return std::nullopt;
  for (const auto& section : image.elf()->sections()) {
    if (!section.has_flag(elf::SHF_ALLOC) || section.is_nobits() || section.size == 0) continue;
    const uint64_t begin = image.section_address(section);
    if (addr < begin || addr - begin >= section.size || section.size - (addr - begin) < width) continue;
    std::span<const uint8_t> data = image.elf()->section_data(section);
    const uint64_t at = addr - begin;
    if (data.size() < at + width) return std::nullopt;
    uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) {
      const unsigned shift = image.elf()->is_little_endian() ? 8 * k : 8 * (width - 1 - k);
      value |= uint64_t{data[at + k]} << shift;
    }
    return value;
  }
  return std::nullopt;
}

bool is_loaded_address(const ElfFileInfo& image, uint64_t value) {
  if (!image.elf()) return false;
  for (const auto& section : image.elf()->sections()) {
    if (!section.has_flag(elf::SHF_ALLOC) || section.size == 0) continue;
    const uint64_t begin = image.section_address(section);
    // The end counts: a pointer just past an array or a region's end is layout too.
    if (value >= begin && value - begin <= section.size) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// The pass

ResolvedMap resolve_addresses(const std::vector<InsnPtr>& insns, const SymbolsByAddress& functions,
                              const TrackerVariables& variables, Architecture arch, const RefResolver* resolver,
                              const AddressTable* table, const ElfFileInfo& image, logging::Logger& log,
                              const ArmCodeModes* code_modes) {
  const bool tracker_supported = arch == Architecture::AARCH64 || is_arm_family(arch);
  const bool relocatable = resolver != nullptr;
  if (insns.empty() || (!tracker_supported && !relocatable)) return {};

  const AddressTable* shared_table = table ? table : resolver ? &resolver->table() : nullptr;
  RegisterTracker rt(functions, variables, shared_table, relocatable, log);

  // Thumb or A32 per address on A-profile Arm code: the resolver's map on relocatable
  // input, else the caller's, else read from the image when first needed.
  std::optional<ArmCodeModes> own_modes;
  auto modes = [&]() -> const ArmCodeModes* {
    if (arch != Architecture::ARM) return nullptr;
    if (resolver) return &resolver->code_modes();
    if (code_modes) return code_modes;
    if (!own_modes) own_modes = ArmCodeModes::of(image);
    return &*own_modes;
  };

  auto update_tracking = [&](const Insn& insn, std::string_view name, uint8_t access) {
    if (name.empty()) return;
    if ((access & ACCESS_WRITE) && rt.is_tracking(name)) {
      rt.stop_tracking(name);
      LOG_DEBUG(log, "stopped tracking register '{}' re-written at {:#x}", name, insn.address);
    } else if ((access & ACCESS_READ) && rt.is_tracking(name)) {
      LOG_DEBUG(log, "tracked register '{}' read at {:#x}", name, insn.address);
    }
  };

  // R1: dest = base + immediate. Thumb's two-operand forms add to the destination itself
  // ("add sp, #8") or the second register to it ("add r0, r1" tracks r0 with r1's value).
  auto rule_add = [&](const Insn& insn) -> bool {
    const auto& ops = insn.operands;
    if (ops.size() < 2 || ops[0].kind != OpKind::REG) return false;
    const std::string dest(insn.reg_name(ops[0].reg));
    std::string base;
    std::optional<WideAddr> imm = WideAddr{0};
    if (ops[1].kind == OpKind::REG) {
      base = std::string(insn.reg_name(ops[1].reg));
      if (ops.size() == 3) imm = add_immediate(insn, ops[2]);
    } else if (ops.size() == 2 && ops[1].kind == OpKind::IMM) {
      base = dest;
      imm = add_immediate(insn, ops[1]);
    } else {
      return false;
    }
    auto value = rt.get_value(base);
    if (!value || !imm) return false;
    const WideAddr result = *value + *imm;
    if (rt.holds_loaded_value(base)) {
      // An add to a value read from memory: the immediate is a plain constant (a counter
      // step, a field offset of a pointer), not part of an address; nothing is recorded.
      rt.track_loaded(dest, result);
      return true;
    }
    rt.track(dest, result);
    // The immediate completed an address: masking must treat it as layout.
    if (!rt.resolved_data().count(insn.address)) {
      ResolvedData formed{"", 0, in_address_space(result) ? static_cast<uint64_t>(result) : 0, InsnType::ADDRESS,
                          false};
      if (auto named = rt.table().lookup(result)) {
        formed.symbol = std::string(named->name_id);
        formed.offset = static_cast<int64_t>(named->offset);
      }
      rt.record(insn.address, std::move(formed));
    }
    return true;
  };

  // R2: adrp loads the page address that the disassembler decodes.
  auto rule_adrp = [&](const Insn& insn) -> bool {
    const auto& ops = insn.operands;
    std::optional<int64_t> imm;
    if (ops[1].kind == OpKind::IMM) imm = ops[1].value;
    rt.track(insn.reg_name(ops[0].reg), imm ? static_cast<int64_t>(reduce_imm(*imm, arch)) : 0);
    return true;
  };

  // R3: a jump through a register holding a named address.
  auto rule_jump = [&](const Insn& insn) -> bool {
    for (const auto& op : insn.operands) {
      if (op.kind != OpKind::REG) continue;
      const std::string_view name = insn.reg_name(op.reg);
      if (name.empty()) continue;
      auto result = rt.resolve(insn.address, name, InsnType::CALL);
      if (result && *result != 0) return true;
    }
    return false;
  };

  // R4: loads and stores.
  auto rule_memory = [&](const Insn& insn) -> bool {
    const std::optional<LiteralLoad> literal = is_arm_family(arch) ? pc_literal_load(insn) : std::nullopt;
    if (literal && !relocatable) {
      const bool thumb = code_is_thumb(arch, insn.address, modes());
      return apply_linked_pool_word(insn, thumb, *literal, rt, image);
    }
    auto ii = ElfInstruction::parse_memory_access(insn, std::nullopt, !relocatable);
    if (!ii) {
      // A literal load outside the "ldr" family (vldr): only its constant is named.
      if (literal) {
        const bool thumb = code_is_thumb(arch, insn.address, modes());
        record_pool_constant(insn, pool_word_address(insn.address, literal->disp, thumb), literal->width, *resolver,
                             rt, image);
      }
      return false;
    }
    if (ii->reg.empty()) {
      LOG_WARNING(log, "source/destination register not evaluated. skipping resolving address at insn: {:#x}: {} {}",
                  insn.address, insn.mnemonic.view(), insn.op_str);
      return false;
    }
    if (relocatable && ii->base == "pc" && ii->type == InsnType::LOAD)
      return apply_pool_word(insn, arch, *ii, *resolver, rt, image);

    bool handled = false;
    if (ii->base) {
      auto result = rt.resolve(insn.address, *ii->base, ii->type, ii->disp, ii->index.value_or(""));
      if (result && *result != 0) {
        handled = true;
        if (ii->type == InsnType::LOAD) {
          if (relocatable && loads_a_symbol_address(insn, *resolver)) {
            rt.track(ii->reg, *result);  // a GOT entry holds the symbol's address
          } else if (!relocatable) {
            const bool loaded = *ii->base != "sp" || rt.slot_holds_loaded_value(ii->disp);
            if (loaded)
              rt.track_loaded(ii->reg, *result);
            else
              rt.track(ii->reg, *result);  // a spilled address reloaded
          } else {
            for (const auto& reg : ElfInstruction::dst_regs(insn)) rt.stop_tracking(reg);
          }
        }
      }
    }
    if (ii->base == "sp" && ii->type == InsnType::STORE) rt.track_stack_store(ii->reg, ii->disp);
    return handled;
  };

  // R5: registers an unhandled instruction writes stop being tracked.
  auto rule_operands = [&](const Insn& insn) {
    for (const auto& op : insn.operands) {
      if (op.kind == OpKind::REG) {
        update_tracking(insn, insn.reg_name(op.reg), op.access);
      } else if (op.kind == OpKind::MEM) {
        update_tracking(insn, insn.reg_name(op.base), op.access);
        update_tracking(insn, insn.reg_name(op.index), op.access);
      }
    }
  };

  for (const auto& ptr : insns) {
    if (!ptr || ElfInstruction::is_invalid(*ptr)) continue;
    const Insn& insn = *ptr;
    bool handled = false;
    if (relocatable) handled = apply_relocation(insn, arch, *resolver, rt);
    if (!tracker_supported) continue;
    if (!handled) {
      if (insn.mnemonic == "add") {
        handled = rule_add(insn);
      } else if (insn.mnemonic == "adrp" && insn.operands.size() == 2) {
        handled = rule_adrp(insn);
      } else if (ElfInstruction::is_jump(insn, arch)) {
        handled = rule_jump(insn);
      } else {
        handled = rule_memory(insn);
      }
    }
    if (!handled) rule_operands(insn);
  }
  return rt.take_resolved_data();
}

}  // namespace corvalent
