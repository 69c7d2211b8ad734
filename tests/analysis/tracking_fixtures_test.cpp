// Register tracking and reference resolution on built fixtures: linked AArch64 and
// Cortex-M programs, Cortex-M and AArch64 objects, exactly shaped objects with odd
// relocation targets, a TriCore object, and A-profile Arm code mixing A32 and Thumb.
// Expected addresses come from the fixtures' own symbols.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/address_resolution.h"
#include "analysis/run_context.h"
#include "core/elf_file.h"
#include "support/log.h"

namespace corvalent {
namespace {

const std::string kFx = FIXTURE_DIR;

// One fixture analysed the way the binary diff does: its functions and variables, one
// disassembly, the resolver (relocatable input) or one address table (linked input).
class Analysed {
 public:
  explicit Analysed(const std::string& name)
      : log_(logging::get_logger("tracking_fixtures." + name)), sink_(std::make_shared<logging::CaptureHandler>()) {
    log_.set_level(logging::DEBUG);
    log_.set_propagate(false);
    log_.clear_handlers();
    log_.add_handler(sink_);
    AnalyserOptions options;
    options.elf_file_path = kFx + "/" + name;
    options.use_angr = false;
    ctx_ = std::make_unique<RunContext>(options, log_);
    for (const auto& [addr, symbol] : ctx_->symbol_manager().elf_symbols()) {
      if (symbol->type() == elf::STT_FUNC) functions[addr] = symbol;
      if (symbol->type() == elf::STT_OBJECT) variables[addr] = symbol;
    }
    asm_ = ElfDisassembler::disassemble(info(), to_disasm_symbols(functions), {}, log_);
    resolver = make_resolver(*ctx_, functions, variables, asm_, log_);
    tracker_variables = resolver ? resolver->tracker_variables() : tracker_variables_of(variables);
    if (!resolver) table = std::make_unique<AddressTable>(functions, tracker_variables);
    // Every symbol of the table, local labels included, by name (Thumb bit cleared).
    const ElfFile& elf = ctx_->elf();
    for (const auto& s : elf.symbols(*elf.symtab())) {
      const uint64_t thumb_bit = info().architecture() == Architecture::AARCH64 ? 0 : 1;
      if (s.section_index == 0 || s.section_index >= elf.sections().size()) continue;
      const uint64_t base = info().is_relocatable() ? info().section_address(elf.sections()[s.section_index]) : 0;
      raw_symbols_[s.name] = base + (s.value & ~thumb_bit);
    }
  }
  ~Analysed() { log_.clear_handlers(); }

  const ElfFileInfo& info() const { return ctx_->elffile_info(); }
  const RunContext& context() const { return *ctx_; }
  bool logged(const std::string& text) const { return sink_->contains(text); }

  // The address of a symbol of the table.
  uint64_t operator[](const std::string& name) const {
    auto it = raw_symbols_.find(name);
    EXPECT_NE(it, raw_symbols_.end()) << name;
    return it == raw_symbols_.end() ? 0 : it->second;
  }
  const ELFSymbolPtr& function(const std::string& name) const {
    for (const auto& [addr, f] : functions)
      if (f->name() == name) return f;
    throw std::runtime_error("no function " + name);
  }
  // The function's disassembled instructions, data words left out.
  std::vector<InsnPtr> code(const std::string& name) const {
    std::vector<InsnPtr> out;
    for (const auto& insn : asm_.at(function(name)->addr()).asm_->instructions)
      if (!ElfInstruction::is_raw_bytes(*insn)) out.push_back(insn);
    return out;
  }
  // The first `count` instructions of a function decoded in the given mode (A-profile Arm
  // code, which the disassembler reads as Thumb throughout).
  std::vector<InsnPtr> decode(const std::string& name, cs_mode mode, size_t count) const {
    const auto& f = function(name);
    for (const auto& s : info().exec_sections()) {
      if (!s.contains(f->addr())) continue;
      Decoder decoder(Architecture::ARM, CS_ARCH_ARM, mode, false);
      std::vector<InsnPtr> out;
      for (Insn& insn : decoder.decode_all(std::span(s.bytes).subspan(f->addr() - s.begin, f->size()), f->addr()))
        if (out.size() < count) out.push_back(std::make_shared<const Insn>(std::move(insn)));
      return out;
    }
    return {};
  }
  ResolvedMap resolve(const std::vector<InsnPtr>& insns, std::optional<Architecture> arch = std::nullopt) const {
    return resolve_addresses(insns, functions, tracker_variables, arch.value_or(ctx_->architecture()), resolver.get(),
                             table.get(), info(), log_);
  }
  ResolvedMap resolve(const std::string& name) const { return resolve(code(name)); }

