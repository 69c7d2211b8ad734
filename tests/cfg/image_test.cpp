// The loaded image: memory, unmapped bytes, NOBITS zeros, mapping-symbol data regions.
#include <gtest/gtest.h>

#include "cfg/image.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"
#include "support/log.h"

namespace corvalent::cfg {
namespace {

const Symbol& symbol(const Image& image, const std::string& name) {
  for (const auto& s : image.symbols()) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no symbol " + name);
}

TEST(Image, LoadsMappedBytesAndRefusesUnmappedOnes) {
  auto image = Image::load(FIXTURE_DIR "/cfg_a64_static.elf", Architecture::AARCH64);
  const Symbol& leaf = symbol(*image, "leaf");
  auto bytes = image->load(leaf.addr, 8);
  ASSERT_EQ(bytes.size(), 8u);
  auto direct = image->bytes_at(leaf.addr);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), direct.begin()));
  // `sink` lives in .bss: mapped, and zeros.
  EXPECT_EQ(image->load(symbol(*image, "sink").addr, 4), std::vector<uint8_t>(4, 0));
  EXPECT_THROW(image->load(image->max_addr(), 1), UnmappedMemory);
  EXPECT_THROW(image->load(image->max_addr() - 2, 4), UnmappedMemory);
  EXPECT_THROW(image->load(0, 4), UnmappedMemory);
  EXPECT_EQ(image->arch_name(), "AARCH64");
  EXPECT_EQ(image->binary_name(), "cfg_a64_static.elf");
  ASSERT_FALSE(image->default_code_regions().empty());
  for (const auto& r : image->default_code_regions()) EXPECT_NE(image->exec_section_at(r.start), nullptr);
}

TEST(Image, ThumbSymbolsAreByteAddressesAndMappedDataIsNotDecoded) {
  auto image = Image::load(FIXTURE_DIR "/cfg_cm4.elf", Architecture::ARM_CORTEXM);
  EXPECT_EQ(image->arch_name(), "ARMCortexM");
  EXPECT_EQ(image->entry() % 2, 0u);
  EXPECT_EQ(symbol(*image, "leaf").addr % 2, 0u);
  // Every "$d" in code opens a data region, which the lifter never decodes.
  Lifter lifter(*image);
  size_t marks = 0;
  for (const auto& s : image->symbols()) {
    if (!s.name.starts_with("$d") || !image->exec_section_at(s.addr)) continue;
    ++marks;
    EXPECT_TRUE(lifter.is_data(s.addr)) << s.name;
    EXPECT_EQ(lifter.insn_at(s.addr), nullptr);
  }
  EXPECT_GT(marks, 0u);
}

TEST(Lifter, BlocksEndAtBranchesAndExactSizesAreChecked) {
  auto image = Image::load(FIXTURE_DIR "/cfg_a64_static.elf", Architecture::AARCH64);
  Lifter lifter(*image);
  const Symbol& leaf = symbol(*image, "leaf");
  Block b = lifter.lift(leaf.addr);
  ASSERT_FALSE(b.insns.empty());
  EXPECT_EQ(b.insns.back().mnemonic, "ret");
  EXPECT_EQ(b.size, b.insns.back().end() - leaf.addr);
  Block exact = lifter.lift(leaf.addr, 4);
  EXPECT_EQ(exact.insns.size(), 1u);
  EXPECT_THROW(lifter.lift(leaf.addr, 6), std::runtime_error);
  EXPECT_THROW(lifter.lift(image->max_addr() + 0x1000, 4), UnmappedMemory);
  EXPECT_EQ(lifter.lift(image->max_addr() + 0x1000).size, 0u);
}

