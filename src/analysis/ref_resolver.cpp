#include "analysis/ref_resolver.h"

#include <limits>
#include <vector>

#include "core/elf_file.h"
#include "symbols/elf_symbol.h"

namespace corvalent {

namespace {

constexpr WideAddr kAddressEnd = static_cast<WideAddr>(std::numeric_limits<uint64_t>::max()) + 1;

std::optional<uint64_t> in_address_space(WideAddr value) {
  if (value < 0 || value >= kAddressEnd) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The keys of the extern names of a Rust object, decided over those names together with
// the keys already in effect for the object's defined symbols.
tsl::ordered_map<std::string, std::string> rust_extern_keys(const hadrix::RelocationIndex& index, bool is_rust,
                                                            const tsl::ordered_set<std::string>& also) {
  if (!is_rust) return {};
  tsl::ordered_set<std::string> names;
  for (const auto& ref : index)
    if (ref.is_undefined() && !ref.sym_name.empty()) names.insert(ref.sym_name);
  return disambiguate_rust_names(std::vector<std::string>(names.begin(), names.end()), also).keys;
}

TrackerVariables with_slots(const SymbolsByAddress& variables, const tsl::ordered_map<std::string, ExternSlot>& slots) {
  TrackerVariables out = tracker_variables_of(variables);
  for (const auto& [name, slot] : slots)
    out.insert_or_assign(slot.addr, TrackerVariable{slot.name, slot.name_id, slot.addr, slot.size, nullptr});
  return out;
}

// Where the relocation points: S + A, plus the REL pc bias of a branch; nothing when the
// symbol has no address in the object, the addend is unknown, or the sum leaves the
// address space.
std::optional<uint64_t> target_of(const hadrix::RelocationIndex& index, const hadrix::RelocRef& ref) {
  auto s = index.symbol_address(ref);
  if (!s || !ref.addend_known) return std::nullopt;
  return in_address_space(static_cast<WideAddr>(*s) + ref.addend + ref.pc_bias);
}

}  // namespace

RefResolver::RefResolver(const SymbolsByAddress& functions, const SymbolsByAddress& variables,
                         hadrix::RelocationIndex index, uint64_t address_ceiling, bool is_rust,
                         const tsl::ordered_set<std::string>& rust_hashed_keys, ArmCodeModes code_modes)
    : functions_(functions),
      variables_(variables),
      index_(std::move(index)),
      is_rust_(is_rust),
      extern_keys_(rust_extern_keys(index_, is_rust_, rust_hashed_keys)),
      extern_slots_(allocate_extern_slots(address_ceiling)),
      tracker_variables_(with_slots(variables_, extern_slots_)),
      table_(functions_, tracker_variables_),
      code_modes_(std::move(code_modes)) {}

std::string RefResolver::extern_name(const std::string& sym_name) const {
  if (!is_rust_) return sym_name;
  auto it = extern_keys_.find(sym_name);
  if (it != extern_keys_.end() && !it->second.empty()) return it->second;
  return normalize_rust_symbol(sym_name);
}

tsl::ordered_map<std::string, ExternSlot> RefResolver::allocate_extern_slots(uint64_t address_ceiling) const {
  tsl::ordered_map<std::string, ExternSlot> slots;
  // The smallest multiple of the stride at least one stride above the ceiling.
  const WideAddr base = (static_cast<WideAddr>(address_ceiling) + 2 * SLOT_STRIDE - 1) / SLOT_STRIDE * SLOT_STRIDE;
  WideAddr next = base;
  for (const auto& ref : index_) {
    if (!ref.is_undefined() || ref.sym_name.empty() || slots.count(ref.sym_name)) continue;
    const uint64_t size = std::min(ref.sym_size > 0 ? ref.sym_size : DEFAULT_SLOT_SIZE, SLOT_STRIDE);
    // Slots stay inside the address space: past its end an extern gets no slot (and no
    // target) rather than a wrapped address.
    if (next + static_cast<WideAddr>(size) > kAddressEnd) break;
    const std::string key = extern_name(ref.sym_name);
    slots.emplace(ref.sym_name, ExternSlot{key, key, static_cast<uint64_t>(next), size});
    next += SLOT_STRIDE;
  }
  return slots;
}

std::optional<RefResolver::Hit> RefResolver::resolve_ref(const hadrix::RelocRef& ref) const {
  if (ref.sym_name.empty()) return std::nullopt;
  // A branch never prints an offset: its addend is the pc bias.
  const int64_t offset = ref.addend_known && !ref.is_branch ? ref.addend : 0;

  if (ref.is_undefined()) {
    auto slot = extern_slots_.find(ref.sym_name);
    if (slot == extern_slots_.end()) return Hit{extern_name(ref.sym_name), offset, std::nullopt, ref};
    return Hit{slot->second.name_id, offset, in_address_space(static_cast<WideAddr>(slot->second.addr) + offset), ref};
  }

  const bool anchor = ref.is_section_symbol() || ref.is_local_label();
  const std::optional<uint64_t> target = target_of(index_, ref);
  if (target) {
    if (auto found = table_.lookup(*target)) {
      if (found->name().starts_with(".L")) return Hit{"", 0, target, ref, anchor, true};
      return Hit{std::string(found->name_id), static_cast<int64_t>(found->offset), target, ref, anchor};
    }
  }
  if (anchor) return std::nullopt;
  if (ref.sym_type == elf::STT_FUNC || ref.sym_type == elf::STT_OBJECT ||
      (ref.sym_type == elf::STT_NOTYPE && ref.sym_bind != elf::STB_LOCAL)) {
    if (ref.sym_name.starts_with(".L")) return Hit{"", 0, target, ref, false, true};
    return Hit{ref.sym_name, offset, target, ref};
  }
  return std::nullopt;
}

std::optional<RefResolver::Hit> RefResolver::resolve_instruction(const Insn& insn) const {
  for (const auto& ref : index_.for_instruction(insn.address, insn.size))
    if (auto hit = resolve_ref(ref)) return hit;
  return std::nullopt;
}

std::optional<RefResolver::Hit> RefResolver::resolve_word(uint64_t addr) const {
  const hadrix::RelocRef* ref = index_.at(addr);
  if (!ref) return std::nullopt;
  return resolve_ref(*ref);
}

}  // namespace corvalent
