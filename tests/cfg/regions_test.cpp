// Code regions from ARM mapping symbols, kept inside the executable regions, and the
// narrowing to a scope.
#include <gtest/gtest.h>

#include <map>

#include "cfg/regions.h"

namespace corvalent::cfg {
namespace {

logging::Logger& logger() { return logging::get_logger("test.cfg.regions"); }

// A region has to fit whole inside one limit, so one that straddles two adjoining limits fails,
// and an empty list of limits holds nothing.
bool inside(const Region& r, const std::vector<Region>& limits) {
  return std::any_of(limits.begin(), limits.end(),
                     [&](const Region& l) { return r.start >= l.start && r.end <= l.end; });
}

TEST(CodeRegions, CortexMDataMarkersAreCutOutAndCodeStaysInExecutableRegions) {
  auto image = Image::load(FIXTURE_DIR "/cfg_cm4.elf", Architecture::ARM_CORTEXM);
  CodeRegions r = get_code_regions(*image, logger());
  ASSERT_FALSE(r.data.empty());
  ASSERT_FALSE(r.code.empty());
  auto exec = image->default_code_regions();
  // True marks a `$d` address and false a `$t` one; when both share an address, the later symbol
  // in the image's order decides.
  std::map<uint64_t, bool> marks;
  for (const auto& s : image->symbols()) {
    if (s.name.starts_with("$d")) marks[s.addr] = true;
    if (s.name.starts_with("$t")) marks[s.addr] = false;
  }
  for (const Region& d : r.data) {
    // `at` throws when no marker sits at the region's start, so a data region beginning anywhere
    // but on a marker fails the test too.
    EXPECT_TRUE(marks.at(d.start));
    // Ends are exclusive: code may stop at the very address where data starts, but may not share a
    // byte with it.
    for (const Region& c : r.code) EXPECT_TRUE(c.end <= d.start || c.start >= d.end);
  }
  for (const Region& c : r.code) EXPECT_TRUE(inside(c, exec));
  // RAM (where `sink` lives) is never code.
  for (const auto& s : image->symbols()) {
    if (s.name != "sink") continue;
    for (const Region& c : r.code) EXPECT_FALSE(c.contains(s.addr));
  }
}

TEST(CodeRegions, WithoutMarkersOrOnAArch64TheExecutableRegions) {
  auto bare = Image::load(FIXTURE_DIR "/cfg_cm4_stripped.elf", Architecture::ARM_CORTEXM);
  CodeRegions r = get_code_regions(*bare, logger());
  // With no markers to cut at, the result must equal the image's default regions exactly, order
  // included.
  EXPECT_EQ(r.code, bare->default_code_regions());
  EXPECT_TRUE(r.data.empty());
  auto a64 = Image::load(FIXTURE_DIR "/cfg_a64_static.elf", Architecture::AARCH64);
  CodeRegions q = get_code_regions(*a64, logger());
  EXPECT_EQ(q.code, a64->default_code_regions());
  EXPECT_TRUE(q.data.empty());
}

TEST(CodeRegions, NarrowingSpansTheNamedFunctionsThroughTheNextOne) {
  std::vector<Region> code{{0x1000, 0x2000}};
  // One entry can carry several names for an address, so asking for `b_alias` selects the same
  // function as `b`.
  std::vector<ScopeSymbol> syms{{0x1000, 0x10, {"a"}}, {0x1100, 0x20, {"b", "b_alias"}},
                                {0x1200, 0x8, {"c"}}, {0x1300, 0x8, {"d"}}, {0x1f00, 0x400, {"e"}}};
  using V = std::vector<Region>;
  // b reaches through c up to d's start; a merges with b's span; e is cut at the region end.
  EXPECT_EQ(narrow_code_regions_to_scope(code, {"b_alias"}, syms, logger()), (V{{0x1100, 0x1300}}));
  // Two names still give a single region, from a's start at 0x1000 to the 0x1300 that b alone
  // reaches.
  EXPECT_EQ(narrow_code_regions_to_scope(code, {"a", "b"}, syms, logger()), (V{{0x1000, 0x1300}}));
  // By its size e would end at 0x1f00 + 0x400 = 0x2300, past the code region's end at 0x2000.
  EXPECT_EQ(narrow_code_regions_to_scope(code, {"e"}, syms, logger()), (V{{0x1f00, 0x2000}}));
  // Unlike b's span, which takes in c, this one stops where e, the last entry, starts.
  EXPECT_EQ(narrow_code_regions_to_scope(code, {"d"}, syms, logger()), (V{{0x1300, 0x1f00}}));
  // A scope that matches no symbol selects nothing, whereas the empty scope below leaves the code
  // regions unnarrowed.
  EXPECT_TRUE(narrow_code_regions_to_scope(code, {"nothing"}, syms, logger()).empty());
  // The name is known, but its address 0x1000 lies outside the only code region.
  EXPECT_TRUE(narrow_code_regions_to_scope({{0x5000, 0x6000}}, {"a"}, syms, logger()).empty());
  EXPECT_EQ(narrow_code_regions_to_scope(code, {}, syms, logger()), code);
  EXPECT_TRUE(narrow_code_regions_to_scope({}, {"a"}, syms, logger()).empty());
}

}  // namespace
}  // namespace corvalent::cfg
