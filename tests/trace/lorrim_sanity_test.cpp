// The sanity pass over trace rows: each chain and row rule with its message, the first
// links of contexts, and the cases that must pass.
#include <gtest/gtest.h>

#include "support/errors.h"
#include "trace/lorrim.h"
#include "lorrim_test_util.h"

using namespace lorrim_test;

namespace {

// Writes the links as a trace table, feeds them to one sanity validator and answers the
// verdict of each row until the first rejection.
struct Outcome {
  std::vector<bool> verdicts;
  std::vector<std::string> errors;
};

Outcome run_links(const std::vector<Link>& links, bool with_addresses = true) {
  Scratch scratch;
  const auto path = scratch.dir / "trace32_full_t.csv";
  write_file(path, trace_csv(links, with_addresses));
  Capture capture;
  lorrim::TraceTable table = lorrim::TraceTable::read(path.string());
  lorrim::SanityValidator validator(capture.logger);
  Outcome run;
  for (size_t i = 0; i < table.rows().size(); ++i) {
    bool ok = validator.validate(lorrim::TraceRow(table, i));
    run.verdicts.push_back(ok);
    if (!ok) break;
  }
  run.errors = capture.errors();
  return run;
}

// main -> leaf, then leaf -> main: a valid context of two links.
Link first() { return Link{}; }
Link second() {
  Link l;
  l.idx = "1";
  l.prev = "main";
  l.from = "leaf";
  l.to = "main";
  l.prevc = "c0:lorrim_flow_a64.elf";
  return l;
}

struct Case {
  const char* name;
  std::vector<Link> links;  // the last one is rejected
  std::string reason;
};

}  // namespace

TEST(LorrimSanity, EachRuleRejectsWithItsMessage) {
  std::vector<Case> cases;
  {
    Link start = first();
    start.prev = " _";
    cases.push_back({"context start", {start}, "Invalid context start: { _}/{main}. Expected  _ "});
  }
  {
    Link end = second();
    end.to = "->";
    Link after = second();
    after.idx = "2";
    after.prev = "leaf";
    after.from = "->";
    cases.push_back({"finished", {first(), end, after}, "Unexpected occurrence of -> in the middle of the context"});
  }
  {
    Link l = second();
    l.prev = "other";
    cases.push_back({"prev name", {first(), l}, "Detected mismatch between 'prev_name' and context's last 'from_name'"});
  }
  {
    Link l = second();
    l.from = "other";
    cases.push_back({"from name", {first(), l}, "Detected mismatch between 'from_name' and context's last 'to_name'"});
  }
  {
    Link l = second();
    l.prevc = "c1:x.elf";
    cases.push_back({"prev container",
                     {first(), l},
                     "Previous container 'c1:x.elf' different from last link's s1 container 'c0:lorrim_flow_a64.elf'"});
  }
  {
    Link l = second();
    l.s1c = "c1:x.elf";
    cases.push_back({"s1 container",
                     {first(), l},
                     "s1 container 'c1:x.elf' different from last context's s2 container 'c0:lorrim_flow_a64.elf'"});
  }
  {
    Link l = second();
    l.delta = "-1";
    cases.push_back({"delta", {first(), l}, "Delta -1 value is negative"});
    l.delta = "-0.5";
    cases.push_back({"fractional delta", {first(), l}, "Delta -0.5 value is negative"});
  }
  {
    Link l = second();
    l.cyc = "-3";
    cases.push_back({"cycles", {first(), l}, "Cycles -3 value is negative"});
  }
  {
    Link l = second();
    l.idx = "3";
    cases.push_back({"link index", {first(), l}, "Link index is not incremented for one digit. Was: 0. Is: 3"});
  }
  {
    Link l = second();
    l.from_addr = "1000";
    cases.push_back({"one address cell",
                     {first(), l},
                     "Address ranges error - 'r.from_addr' and 'r.to_addr' should always be either both set or "
                     "both unset"});
  }
  {
    Link l = second();
    l.from_addr = "1000|zz";
    l.to_addr = "100c";
    cases.push_back(
        {"non-hex address", {first(), l}, "Address ranges error - addresses must be numeric: {1000|zz}, {100c}."});
    l.from_addr = "1000|2000";
    cases.push_back(
        {"range count", {first(), l}, "Address ranges error - 'r.from_addr' and 'r.to_addr' range size mismatch"});
  }
  {
    // Chain rules come before the row's own: a wrong name and a negative delta report
    // the name.
    Link l = second();
    l.from = "other";
    l.delta = "-1";
    cases.push_back({"order", {first(), l}, "Detected mismatch between 'from_name' and context's last 'to_name'"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = run_links(c.links);
    ASSERT_EQ(run.verdicts.size(), c.links.size());
    EXPECT_FALSE(run.verdicts.back());
    for (size_t i = 0; i + 1 < run.verdicts.size(); ++i) EXPECT_TRUE(run.verdicts[i]);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0], " SanityValidator validation failed. " + c.reason);
  }
}

