#include "diff/masking.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "disasm/elf_instruction.h"
#include "support/errors.h"

namespace corvalent {
namespace {

// "0x" and lowercase digits without leading zeros; a negative value "-0x" and its magnitude.
std::string hex_text(int64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  const bool negative = value < 0;
  // The magnitude of INT64_MIN does not fit an int64_t; it does fit a uint64_t.
  uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  std::array<char, 16> buf{};
  size_t n = 0;
  do {
    buf[n++] = digits[magnitude & 0xf];
    magnitude >>= 4;
  } while (magnitude != 0);
  std::string out = negative ? "-0x" : "0x";
  while (n > 0) out += buf[--n];
  return out;
}

// The instruction forms an address (or a part of one) from its immediate: the immediate
// moves with the layout even though no memory is touched.
bool forms_address(const Insn& insn, Architecture arch) {
  const std::string_view m = insn.mnemonic.view();
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM:
      if (m.starts_with("adr") || m.starts_with("movw") || m.starts_with("movt")) return true;
      // `add r0, pc, #8` is an adr written out: the immediate is a distance from pc.
      for (const Operand& op : insn.operands) {
        if (op.kind == OpKind::REG && (op.access & ACCESS_READ) && insn.reg_name(op.reg) == "pc") return true;
      }
      return false;
    case Architecture::AARCH64:
      return m == "adr" || m == "adrp";
    case Architecture::TRICORE:
      return m == "movh.a" || m == "movh" || m == "addih" || m == "addih.a" || m == "mov.a" || m == "lea" ||
             m == "lha";
    case Architecture::X86:
      return false;
  }
  return false;
}

// An immediate that is the address of the memory the instruction reads or writes, though
// the instruction has no memory operand: AArch64 literal loads and prefetches (pc-relative,
// decoded to the absolute address) and TriCore absolute-addressed loads and stores.
bool immediate_is_address(const Insn& insn, Architecture arch) {
  const std::string_view m = insn.mnemonic.view();
  switch (arch) {
    case Architecture::AARCH64:
      return m.starts_with("ldr") || m.starts_with("prfm");
    case Architecture::TRICORE:
      return m.starts_with("ld") || m.starts_with("st") || m.starts_with("swap") || m.starts_with("cmpswap") ||
             m.starts_with("cache");
    default:
      return false;
  }
}

// A displacement that belongs to the function's own frame or to an object whose address
// is already in the base register, not to the layout.
bool displacement_visible(std::string_view base, Architecture arch) {
  if (base.empty()) return false;
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM:
      return base != "pc";
    case Architecture::AARCH64:
    case Architecture::TRICORE:
      // Another base may hold a page or high half whose low part is the displacement.
      return base == "sp";
    case Architecture::X86:
      return false;
  }
  return false;
}

// AArch64 w<n> and x<n> are one register; capstone calls x29 and x30 "fp" and "lr".
std::string fold_register(std::string_view name, Architecture arch) {
  if (arch != Architecture::AARCH64 || name.size() < 2 || name[0] != 'w') return std::string(name);
  if (name == "wsp") return "sp";
  if (name == "wzr") return "xzr";
  if (name == "w29") return "fp";
  if (name == "w30") return "lr";
  if (name[1] < '0' || name[1] > '9') return std::string(name);
  return "x" + std::string(name.substr(1));
}

std::string_view name_or(std::string_view name, std::string_view fallback) {
  return name.empty() ? fallback : name;
}

}  // namespace

InstructionMasker::InstructionMasker(Architecture arch, const SymbolsByAddress& functions,
                                     const SymbolsByAddress& variables, const ResolvedMap* resolved_data)
    : arch_(arch), functions_(functions), variables_(variables), resolved_data_(resolved_data) {}

bool InstructionMasker::holds_address(std::string_view reg) const {
  return std::find(address_registers_.begin(), address_registers_.end(), reg) != address_registers_.end();
}

