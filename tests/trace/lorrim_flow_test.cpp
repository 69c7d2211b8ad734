// The execution pass on the AArch64 fixture: a whole traced run replayed from one state,
// the recovery rules after returns and indirect calls (pointer-authenticated ones too),
// the failures with their messages, manual hooks, and whole bundles with rows broken in
// each way the passes must report. Addresses come from the fixture's own symbols.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <functional>

#include "support/errors.h"
#include "support/utility_cache.h"
#include "trace/lorrim.h"
#include "lorrim_run_util.h"

using namespace lorrim_test;

namespace {

const fs::path kElf = kFlowElf;
const fs::path kPie = fs::path(FIXTURE_DIR) / "lorrim_flow_a64_pie.elf";

// The models this test program caches go to a folder of its own.
struct CacheDir {
  fs::path dir = fs::temp_directory_path() / ("lorrim_flow_cache_" + std::to_string(::getpid()));
  CacheDir() { use(); }
  ~CacheDir() { fs::remove_all(dir); }
  void use() const { ::setenv("CORVALENT_CACHE_DIR", dir.c_str(), 1); }
};
const CacheDir kCacheDir;

struct Replay {
  bool ok;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> printed;
  size_t progressed;
};

Replay replay(const std::vector<uint64_t>& addrs, const fs::path& elf = kElf,
              const lorrim::ExecutionValidator::HookTable& hooks = {}) {
  Capture capture;
  lorrim::ExecutionValidator v(elf.string(), false, corvalent::Architecture::AARCH64, capture.logger, hooks);
  lorrim::Progress progress("p", addrs.size());
  const bool ok = v.validate("p_0", addrs, &progress);
  std::vector<std::string> warnings;
  for (const auto& r : capture.handler->records())
    if (r.level == logging::WARNING) warnings.push_back(r.message);
  return {ok, capture.errors(), warnings, v.stdout_lines(), progress.completed()};
}

std::string failed(const std::string& reason) {
  return kElf.string() + " | ExecutionValidator validation failed. " + reason;
}

}  // namespace

TEST(LorrimFlow, WholeRunIsReplayedFromOneState) {
  const Symbols s = symbols_of(kElf);
  const uint64_t m = s.main;
  // Calls and returns, the call through a register, the non-leaf function's signed frame
  // and authenticated return, two loop turns, and the authenticated indirect call.
  const std::vector<uint64_t> run = {
      m, m + 4, m + 8, s.leaf, s.leaf + 4, m + 12, m + 16, s.target, s.target + 4, m + 20,
      s.nonleaf, s.nonleaf + 4, s.nonleaf + 8, s.leaf, s.leaf + 4, s.nonleaf + 12, s.nonleaf + 16, m + 24,
      s.count, s.count + 4, s.count + 8, s.count + 4, s.count + 8, s.count + 12, m + 28, m + 32,
      s.target, s.target + 4, m + 36, m + 40};
  Replay r = replay(run);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.printed.empty());  // no recovery was needed
  EXPECT_EQ(r.progressed, run.size());

  // The position-independent build replays at the addresses written in it.
  const Symbols p = symbols_of(kPie);
  r = replay({p.main, p.main + 4, p.main + 8, p.leaf, p.leaf + 4, p.main + 12}, kPie);
  EXPECT_TRUE(r.ok);
}

