// Register tracking and reference resolution on small inputs: the address table, the
// register tracker, the relocation resolver on hand-made relocations, and the resolution
// pass on instruction sequences (bytes from llvm-mc-16 --show-encoding, decoded by the
// project's decoder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analysis/address_resolution.h"
#include "analysis/address_table.h"
#include "analysis/arm_code_modes.h"
#include "analysis/ref_resolver.h"
#include "analysis/register_tracker.h"
#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/log.h"

namespace corvalent {
namespace {

using hadrix::RelocRef;
using hadrix::RelocationIndex;
using hadrix::SymbolSection;

ELFSymbolPtr sym(const std::string& name, uint64_t addr, uint64_t size, uint8_t type = elf::STT_OBJECT) {
  return std::make_shared<ELFSymbol>(name, name, name, addr, size, elf::STB_GLOBAL, type, elf::STV_DEFAULT, "", "",
                                     false, false, false);
}

// A logger that keeps every record, debug included.
struct Captured {
  Captured() : log(logging::get_logger("tracking_test")), sink(std::make_shared<logging::CaptureHandler>()) {
    log.set_level(logging::DEBUG);
    log.set_propagate(false);
    log.clear_handlers();
    log.add_handler(sink);
  }
  ~Captured() { log.clear_handlers(); }
  bool has(const std::string& text) const { return sink->contains(text); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& m : sink->messages())
      if (m.find(text) != std::string::npos) ++n;
    return n;
  }
  logging::Logger& log;
  std::shared_ptr<logging::CaptureHandler> sink;
};

// Instructions decoded from bytes as llvm-mc prints them ("28000090 08410091 ...").
std::vector<InsnPtr> code(Architecture arch, const std::string& hex, uint64_t addr = 0,
                          std::optional<cs_mode> mode = std::nullopt) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    i += 2;
  }
  Decoder decoder(arch, default_cs_arch(arch), mode.value_or(default_cs_mode(arch)), false);
  std::vector<InsnPtr> out;
  for (Insn& insn : decoder.decode_all(bytes, addr)) out.push_back(std::make_shared<const Insn>(std::move(insn)));
  return out;
}

// The image the pass reads literal-pool words from; AArch64 sequences never read it.
const ElfFileInfo& any_image() {
  static const std::string path = std::string(FIXTURE_DIR) + "/track_a64.elf";
  static const ElfFileInfo info(std::shared_ptr<const ElfFile>(ElfFile::open(path)), path, "");
  return info;
}

// ---- the address table ----------------------------------------------------------------

TEST(AddressTable, Lookups) {
  SymbolsByAddress functions = {{0x3000, sym("fn", 0x3000, 0x40, elf::STT_FUNC)},
                                {0x6000, sym("fn_in_table", 0x6000, 4, elf::STT_FUNC)}};
  SymbolsByAddress variables = {{0x1000, sym("A", 0x1000, 0x100)}, {0x1040, sym("B", 0x1040, 0x10)},
                                {0x2000, sym("Z", 0x2000, 0)},     {0x4000, sym("C", 0x4000, 0x10)},
                                {0x4008, sym("D", 0x4008, 0x20)},  {0x6000, sym("T", 0x6000, 0x10)}};
  AddressTable table(functions, tracker_variables_of(variables));
  struct Case {
    WideAddr addr;
    std::string name;  // empty: nothing
    uint64_t offset;
  };
  const std::vector<Case> cases = {
      {0xfff, "", 0},                                    // below the first variable
      {0x1048, "A", 0x48},                               // the enclosing range wins over B
      {0x10ff, "A", 0xff},  {0x1100, "", 0},             // the end is outside
      {0x2000, "Z", 0},     {0x2001, "", 0},             // size 0 covers its start byte
      {0x3000, "fn", 0},    {0x3004, "", 0},             // a function only at its start
      {0x400c, "C", 0xc},   {0x4018, "D", 0x10}, {0x4028, "", 0},
      {0x6000, "T", 0},                                  // a variable wins over a function
      {-4, "", 0},          {static_cast<WideAddr>(1) << 64, "", 0},
      {(static_cast<WideAddr>(1) << 64) + 0x1048, "", 0},  // no wrap-around into A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_text(c.addr));
    auto found = table.lookup(c.addr);
    if (c.name.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name_id, c.name);
    EXPECT_EQ(found->offset, c.offset);
    EXPECT_EQ(found->name(), c.name);
  }
  EXPECT_TRUE(table.lookup(0x3000)->function);
  EXPECT_TRUE(table.lookup(0x1000)->variable);

  // Without variables only function starts are named.
  AddressTable functions_only(functions, {});
  EXPECT_EQ(functions_only.lookup(0x3000)->name_id, "fn");
  EXPECT_FALSE(functions_only.lookup(0x1000));
}