  SymbolsByAddress functions;
  SymbolsByAddress variables;
  TrackerVariables tracker_variables;
  std::unique_ptr<RefResolver> resolver;
  std::unique_ptr<AddressTable> table;

 private:
  logging::Logger& log_;
  std::shared_ptr<logging::CaptureHandler> sink_;
  std::unique_ptr<RunContext> ctx_;
  AsmPerSymbol asm_;
  std::map<std::string, uint64_t> raw_symbols_;
};

ResolvedData named(const std::string& s, int64_t off, uint64_t addr, InsnType access, bool from_reloc = false) {
  return ResolvedData{s, off, addr, access, from_reloc};
}

uint64_t at(const std::vector<InsnPtr>& insns, size_t i) { return insns.at(i)->address; }

// ---- linked AArch64 -------------------------------------------------------------------

TEST(TrackingA64Linked, SpilledAddressAndValueLoads) {
  Analysed fx("track_a64.elf");
  EXPECT_FALSE(fx.resolver);
  EXPECT_FALSE(fx.logged("relocatable object"));
  const uint64_t g_pair = fx["g_pair"], g_counter = fx["g_counter"];

  // sub sp; adrp x8; add x8 (&g_pair); str x8, [sp, #8]; ldr x8, [sp, #8]; ldr w0, [x8, #4]
  auto read = fx.code("read_second");
  EXPECT_EQ(fx.resolve(read), (ResolvedMap{{at(read, 2), named("g_pair", 0, g_pair, InsnType::ADDRESS)},
                                           {at(read, 5), named("g_pair", 4, g_pair + 4, InsnType::LOAD)}}));

  // adrp x9; ldr w8, [x9]; add w8, w8, #3; str w8, [x9]: the add steps a loaded value, so
  // it records nothing and its constant stays visible.
  auto bump = fx.code("bump_counter");
  EXPECT_EQ(fx.resolve(bump), (ResolvedMap{{at(bump, 1), named("g_counter", 0, g_counter, InsnType::LOAD)},
                                           {at(bump, 3), named("g_counter", 0, g_counter, InsnType::STORE)}}));
}

TEST(TrackingA64Linked, VeneerAndShiftedAdd) {
  Analysed fx("track_a64.elf");
  auto veneer = fx.code("far_veneer");
  EXPECT_EQ(fx.resolve(veneer),
            (ResolvedMap{{at(veneer, 1), named("far_target", 0, fx["far_target"], InsnType::ADDRESS)},
                         {at(veneer, 2), named("far_target", 0, fx["far_target"], InsnType::CALL)}}));

  // adrp; add :lo12:; add #1, lsl #12; ldr x0, [x8, #8]
  const uint64_t big = fx["big_table"];
  auto big_offset = fx.code("big_offset");
  EXPECT_EQ(fx.resolve(big_offset),
            (ResolvedMap{{at(big_offset, 1), named("big_table", 0, big, InsnType::ADDRESS)},
                         {at(big_offset, 2), named("big_table", 0x1000, big + 0x1000, InsnType::ADDRESS)},
                         {at(big_offset, 3), named("big_table", 0x1008, big + 0x1008, InsnType::LOAD)}}));
}

// ---- linked Cortex-M literal pools ----------------------------------------------------

TEST(TrackingCortexMLinked, LiteralPoolWords) {
  Analysed fx("track_cm4_pools.elf");
  const uint64_t g_pair = fx["g_pair"], helper = fx["helper"];
  auto insns = fx.code("pool_loads");
  ASSERT_EQ(insns.size(), 12u);  // the last one is the padding before the pool
  // The words the loads read, as the pool addresses (Thumb: word-aligned pc + 4 + disp).
  auto word = [&](size_t i) {
    const Insn& insn = *insns[i];
    return static_cast<uint64_t>(pool_word_address(insn.address, pc_literal_load(insn)->disp, true));
  };
  EXPECT_EQ(word(7), fx["dconst"]);
  EXPECT_EQ(word(8), fx["fconst"]);
  EXPECT_EQ(fx.resolve(insns),
            (ResolvedMap{
                {at(insns, 0), named("g_pair", 0, g_pair, InsnType::LOAD)},       // ldr r3, =g_pair
                {at(insns, 1), named("g_pair", 4, g_pair + 4, InsnType::LOAD)},   // ldr r0, [r3, #4]
                {at(insns, 2), named("helper", 0, helper, InsnType::LOAD)},       // ldr r1, =helper (odd)
                {at(insns, 3), named("helper", 0, helper, InsnType::CALL)},       // blx r1
                {at(insns, 4), named("0x12345678", 0, word(4), InsnType::LOAD)},  // a constant
                {at(insns, 5), named("g_pair", 0, g_pair, InsnType::LOAD)},       // ldr.w: named only
                // ldr r3, =g_pair + 64: layout inside .data, nothing recorded
                {at(insns, 7), named("0x1122334455667788", 0, word(7), InsnType::LOAD)},
                {at(insns, 8), named("0x40200000", 0, word(8), InsnType::LOAD)},
                // ldr r0, [r3]: r3 was overwritten by the unnamed address
            }));
  EXPECT_TRUE(fx.logged("stopped tracking register 'r3' re-written at " + fmt::format("{:#x}", at(insns, 6))));
}

// ---- Cortex-M objects -----------------------------------------------------------------

TEST(TrackingCortexMObject, LiteralPoolsAtOz) {
  Analysed fx("track_cm4_Oz.o");
  ASSERT_TRUE(fx.resolver);
  EXPECT_TRUE(fx.logged("track_cm4_Oz.o: relocatable object, " + std::to_string(fx.resolver->index().size()) +
                        " relocations in executable sections"));
  // Every section ends below 1 MiB: the first extern slot starts at 2 MiB, in the order
  // the externs are first referenced.
  const auto& slots = fx.resolver->extern_slots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots.begin()->first, "ext_v");
  EXPECT_EQ(slots.at("ext_v").addr, 2 * RefResolver::SLOT_STRIDE);
  EXPECT_EQ(slots.at("ext_rec").addr, 3 * RefResolver::SLOT_STRIDE);
  EXPECT_EQ(slots.at("ext_fn").addr, 4 * RefResolver::SLOT_STRIDE);
  const uint64_t ext_v = slots.at("ext_v").addr, ext_rec = slots.at("ext_rec").addr;
  const uint64_t counter = fx["counter"];
  const std::string counter_id = fx.variables.at(counter)->name_id();