TEST(LorrimFlow, ReturnsAreRecoveredAgainstTheCallerOfTheReturningFunction) {
  const Symbols s = symbols_of(kElf);
  // A context that starts inside leaf knows no return address: the return to just after
  // main's call of leaf is accepted, because main calls leaf there.
  Replay r = replay({s.leaf, s.leaf + 4, s.main + 12, s.main + 16});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.progressed, 4u);  // the recovered address counts once

  // Returning from leaf to just after main's call of nonleaf is no return of leaf.
  r = replay({s.leaf, s.leaf + 4, s.main + 24});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errors, std::vector<std::string>(
                          {failed("Failed to recover incorrect data flow. Returning function never calls traced "
                                  "function."),
                           failed("Incorrect trace data flow")}));

  // Returning to just after a call whose callee handed over by tail calls: to the start
  // of leaf (outer, handoff), past the start of body (outer_mid, hop, as glibc's `_setjmp`
  // does), through a pointer read from writable memory (outer_ptr, via_ptr: `br x16`,
  // whose targets are not all known).
  auto image = corvalent::cfg::Image::load(kElf.string(), corvalent::Architecture::AARCH64);
  auto symbol = [&](const std::string& name) {
    for (const auto& sym : image->symbols())
      if (sym.name == name) return sym.addr;
    ADD_FAILURE() << "no symbol " << name;
    return uint64_t{0};
  };
  const uint64_t outer = symbol("outer"), outer_mid = symbol("outer_mid"), body = symbol("body"),
                 outer_ptr = symbol("outer_ptr"), via_ptr = symbol("via_ptr");
  for (const std::vector<uint64_t>& run :
       {std::vector<uint64_t>{s.leaf, s.leaf + 4, outer + 8, outer + 12},
        std::vector<uint64_t>{body + 4, body + 8, outer_mid + 8, outer_mid + 12},
        std::vector<uint64_t>{via_ptr, via_ptr + 4, via_ptr + 8, s.leaf, s.leaf + 4, outer_ptr + 8, outer_ptr + 12}}) {
    r = replay(run);
    EXPECT_TRUE(r.ok) << hex(run.front()) << ": " << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_TRUE(r.errors.empty());
  }
  // A switch's jump goes to the case the CFG read from its table.
  const uint64_t pick = symbol("pick");
  r = replay({pick, pick + 4, pick + 8, pick + 12, pick + 16, pick + 20, pick + 24, pick + 28, pick + 40, pick + 44});
  EXPECT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_TRUE(r.warnings.empty());

  // Returning into a function that calls nothing.
  r = replay({s.leaf, s.leaf + 4, s.count + 4});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errors,
            std::vector<std::string>({failed("Failed to recover incorrect data flow. Returning to function with no "
                                             "calls. Prev trace addr: " +
                                             hex(s.leaf + 4) + ". Curr trace addr: " + hex(s.count + 4) + "."),
                                      failed("Incorrect trace data flow")}));

  // Returning below every function.
  r = replay({s.leaf, s.leaf + 4, 0x1000});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errors, std::vector<std::string>({failed("Failed to recover incorrect data flow: Missing current function"),
                                                failed("Incorrect trace data flow")}));
}

TEST(LorrimFlow, PointerAuthenticatedReturnsAndCallsAreRecovered) {
  const Symbols s = symbols_of(kElf);
  // retaa from a frame whose saved return address the context never saw.
  Replay r = replay({s.nonleaf + 12, s.nonleaf + 16, s.main + 24});
  EXPECT_TRUE(r.ok) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_TRUE(r.warnings.empty());
  // blraa through a register the context never saw.
  r = replay({s.main + 32, s.target, s.target + 4});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.printed,
            std::vector<std::string>({"Encountered an indirect call. Assuming target resolution is correct."}));
  // The plain forms.
  r = replay({s.main + 16, s.target, s.target + 4});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.printed.size(), 1u);
}

TEST(LorrimFlow, ImpossibleTransitionsAndBadStartsFail) {
  const Symbols s = symbols_of(kElf);
  // A jump after an ordinary instruction: no rule can accept it.
  Replay r = replay({s.main, s.main + 8});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.warnings, std::vector<std::string>({"Manual validation required. If the trace appears correct, proceed "
                                                  "with hooking. Path: p_0. Elf: " +
                                                  kElf.string() + ". Addrs: " + hex(s.main) + " -> " +
                                                  hex(s.main + 8)}));
  EXPECT_EQ(r.errors, std::vector<std::string>({failed("Incorrect trace data flow")}));
  EXPECT_EQ(r.progressed, 1u);

  // A first address where nothing decodes.
  r = replay({0x10});
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_TRUE(r.errors[0].starts_with(kElf.string() + " | ExecutionValidator validation failed. Error: "));
  EXPECT_NE(r.errors[0].find("State: <State @ 0x10>. Addr: 0x10. Next: [<State @ 0x10>]. Elf: "), std::string::npos)
      << r.errors[0];
  EXPECT_EQ(r.errors[1], failed("Invalid first trace address."));

  // An indirect call "to" an address where nothing decodes: the recovery is tried once,
  // then the check ends.
  r = replay({s.main + 16, 0x10, 0x14});
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[1], failed("Incorrect trace data flow"));

  // No addresses: a warning and a pass.
  r = replay({});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.warnings, std::vector<std::string>({"No trace addresses for path: p_0. elf: " + kElf.string()}));
}