TEST(AddressTable, HexText) {
  EXPECT_EQ(hex_text(0), "0x0");
  EXPECT_EQ(hex_text(0x1a2b), "0x1a2b");
  EXPECT_EQ(hex_text(-16), "-0x10");
  EXPECT_EQ(hex_text(static_cast<WideAddr>(1) << 64), "0x10000000000000000");
}

// ---- the register tracker -------------------------------------------------------------

struct TrackerWorld {
  SymbolsByAddress functions = {{0x3000, sym("fn", 0x3000, 0x40, elf::STT_FUNC)}};
  SymbolsByAddress variables = {{0x2000, sym("var", 0x2000, 64)}, {0x5000, sym("slot_var", 0x5000, 8)}};
  TrackerVariables tracker_variables = tracker_variables_of(variables);
  AddressTable table{functions, tracker_variables};
};

TEST(RegisterTracker, CanonicalNames) {
  Captured c;
  TrackerWorld w;
  RegisterTracker aliased(w.functions, w.tracker_variables, &w.table, true, c.log);
  RegisterTracker apart(w.functions, w.tracker_variables, &w.table, false, c.log);
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"w5", "x5"}, {"w30", "x30"}, {"w05", "x05"}, {"wzr", "wzr"}, {"wsp", "wsp"}, {"w123", "w123"},
           {"x3", "x3"}, {"r0", "r0"}, {"sp", "sp"}}) {
    EXPECT_EQ(aliased.canonical(in), out) << in;
    EXPECT_EQ(apart.canonical(in), in);
  }
  aliased.track("w8", 0x1000);
  EXPECT_EQ(aliased.get_value("x8"), WideAddr{0x1000});
  apart.track("w8", 0x1000);
  EXPECT_FALSE(apart.is_tracking("x8"));
  EXPECT_TRUE(apart.is_tracking("w8"));
  EXPECT_TRUE(c.has("track reg w8 -> 0x1000"));
}

TEST(RegisterTracker, TrackingAndStackSlots) {
  Captured c;
  TrackerWorld w;
  RegisterTracker rt(w.functions, w.tracker_variables, &w.table, false, c.log);
  rt.stop_tracking("x4");
  EXPECT_FALSE(c.has("stop tracking"));  // an untracked register: no message
  rt.track("x4", 0x2000);
  rt.stop_tracking("x4");
  EXPECT_TRUE(c.has("stop tracking reg x4"));
  EXPECT_FALSE(rt.get_value("x4"));

  // A store of an untracked register neither creates nor clears a slot.
  rt.track_stack_store("x1", 16);
  EXPECT_TRUE(rt.stack_memory().empty());
  rt.track("x1", 0x2000);
  rt.track_stack_store("x1", 16);
  rt.stop_tracking("x1");
  rt.track_stack_store("x1", 16);
  EXPECT_EQ(rt.stack_memory().at(16), WideAddr{0x2000});

  // A load from the slot gives its value and records nothing.
  EXPECT_EQ(rt.resolve(0x100, "sp", InsnType::LOAD, 16), 0x2000u);
  EXPECT_TRUE(rt.resolved_data().empty());
  EXPECT_FALSE(rt.resolve(0x104, "sp", InsnType::LOAD, -16));
  EXPECT_TRUE(c.has("stack pointer offset -0x10 not tracked - skipping effective address resolution"));
}

