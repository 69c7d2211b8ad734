#include "cfg/lifter.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "core/insns.h"

namespace corvalent::cfg {

namespace {

bool has_reg(const Insn& insn, unsigned reg) {
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG && op.reg == reg) return true;
  }
  return false;
}

std::optional<uint64_t> last_imm(const Insn& insn) {
  for (size_t i = insn.operands.size(); i-- > 0;) {
    if (insn.operands[i].kind == OpKind::IMM) return insn.uimm(i);
  }
  return std::nullopt;
}

Flow direct(FlowKind kind, const Insn& insn, bool conditional) {
  auto t = last_imm(insn);
  if (!t) return {kind == FlowKind::CALL ? FlowKind::INDIRECT_CALL : FlowKind::INDIRECT_JUMP, conditional, 0};
  return {kind, conditional, *t};
}

// Whether the instruction's condition code makes it conditional; on Thumb an IT block
// makes the instructions it covers conditional whatever their encoding says.
bool has_condition(const Insn& insn, bool in_it) {
  if (!insn.has_cc) return in_it;
  if (insn.arch == Architecture::AARCH64)
    return insn.cc != ARM64_CC_INVALID && insn.cc != ARM64_CC_AL && insn.cc != ARM64_CC_NV;
  return in_it || (insn.cc != ARM_CC_INVALID && insn.cc != ARM_CC_AL);
}

// Arm and Thumb writes of pc, which the table marks as returning only when they write pc
// and which no row lists at all (`add pc, r1`): a pop or multiple load of pc returns, as
// do `ldr pc, [sp], #4` and `mov pc, lr`; the rest (tables, veneers, computed jumps) is
// indirect.
Flow arm_pc_write(const Insn& insn, bool cond) {
  switch (insn.id) {
    case ARM_INS_POP: case ARM_INS_LDM: case ARM_INS_LDMDB:
      if (has_reg(insn, ARM_REG_PC)) return {FlowKind::RET, cond, 0};
      return {};
    default: break;
  }
  if (insn.operands.empty() || insn.operands[0].kind != OpKind::REG ||
      insn.operands[0].reg != ARM_REG_PC || !(insn.operands[0].access & ACCESS_WRITE)) {
    return {};
  }
  if (insn.id == ARM_INS_LDR && insn.operands.size() > 1 && insn.operands[1].kind == OpKind::MEM &&
      insn.operands[1].base == ARM_REG_SP) {
    return {FlowKind::RET, cond, 0};
  }
  if (insn.id == ARM_INS_MOV && has_reg(insn, ARM_REG_LR)) return {FlowKind::RET, cond, 0};
  return {FlowKind::INDIRECT_JUMP, cond, 0};
}

bool is_arm_family(Architecture a) { return a == Architecture::ARM || a == Architecture::ARM_CORTEXM; }

}  // namespace

// What the instruction tables say of the instruction; a target in the instruction (its
// last immediate) makes a jump or call direct. Pointer-authenticated returns are returns:
// the signature check changes nothing about where control goes.
Flow classify(const Insn& insn, bool in_it) {
  if (insn.is_data()) return {};
  const bool cond = has_condition(insn, in_it);
  const insns::Row* row = table_row(insn);
  if (row && !row->has(insns::WRITES_PC)) {
    const bool c = cond || row->has(insns::CONDITIONAL);
    if (row->has(insns::TRAP)) return {FlowKind::TRAP, c, 0};
    if (row->has(insns::CALL)) return direct(FlowKind::CALL, insn, c);
    // Arm's bx returns when its register is lr.
    if (row->has(insns::RETURN) && (!row->has(insns::JUMP) || has_reg(insn, ARM_REG_LR)))
      return {FlowKind::RET, c, 0};
    if (row->has(insns::JUMP)) return direct(FlowKind::JUMP, insn, c);
  }
  if (!is_arm_family(insn.arch)) return {};
  return arm_pc_write(insn, cond);
}

