// Batch demangling through c++filt and rustfilt, with fake tools for their failures, and
// the Rust keys of whole managers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/subprocess.h"
#include "symbols/symbol_manager.h"
#include "test_support.h"

namespace corvalent {
namespace {

using symtest::Captured;
using symtest::open_fixture;
using symtest::PathOverride;
using symtest::value_of;
using symtest::write_tool;

// The ELF file stays owned by fx and the manager gets a raw pointer to it, so fx should outlive
// the manager that is returned.
std::unique_ptr<SymbolManager> build(const symtest::Opened& fx, Captured& cap,
                                     bool caller_demangles = false) {
  return std::make_unique<SymbolManager>(fx.elf.get(), nullptr, "", *fx.info, caller_demangles,
                                         cap.logger);
}

// The real c++filt is looked up in SetUp, before a test puts its own script of that name on the
// path. The scripts call it through the stored path; by bare name they would find themselves.
// Without a real tool the assertion in SetUp stops the test.
class CxxDemangling : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = open_fixture("cxx_app.elf");
    real_cxxfilt = support::which("c++filt");
    ASSERT_FALSE(real_cxxfilt.empty());
    tools = symtest::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove_all(tools); }
  // Symbols are keyed by address, so the mangled name is first turned into its value in the ELF
  // file. at() throws when no symbol sits there. The reference points into the manager and must
  // not be used after it is gone.
  const ELFSymbol& at(const SymbolManager& m, const std::string& name) {
    return *m.elf_symbols().at(value_of(*fx.elf, name));
  }
  symtest::Opened fx;
  std::string real_cxxfilt;
  std::string tools;
};

TEST_F(CxxDemangling, TemplatesAndOperatorsThroughCxxfilt) {
  Captured cap("cxx_real");
  auto m = build(fx, cap);
  const ELFSymbol& twice = at(*m, "_ZN2ns5twiceIiEET_S1_");
  EXPECT_EQ(twice.demangled_name(), "ns::twice<int>");
  EXPECT_EQ(twice.short_name(), "twice<int>");
  EXPECT_EQ(twice.namespace_(), "ns");
  // The second form keeps the parameter list and, for a template, the return type. The record's
  // own names above come from the form without both.
  EXPECT_EQ(m->get_demangled_name("_ZN2ns5twiceIiEET_S1_", false), "int ns::twice<int>(int)");
  const ELFSymbol& less = at(*m, "_ZNK2ns1AltERKS0_");
  EXPECT_EQ(less.demangled_name(), "ns::A::operator<");
  EXPECT_EQ(less.short_name(), "operator<");
  EXPECT_EQ(less.namespace_(), "ns::A");
  // Operator names contain the very characters that otherwise open template arguments or
  // parameters. A plain cut at "<" or "(" would leave just "operator" here.
  EXPECT_EQ(at(*m, "_ZN2ns1AlsEi").short_name(), "operator<<");
  EXPECT_EQ(at(*m, "_ZNK2ns1AclEi").short_name(), "operator()");
  EXPECT_EQ(at(*m, "_Z3usei").demangled_name(), "use");
  EXPECT_EQ(at(*m, "_Z3usei").name_id(), "_Z3usei");
  EXPECT_EQ(cap.count("c++filt not found, using cxxfilt Python package"), 0u);
  // A name the demanglers give back as it is keeps no entry: its forms are the name.
  EXPECT_TRUE(m->mangled_to_demangled().contains("_Z3usei"));
  EXPECT_FALSE(m->mangled_to_demangled().contains("_start"));
  const ELFSymbol& start = at(*m, "_start");
  EXPECT_EQ(start.demangled_name(), "_start");
  EXPECT_EQ(start.short_name(), "_start");
  EXPECT_EQ(m->get_demangled_name("_start", false), "_start");
}