TEST(RegisterTracker, Resolve) {
  Captured c;
  TrackerWorld w;
  RegisterTracker rt(w.functions, w.tracker_variables, &w.table, false, c.log);
  rt.track("x2", 0x2000);
  rt.track("x3", 0x10);
  EXPECT_EQ(rt.resolve(0xa0, "x2", InsnType::LOAD, 8, "x3"), 0x2018u);
  EXPECT_EQ(rt.resolved_data().at(0xa0), (ResolvedData{"var", 0x18, 0x2018, InsnType::LOAD, false}));

  // An existing entry answers, whatever the registers hold now.
  rt.track("x2", 0x9999);
  EXPECT_EQ(rt.resolve(0xa0, "x2", InsnType::LOAD, 8, "x3"), 0x2018u);

  // An empty index register counts as 0; an untracked one stops the resolution.
  EXPECT_EQ(rt.resolve(0xa4, "x3", InsnType::STORE, 0x1ff0, ""), 0x2000u);
  EXPECT_FALSE(rt.resolve(0xa8, "x3", InsnType::LOAD, 0, "x7"));
  EXPECT_TRUE(c.has("indx register x7 not tracked - skipping effective address resolution"));
  EXPECT_FALSE(rt.resolve(0xac, "x9", InsnType::LOAD));
  EXPECT_TRUE(c.has("base register x9 not tracked - skipping effective address resolution"));

  // A function is named at its start only.
  rt.track("x5", 0x3000);
  EXPECT_EQ(rt.resolve(0xb0, "x5", InsnType::CALL), 0x3000u);
  EXPECT_EQ(rt.resolved_data().at(0xb0), (ResolvedData{"fn", 0, 0x3000, InsnType::CALL, false}));
  EXPECT_FALSE(rt.resolve(0xb4, "x5", InsnType::CALL, 4));

  // Sums outside the address space name nothing instead of wrapping.
  rt.track("x6", 0x10);
  EXPECT_FALSE(rt.resolve(0xb8, "x6", InsnType::LOAD, -0x20));
  rt.track("x6", std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(rt.resolve(0xbc, "x6", InsnType::LOAD, 0x2001));
  EXPECT_FALSE(rt.resolved_data().count(0xb8) || rt.resolved_data().count(0xbc));
}

// ---- the relocation resolver ----------------------------------------------------------

RelocRef reloc(uint64_t field, std::string name, uint8_t type, uint8_t bind, SymbolSection shndx, uint64_t value,
               uint64_t size, int64_t addend, bool branch = false) {
  RelocRef r;
  r.field_addr = field;
  r.section_idx = 1;
  r.rtype = branch ? 283 : 275;
  r.rtype_name = branch ? "R_AARCH64_CALL26" : "R_AARCH64_ADR_PREL_PG_HI21";
  r.sym_name = std::move(name);
  r.sym_type = type;
  r.sym_bind = bind;
  r.sym_shndx = shndx;
  r.sym_value = value;
  r.sym_size = size;
  r.addend = addend;
  r.addend_known = true;
  r.is_branch = branch;
  r.is_rela = true;
  return r;
}

const SymbolSection kUndef{SymbolSection::Kind::UNDEF, 0};
const SymbolSection kCommon{SymbolSection::Kind::COMMON, 0};
const SymbolSection kText = SymbolSection::of(1);
const SymbolSection kData = SymbolSection::of(2);

// .text at 0, .data at 0x1000: obj (16 bytes) at 0x1000, ".L.str.1" at 0x1020.
struct ResolverWorld {
  SymbolsByAddress functions = {{0x0, sym("fn", 0x0, 0x40, elf::STT_FUNC)}};
  SymbolsByAddress variables = {{0x1000, sym("obj", 0x1000, 16)}, {0x1020, sym(".L.str.1", 0x1020, 6)}};
  std::map<uint32_t, uint64_t> bases = {{1, 0x0}, {2, 0x1000}};

  std::unique_ptr<RefResolver> make(std::vector<RelocRef> refs, uint64_t ceiling = 0x1100) const {
    return std::make_unique<RefResolver>(functions, variables, RelocationIndex(std::move(refs), bases), ceiling);
  }
};

TEST(RefResolver, NamingRules) {
  ResolverWorld w;
  const std::vector<RelocRef> refs = {
      reloc(0x00, "", elf::STT_NOTYPE, elf::STB_GLOBAL, kData, 0, 0, 0),                  // 1: no name
      reloc(0x04, "ext", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 8),              // 3: extern
      reloc(0x08, "ext", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0x40, true),     // 2: branch, no offset
      reloc(0x0c, ".data", elf::STT_SECTION, elf::STB_LOCAL, kData, 0, 0, 4),              // 5: anchor in obj
      reloc(0x10, ".LANCHOR0", elf::STT_NOTYPE, elf::STB_LOCAL, kData, 0x8, 0, 2),         // 5: local label
      reloc(0x14, "inner", elf::STT_OBJECT, elf::STB_GLOBAL, kData, 0x4, 4, 0),            // 5: the enclosing obj
      reloc(0x18, ".L.str.1", elf::STT_OBJECT, elf::STB_LOCAL, kData, 0x20, 6, 0),         // 5: private, found
      reloc(0x1c, ".data", elf::STT_SECTION, elf::STB_LOCAL, kData, 0, 0, 0x18),           // 6: between objects
      reloc(0x20, "asm_sym", elf::STT_NOTYPE, elf::STB_GLOBAL, kData, 0x40, 0, 2),         // 7: own name
      reloc(0x24, ".L.other", elf::STT_OBJECT, elf::STB_LOCAL, kData, 0x50, 4, 0),         // 7: private, not found
      reloc(0x28, "tls_v", elf::STT_TLS, elf::STB_GLOBAL, kData, 0x60, 4, 0),              // 8: other type
      reloc(0x2c, "fn", elf::STT_FUNC, elf::STB_GLOBAL, kText, 0, 0x40, 0, true),          // 5: function start
      reloc(0x30, "absolute", elf::STT_OBJECT, elf::STB_GLOBAL, {SymbolSection::Kind::ABS, 0}, 0x77, 4, 0),
  };
  auto r = w.make(refs);
  const uint64_t slot = r->extern_slots().at("ext").addr;
  using Hit = RefResolver::Hit;
  EXPECT_FALSE(r->resolve_ref(refs[0]));
  EXPECT_EQ(r->resolve_ref(refs[1]), (Hit{"ext", 8, slot + 8, refs[1]}));
  EXPECT_EQ(r->resolve_ref(refs[2]), (Hit{"ext", 0, slot, refs[2]}));
  EXPECT_EQ(r->resolve_ref(refs[3]), (Hit{"obj", 4, 0x1004, refs[3], true}));
  EXPECT_EQ(r->resolve_ref(refs[4]), (Hit{"obj", 10, 0x100a, refs[4], true}));
  EXPECT_EQ(r->resolve_ref(refs[5]), (Hit{"obj", 4, 0x1004, refs[5]}));
  EXPECT_EQ(r->resolve_ref(refs[6]), (Hit{"", 0, 0x1020, refs[6], false, true}));
  EXPECT_FALSE(r->resolve_ref(refs[7]));
  EXPECT_EQ(r->resolve_ref(refs[8]), (Hit{"asm_sym", 2, 0x1042, refs[8]}));
  EXPECT_EQ(r->resolve_ref(refs[9]), (Hit{"", 0, 0x1050, refs[9], false, true}));
  EXPECT_FALSE(r->resolve_ref(refs[10]));
  EXPECT_EQ(r->resolve_ref(refs[11]), (Hit{"fn", 0, 0x0, refs[11]}));
  EXPECT_EQ(r->resolve_ref(refs[12]), (Hit{"absolute", 0, std::nullopt, refs[12]}));

  // An extern outside this resolver's index: its key, no target.
  RelocRef stranger = reloc(0x99, "stranger", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0);
  EXPECT_EQ(r->resolve_ref(stranger), (Hit{"stranger", 0, std::nullopt, stranger}));

  // By instruction (the first hit among the fields inside it) and by data word.
  Insn insn;
  insn.address = 0x00;
  insn.size = 8;  // fields 0x00 (no name) and 0x04 (ext)
  EXPECT_EQ(r->resolve_instruction(insn)->symbol, "ext");
  EXPECT_EQ(r->resolve_word(0x0c)->symbol, "obj");
  EXPECT_FALSE(r->resolve_word(0x0e));

  // The table names the extern slot at any offset inside it.
  auto found = r->table().lookup(slot + 12);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name_id, "ext");
  EXPECT_TRUE(found->variable->is_extern_slot());
}