Lifter::Lifter(const Image& image)
    : image_(image),
      align_(image.is_thumb() ? 2 : 4),
      decoder_(image.arch()),
      data_(image.mapped_data_regions()) {
  for (const auto& s : image.sections()) {
    if (!s.is_executable || s.filesize == 0) continue;
    Area a;
    a.start = s.addr;
    a.end = s.addr + s.filesize;
    a.section = &s;
    a.slot.assign((s.filesize + align_ - 1) / align_, -1);
    areas_.push_back(std::move(a));
  }
  std::sort(areas_.begin(), areas_.end(), [](const Area& a, const Area& b) { return a.start < b.start; });
  // Every slot holds at most one instruction, so this never reallocates and references
  // to entries stay valid.
  size_t slots = 0;
  for (const auto& a : areas_) slots += a.slot.size();
  flows_.reserve(slots);
  in_it_.reserve(slots);
}

Lifter::~Lifter() = default;

std::vector<std::vector<Insn>> Lifter::release_records() {
  std::vector<std::vector<Insn>> records = std::move(chunks_);
  chunks_ = std::vector<std::vector<Insn>>();
  stored_ = 0;
  areas_ = std::vector<Area>();
  flows_ = std::vector<Flow>();
  in_it_ = std::vector<uint8_t>();
  data_ = std::vector<Region>();
  return records;
}

Lifter::Area* Lifter::area_at(uint64_t addr) {
  auto it = std::upper_bound(areas_.begin(), areas_.end(), addr,
                             [](uint64_t a, const Area& ar) { return a < ar.start; });
  if (it == areas_.begin()) return nullptr;
  --it;
  return addr < it->end ? &*it : nullptr;
}

uint64_t Lifter::next_code_address(uint64_t addr) const {
  auto it = std::upper_bound(areas_.begin(), areas_.end(), addr,
                             [](uint64_t a, const Area& ar) { return a < ar.start; });
  if (it != areas_.begin() && addr < std::prev(it)->end) return addr;
  return it == areas_.end() ? UINT64_MAX : it->start;
}

bool Lifter::is_data(uint64_t addr) const { return covers(data_, addr); }

void Lifter::add_data(uint64_t start, uint64_t end) {
  if (start >= end) return;
  // Instructions decoded there before, or reaching into it, are gone.
  for (uint64_t a = (start - std::min<uint64_t>(start, 16)) & ~uint64_t{align_ - 1}; a < end; a += align_) {
    Area* area = area_at(a);
    if (!area) continue;
    int32_t& slot = area->slot[(a - area->start) / align_];
    if (slot >= 0 && record(slot).end() > start) slot = -2;
    else if (a >= start) slot = -2;
  }
  auto it = std::lower_bound(data_.begin(), data_.end(), Region{start, start});
  it = data_.insert(it, Region{start, end});
  // Merge with overlapping or touching neighbours to keep the list disjoint.
  if (it != data_.begin() && std::prev(it)->end >= it->start) {
    auto p = std::prev(it);
    p->end = std::max(p->end, it->end);
    it = std::prev(data_.erase(it));
  }
  while (std::next(it) != data_.end() && std::next(it)->start <= it->end) {
    it->end = std::max(it->end, std::next(it)->end);
    data_.erase(std::next(it));
  }
}

const Insn* Lifter::insn_at(uint64_t addr) {
  if (addr % align_) return nullptr;
  Area* area = area_at(addr);
  if (!area) return nullptr;
  int32_t& slot = area->slot[(addr - area->start) / align_];
  if (slot >= 0) return &record(slot);
  if (slot == -2) return nullptr;
  if (is_data(addr)) return nullptr;
  Insn insn;
  if (!decode(*area, addr, insn) || is_data(insn.end() - 1)) {
    slot = -2;
    return nullptr;
  }
  slot = store(std::move(insn), false);
  const Insn& stored = record(slot);
  if (stored.arch != Architecture::AARCH64 && stored.id == ARM_INS_IT) {
    decode_it_run(*area, stored.end(), static_cast<int>(stored.mnemonic.size()) - 1);
  }
  return &stored;
}