// The row's own rules hold for the first link of a context too: a negative delta or
// broken address cells are no more valid there than anywhere else.
TEST(LorrimSanity, FirstLinksAreCheckedForTheirOwnCells) {
  struct FirstCase {
    const char* name;
    Link link;
    std::string reason;
  };
  std::vector<FirstCase> cases;
  Link l = first();
  l.delta = "-2";
  cases.push_back({"delta", l, "Delta -2 value is negative"});
  l = first();
  l.cyc = "-1";
  cases.push_back({"cycles", l, "Cycles -1 value is negative"});
  l = first();
  l.to_addr = "100c";
  cases.push_back({"one cell", l,
                   "Address ranges error - 'r.from_addr' and 'r.to_addr' should always be either both set or both "
                   "unset"});
  l = first();
  l.from_addr = "1000|2000";
  l.to_addr = "100c";
  cases.push_back({"count", l, "Address ranges error - 'r.from_addr' and 'r.to_addr' range size mismatch"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = run_links({c.link});
    ASSERT_EQ(run.verdicts.size(), 1u);
    EXPECT_FALSE(run.verdicts[0]);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0], " SanityValidator validation failed. " + c.reason);
  }
}

TEST(LorrimSanity, AcceptsValidChains) {
  // Zero delta and cycles, both address cells empty, "0x" prefixes, a range end below
  // its start, and the end marker closing the context.
  Link a = first();
  a.from_addr = "0x400000";
  a.to_addr = "0x400008";
  a.idx = "7";  // any index on the first link; the next must follow it
  Link b = second();
  b.idx = "8";
  b.delta = "0";
  b.cyc = "0";
  Link c = second();
  c.idx = "9";
  c.prev = "leaf";
  c.from = "main";
  c.to = "->";
  c.from_addr = "1000|2000";
  c.to_addr = "0ffc|2004";
  Outcome run = run_links({a, b, c});
  EXPECT_EQ(run.verdicts, std::vector<bool>({true, true, true}));
  EXPECT_TRUE(run.errors.empty());

  // Without the address columns the address rules pass.
  run = run_links({first(), second()}, /*with_addresses=*/false);
  EXPECT_EQ(run.verdicts, std::vector<bool>({true, true}));
}

TEST(LorrimSanity, ContextsAreKeyedByTheirWholePathText) {
  // Paths 4 and 7 each have a context 12: two chains, each judged on its own. Path 4's
  // end marker does not end path 7's context, and a row of path 7 that continues path 4's
  // chain is rejected.
  Link a = first();
  a.path = "4_12";
  Link b = first();
  b.path = "7_12";
  b.from = "leaf";
  b.to = "main";
  Link a1 = second();
  a1.path = "4_12";
  a1.to = "->";
  Link b1 = second();
  b1.path = "7_12";
  b1.prev = "leaf";
  b1.from = "main";
  b1.to = "->";
  Outcome run = run_links({a, b, a1, b1});
  EXPECT_EQ(run.verdicts, std::vector<bool>({true, true, true, true}));
  EXPECT_TRUE(run.errors.empty());

  Link wrong = second();  // continues path 4's chain, but is a row of path 7
  wrong.path = "7_12";
  run = run_links({a, b, wrong});
  EXPECT_EQ(run.verdicts, std::vector<bool>({true, true, false}));
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0],
            " SanityValidator validation failed. Detected mismatch between 'prev_name' and context's last 'from_name'");

  // Interleaved contexts of one path each keep their own chain.
  Link x0 = first();
  Link y0 = first();
  y0.path = "p_1";
  Link x1 = second();
  Link y1 = second();
  y1.path = "p_1";
  run = run_links({x0, y0, x1, y1});
  EXPECT_EQ(run.verdicts, std::vector<bool>({true, true, true, true}));
}

TEST(LorrimSanity, UnreadableNumbersAreInputErrors) {
  for (const char* path : {"p_", "p_x"}) {
    Link l = first();
    l.path = path;
    EXPECT_THROW(run_links({l}), corvalent::CorvalentException) << path;
  }
  Link l = first();
  l.idx = "one";
  EXPECT_THROW(run_links({l}), corvalent::CorvalentException);
  EXPECT_EQ(lorrim::context_number("12"), 12);
  EXPECT_EQ(lorrim::context_number("a_b_3"), 3);
}

TEST(LorrimSanity, FatalErrorNamesTheElf) {
  Capture capture;
  lorrim::BaseValidator::fatal_error(capture.logger, "ExecutionValidator", "Incorrect trace data flow", "/b/a.elf");
  lorrim::BaseValidator::fatal_error(capture.logger, "SanityValidator", "r");
  EXPECT_EQ(capture.errors(), std::vector<std::string>({"/b/a.elf | ExecutionValidator validation failed. Incorrect "
                                                        "trace data flow",
                                                        " SanityValidator validation failed. r"}));
}