// What the lifter keeps per unit (size, flow, target, IT membership) is what the record
// decoded there says, for every instruction of a program's code, on both encodings.
TEST(Lifter, WhatEachUnitKeepsAgreesWithItsInstruction) {
  const std::pair<const char*, Architecture> programs[] = {
      {FIXTURE_DIR "/cfg_a64_static.elf", Architecture::AARCH64},
      {FIXTURE_DIR "/cfg_cm4.elf", Architecture::ARM_CORTEXM},
  };
  for (const auto& [path, arch] : programs) {
    SCOPED_TRACE(path);
    auto image = Image::load(path, arch);
    Lifter lifter(*image);
    size_t decoded = 0, backward = 0, forward = 0;
    for (const auto& r : image->default_code_regions()) {
      for (uint64_t a = r.start; a < r.end; a += lifter.alignment()) {
        const Insn* kept = lifter.insn_at(a);
        if (!kept) continue;
        const Insn insn = *kept;
        ++decoded;
        const Flow want = classify(insn, lifter.in_it_block(a));
        const Flow got = lifter.flow_at(a);
        ASSERT_EQ(got.kind, want.kind) << std::hex << a;
        EXPECT_EQ(got.conditional, want.conditional) << std::hex << a;
        EXPECT_EQ(lifter.size_at(a), insn.size) << std::hex << a;
        EXPECT_EQ(lifter.has_leading_immediate(a),
                  !insn.operands.empty() && insn.operands[0].kind == OpKind::IMM && insn.uimm(0) != 0);
        if (got.kind == FlowKind::JUMP || got.kind == FlowKind::CALL) {
          EXPECT_EQ(got.target, want.target) << std::hex << a;
          (want.target < a ? backward : forward) += 1;
        }
      }
    }
    EXPECT_GT(decoded, 300u);
    EXPECT_GT(backward, 10u);
    EXPECT_GT(forward, 10u);
  }
}

TEST(Image, IpltStubsAreNamedAfterTheirIrelativeFunction) {
  for (auto [name, arch] : {std::pair{"/cfg_a64_ifunc.elf", Architecture::AARCH64},
                            std::pair{"/cfg_a32_ifunc.elf", Architecture::ARM}}) {
    SCOPED_TRACE(name);
    auto image = Image::load(FIXTURE_DIR + std::string(name), arch);
    const ElfSection* iplt = image->elf().section_by_name(".iplt");
    ASSERT_NE(iplt, nullptr);
    ASSERT_EQ(image->plt_stubs().size(), 1u);
    EXPECT_EQ(image->plt_stubs()[0].name, "memcmp");
    EXPECT_EQ(image->plt_stubs()[0].addr, iplt->addr);
    // The slot is the loader's; the resolver its relocation names is a function start.
    ASSERT_EQ(image->ifunc_resolvers().size(), 1u);
    const ElfSection* got = image->elf().section_by_name(".got.plt");
    if (!got) got = image->elf().section_by_name(".got");  // lld's Arm32 slot
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(image->is_loader_slot(got->addr));
    // The call in `run` keeps its callee and returns; the stub is not followed into its slot.
    Lifter lifter(*image);
    auto cfg = recover(*image, lifter);
    const Function* stub = cfg->functions.get(iplt->addr);
    ASSERT_NE(stub, nullptr);
    EXPECT_TRUE(stub->is_plt());
    EXPECT_TRUE(stub->returning());
    EXPECT_EQ(stub->name(), "memcmp");
    EXPECT_TRUE(cfg->indirect_jumps.empty());
    const Function* run = cfg->functions.get_by_name("run");
    ASSERT_NE(run, nullptr);
    bool calls = false;
    for (const auto& [site, cs] : run->call_sites()) calls = calls || (cs.target == iplt->addr && cs.return_addr);
    EXPECT_TRUE(calls);
    EXPECT_NE(cfg->functions.get(image->ifunc_resolvers()[0]), nullptr);
  }
}

