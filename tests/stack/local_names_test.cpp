// Same-named local functions: twin headers, aliases and ambiguity warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stack/local_names.h"
#include "stack/report.h"
#include "support/errors.h"

namespace hollenby {
namespace {

using corvalent::Architecture;

using json = nlohmann::ordered_json;

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// The place is the pair of section index and address, so two records given the same `pc` and the
// default section stand for copies folded onto one place.
LocalFunction local(uint64_t pc, const std::string& bare, const std::string& key, uint32_t shndx = 1) {
  return LocalFunction{pc, bare, key, {shndx, pc}};
}

// The records of the twins fixture: a.c/b.c init, a/util.c and b/util.c setup, and tick
// folded from c.c and d.c onto one place.
class TwinsElf : public ::testing::Test {
 protected:
  std::string elf_ = fixture("depth_twins.elf");
  LocalFunctions symbols_ = stb_local_functions(elf_);
};

// The index checks rely on the record order: the `init` pair, the `setup` pair, then the `tick`
// pair. The size is asserted first because indexing past the end would be undefined.
TEST_F(TwinsElf, FixtureRecords) {
  ASSERT_EQ(symbols_.size(), 6u);
  EXPECT_EQ(symbols_[0].prefixed_name, "a.c_init");
  EXPECT_EQ(symbols_[2].prefixed_name, "util.c_setup");
  // two units of one file name: the second by address is told apart as the main analysis does
  EXPECT_EQ(symbols_[3].prefixed_name, "util.c_setup#2");
  // Two keys with one place are what keeps `tick` out of the ambiguity table and lets its copies
  // become aliases in the tests below.
  EXPECT_EQ(symbols_[4].where, symbols_[5].where);
}

TEST_F(TwinsElf, AmbiguityTableCountsPlaces) {
  AmbiguityTable table = ambiguous_locals(symbols_);
  // Only `init` and `setup` qualify. `tick` has two keys too, but both lie at one place, so the
  // bare name still means one piece of code.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("init"), (tsl::ordered_map<std::string, int64_t>{{"a.c_init", 1}, {"b.c_init", 1}}));
  EXPECT_EQ(table.at("setup"), (tsl::ordered_map<std::string, int64_t>{{"util.c_setup", 1}, {"util.c_setup#2", 1}}));
  // counts are by place: three folded copies and one elsewhere are two places
  LocalFunctions folded{local(0x10, "f", "a.c_f"), local(0x10, "f", "b.c_f"), local(0x10, "f", "c.c_f"),
                        local(0x20, "f", "d.c_f")};
  // The first key met at a place speaks for it: 0x10 yields `a.c_f` with a count of 1, not 3, and
  // `b.c_f` and `c.c_f` do not appear. 0x20 adds `d.c_f`.
  EXPECT_EQ(ambiguous_locals(folded).at("f"),
            (tsl::ordered_map<std::string, int64_t>{{"a.c_f", 1}, {"d.c_f", 1}}));
}

TEST_F(TwinsElf, SplitsTwinHeadersOnly) {
  // The headers vary in spacing on purpose. A header that gets renamed loses its trailing blanks
  // but keeps the space or tab after the address, while one left alone keeps its bytes as they
  // were. There are only two `init` records, so the header at 0x300 has none to take; `tick` is
  // one place and `g` has no record at all, however often it is repeated.
  const std::string listing =
      "00000100 <init>:  \n"
      "     100:\tpush {r7, lr}\n"
      "00000200\t<init>:\n"
      "00000300 <init>:\t\n"
      "00000400 <setup>:\n"
      "00000500 <setup>:\n"
      "00000600 <tick>:\n"
      "00000700 <g>:\n"
      "00000800 <g>: \n";
  const std::string expected =
      "00000100 <a.c_init>:\n"
      "     100:\tpush {r7, lr}\n"
      "00000200\t<b.c_init>:\n"
      "00000300 <init>:\t\n"
      "00000400 <util.c_setup>:\n"
      "00000500 <util.c_setup#2>:\n"
      "00000600 <tick>:\n"
      "00000700 <g>:\n"
      "00000800 <g>: \n";
  EXPECT_EQ(split_twin_headers(listing, elf_, &symbols_), expected);
  EXPECT_EQ(split_twin_headers(listing, elf_), expected);  // the records read from the ELF
  EXPECT_EQ(split_twin_headers(listing, "", &symbols_), listing);
  // The records alone do not decide: with the same twins passed in, a Rust image still turns the
  // split off.
  EXPECT_EQ(split_twin_headers(listing, fixture("depth_twins_rust.elf"), &symbols_), listing);
  // Headers that already carry keys match no bare name, so splitting a listing again does not add
  // a second prefix.
  const std::string keyed = "00000100 <a.c_init>:\n00000200 <b.c_init>:\n";
  EXPECT_EQ(split_twin_headers(keyed, elf_, &symbols_), keyed);
}

TEST_F(TwinsElf, AliasTableDropsTwinsAndAddsFoldedCopies) {
  // A bare name becomes an alias only when it means one place. `init` and `setup` mean two, so
  // neither is mapped; `tick` goes to the first key at its place, and the folded `d.c_tick` goes
  // to that same key.
  NameMap aliases = stb_local_aliases(elf_, &symbols_);
  EXPECT_EQ(aliases, (NameMap{{"tick", "c.c_tick"}, {"d.c_tick", "c.c_tick"}}));
  // For a Rust image the same records give each bare name its first key, twins included, and no
  // pair for the folded `d.c_tick`.
  NameMap rust = stb_local_aliases(fixture("depth_twins_rust.elf"), &symbols_);
  EXPECT_EQ(rust, (NameMap{{"init", "a.c_init"}, {"setup", "util.c_setup"}, {"tick", "c.c_tick"}}));
}

TEST(ApplyAliases, FoldedCopiesShareFramesEdgesAndOwner) {
  NameMap aliases{{"init", "a.c_init"}, {"b.c_init", "a.c_init"}};
  // Only `a.c_init` is measured. The other two names receive its 24 bytes and its edge, and
  // `owner` records where the indirect call texts are kept, so that a report on either name can
  // find them.
  FrameSizes frames{{"a.c_init", 24}};
  CallGraph graph{{"a.c_init", {"leaf"}}};
  IndirectWarnings indirect{{"a.c_init", {"indirect call via r3 at instruction 1"}}};
  NameMap owner;
  NameMap alias_of = apply_stb_local_aliases(aliases, frames, graph, &indirect, &owner);
  EXPECT_EQ(alias_of, (NameMap{{"init", "a.c_init"}, {"b.c_init", "a.c_init"}}));
  EXPECT_EQ(frames, (FrameSizes{{"a.c_init", 24}, {"init", 24}, {"b.c_init", 24}}));
  EXPECT_EQ(graph, (CallGraph{{"a.c_init", {"leaf"}}, {"init", {"leaf"}}, {"b.c_init", {"leaf"}}}));
  EXPECT_EQ(owner, (NameMap{{"init", "a.c_init"}, {"b.c_init", "a.c_init"}}));
}

TEST(ApplyAliases, OwnerReachedThroughAnEarlierPair) {
  // Here the measured name is the alias, so the first pair works backwards: `a.c_init` takes its
  // data from `init`. The second pair then finds `a.c_init` filled in and copies from it.
  // `alias_of` keeps that single step, while `owner` goes straight to `init`, the name that holds
  // the warning texts.
  NameMap aliases{{"init", "a.c_init"}, {"b.c_init", "a.c_init"}};
  FrameSizes frames{{"init", 16}};
  CallGraph graph{{"init", {"x"}}};
  IndirectWarnings indirect{{"init", {"indirect call via r2 at instruction 0"}}};
  NameMap owner;
  NameMap alias_of = apply_stb_local_aliases(aliases, frames, graph, &indirect, &owner);
  EXPECT_EQ(owner, (NameMap{{"a.c_init", "init"}, {"b.c_init", "init"}}));
  EXPECT_EQ(alias_of, (NameMap{{"a.c_init", "init"}, {"b.c_init", "a.c_init"}}));

  StackOptions options;
  options.entry_functions = std::vector<std::string>{"b.c_init"};
  // The walk has to follow `b.c_init` to `a.c_init` to `init`, which is why the path starts at
  // `init` and the site carries that name. The site comes second because `x` has no frame and is
  // warned about first.
  json report = build_results(Architecture::ARM_CORTEXM, graph, frames, indirect, options, &owner, &alias_of);
  const json& s = report["stack_analysis"]["b.c_init"];
  EXPECT_EQ(s["worst_case_path"], json({"init", "x"}));
  EXPECT_EQ(s["warnings"][1], "in init: indirect call via r2 at instruction 0");
}

TEST(ApplyAliases, GlobalBesideStaticStaysTwoFunctions) {
  NameMap aliases{{"init", "a.c_init"}};
  // Both names have a frame of their own, so they are different functions and the pair is dropped.
  // Joining them would lose either the 8 or the 32 bytes, and the edge to `g` or to `s`.
  FrameSizes frames{{"init", 8}, {"a.c_init", 32}};
  CallGraph graph{{"init", {"g"}}, {"a.c_init", {"s"}}};
  IndirectWarnings indirect{{"init", {"indirect call via r1 at instruction 0"}}};
  NameMap owner;
  NameMap alias_of = apply_stb_local_aliases(aliases, frames, graph, &indirect, &owner);
  EXPECT_TRUE(alias_of.empty());
  EXPECT_TRUE(owner.empty());
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(graph.at("a.c_init"), std::vector<std::string>{"s"});
}

TEST_F(TwinsElf, AmbiguousEntriesAreWarnedAndCounted) {
  CallGraph graph{{"a.c_init", {}}, {"b.c_init", {}}, {"util.c_setup", {}}};
  FrameSizes frames{{"a.c_init", 8}, {"b.c_init", 8}, {"util.c_setup", 8}};
  StackOptions options;
  // An ambiguous bare name is no function the report can walk.
  options.entry_functions = std::vector<std::string>{"init", "setup", "a.c_init"};
  EXPECT_THROW(build_results(Architecture::ARM_CORTEXM, graph, frames, {}, options), corvalent::CorvalentException);
  // Since such a report cannot be built with these entries, it is written by hand, with the two
  // ambiguous entries already counted as having warnings.
  json report = json::parse(R"j({"stack_analysis": {
      "init": {"warnings": ["unknown callee: init (assumed 64 bytes)"]},
      "setup": {"warnings": ["unknown callee: setup (assumed 64 bytes)"]}, "a.c_init": {"warnings": []}},
      "summary": {"total_functions_analyzed": 3, "functions_with_warnings": 2}})j");
  warn_ambiguous_entries(report, symbols_, frames, elf_);
  const json& sa = report["stack_analysis"];
  // The ambiguity text goes in front of what the entry already had, so the reason is read before
  // its consequence, the assumed 64 bytes.
  EXPECT_EQ(sa["init"]["warnings"][0],
            "init names 2 functions (a.c_init, b.c_init): none of them is measured under it; name one by its key");
  EXPECT_EQ(sa["init"]["warnings"][1], "unknown callee: init (assumed 64 bytes)");
  EXPECT_EQ(sa["setup"]["warnings"][0],
            "setup names 2 functions (util.c_setup, util.c_setup#2): none of them is measured under it; "
            "name one by its key");
  EXPECT_TRUE(sa["a.c_init"]["warnings"].empty());