std::string InstructionMasker::mask(const Insn& insn) {
  if (ElfInstruction::is_invalid(insn) || functions_.empty()) return {};

  const ResolvedData* ra = nullptr;
  if (resolved_data_) {
    auto found = resolved_data_->find(insn.address);
    if (found != resolved_data_->end()) ra = &found->second;
  }
  std::optional<std::string> ra_str;
  if (ra && !ra->symbol.empty()) ra_str = ra->offset == 0 ? ra->symbol : ra->symbol + "+" + hex_text(ra->offset);
  const bool from_reloc = ra && ra->from_reloc;
  const bool is_call_insn = ElfInstruction::is_jump(insn, arch_);

  bool has_mem_operand = false;
  int last_imm_index = -1;
  bool reads_address = false;
  for (size_t i = 0; i < insn.operands.size(); ++i) {
    const Operand& op = insn.operands[i];
    if (op.kind == OpKind::MEM) has_mem_operand = true;
    if (op.kind == OpKind::IMM) last_imm_index = static_cast<int>(i);
    // An operand without access flags may be read.
    if (op.kind == OpKind::REG && (op.access == 0 || (op.access & ACCESS_READ)) &&
        holds_address(fold_register(insn.reg_name(op.reg), arch_)))
      reads_address = true;
  }
  const bool address_formed = forms_address(insn, arch_);
  // A plain constant: nothing about it depends on where things were placed.
  const bool immediate_visible = arch_ != Architecture::X86 && !is_call_insn && ra == nullptr &&
                                 !has_mem_operand && !address_formed && !immediate_is_address(insn, arch_) &&
                                 !reads_address;

  std::string masked = insn.mnemonic.str();
  auto append = [&masked](std::string_view token) {
    masked += ' ';
    masked += token;
  };
  for (size_t op_index = 0; op_index < insn.operands.size(); ++op_index) {
    const Operand& op = insn.operands[op_index];
    switch (op.kind) {
      case OpKind::INVALID:
        // Matches none of the kinds below as well: "<inv>" then "<oth>".
        append("<inv>");
        append("<oth>");
        break;
      case OpKind::REG:
        if (is_call_insn && ra_str && !from_reloc)
          append(*ra_str);
        else
          append(name_or(insn.reg_name(op.reg), "<reg>"));
        break;
      case OpKind::IMM: {
        if (from_reloc) {
          const bool named = ra_str && !has_mem_operand &&
                             (!is_call_insn || static_cast<int>(op_index) == last_imm_index);
          append(named ? std::string_view(*ra_str) : "<imm>");
          break;
        }
        const uint64_t v = reduce_imm(op.value, arch_);
        if (is_call_insn) {
          if (auto f = functions_.find(v); f != functions_.end()) {
            append(f->second->name_id());
            break;
          }
        } else if (insn.mnemonic == "ldr" || insn.mnemonic == "str") {
          if (auto g = variables_.find(v); g != variables_.end()) {
            append(g->second->name_id());
            break;
          }
        }
        append(immediate_visible ? hex_text(op.value) : "<imm>");
        break;
      }
      case OpKind::MEM: {
        if (ra_str) {
          append("<mem: " + *ra_str + ">");
          break;
        }
        const std::string_view base = insn.reg_name(op.base);
        const std::string disp = arch_ != Architecture::X86 && displacement_visible(base, arch_)
                                     ? hex_text(op.value)
                                     : std::string("<dis>");
        std::string token = "<mem: ";
        token += name_or(base, "<bas>");
        token += ", ";
        token += name_or(insn.reg_name(op.index), "<ind>");
        token += ", ";
        token += disp;
        token += '>';
        append(token);
        break;
      }
      case OpKind::FP:
        append("<fp>");
        break;
      default:
        append("<oth>");
        break;
    }
  }

  update_address_registers(insn, address_formed, reads_address && !is_call_insn && !has_mem_operand);
  return masked;
}

void InstructionMasker::update_address_registers(const Insn& insn, bool forms, bool derives) {
  for (const Operand& op : insn.operands) {
    if (op.kind != OpKind::REG || !(op.access & ACCESS_WRITE)) continue;
    std::string reg = fold_register(insn.reg_name(op.reg), arch_);
    if (reg.empty()) continue;
    auto at = std::find(address_registers_.begin(), address_registers_.end(), reg);
    // An address formed here, or computed from one (the low part added to a page), is
    // an address; anything else written over the register ends that.
    if (forms || derives) {
      if (at == address_registers_.end()) address_registers_.push_back(std::move(reg));
    } else if (at != address_registers_.end()) {
      address_registers_.erase(at);
    }
  }
}

std::string mask_instruction(const Insn& insn, Architecture arch, const SymbolsByAddress& functions,
                             const SymbolsByAddress& variables, const ResolvedMap* resolved_data) {
  return InstructionMasker(arch, functions, variables, resolved_data).mask(insn);
}

std::string hash_instructions(const std::vector<std::string>& texts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (size_t i = 0; ok && i < texts.size(); ++i)
    ok = EVP_DigestUpdate(ctx.get(), texts[i].data(), texts[i].size()) == 1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1;
  if (!ok) throw CorvalentException(CorvalentError::INTERNAL_ERROR, "SHA-256 of the instruction texts failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace corvalent