// The reference manager is built while the real tool can be found, the other one while it can't.
// The block ends the path override as soon as that second build is done.
TEST_F(CxxDemangling, InProcessFallbackAgreesWithCxxfilt) {
  Captured cap_real("cxx_ref"), cap("cxx_fallback");
  auto reference = build(fx, cap_real);
  std::unique_ptr<SymbolManager> m;
  {
    PathOverride only_empty(tools, true);
    m = build(fx, cap);
  }
  EXPECT_TRUE(cap.has("c++filt not found, using cxxfilt Python package", logging::INFO));
  // Equal sizes are required first, because the loop below only looks from the reference into the
  // other map and would not notice extra entries there.
  ASSERT_EQ(m->mangled_to_demangled().size(), reference->mangled_to_demangled().size());
  for (const auto& [name, forms] : reference->mangled_to_demangled()) {
    if (name.rfind("_Z", 0) != 0) continue;
    EXPECT_EQ(m->mangled_to_demangled().at(name).first, forms.first) << name;
    // c++filt -p also drops a function template's return type; the parameter cut keeps it.
    if (name.find("twice") != std::string::npos) {
      // For twice<int> the full form is "int ns::twice<int>(int)". Cut at the first "(" it gives
      // "int ns::twice<int>", while c++filt -p gives "ns::twice<int>", so this name can't be
      // compared with forms.second.
      EXPECT_EQ(m->mangled_to_demangled().at(name).second, forms.first.substr(0, forms.first.find('('))) << name;
      continue;
    }
    EXPECT_EQ(m->mangled_to_demangled().at(name).second, forms.second) << name;
  }
}

TEST_F(CxxDemangling, RejectedDashRIsRetriedWithout) {
  // The script refuses any call that has -r among its arguments and passes all others on to the
  // real tool. The refusal must lead to a second call without the flag, and that must not be
  // logged as an error.
  write_tool(tools, "c++filt",
             "for a in \"$@\"; do [ \"$a\" = -r ] && exit 1; done\nexec " + real_cxxfilt + " \"$@\"");
  PathOverride path(tools);
  Captured cap("cxx_nor");
  auto m = build(fx, cap);
  EXPECT_EQ(at(*m, "_ZNK2ns1AltERKS0_").demangled_name(), "ns::A::operator<");
  EXPECT_TRUE(cap.handler->messages(logging::ERROR).empty());
}

TEST_F(CxxDemangling, FailuresFallBackToTheLibrary) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The three scripts fail at different points: on every call, only on the call with -p for names
  // without parameters, and without a bad exit code. In the last one sed drops the first line, and
  // the pipeline's status is that of sed, so only the number of names gives it away.
  const Case cases[] = {
      {"exit 2", "c++filt failed. Code: 2; using cxxfilt Python package"},
      {"for a in \"$@\"; do [ \"$a\" = -p ] && exit 3; done\nexec " + real_cxxfilt + " \"$@\"",
       "c++filt failed (noargs). Code: 3; using cxxfilt Python package"},
      {real_cxxfilt + " \"$@\" | sed 1d",
       "Number of demangled symbols mismatch; using cxxfilt Python package"},
  };
  for (const auto& c : cases) {
    write_tool(tools, "c++filt", c.body);
    PathOverride path(tools);
    Captured cap("cxx_fail");
    // The cases use the same logger name, so the records are emptied before the build and the
    // message found belongs to this case.
    cap.handler->clear();
    auto m = build(fx, cap);
    EXPECT_TRUE(cap.has(c.message, logging::ERROR)) << c.message;
    EXPECT_EQ(at(*m, "_ZNK2ns1AltERKS0_").demangled_name(), "ns::A::operator<") << c.message;
  }
}

TEST_F(CxxDemangling, ALineWiseDemanglerIsRunAgainWithLineFeeds) {
  // This c++filt knows no name separator but the line feed: the batch comes back as one
  // line, so the names go again one a line, and the answer is the real tool's.
  std::string calls = tools + "/calls";
  // Each call adds a line to the calls file before the names are read. tr then turns the vertical
  // tab (octal 013) into "@", so names joined by it reach the real tool as one line.
  write_tool(tools, "c++filt",
             "echo run >> " + calls + "\ntr '\\013' '@' | " + real_cxxfilt + " \"$@\"");
  Captured cap_real("cxx_lines_ref"), cap("cxx_lines");
  // The reference is built before the path changes, so its calls go to the real tool and aren't
  // counted in the calls file.
  auto reference = build(fx, cap_real);
  PathOverride path(tools);
  auto m = build(fx, cap);
  EXPECT_TRUE(cap.handler->messages(logging::ERROR).empty());
  EXPECT_EQ(m->mangled_to_demangled(), reference->mangled_to_demangled());
  EXPECT_EQ(at(*m, "_ZNK2ns1AltERKS0_").demangled_name(), "ns::A::operator<");
  std::ifstream in(calls);
  size_t runs = 0;
  for (std::string line; std::getline(in, line);) ++runs;
  EXPECT_EQ(runs, 4u);  // with and without parameters, batched and then one a line
}