  // An entry with no warnings of its own joins the count once it is warned about.
  FrameSizes measured{{"a.c_init", 8}, {"b.c_init", 8}};
  // `init` starts with an empty warning list and a count of 0, so the step to 1 can only come from
  // the warning just added.
  json quiet = json::parse(R"({"stack_analysis": {"init": {"warnings": []}},
                               "summary": {"total_functions_analyzed": 1, "functions_with_warnings": 0}})");
  warn_ambiguous_entries(quiet, symbols_, measured, elf_);
  EXPECT_EQ(quiet["stack_analysis"]["init"]["warnings"].size(), 1u);
  EXPECT_EQ(quiet["summary"]["functions_with_warnings"], 1);

  // A measured name, a Rust image or an empty report get nothing.
  FrameSizes with_init{{"init", 8}};
  json named = json::parse(R"({"stack_analysis": {"init": {"warnings": []}}})");
  warn_ambiguous_entries(named, symbols_, with_init, elf_);
  EXPECT_TRUE(named["stack_analysis"]["init"]["warnings"].empty());
  // No frames are passed here, so `init` is unmeasured again and only the Rust image can hold the
  // warning back.
  warn_ambiguous_entries(named, symbols_, {}, fixture("depth_twins_rust.elf"));
  EXPECT_TRUE(named["stack_analysis"]["init"]["warnings"].empty());
  json empty = json::parse(R"({"stack_analysis": null})");
  warn_ambiguous_entries(empty, symbols_, {}, elf_);
  // Indexing a null JSON value by key through a non-const reference would turn it into an object,
  // so this also catches a mere lookup that alters the report.
  EXPECT_TRUE(empty["stack_analysis"].is_null());
}

}  // namespace
}  // namespace hollenby