TEST(RefResolver, ExternSlots) {
  ResolverWorld w;
  const uint64_t MiB = RefResolver::SLOT_STRIDE;
  std::vector<RelocRef> refs = {
      reloc(0x00, "a", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0),
      reloc(0x04, "com8", elf::STT_OBJECT, elf::STB_GLOBAL, kCommon, 8, 8, 0),
      reloc(0x08, "a", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0),
      reloc(0x0c, "com2m", elf::STT_OBJECT, elf::STB_GLOBAL, kCommon, 16, 2 * MiB, 0),
      reloc(0x10, "a", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 4),
      reloc(0x14, "", elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0),
  };
  struct Case {
    uint64_t ceiling;
    uint64_t base;
  };
  for (const auto& c : std::vector<Case>{{0, MiB}, {1, 2 * MiB}, {MiB, 2 * MiB}, {MiB + 1, 3 * MiB}}) {
    auto r = w.make(refs, c.ceiling);
    SCOPED_TRACE(c.ceiling);
    ASSERT_EQ(r->extern_slots().size(), 3u);  // one per name; the nameless one gets none
    EXPECT_EQ(r->extern_slots().at("a"), (ExternSlot{"a", "a", c.base, RefResolver::DEFAULT_SLOT_SIZE}));
    EXPECT_EQ(r->extern_slots().at("com8"), (ExternSlot{"com8", "com8", c.base + MiB, 8}));
    EXPECT_EQ(r->extern_slots().at("com2m"), (ExternSlot{"com2m", "com2m", c.base + 2 * MiB, MiB}));
    EXPECT_EQ(r->tracker_variables().size(), w.variables.size() + 3);
  }
  // Without externs the tracker sees exactly the variables.
  auto plain = w.make({reloc(0x00, "obj", elf::STT_OBJECT, elf::STB_GLOBAL, kData, 0, 16, 0)});
  EXPECT_TRUE(plain->extern_slots().empty());
  EXPECT_EQ(plain->tracker_variables(), tracker_variables_of(w.variables));
  // Slots never run past the end of the address space.
  auto high = w.make(refs, std::numeric_limits<uint64_t>::max() - MiB);
  EXPECT_TRUE(high->extern_slots().empty());
  EXPECT_FALSE(high->resolve_ref(refs[0])->target);
}