  auto read_ext = fx.code("read_ext");  // ldr r0, =ext_v; ldr r0, [r0]
  EXPECT_EQ(fx.resolve(read_ext), (ResolvedMap{{at(read_ext, 0), named("ext_v", 0, ext_v, InsnType::LOAD, true)},
                                               {at(read_ext, 1), named("ext_v", 0, ext_v, InsnType::LOAD)}}));

  // ldr r0, =.bss (an anchor: tracked, not printed); ldr r1, [r0]; adds; str r1, [r0]
  auto bump = fx.code("bump");
  EXPECT_EQ(fx.resolve(bump), (ResolvedMap{{at(bump, 1), named(counter_id, 0, counter, InsnType::LOAD)},
                                           {at(bump, 3), named(counter_id, 0, counter, InsnType::STORE)}}));

  auto rec = fx.code("rec_field");  // ldr r0, =ext_rec; ldr r0, [r0, #4]
  EXPECT_EQ(fx.resolve(rec), (ResolvedMap{{at(rec, 0), named("ext_rec", 0, ext_rec, InsnType::LOAD, true)},
                                          {at(rec, 1), named("ext_rec", 4, ext_rec + 4, InsnType::LOAD)}}));

  // Pool words without a relocation are constants: an integer, and a float through vldr.
  auto magic = fx.code("magic");
  const auto magic_word =
      static_cast<uint64_t>(pool_word_address(at(magic, 0), pc_literal_load(*magic[0])->disp, true));
  EXPECT_EQ(fx.resolve(magic), (ResolvedMap{{at(magic, 0), named("0x12345678", 0, magic_word, InsnType::LOAD)}}));
  auto scale = fx.code("scale");
  auto scale_map = fx.resolve(scale);
  ASSERT_EQ(scale_map.size(), 1u);
  EXPECT_EQ(scale_map.at(at(scale, 0)).symbol, "0x40490fd0");  // 3.14159f

