#include "cfg/lifter.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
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
      if (!has_reg(insn, ARM_REG_PC)) return {};
      // pc loaded from the stack returns; from anywhere else (a saved context, as
      // libgcc's restore_core_regs loads it) it goes where that memory says.
      if (insn.id != ARM_INS_POP && !insn.operands.empty() && insn.operands[0].kind == OpKind::REG &&
          insn.operands[0].reg != ARM_REG_SP)
        return {FlowKind::INDIRECT_JUMP, cond, 0};
      return {FlowKind::RET, cond, 0};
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
    areas_.push_back(a);
  }
  std::sort(areas_.begin(), areas_.end(), [](const Area& a, const Area& b) { return a.start < b.start; });
  size_t slots = 0;
  for (auto& a : areas_) {
    a.first = slots;
    slots += (a.end - a.start + align_ - 1) / align_;
  }
  slots_.resize(slots);
}

Lifter::~Lifter() = default;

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
    Slot& s = slot(*area, a);
    if ((s.state == DECODED && a + s.size > start) || a >= start) {
      s.state = NOTHING;
      s.record = -1;
    }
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
  Slot& s = slot(*area, addr);
  if (s.state == DECODED) return s.record >= 0 ? &record(s.record) : decode_again(*area, addr);
  if (s.state == NOTHING) return nullptr;
  if (is_data(addr)) return nullptr;
  Insn insn;
  if (!decode(*area, addr, insn) || is_data(insn.end() - 1)) {
    s.state = NOTHING;
    return nullptr;
  }
  const Insn& stored = store(*area, addr, std::move(insn), 0);
  if (stored.arch != Architecture::AARCH64 && stored.id == ARM_INS_IT && !inside_decoded(*area, addr)) {
    decode_it_run(*area, addr, static_cast<int>(stored.mnemonic.size()) - 1);
  }
  return &stored;
}

bool Lifter::decode(const Area& area, uint64_t addr, Insn& out) {
  // An IT block cut short leaves capstone expecting the rest of it: what is decoded next,
  // wherever it is, would be read as inside that block. Thumb no-ops take up the rest.
  static constexpr uint8_t kThumbNop[] = {0x00, 0xbf};
  for (; it_pending_ > 0; --it_pending_) {
    const uint8_t* p = kThumbNop;
    size_t left = sizeof kThumbNop;
    uint64_t at = 0;
    Insn ignored;
    decoder_.next(p, left, at, ignored);
  }
  if (!decode_next(area, addr, out)) return false;
  if (out.arch != Architecture::AARCH64 && out.id == ARM_INS_IT) it_pending_ = static_cast<int>(out.mnemonic.size()) - 1;
  return true;
}

bool Lifter::decode_in(const Area& area, const Decoder& decoder, uint64_t addr, Insn& out) {
  const uint8_t* p = area.section->data.data() + (addr - area.section->addr);
  size_t left = area.end - addr;
  return decoder.next(p, left, addr, out);
}

bool Lifter::decode_with(const Decoder& decoder, uint64_t addr, Insn& out) const {
  const Area* area = area_at(addr);
  return area && decode_in(*area, decoder, addr, out);
}

bool Lifter::decode_next(const Area& area, uint64_t addr, Insn& out) {
  ++decodes_;
  return decode_in(area, decoder_, addr, out);
}

const Insn& Lifter::store(Area& area, uint64_t addr, Insn&& insn, unsigned it_back) {
  Slot& s = slot(area, addr);
  const Flow flow = classify(insn, it_back > 0);
  s.state = DECODED;
  s.size = insn.size;
  s.kind = static_cast<uint8_t>(flow.kind);
  s.conditional = flow.conditional;
  s.leading_immediate = !insn.operands.empty() && insn.operands[0].kind == OpKind::IMM && insn.uimm(0) != 0;
  s.it_back = it_back;
  s.target = 0;
  s.far_target = false;
  if (flow.kind == FlowKind::JUMP || flow.kind == FlowKind::CALL) {
    const auto delta = static_cast<int64_t>(flow.target - addr);
    if (delta % align_ == 0 && delta / align_ >= -kMaxTarget - 1 && delta / align_ <= kMaxTarget) {
      s.target = static_cast<int32_t>(delta / align_);
    } else {
      s.far_target = true;
      far_targets_[addr] = flow.target;
    }
  }
  return keep(s, std::move(insn));
}

Lifter::Chunk::Chunk() {
  // Its pages are made at once: faulting them in one by one as records fill them costs
  // more than decoding the records.
  void* p = ::mmap(nullptr, kChunk * sizeof(Insn), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  records_ = static_cast<Insn*>(p);
  slots_.reserve(kChunk);
}

Lifter::Chunk::~Chunk() {
  clear();
  ::munmap(records_, kChunk * sizeof(Insn));
}

void Lifter::Chunk::clear() {
  for (size_t i = 0; i < slots_.size(); ++i) records_[i].~Insn();
  slots_.clear();
}

Insn& Lifter::Chunk::push(Insn&& insn, uint32_t slot) {
  Insn* r = new (&records_[slots_.size()]) Insn(std::move(insn));
  slots_.push_back(slot);
  return *r;
}

const Insn& Lifter::keep(Slot& s, Insn&& insn) {
  if (live_.empty() || chunks_[live_.back()]->full()) {
    uint32_t n;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = static_cast<uint32_t>(chunks_.size());
      chunks_.push_back(std::make_unique<Chunk>());
    }
    live_.push_back(n);
  }
  Chunk& chunk = *chunks_[live_.back()];
  const size_t number = live_.back() * kChunk + chunk.size();
  s.record = number <= kMaxRecord ? static_cast<int32_t>(number) : -1;
  return chunk.push(std::move(insn), static_cast<uint32_t>(&s - slots_.data()));
}