TEST(RefResolver, RustExternKeys) {
  ResolverWorld w;
  const std::string h1 = "_ZN4core3fmt5write17h0123456789abcdefE";
  const std::string h2 = "_ZN4core3fmt5write17hfedcba9876543210E";
  const std::string single = "_ZN5other4func17h00112233445566aaE";
  const std::string kept = "_ZN4mine4twice17h1111111111111111E";
  std::vector<RelocRef> refs = {
      reloc(0x00, h1, elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0, true),
      reloc(0x04, h2, elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0, true),
      reloc(0x08, single, elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0, true),
      reloc(0x0c, kept, elf::STT_NOTYPE, elf::STB_GLOBAL, kUndef, 0, 0, 0, true),
  };
  RefResolver r(w.functions, w.variables, RelocationIndex(refs, w.bases), 0x1100, true,
                {normalize_rust_symbol(kept)});
  // Two hashes of one stripped key keep their hashes; a lone one drops it, unless its
  // stripped key is among the keys in effect.
  EXPECT_EQ(r.extern_slots().at(h1).name, normalize_rust_symbol(h1, true));
  EXPECT_EQ(r.extern_slots().at(h2).name, normalize_rust_symbol(h2, true));
  EXPECT_NE(r.extern_slots().at(h1).name, r.extern_slots().at(h2).name);
  EXPECT_EQ(r.extern_slots().at(single).name, normalize_rust_symbol(single));
  EXPECT_EQ(r.extern_slots().at(kept).name, normalize_rust_symbol(kept, true));
  // A non-Rust object keys externs by their own names.
  RefResolver plain(w.functions, w.variables, RelocationIndex(refs, w.bases), 0x1100);
  EXPECT_EQ(plain.extern_slots().at(single).name, single);
}

// ---- the pass on instruction sequences ------------------------------------------------

// Linked AArch64: var16 at 0x4010, big at 0x5000, zero_var at 0, target_fn at 0x9000.
struct PassWorld {
  SymbolsByAddress functions = {{0x9000, sym("target_fn", 0x9000, 0x20, elf::STT_FUNC)}};
  SymbolsByAddress variables = {{0x0, sym("zero_var", 0x0, 8)},
                                {0x4010, sym("var16", 0x4010, 16)},
                                {0x5000, sym("big", 0x5000, 0x100)}};
  TrackerVariables tracker_variables = tracker_variables_of(variables);
  AddressTable table{functions, tracker_variables};

  ResolvedMap run(const std::vector<InsnPtr>& insns, logging::Logger& log,
                  Architecture arch = Architecture::AARCH64) const {
    return resolve_addresses(insns, functions, tracker_variables, arch, nullptr, &table, any_image(), log);
  }
};