bool Lifter::decode(const Area& area, uint64_t addr, Insn& out) const {
  const uint8_t* p = area.section->data.data() + (addr - area.section->addr);
  size_t left = area.end - addr;
  return decoder_.next(p, left, addr, out);
}

namespace {

// Records in chunk `k` of the lifter's instruction store, and the number of the first.
size_t chunk_size(size_t k, size_t first) { return k == 0 ? first : first << (k - 1); }
size_t chunk_start(size_t k, size_t first) { return k == 0 ? 0 : first << (k - 1); }

}  // namespace

Insn& Lifter::record(int32_t i) {
  const auto n = static_cast<size_t>(i);
  const size_t k = std::bit_width(n / kFirstChunk);
  return chunks_[k][n - chunk_start(k, kFirstChunk)];
}

int32_t Lifter::store(Insn&& insn, bool in_it) {
  flows_.push_back(classify(insn, in_it));
  in_it_.push_back(in_it);
  if (chunks_.empty() || chunks_.back().size() == chunk_size(chunks_.size() - 1, kFirstChunk)) {
    chunks_.emplace_back();
    reserve_instructions(chunks_.back(), chunk_size(chunks_.size() - 1, kFirstChunk));
  }
  chunks_.back().push_back(std::move(insn));
  return static_cast<int32_t>(stored_++);
}

// The instructions an IT makes conditional are decoded with it, in one sequence, so that
// they are known as conditional whichever address is asked first.
void Lifter::decode_it_run(Area& area, uint64_t addr, int count) {
  for (int k = 0; k < count && addr < area.end; ++k) {
    int32_t& slot = area.slot[(addr - area.start) / align_];
    if (is_data(addr)) return;
    Insn insn;
    if (!decode(area, addr, insn)) {
      if (slot < 0) slot = -2;  // an instruction decoded there before stays
      return;
    }
    uint64_t next = insn.end();
    slot = store(std::move(insn), true);
    addr = next;
  }
}

const Flow& Lifter::flow_at(uint64_t addr) {
  // An address with no decoded instruction (outside the areas, undecodable, or never
  // decoded) has no flow of its own.
  static const Flow none{};
  Area* area = addr % align_ ? nullptr : area_at(addr);
  if (!area) return none;
  const int32_t slot = area->slot[(addr - area->start) / align_];
  return slot >= 0 ? flows_[slot] : none;
}

bool Lifter::in_it_block(uint64_t addr) {
  if (!insn_at(addr)) return false;
  Area* area = area_at(addr);
  const int32_t slot = area->slot[(addr - area->start) / align_];
  return slot >= 0 && in_it_[slot];
}

Block Lifter::lift(uint64_t addr) {
  Block b;
  b.addr = addr;
  uint64_t a = addr;
  for (;;) {
    const Insn* insn = insn_at(a);
    if (!insn) break;
    b.insns.push_back(*insn);
    a = insn->end();
    if (flow_at(insn->address).ends_block() && !in_it_block(a)) break;
  }
  b.size = a - addr;
  return b;
}

Block Lifter::lift(uint64_t addr, uint64_t size) {
  // Bytes that are not mapped are a distinct failure.
  if (size && !image_.is_mapped(addr)) throw UnmappedMemory(addr, size);
  Block b;
  b.addr = addr;
  b.size = size;
  uint64_t a = addr;
  while (a < addr + size) {
    const Insn* insn = insn_at(a);
    if (!insn) {
      if (!image_.is_mapped(a)) throw UnmappedMemory(a, addr + size - a);
      throw std::runtime_error("no instruction decodes at " + std::to_string(a));
    }
    b.insns.push_back(*insn);
    a = insn->end();
  }
  if (a != addr + size) throw std::runtime_error("block size cuts an instruction");
  return b;
}

}  // namespace corvalent::cfg