  auto call = fx.code("call_ext");  // ldr r0, =.bss; ldr r0, [r0]; b.w ext_fn
  EXPECT_EQ(fx.resolve(call),
            (ResolvedMap{{at(call, 1), named(counter_id, 0, counter, InsnType::LOAD)},
                         {at(call, 2), named("ext_fn", 0, slots.at("ext_fn").addr, InsnType::CALL, true)}}));
}

TEST(TrackingCortexMObject, MovwMovtAtO2) {
  Analysed fx("track_cm4_O2.o");
  ASSERT_TRUE(fx.resolver);
  const uint64_t ext_v = fx.resolver->extern_slots().at("ext_v").addr;
  auto read_ext = fx.code("read_ext");  // movw r0; movt r0; ldr r0, [r0]
  EXPECT_EQ(fx.resolve(read_ext), (ResolvedMap{{at(read_ext, 0), named("ext_v", 0, ext_v, InsnType::ADDRESS, true)},
                                               {at(read_ext, 1), named("ext_v", 0, ext_v, InsnType::ADDRESS, true)},
                                               {at(read_ext, 2), named("ext_v", 0, ext_v, InsnType::LOAD)}}));
  // A static variable is named by the table, as register tracking names it.
  const uint64_t counter = fx["counter"];
  auto bump = fx.resolve("bump");
  const std::string counter_id = fx.variables.at(counter)->name_id();
  EXPECT_EQ(bump.begin()->second, named(counter_id, 0, counter, InsnType::ADDRESS, true));
  // movw/movt of a constant carry no relocation and name nothing.
  EXPECT_TRUE(fx.resolve("magic").empty());
}

// ---- AArch64 objects: GOT and absolute ------------------------------------------------

TEST(TrackingA64Object, GotLoadsKeepTheAddress) {
  Analysed pic("track_a64_pic.o");
  Analysed nopic("track_a64_nopic.o");
  ASSERT_TRUE(pic.resolver && nopic.resolver);
  const uint64_t ext_v = pic.resolver->extern_slots().at("ext_v").addr;

  // adrp x8, :got:ext_v; ldr x8, [x8, :got_lo12:ext_v]; ldr w0, [x8]
  auto got = pic.code("read_ext");
  EXPECT_TRUE(loads_a_symbol_address(*got[1], *pic.resolver));
  EXPECT_FALSE(loads_a_symbol_address(*got[2], *pic.resolver));
  EXPECT_EQ(pic.resolve(got), (ResolvedMap{{at(got, 0), named("ext_v", 0, ext_v, InsnType::ADDRESS, true)},
                                           {at(got, 1), named("ext_v", 0, ext_v, InsnType::LOAD, true)},
                                           {at(got, 2), named("ext_v", 0, ext_v, InsnType::LOAD)}}));
  // Through the GOT, g_arr[2] is the object plus 8.
  auto arr = pic.code("read_arr");
  EXPECT_EQ(pic.resolve(arr).at(at(arr, 2)), named("g_arr", 8, pic["g_arr"] + 8, InsnType::LOAD));

  // adrp x8, ext_v; ldr w0, [x8, :lo12:ext_v]: the load names where the value came from.
  auto abs = nopic.code("read_ext");
  EXPECT_FALSE(loads_a_symbol_address(*abs[1], *nopic.resolver));
  const uint64_t nopic_ext_v = nopic.resolver->extern_slots().at("ext_v").addr;
  EXPECT_EQ(nopic.resolve(abs), (ResolvedMap{{at(abs, 0), named("ext_v", 0, nopic_ext_v, InsnType::ADDRESS, true)},
                                             {at(abs, 1), named("ext_v", 0, nopic_ext_v, InsnType::LOAD, true)}}));
  // g_arr+8 as S + A: the relocation's offset is printed from the object's start.
  auto abs_arr = nopic.code("read_arr");
  EXPECT_EQ(nopic.resolve(abs_arr).at(at(abs_arr, 1)),
            named("g_arr", 8, nopic["g_arr"] + 8, InsnType::LOAD, true));
}

// ---- odd relocation targets -----------------------------------------------------------

TEST(TrackingOddObject, RelocationKinds) {
  Analysed fx("track_odd_rel.o");
  ASSERT_TRUE(fx.resolver);
  const auto& slots = fx.resolver->extern_slots();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots.at("com8").size, 8u);
  EXPECT_EQ(slots.at("com2m").size, RefResolver::SLOT_STRIDE);
  EXPECT_EQ(slots.at("ext_fn").size, RefResolver::DEFAULT_SLOT_SIZE);
  const uint64_t ro_var = fx["ro_var"];
  const ResolvedData placeholder{"", 0, 0, InsnType::ADDRESS, true};