// AArch64 encodings.
const std::string ADRP_X8_4000 = "28000090 ", ADD_X8_10 = "08410091 ", LDR_W0_X8 = "000140b9 ",
                  LDRB_W0_X8 = "00014039 ", STR_X1_SP8 = "e10700f9 ", LDR_X2_SP8 = "e20740f9 ",
                  MOV_X8_X9 = "e80309aa ", ADD_X1_X0_10 = "01400091 ", ADRP_X0_4000 = "20000090 ",
                  ADD_X0_LSL12 = "00044091 ", LDR_X1_X0_8 = "010440f9 ", LDR_W0_X2_8 = "400840b9 ",
                  STR_W1_X8 = "010100b9 ", ADRP_X16_9000 = "500000b0 ", BR_X16 = "00021fd6 ", BLR_X9 = "20013fd6 ",
                  ADRP_X0_0 = "00000090 ", LDR_X1_X0 = "010040f9 ";

ResolvedData entry(const std::string& s, int64_t off, uint64_t addr, InsnType access) {
  return ResolvedData{s, off, addr, access, false};
}

TEST(ResolvePass, AddressFormedThenLoaded) {
  Captured c;
  PassWorld w;
  // adrp x8, P; add x8, x8, #0x10; ldr w0, [x8]
  auto r = w.run(code(Architecture::AARCH64, ADRP_X8_4000 + ADD_X8_10 + LDR_W0_X8), c.log);
  EXPECT_EQ(r, (ResolvedMap{{0x4, entry("var16", 0, 0x4010, InsnType::ADDRESS)},
                            {0x8, entry("var16", 0, 0x4010, InsnType::LOAD)}}));
  // The loaded register holds the address under its own name (w and x apart when linked).
  EXPECT_TRUE(c.has("track reg w0 -> 0x4010"));
}

TEST(ResolvePass, AddImmediatesShiftedAndSigned) {
  Captured c;
  PassWorld w;
  // adrp x0, 0x4000; add x0, x0, #1, lsl #12 (0x5000); ldr x1, [x0, #8]
  auto r = w.run(code(Architecture::AARCH64, ADRP_X0_4000 + ADD_X0_LSL12 + LDR_X1_X0_8), c.log);
  EXPECT_EQ(r, (ResolvedMap{{0x4, entry("big", 0, 0x5000, InsnType::ADDRESS)},
                            {0x8, entry("big", 8, 0x5008, InsnType::LOAD)}}));

  // A32: movw r0 materialises g (0x1000010) through its relocation; add r0, r0,
  // #0xff000000 (capstone's -0x1000000) subtracts; the load names the variable at 0x10.
  SymbolsByAddress functions = {{0x0, sym("a32_fn", 0x0, 12, elf::STT_FUNC)}};
  SymbolsByAddress variables = {{0x10, sym("low", 0x10, 8)}, {0x1000010, sym("g", 0x1000010, 4)}};
  RelocRef movw = reloc(0x0, "g", elf::STT_OBJECT, elf::STB_GLOBAL, SymbolSection::of(2), 0x1000000, 4, 0);
  movw.rtype_name = "R_ARM_MOVW_ABS_NC";
  RefResolver resolver(functions, variables, RelocationIndex({movw}, {{1, 0x0}, {2, 0x10}}), 0x2000000);
  auto a32 = resolve_addresses(code(Architecture::ARM, "000000e3 ff0480e2 041090e5"), functions,
                               resolver.tracker_variables(), Architecture::ARM, &resolver, nullptr, any_image(), c.log);
  EXPECT_EQ(a32.at(0x0), (ResolvedData{"g", 0, 0x1000010, InsnType::ADDRESS, true}));
  EXPECT_EQ(a32.at(0x4), entry("low", 0, 0x10, InsnType::ADDRESS));
  EXPECT_EQ(a32.at(0x8), entry("low", 4, 0x14, InsnType::LOAD));
}