TEST(Image, PltStubsAreFunctionsNamedWithAtPlt) {
  auto image = Image::load(FIXTURE_DIR "/cfg_a64_dyn.elf", Architecture::AARCH64);
  ASSERT_EQ(image->plt_stubs().size(), 1u);
  EXPECT_EQ(image->plt_stubs()[0].name, "ext@plt");
  Lifter lifter(*image);
  auto cfg = recover(*image, lifter);
  const Function* stub = cfg->functions.get_by_name("ext@plt");
  ASSERT_NE(stub, nullptr);
  EXPECT_TRUE(stub->is_plt());
  EXPECT_EQ(stub->addr(), image->plt_stubs()[0].addr);
  size_t calls = 0;
  for (const Function* f : cfg->functions.values()) {
    for (const auto& [site, cs] : f->call_sites()) calls += cs.target == stub->addr();
  }
  EXPECT_GE(calls, 1u);
}

// Whether Thumb code can branch farther than 2 KB without a `bl` comes from the build
// attributes: Armv7E-M with Thumb-2 can (`b.w`), Armv6-M with Thumb-1 cannot; a core named
// first is passed over, and the ISA "as the architecture permits" goes by the
// architecture. Attributes that cannot be read, or none, say nothing: short branches.
TEST(Image, BuildAttributesSayWhetherThumbHasLongBranches) {
  const std::vector<std::pair<std::string, bool>> cases = {{"arm_attributes_v7em.elf", false},
                                                           {"arm_attributes_v6m.elf", true},
                                                           {"arm_attributes_named.elf", false},
                                                           {"arm_attributes_overrun.elf", true}};
  for (const auto& [name, short_only] : cases) {
    SCOPED_TRACE(name);
    auto image = Image::load(std::string(FIXTURE_DIR "/fuzz/") + name, Architecture::ARM_CORTEXM);
    EXPECT_EQ(image->has_short_branches_only(), short_only);
  }
  EXPECT_FALSE(Image::load(FIXTURE_DIR "/cfg_cm4.elf", Architecture::ARM_CORTEXM)->has_short_branches_only());
}

TEST(Image, UnwindTableEndsBeforeAnFdeWhoseCiePointerWraps) {
  // The sound table gives f's range; in the broken one the only FDE names a CIE before the
  // section start (an offset that wraps to the largest 64-bit value), which used to make
  // LLVM's reader use a CIE slot holding garbage.
  auto sound = Image::load(FIXTURE_DIR "/fuzz/eh_frame_sound.elf", Architecture::AARCH64);
  ASSERT_EQ(sound->unwind_ranges().size(), 1u);
  EXPECT_EQ(sound->unwind_ranges()[0].start, 0x1000u);
  EXPECT_EQ(sound->unwind_ranges()[0].end, 0x1008u);
  // The same pointer in an FDE whose length runs past the section's end, or is too short
  // to hold it: LLVM's reader still looks the pointer up, so the table ends before it too.
  for (const char* name : {"eh_frame_cie_wrap.elf", "eh_frame_cie_wrap_long.elf", "eh_frame_cie_wrap_short.elf"}) {
    SCOPED_TRACE(name);
    auto broken = Image::load(std::string(FIXTURE_DIR "/fuzz/") + name, Architecture::AARCH64);
    EXPECT_TRUE(broken->unwind_ranges().empty());
    Lifter lifter(*broken);
    auto cfg = recover(*broken, lifter);
    EXPECT_NE(cfg->functions.get_by_name("f"), nullptr);
  }
}