TEST(LorrimFlow, ManualHooksContinueAtTheMappedAddress) {
  const Symbols s = symbols_of(kElf);
  lorrim::ExecutionValidator::HookTable hooks;
  hooks[utility::hash_file_xxh128(kElf.string())][s.main + 4] = s.main + 12;
  Replay r = replay({s.main, s.main + 4, s.main + 12, s.main + 16}, kElf, hooks);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.printed, std::vector<std::string>({"Using manually hooked states. <State @ " + hex(s.main + 4) +
                                                 "> -> <State @ " + hex(s.main + 12) + ">."}));
  // Another ELF content gets no hook.
  hooks.clear();
  hooks["00000000000000000000000000000000"][s.main + 4] = s.main + 12;
  r = replay({s.main, s.main + 4, s.main + 12}, kElf, hooks);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.printed.empty());
}

TEST(LorrimFlow, ModelsAreCachedPerElfContent) {
  Scratch scratch;
  ::setenv("CORVALENT_CACHE_DIR", (scratch.dir / "cache").c_str(), 1);
  fs::copy_file(kElf, scratch.dir / "copy.elf");
  const fs::path cache = scratch.dir / "cache" / "validator" / (utility::hash_file_xxh128(kElf.string()) + ".pkl");
  {
    Capture capture;
    lorrim::ExecutionValidator v(kElf.string(), false, corvalent::Architecture::AARCH64, capture.logger);
    EXPECT_EQ(capture.all(), std::vector<std::string>({"Generating CFG for lorrim_flow_a64.elf"}));
    EXPECT_TRUE(fs::exists(cache));
  }
  {
    Capture capture;
    lorrim::ExecutionValidator v((scratch.dir / "copy.elf").string(), false, corvalent::Architecture::AARCH64, capture.logger);
    EXPECT_EQ(capture.all(), std::vector<std::string>({"Loading CFG for copy.elf"}));
    const Symbols s = symbols_of(kElf);
    lorrim::Progress progress("p", 0);
    EXPECT_TRUE(v.validate("p_0", {s.leaf, s.leaf + 4, s.main + 12}, &progress));  // call sites came back
  }
  // A damaged cache file is rebuilt, not trusted.
  write_file(cache, "damaged");
  {
    Capture capture;
    lorrim::ExecutionValidator v(kElf.string(), false, corvalent::Architecture::AARCH64, capture.logger);
    EXPECT_EQ(capture.all(), std::vector<std::string>({"Generating CFG for lorrim_flow_a64.elf"}));
  }
  kCacheDir.use();
}

TEST(LorrimFlow, MissingElfIsAnError) {
  Capture capture;
  try {
    lorrim::ExecutionValidator v("/nonexistent/a.elf", false, corvalent::Architecture::AARCH64, capture.logger);
    FAIL();
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.message, "ExecutionValidator initialization failed. ELF does not exist: /nonexistent/a.elf.");
  }
  EXPECT_THROW(lorrim::ExecutionValidator(FIXTURE_DIR, false, corvalent::Architecture::AARCH64, capture.logger),
               corvalent::CorvalentException);
}

TEST(LorrimFlow, BundleValidatesCleanAndEachBreakIsReported) {
  const Symbols s = symbols_of(kElf);
  Scratch scratch;
  const fs::path bundle = scratch.dir / "bundle";
  write_file(bundle / "trace32_full_t.csv", trace_csv(run_links(s)));
  fs::create_directories(bundle / "symbols");
  fs::copy_file(kElf, bundle / "symbols" / "lorrim_flow_a64.elf");
  BundleRun clean = validate_bundle_dir(bundle);
  EXPECT_TRUE(clean.ok);
  EXPECT_TRUE(clean.errors.empty()) << clean.errors[0];
  EXPECT_EQ(std::vector<std::string>(clean.info.begin() + 1, clean.info.end()),
            std::vector<std::string>({"Sanity Validation Completed Successfully", "Preparing Execution Validators",
                                      "Running Execution Validation", "Execution Validation Completed Successfully"}));
  expect_each_break_reported(bundle, "trace32_full_t.csv", s);
}