// Whether `addr` is the second half of a 32-bit instruction decoded before: an IT read
// there is no IT, and must not make the instructions after it conditional.
bool Lifter::inside_decoded(Area& area, uint64_t addr) {
  if (addr < area.start + 2) return false;
  const Slot& before = slot(area, addr - 2);
  return before.state == DECODED && before.size == 4;
}

// The instructions an IT makes conditional are decoded with it, in one sequence, so that
// they are known as conditional whichever address is asked first.
void Lifter::decode_it_run(Area& area, uint64_t it_addr, int count) {
  uint64_t addr = it_addr + 2;
  for (int k = 0; k < count && addr < area.end; ++k) {
    Slot& s = slot(area, addr);
    if (is_data(addr)) return;
    Insn insn;
    if (!decode_next(area, addr, insn)) {
      if (s.state != DECODED) s.state = NOTHING;  // an instruction decoded there before stays
      return;
    }
    --it_pending_;
    const uint64_t next = insn.end();
    store(area, addr, std::move(insn), static_cast<unsigned>((addr - it_addr) / align_));
    addr = next;
  }
}

const Insn* Lifter::decode_again(Area& area, uint64_t addr) {
  Slot& s = slot(area, addr);
  if (const unsigned back = s.it_back; back > 0) {
    // The IT block again from its IT, in one sequence: capstone reads its instructions by it.
    const uint64_t it_addr = addr - uint64_t{back} * align_;
    Insn it;
    if (it_addr >= area.start && decode(area, it_addr, it) && it.arch != Architecture::AARCH64 && it.id == ARM_INS_IT) {
      const Insn* wanted = nullptr;
      for (uint64_t a = it.end(); it_pending_ > 0 && a < area.end && !is_data(a);) {
        Insn insn;
        if (!decode_next(area, a, insn)) break;
        --it_pending_;
        const uint64_t next = insn.end();
        Slot& t = slot(area, a);
        if (t.state == DECODED && t.size == insn.size && t.it_back == (a - it_addr) / align_) {
          const Insn* kept = t.record >= 0 ? &record(t.record) : &keep(t, std::move(insn));
          if (a == addr) wanted = kept;
        }
        a = next;
      }
      if (wanted) return wanted;
    }
  }
  Insn insn;
  if (!decode(area, addr, insn) || insn.size != s.size) {
    // Bytes that decoded once decode again; this only guards against a decoder that reads
    // one word two ways.
    s.state = NOTHING;
    s.record = -1;
    return nullptr;
  }
  return &keep(s, std::move(insn));
}

Flow Lifter::flow_at(uint64_t addr) const {
  // An address with no decoded instruction (outside the areas, undecodable, or never
  // decoded) has no flow of its own.
  const Slot* s = decoded_slot(addr);
  if (!s) return {};
  Flow f;
  f.kind = static_cast<FlowKind>(s->kind);
  f.conditional = s->conditional;
  if (f.kind == FlowKind::JUMP || f.kind == FlowKind::CALL)
    f.target = s->far_target ? far_targets_.at(addr) : addr + static_cast<int64_t>(s->target) * align_;
  return f;
}

unsigned Lifter::size_at(uint64_t addr) const {
  const Slot* s = decoded_slot(addr);
  return s ? s->size : 0;
}

bool Lifter::has_leading_immediate(uint64_t addr) const {
  const Slot* s = decoded_slot(addr);
  return s && s->leading_immediate;
}

const Lifter::Slot* Lifter::decoded_slot(uint64_t addr) const {
  if (addr % align_) return nullptr;
  const Area* area = area_at(addr);
  if (!area) return nullptr;
  const Slot& s = slots_[area->first + (addr - area->start) / align_];
  return s.state == DECODED ? &s : nullptr;
}

bool Lifter::in_it_block(uint64_t addr) {
  if (!insn_at(addr)) return false;
  const Slot* s = decoded_slot(addr);
  return s && s->it_back > 0;
}

void Lifter::trim(Keep keep) {
  while (live_.size() > 1 && live_.size() * kChunk * sizeof(Insn) > kRecordBudget) {
    uint32_t n;
    if (keep == Keep::NEWEST) {
      n = live_.front();
      live_.pop_front();
    } else {
      n = live_.back();
      live_.pop_back();
    }
    Chunk& chunk = *chunks_[n];
    for (size_t i = 0; i < chunk.size(); ++i) {
      Slot& s = slots_[chunk.slot(i)];
      if (s.record == static_cast<int32_t>(n * kChunk + i)) s.record = -1;
    }
    chunk.clear();
    free_.push_back(n);
  }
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