// A compressed .debug_frame (SHF_COMPRESSED, zlib or zstd) gives the ranges the plain one
// gives, without a word.
TEST(Image, CompressedFrameTablesAreReadDecompressed) {
  logging::Logger& log = logging::get_logger("corvalent.cfg");
  auto capture = std::make_shared<logging::CaptureHandler>();
  log.add_handler(capture);
  auto plain = Image::load(FIXTURE_DIR "/div_at0.elf", Architecture::ARM_CORTEXM);
  ASSERT_FALSE(plain->unwind_ranges().empty());
  for (const char* name : {"div_at0_gz_zlib.elf", "div_at0_gz_zstd.elf"}) {
    SCOPED_TRACE(name);
    auto image = Image::load(std::string(FIXTURE_DIR "/") + name, Architecture::ARM_CORTEXM);
    ASSERT_EQ(image->unwind_ranges().size(), plain->unwind_ranges().size());
    for (size_t i = 0; i < image->unwind_ranges().size(); ++i) {
      EXPECT_EQ(image->unwind_ranges()[i].start, plain->unwind_ranges()[i].start);
      EXPECT_EQ(image->unwind_ranges()[i].end, plain->unwind_ranges()[i].end);
    }
  }
  log.remove_handler(capture);
  EXPECT_EQ(capture->messages(logging::WARNING), std::vector<std::string>{});
}

TEST(Image, UnwindTableEndsBeforeACieWhoseAddressSizeCannotBeRead) {
  // A version-4 CIE after f's FDE names the size of the addresses after it; a size of 3
  // made LLVM's reader read wild memory at the CIE's DW_CFA_set_loc. Either way f keeps
  // its range; also when that CIE runs past the section's end.
  for (const char* name :
       {"eh_frame_cie_v4_sound.elf", "eh_frame_cie_v4_bad_size.elf", "eh_frame_cie_v4_bad_size_long.elf"}) {
    SCOPED_TRACE(name);
    auto image = Image::load(std::string(FIXTURE_DIR "/fuzz/") + name, Architecture::AARCH64);
    ASSERT_EQ(image->unwind_ranges().size(), 1u);
    EXPECT_EQ(image->unwind_ranges()[0].start, 0x1000u);
    EXPECT_EQ(image->unwind_ranges()[0].end, 0x1008u);
  }
}

// Passes that read every instruction in one order, trimming as they go, as the listing and
// the conversions do. Keeping the oldest records, the second pass finds the records of the
// start of the order again and decodes only the rest; keeping the newest, it decodes every
// instruction again (each record it needs went before it got there). Either way it gets
// the instructions the first pass got.
TEST(Lifter, PassesKeepingTheOldestRecordsFindTheStartOfTheirOrderAgain) {
  auto image = Image::load(FIXTURE_DIR "/cfg_a64_long.elf", Architecture::AARCH64);
  const Symbol& start = symbol(*image, "_start");
  const size_t count = start.size / 4;
  const size_t kept = Lifter::kRecordBudget / sizeof(Insn);
  ASSERT_GT(count, kept + 20000);
  for (const Lifter::Keep keep : {Lifter::Keep::OLDEST, Lifter::Keep::NEWEST}) {
    SCOPED_TRACE(keep == Lifter::Keep::OLDEST ? "oldest" : "newest");
    Lifter lifter(*image);
    std::vector<std::string> first;
    auto pass = [&](bool record) -> size_t {
      const size_t before = lifter.decodes();
      for (size_t i = 0; i < count; ++i) {
        if (i % 1000 == 0) lifter.trim(keep);
        const Insn* insn = lifter.insn_at(start.addr + 4 * i);
        if (!insn) {
          ADD_FAILURE() << "nothing decoded at " << i;
          return 0;
        }
        const std::string text = std::string(insn->mnemonic.view()) + " " + std::string(insn->op_str.view());
        if (record) first.push_back(text);
        else if (text != first[i]) {
          ADD_FAILURE() << i << ": " << first[i] << " then " << text;
          return 0;
        }
      }
      lifter.trim(keep);
      return lifter.decodes() - before;
    };
    EXPECT_EQ(pass(true), count);
    const size_t again = pass(false);
    if (keep == Lifter::Keep::OLDEST) {
      EXPECT_LE(again, count - kept + 4096);
      EXPECT_GE(again, count - kept);
    } else {
      EXPECT_EQ(again, count);
    }
  }
}

}  // namespace
}  // namespace corvalent::cfg