TEST(ResolvePass, AddRecordsWhatItFormed) {
  Captured c;
  PassWorld w;
  // An address that names nothing is recorded too, with an empty name; an add whose base
  // is not tracked records nothing and drops its destination.
  auto r = w.run(code(Architecture::AARCH64, ADRP_X0_4000 + ADD_X0_LSL12 + ADD_X1_X0_10), c.log);
  EXPECT_EQ(r.at(0x4), entry("big", 0, 0x5000, InsnType::ADDRESS));
  EXPECT_EQ(r.at(0x8), entry("big", 0x10, 0x5010, InsnType::ADDRESS));
  // add x1, x0, #0x10 (x0 untracked); adrp x8, 0x4000; add x8, x8, #0 (nothing at 0x4000)
  auto alone = w.run(code(Architecture::AARCH64, ADD_X1_X0_10 + ADRP_X8_4000 + "08010091"), c.log);
  EXPECT_EQ(alone, (ResolvedMap{{0x8, entry("", 0, 0x4000, InsnType::ADDRESS)}}));
}

TEST(ResolvePass, StackSlotsAndJumps) {
  Captured c;
  PassWorld w;
  // adrp x0; add x1, x0, #0x10; str x1, [sp, #8]; ldr x2, [sp, #8]; ldr w0, [x2, #8];
  // adrp x16, 0x9000; br x16; blr x9
  auto r = w.run(code(Architecture::AARCH64, ADRP_X0_4000 + ADD_X1_X0_10 + STR_X1_SP8 + LDR_X2_SP8 + LDR_W0_X2_8 +
                                                 ADRP_X16_9000 + BR_X16 + BLR_X9),
                 c.log);
  EXPECT_EQ(r, (ResolvedMap{{0x4, entry("var16", 0, 0x4010, InsnType::ADDRESS)},
                            {0x10, entry("var16", 8, 0x4018, InsnType::LOAD)},
                            {0x18, entry("target_fn", 0, 0x9000, InsnType::CALL)}}));
  EXPECT_TRUE(c.has("base register x9 not tracked"));
}

TEST(ResolvePass, OperandRule) {
  Captured c;
  PassWorld w;
  // ldrb is not a linked memory access: it drops w0 and reads x8. mov x8, x9 drops x8.
  auto r = w.run(code(Architecture::AARCH64, ADRP_X8_4000 + ADD_X8_10 + LDR_W0_X8 + LDRB_W0_X8 + MOV_X8_X9 + LDR_W0_X8,
                      0x100),
                 c.log);
  EXPECT_TRUE(c.has("stopped tracking register 'w0' re-written at 0x10c"));
  EXPECT_TRUE(c.has("tracked register 'x8' read at 0x10c"));
  EXPECT_TRUE(c.has("stopped tracking register 'x8' re-written at 0x110"));
  EXPECT_FALSE(r.count(0x114));  // x8 no longer tracked

  // A store through a tracked base whose address is not named drops the base.
  c.sink->clear();
  auto s = w.run(code(Architecture::AARCH64, ADRP_X8_4000 + STR_W1_X8 + ADD_X8_10 + LDR_W0_X8), c.log);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(c.has("stopped tracking register 'x8' re-written at 0x4"));
}

TEST(ResolvePass, AddressZeroIsNotHandled) {
  Captured c;
  PassWorld w;
  // adrp x0, 0; ldr x1, [x0]: recorded (zero_var), but the load is left to the operand
  // rule, so x1 does not hold the address afterwards.
  auto r = w.run(code(Architecture::AARCH64, ADRP_X0_0 + LDR_X1_X0 + LDR_X1_X0_8), c.log);
  EXPECT_EQ(r.at(0x4), entry("zero_var", 0, 0, InsnType::LOAD));
  EXPECT_FALSE(c.has("track reg x1"));
}

TEST(ResolvePass, UnsupportedArchitecturesAndEmptyInput) {
  Captured c;
  PassWorld w;
  EXPECT_TRUE(w.run({}, c.log).empty());
  auto tricore = code(Architecture::TRICORE, "910000f0 d9ff0000 19ff0400");
  ASSERT_EQ(tricore.size(), 3u);
  EXPECT_TRUE(w.run(tricore, c.log, Architecture::TRICORE).empty());
  auto x86 = code(Architecture::X86, "488b0425 10400000 c3");
  ASSERT_FALSE(x86.empty());
  EXPECT_TRUE(w.run(x86, c.log, Architecture::X86).empty());
}