// ---------------------------------------------------------------------------------------
// Rust

class RustManager : public ::testing::Test {
 protected:
  // Rust tests share one ELF file that holds colliding and unique names. Each test has its own
  // tools folder, which stays empty unless the test writes a rustfilt into it.
  void SetUp() override {
    fx = open_fixture("rust_names.elf");
    tools = symtest::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove_all(tools); }
  // As in the C++ tests, the lookup goes from name to address to symbol, and the result lives only
  // as long as the manager.
  const ELFSymbol& at(const SymbolManager& m, const std::string& name) {
    return *m.elf_symbols().at(value_of(*fx.elf, name));
  }
  symtest::Opened fx;
  std::string tools;
};

TEST_F(RustManager, KeysSurviveRebuildsExceptWhereTheyCollide) {
  ASSERT_FALSE(support::which("rustfilt").empty());
  Captured cap("rust_real");
  auto m = build(fx, cap);
  EXPECT_TRUE(m->is_rust());
  EXPECT_TRUE(cap.has("rust elf", logging::INFO));
  // Two instantiations of one generic keep their hashes.
  EXPECT_EQ(at(*m, "_ZN4test5twice17h1111111111111111E").name_id(),
            "_ZN4test5twice17h1111111111111111E");
  // Without the hash both names would become _ZN4test5twice and the two functions couldn't be told
  // apart, so both keep the full form, not just the second.
  EXPECT_EQ(at(*m, "_ZN4test5twice17h2222222222222222E").name_id(),
            "_ZN4test5twice17h2222222222222222E");
  // One function in two codegen units: one key without hash.
  EXPECT_EQ(at(*m, "_ZN4test6helper17h4444444444444444E.b1a2-cgu.0").name_id(), "_ZN4test6helper");
  EXPECT_EQ(at(*m, "_ZN4test6helper17h4444444444444444E.b1a2-cgu.3").name_id(), "_ZN4test6helper");
  // A defined function whose key an import shares keeps its hash.
  EXPECT_EQ(at(*m, "_ZN4test5other17h6666666666666666E").name_id(),
            "_ZN4test5other17h6666666666666666E");
  EXPECT_EQ(at(*m, "_ZN4test4main17h3333333333333333E").name_id(), "_ZN4test4main");
  // The set holds the keys without hash that turned out to be shared, not the full names that
  // replaced them. "helper" isn't in it, since its two symbols carry the same hash.
  EXPECT_EQ(m->rust_hashed_keys(),
            (tsl::ordered_set<std::string>{"_ZN4test5twice", "_ZN4test5other"}));
  // Until keys are shared between managers, the ones in effect are the manager's own.
  EXPECT_EQ(m->rust_keys_in_effect(), m->rust_hashed_keys());
  EXPECT_EQ(at(*m, "_ZN4test4main17h3333333333333333E").demangled_name(), "test::main");
  EXPECT_EQ(at(*m, "_ZN4test4main17h3333333333333333E").short_name(), "main");
  EXPECT_EQ(at(*m, "_ZN4test4main17h3333333333333333E").namespace_(), "test");
}

TEST_F(RustManager, FailedRustfiltFallsBackToTheInProcessDemangler) {
  // The first body fails by its exit code. The second ends well but returns one line more than it
  // was given, so it is caught by the count. Each gives one of the two messages accepted below.
  for (const std::string body : {"exit 1", "cat; echo extra"}) {
    write_tool(tools, "rustfilt", body);
    PathOverride path(tools);
    Captured cap("rust_fail");
    cap.handler->clear();
    auto m = build(fx, cap);
    EXPECT_TRUE(cap.has("rustfilt failed. Code: 1", logging::ERROR) ||
                cap.has("Number of demangled symbols mismatch (rust)", logging::ERROR))
        << body;
    const ELFSymbol& main_fn = at(*m, "_ZN4test4main17h3333333333333333E");
    // The in-process demangler treats the hash as one more part of the path: "17h3333333333333333"
    // is a part of 17 characters, "h" and 16 hex digits. The short name must skip it, or every
    // function would be named after its hash.
    EXPECT_EQ(main_fn.demangled_name(), "test::main::h3333333333333333") << body;
    EXPECT_EQ(main_fn.short_name(), "main") << body;
  }
}