  auto insns = fx.code("odd_fn");
  ASSERT_EQ(insns.size(), 14u);
  const uint64_t base = insns[0]->address;
  EXPECT_EQ(fx.resolve(insns),
            (ResolvedMap{
                // 0x00, 0x04: the local label lbl, an anchor: tracked, not printed
                {base + 0x08, named("ro_var", 0xc, ro_var + 0xc, InsnType::LOAD)},  // through x0
                {base + 0x0c, placeholder},                                         // .L.str.1
                {base + 0x10, placeholder},
                {base + 0x14, named("com8", 0, slots.at("com8").addr, InsnType::ADDRESS, true)},
                {base + 0x18, named("com8", 0, slots.at("com8").addr, InsnType::LOAD, true)},
                {base + 0x1c, named("com2m", 0, slots.at("com2m").addr, InsnType::ADDRESS, true)},
                {base + 0x20, named("ext_fn", 0, slots.at("ext_fn").addr, InsnType::CALL, true)},
                {base + 0x24, placeholder},  // a symbol without a name
                {base + 0x28, named("nt_glob", 0, fx["nt_glob"], InsnType::ADDRESS, true)},
                // 0x2c: .rodata+4, an anchor inside ro_var: tracked, not printed
                {base + 0x30, placeholder},  // .rodata+24, between objects
            }));
}

// ---- TriCore object -------------------------------------------------------------------

TEST(TrackingTriCoreObject, AccessKindsWithoutTracking) {
  Analysed fx("track_tricore.o");
  ASSERT_TRUE(fx.resolver);
  const uint64_t var = fx["tri_var"], var2 = fx["tri_var2"];
  auto insns = fx.code("tri_fn");
  ASSERT_EQ(insns.size(), 7u);
  // movh.a and lea form addresses, ld.w and st.w load and store; the ld.w through a15
  // without a relocation names nothing: TriCore has no register tracking.
  EXPECT_EQ(fx.resolve(insns), (ResolvedMap{{at(insns, 0), named("tri_var", 0, var, InsnType::ADDRESS, true)},
                                            {at(insns, 1), named("tri_var", 0, var, InsnType::ADDRESS, true)},
                                            {at(insns, 3), named("tri_var2", 0, var2, InsnType::ADDRESS, true)},
                                            {at(insns, 4), named("tri_var2", 0, var2, InsnType::LOAD, true)},
                                            {at(insns, 5), named("tri_var2", 0, var2, InsnType::STORE, true)}}));
}

// ---- A-profile Arm mixing A32 and Thumb -----------------------------------------------

TEST(TrackingArmMixed, PoolBiasFollowsTheCodeMode) {
  for (const std::string name : {"track_arm_mixed.o", "track_arm_mixed.elf"}) {
    SCOPED_TRACE(name);
    Analysed fx(name);
    EXPECT_EQ(fx.resolver != nullptr, name.ends_with(".o"));
    const uint64_t a_var = fx["a_var"], t_var = fx["t_var"];
    const bool from_reloc = fx.resolver != nullptr;
    if (fx.resolver) {
      EXPECT_EQ(fx.resolver->code_modes().is_thumb(fx["arm_fn"]), false);
      EXPECT_EQ(fx.resolver->code_modes().is_thumb(fx["thumb_fn"] + 2), true);
    }
    // ldr r0, =a_var; ldr r1, [r0, #4] in A32: pc is the address plus 8.
    auto arm = fx.decode("arm_fn", CS_MODE_ARM, 2);
    EXPECT_EQ(fx.resolve(arm, Architecture::ARM),
              (ResolvedMap{{at(arm, 0), named("a_var", 0, a_var, InsnType::LOAD, from_reloc)},
                           {at(arm, 1), named("a_var", 4, a_var + 4, InsnType::LOAD)}}));
    // nop; ldr r0, =t_var; ldr r1, [r0, #8] in Thumb, at an address that is not
    // word-aligned: pc is the aligned address plus 4.
    auto thumb = fx.decode("thumb_fn", CS_MODE_THUMB, 3);
    ASSERT_EQ(at(thumb, 1) % 4, 2u);
    const ResolvedMap want{{at(thumb, 1), named("t_var", 0, t_var, InsnType::LOAD, from_reloc)},
                           {at(thumb, 2), named("t_var", 8, t_var + 8, InsnType::LOAD)}};
    EXPECT_EQ(fx.resolve(thumb, Architecture::ARM), want);
    EXPECT_EQ(fx.resolve(thumb, Architecture::ARM_CORTEXM), want);
  }
}

}  // namespace
}  // namespace corvalent