TEST(ResolvePass, PoolWordAddress) {
  EXPECT_EQ(pool_word_address(0x102, 8, true), WideAddr{0x10c});
  EXPECT_EQ(pool_word_address(0x100, 4, false), WideAddr{0x10c});
  EXPECT_EQ(pool_word_address(0x2, -4, true), WideAddr{0});
  EXPECT_EQ(pool_word_address(0x0, -12, false), WideAddr{-4});

  auto thumb = code(Architecture::ARM_CORTEXM, "024b dfe90223 9fed020b 5ff80410 9ff80500 5868");
  ASSERT_EQ(thumb.size(), 6u);
  struct Case {
    std::string reg;
    int64_t disp;
    unsigned width;
    bool exact;
  };
  const std::vector<std::optional<Case>> want = {
      Case{"r3", 8, 4, true}, Case{"r2", 8, 8, false}, Case{"d0", 8, 8, false},
      Case{"r1", -4, 4, false}, Case{"r0", 5, 1, false}, std::nullopt};  // ldr r0, [r3, #4]: not pc
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(thumb[i]->text());
    auto load = pc_literal_load(*thumb[i]);
    ASSERT_EQ(load.has_value(), want[i].has_value());
    if (!load) continue;
    EXPECT_EQ(load->reg, want[i]->reg);
    EXPECT_EQ(load->disp, want[i]->disp);
    EXPECT_EQ(load->width, want[i]->width);
    EXPECT_EQ(load->exact_ldr, want[i]->exact);
  }
}

TEST(ArmCodeModes, MappingSymbolsThenFunctionBit) {
  ArmCodeModes modes;
  ArmCodeModes::Section text{0x1000, 0x1100, {{0x1000, ArmCodeModes::Kind::A32},
                                              {0x1040, ArmCodeModes::Kind::DATA},
                                              {0x1050, ArmCodeModes::Kind::THUMB}}};
  modes.add_section(text);
  modes.add_function(0x2000, {0x2020, true});
  modes.add_function(0x3000, {0x3010, false});
  EXPECT_EQ(modes.is_thumb(0x1000), false);
  EXPECT_EQ(modes.is_thumb(0x103c), false);
  EXPECT_EQ(modes.is_thumb(0x1044), std::nullopt);
  EXPECT_EQ(modes.is_thumb(0x1052), true);
  EXPECT_EQ(modes.is_thumb(0x2010), true);
  EXPECT_EQ(modes.is_thumb(0x3004), false);
  EXPECT_EQ(modes.is_thumb(0x3010), std::nullopt);
  EXPECT_EQ(modes.is_thumb(0x0800), std::nullopt);
}

// ---- function instruction pairs -------------------------------------------------------

TEST(FunctionInsns, PairsAndWarnings) {
  Captured c;
  SymbolsByAddress functions = {{0x10, sym("with_code", 0x10, 8, elf::STT_FUNC)},
                                {0x20, sym("empty_asm", 0x20, 4, elf::STT_FUNC)},
                                {0x30, sym("not_disassembled", 0x30, 12, elf::STT_FUNC)},
                                {0x40, sym("refused", 0x40, 0, elf::STT_FUNC)}};
  AsmPerSymbol asm_;
  ElfDisassembler::Asm code_asm;
  code_asm.instructions = code(Architecture::AARCH64, "1f2003d5 c0035fd6", 0x10);
  asm_.insert({0x10, {0x10, {"with_code", 8}, code_asm}});
  asm_.insert({0x20, {0x20, {"empty_asm", 4}, ElfDisassembler::Asm{}}});
  asm_.insert({0x40, {0x40, {"refused", 0}, std::nullopt}});
  auto pairs = function_insns(functions, asm_, "app.elf", c.log);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first->name_id(), "with_code");
  EXPECT_EQ(pairs[0].second->size(), 2u);
  EXPECT_EQ(pairs[1].first->name_id(), "empty_asm");
  EXPECT_TRUE(pairs[1].second->empty());
  EXPECT_TRUE(c.has("missing instructions for function: empty_asm with address 0x20 and size 4 in app.elf"));
  EXPECT_TRUE(c.has("missing instructions for function: not_disassembled with address 0x30 and size 12 in app.elf"));
  EXPECT_TRUE(c.has("missing instructions for function: refused with address 0x40 and size 0 in app.elf"));
  EXPECT_FALSE(c.has("with_code"));

  c.sink->clear();
  EXPECT_TRUE(function_insns({}, asm_, "app.elf", c.log).empty());
  EXPECT_TRUE(function_insns(functions, {}, "app.elf", c.log).empty());
  EXPECT_TRUE(c.sink->messages().empty());
}

}  // namespace
}  // namespace corvalent