TEST_F(RustManager, TheDemanglersMessagesComeBeforeThePasses) {
  // The pass runs beside rustfilt, but reports after it, as one step after the other.
  write_tool(tools, "rustfilt", "exit 3");
  PathOverride path(tools);
  Captured cap("rust_order");
  auto m = build(fx, cap);
  std::vector<std::string> messages = cap.handler->messages();
  // Gives the position of a message, or messages.size() when it isn't there.
  auto at_message = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  auto rust = at_message("rust elf");
  auto failed = at_message("rustfilt failed. Code: 3");
  auto unresolved = at_message("unresolved external symbol: _ZN4test5other17h7777777777777777E");
  // This check also covers the two messages before it. A missing one would have the position
  // messages.size(), which can't be less than that of "unresolved", so the comparisons below would
  // fail.
  ASSERT_LT(unresolved, static_cast<std::ptrdiff_t>(messages.size()));
  EXPECT_LT(rust, failed);
  EXPECT_LT(failed, unresolved);
}

TEST_F(RustManager, MissingRustfiltIsQuietWhenTheCallerDemangles) {
  PathOverride only_empty(tools, true);
  Captured cap("rust_missing");
  // When the caller demangles, the missing tool is logged at DEBUG, otherwise at WARNING as in the
  // second build. The names are demangled in process here too, and so keep their hash.
  auto m = build(fx, cap, true);
  EXPECT_TRUE(cap.has("rustfilt not found, falling back to cxxfilt", logging::DEBUG));
  EXPECT_EQ(at(*m, "_ZN4test4main17h3333333333333333E").demangled_name(),
            "test::main::h3333333333333333");
  Captured cap2("rust_missing_warn");
  auto loud = build(fx, cap2, false);
  EXPECT_TRUE(cap2.has("rustfilt not found, falling back to cxxfilt", logging::WARNING));
}

TEST_F(RustManager, SharedKeysMakeBuildsAgree) {
  auto base_fx = open_fixture("rust_single.elf");
  Captured cap("rust_share");
  auto base = build(base_fx, cap);
  auto next = build(fx, cap);
  EXPECT_TRUE(base->rust_hashed_keys().empty());
  // The address is looked up in the file of the base build, since the same function may lie
  // elsewhere in the other one.
  uint64_t twice = value_of(*base_fx.elf, "_ZN4test5twice17h1111111111111111E");
  EXPECT_EQ(base->elf_symbols().at(twice)->name_id(), "_ZN4test5twice");

  // Here "twice" exists once in the base build and twice in the next. Alone, the base would use
  // the short key and the next the hashed one, and the same function would not match. After
  // sharing, the base uses the hashed key too, while its own set of collisions stays empty.
  SymbolManager::share_rust_keys({base.get(), next.get()});
  EXPECT_EQ(base->elf_symbols().at(twice)->name_id(), "_ZN4test5twice17h1111111111111111E");
  EXPECT_TRUE(base->rust_hashed_keys().empty());
  EXPECT_EQ(base->rust_keys_in_effect(), next->rust_hashed_keys());
  EXPECT_EQ(next->rust_keys_in_effect(), next->rust_hashed_keys());

  // A non-Rust manager neither contributes nor changes.
  auto cm = open_fixture("sym_cm.elf");
  Captured cap_cm("rust_share_cm");
  auto plain = build(cm, cap_cm);
  // The base has keys in effect by now, so an empty set for the plain manager shows that they are
  // not passed on to it.
  SymbolManager::share_rust_keys({plain.get(), base.get()});
  EXPECT_TRUE(plain->rust_keys_in_effect().empty());
}

}  // namespace
}  // namespace corvalent
