/*
 * Checks the text rules that turn raw symbol names into display names and keys, and the symbol
 * record that holds the results. It works on literal strings and hand-built records and opens no
 * ELF file. The rules meet in the record: its key comes from the address and the first name, while
 * its name id may take an object prefix and lose a Rust hash. Tables of cases print their input on
 * failure, so a broken rule can be traced to its row.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "symbols/elf_symbol.h"
#include "symbols/symbol_manager.h"
#include "support/utility_symbols.h"
#include "symbols/utility_elf_symbols.h"
#include "test_support.h"

namespace corvalent {
namespace {

using symtest::Captured;

// What follows the parameter list, such as "const", goes with it. Parentheses inside template
// arguments, in "(anonymous namespace)" and in "operator()" are part of the name and stay. Of two
// groups in a row only the last is cut, so "f(a)(b)" gives "f(a)". Unbalanced text like ")(" comes
// back unchanged.
TEST(StripFunctionParams, CutsTheParameterListOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"foo(int)", "foo"},
      {"foo()", "foo"},
      {"ns::Foo::bar(int, char const*) const", "ns::Foo::bar"},
      {"void foo<int>(int)", "void foo<int>"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)",
       "std::vector<int, std::allocator<int> >::push_back"},
      {"foo<(anonymous namespace)::X>(int)", "foo<(anonymous namespace)::X>"},
      {"(anonymous namespace)::foo(int)", "(anonymous namespace)::foo"},
      {"(anonymous namespace)::foo", "(anonymous namespace)::foo"},
      {"bool operator<(A const&, A const&)", "bool operator<"},
      {"operator<<(std::ostream&, A const&)", "operator<<"},
      {"A::operator<=>(A const&) const", "A::operator<=>"},
      {"A::operator()(int)", "A::operator()"},
      {"A::operator()", "A::operator()"},
      {"A::operator->()", "A::operator->"},
      {"A::operator>(A const&)", "A::operator>"},
      {"myoperator(int)", "myoperator(int)"},
      {"void (*signal(int, void (*)(int)))(int)", "void (*signal(int, void (*)(int)))"},
      {"f(a)(b)", "f(a)"},
      {"foo(int)::bar", "foo"},
      {"main", "main"},
      {")(", ")("},
  };
  for (const auto& c : cases) EXPECT_EQ(SymbolManager::_strip_function_params(c.in), c.out) << c.in;
}

// The text must end in "operator", and no letter, digit or underscore may stand right before it.
// "A::operator" passes because of the colon, while "x1operator" and "operators" are ordinary
// identifiers.
TEST(StripFunctionParams, OperatorKeyword) {
  for (const char* yes : {"operator", "A::operator", "bool operator"})
    EXPECT_TRUE(SymbolManager::_is_operator_keyword(yes)) << yes;
  for (const char* no : {"myoperator", "my_operator", "operators", "x1operator"})
    EXPECT_FALSE(SymbolManager::_is_operator_keyword(no)) << no;
}

// The full name comes first, followed by what remains after cutting at each "@" from right to
// left. A double "@" therefore gives a step that still ends in one, "foo@", and a leading "@" ends
// in an empty string that callers must expect.
TEST(MatchingSymbolNames, CutAtEachAt) {
  using V = std::vector<std::string>;
  EXPECT_EQ(get_matching_symbol_names("memcpy"), V{"memcpy"});
  EXPECT_EQ(get_matching_symbol_names("memcpy@plt"), (V{"memcpy@plt", "memcpy"}));
  EXPECT_EQ(get_matching_symbol_names("foo@@VER_1"), (V{"foo@@VER_1", "foo@", "foo"}));
  EXPECT_EQ(get_matching_symbol_names("a@b@c"), (V{"a@b@c", "a@b", "a"}));
  EXPECT_EQ(get_matching_symbol_names("@x"), (V{"@x", ""}));
}

// A hash counts only as "17h", 16 hex digits and "E"; "17hxyzE" is left alone. Dropping it also
// drops the closing "E". A suffix like ".b1a2-cgu.0" is removed even when the hash is kept, and
// also in the middle of a name: "x.7f3a-cgu.12.y.b00-cgu.3" becomes "x.y".
TEST(RustNames, Normalisation) {
  struct Case {
    const char* in;
    bool keep_hash;
    const char* out;
  };
  const Case cases[] = {
      {"_ZN4core3fmt5write17h0123456789abcdefE", false, "_ZN4core3fmt5write"},
      {"_ZN4core3fmt5write17h0123456789abcdefE", true, "_ZN4core3fmt5write17h0123456789abcdefE"},
      {"_ZN4test3foo$LT$T$GT$17h0123456789abcdefE", false, "_ZN4test3foo$LT$T$GT"},
      {"plain_name", false, "plain_name"},
      {"plain_name", true, "plain_name"},
      {"_ZN1a1b17h0000000000000001E.b1a2-cgu.0", false, "_ZN1a1b"},
      {"_ZN1a1b17h0000000000000001E.b1a2-cgu.0", true, "_ZN1a1b17h0000000000000001E"},
      {"x.7f3a-cgu.12.y.b00-cgu.3", true, "x.y"},
      {"ends_in_E_without_hash17hxyzE", false, "ends_in_E_without_hash17hxyzE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_rust_symbol(c.in, c.keep_hash), c.out) << c.in << " " << c.keep_hash;
}

// Two names collide when they are equal without the hash but differ with it. The "helper" names
// differ only in their codegen unit suffix, so they are one function and share the short key. The
// two "twice" names have different hashes, so both keep them.
TEST(RustNames, DisambiguationKeepsHashesWhereKeysCollide) {
  std::vector<std::string> names{
      "_ZN4test5twice17h1111111111111111E", "_ZN4test5twice17h2222222222222222E",
      "_ZN4test6helper17h4444444444444444E.b1a2-cgu.0",
      "_ZN4test6helper17h4444444444444444E.b1a2-cgu.3", "plain"};
  auto r = disambiguate_rust_names(names);
  EXPECT_EQ(r.keys.at(names[0]), "_ZN4test5twice17h1111111111111111E");
  EXPECT_EQ(r.keys.at(names[1]), "_ZN4test5twice17h2222222222222222E");
  EXPECT_EQ(r.keys.at(names[2]), "_ZN4test6helper");
  EXPECT_EQ(r.keys.at(names[3]), "_ZN4test6helper");
  EXPECT_EQ(r.keys.at("plain"), "plain");
  EXPECT_EQ(r.colliding, (tsl::ordered_set<std::string>{"_ZN4test5twice"}));

  // Keys passed in as the second argument count as taken, so "helper" now keeps its hash although
  // nothing in the list collides with it. It isn't added to the colliding set, which holds just
  // the collisions found among the names themselves.
  auto with_also = disambiguate_rust_names(names, {"_ZN4test6helper"});
  EXPECT_EQ(with_also.keys.at(names[2]), "_ZN4test6helper17h4444444444444444E");
  EXPECT_EQ(with_also.colliding, (tsl::ordered_set<std::string>{"_ZN4test5twice"}));
}

// Builds a function symbol of size 4 whose name, short name and demangled name are the same text.
// Tests that need these to differ call the constructor directly.
ELFSymbol make(const std::string& name, uint64_t addr, SymbolFact bind = elf::STB_GLOBAL,
               const std::string& object = "", bool rust = false) {
  return ELFSymbol(name, name, name, addr, 4, bind, elf::STT_FUNC, elf::STV_DEFAULT,
                   object, "", false, false, rust);
}

// The key is the address in decimal, an underscore and the name: 0x8000 gives "32768_reset".
// Address 0 leaves the bare name, and an empty name gives an empty key whatever the address.
TEST(ELFSymbolRecord, KeysAndNameIds) {
  EXPECT_EQ(make("", 0x8000).key(), "");
  EXPECT_EQ(make("reset", 0).key(), "reset");
  EXPECT_EQ(make("reset", 0x8000).key(), "32768_reset");
  // Only a local symbol with a known object gets the object as prefix, since local names may
  // repeat between objects. Global and weak names stand alone.
  EXPECT_EQ(make("init", 1, elf::STB_LOCAL, "uart.c").name_id(), "uart.c_init");
  EXPECT_EQ(make("init", 1, elf::STB_GLOBAL, "uart.c").name_id(), "init");
  EXPECT_EQ(make("init", 1, elf::STB_WEAK, "uart.c").name_id(), "init");
  EXPECT_EQ(make("init", 1, elf::STB_LOCAL, "").name_id(), "init");
  // The object prefix comes before the Rust normalisation.
  EXPECT_EQ(make("_ZN1a4init17h0123456789abcdefE", 1, elf::STB_LOCAL, "uart.c", true).name_id(),
            "uart.c__ZN1a4init");
}

TEST(ELFSymbolRecord, RenamingAllVariantsOrNone) {
  Captured cap("rename");
  ELFSymbol s = make("foo@@V1", 0x10);
  s._replace_substr_in_names("@@", "@", cap.logger);
  EXPECT_EQ(s.name(), "foo@V1");
  EXPECT_EQ(s.name_id(), "foo@V1");
  EXPECT_EQ(s.short_name(), "foo@V1");
  EXPECT_EQ(s.demangled_name(), "foo@V1");
  // The key keeps the name the record was made with, after the address 0x10 = 16, so lookups by
  // key still work after a rename.
  EXPECT_EQ(s.key(), "16_foo@@V1");

  // The short name "foo" has no "@@" to replace. Renaming just the other two would leave the
  // variants out of step, so nothing is changed and a warning is logged.
  ELFSymbol t("foo@@V1", "foo", "foo@@V1", 0x10, 4, elf::STB_GLOBAL, elf::STT_FUNC, elf::STV_DEFAULT, "", "", false,
              false, false);
  t._replace_substr_in_names("@@", "@", cap.logger);
  EXPECT_EQ(t.name(), "foo@@V1");
  EXPECT_TRUE(cap.has("Won't substitute non-common substr in symbol name variants", logging::WARNING));
}

// Being an import doesn't count for equality, so a and b match although only b is one.
TEST(ELFSymbolRecord, EqualityAndHash) {
  ELFSymbol a = make("main", 0x1000);
  ELFSymbol b("main", "main", "main", 0x1000, 4, elf::STB_GLOBAL, elf::STT_FUNC, elf::STV_DEFAULT, "", "", false,
              /*is_import=*/true, false);
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hash(), b.hash());
  ELFSymbol c = make("other", 0x1000);
  // With the same name id and address the hashes agree, yet the other names differ and the records
  // are unequal. Equal hashes alone must not be taken for equality.
  c.set_name_id("main");
  EXPECT_EQ(a.hash(), c.hash());
  EXPECT_FALSE(a == c);
  // Both records get the same two aliases in opposite order, which is enough to make them unequal.
  a.add_alias(std::make_shared<ELFSymbol>(make("x", 0x1000)));
  a.add_alias(std::make_shared<ELFSymbol>(make("y", 0x1000)));
  b.add_alias(std::make_shared<ELFSymbol>(make("y", 0x1000)));
  b.add_alias(std::make_shared<ELFSymbol>(make("x", 0x1000)));
  EXPECT_FALSE(a == b);
  // Stub targets (no visibility) and symbols of a table entry (a visibility value) differ.
  ELFSymbol stub("t", "t", "t", 4, 0, std::nullopt, std::nullopt, std::nullopt, "", "", false, false, false);
  ELFSymbol found("t", "t", "t", 4, 0, std::nullopt, std::nullopt, elf::STV_DEFAULT, "", "", false, false, false);
  EXPECT_FALSE(stub == found);
}

// A record holds the names other than its own only while one of them differs: each change
// (to other names, back to the plain ones, renames that keep the old key) reads back whole,
// and copies keep their own names.
TEST(ELFSymbolRecord, OtherNamesComeAndGoWithoutChangingWhatIsRead) {
  using Names = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
  // Collects all six readable names, so that each step below would also show a change in a name it
  // wasn't meant to touch.
  auto names = [](const ELFSymbol& s) {
    return Names{s.name(), s.short_name(), s.name_id(), s.demangled_name(), s.namespace_(), s.key()};
  };
  ELFSymbol s = make("foo", 0x10, elf::STB_GLOBAL, "uart.c");
  EXPECT_EQ(names(s), (Names{"foo", "foo", "foo", "foo", "", "16_foo"}));
  EXPECT_EQ(s.associated_object(), "uart.c");
  s.set_demangled_names("ns::foo", "foo", "ns");
  EXPECT_EQ(names(s), (Names{"foo", "foo", "foo", "ns::foo", "ns", "16_foo"}));
  // Setting the plain names again must leave no trace: the record equals a freshly made one.
  s.set_demangled_names("foo", "foo", "");
  EXPECT_EQ(names(s), (Names{"foo", "foo", "foo", "foo", "", "16_foo"}));
  EXPECT_TRUE(s == make("foo", 0x10, elf::STB_GLOBAL, "uart.c"));
  // A rename changes the name, short name, name id and demangled name together, but not the key,
  // which stays "16_foo". A new record "bar" has the key "16_bar", so the two differ.
  s.rename("bar");
  EXPECT_EQ(names(s), (Names{"bar", "bar", "bar", "bar", "", "16_foo"}));
  EXPECT_FALSE(s == make("bar", 0x10, elf::STB_GLOBAL, "uart.c"));  // the key differs

  ELFSymbol copy = s.copy_without_aliases();
  EXPECT_TRUE(copy == s);
  // Changing the copy must not reach the record it came from, and assigning to it later must
  // replace the names it had of its own.
  copy.set_name_id("bar#2");
  EXPECT_EQ(s.name_id(), "bar");
  EXPECT_EQ(names(copy), (Names{"bar", "bar", "bar#2", "bar", "", "16_foo"}));
  copy = s;
  EXPECT_TRUE(copy == s);

  ELFSymbol import = make("g@plt", 0x20);
  import.name_after_import("g");
  // Naming after the import changes the short name and the name id. The name, the demangled name
  // and the key "32_g@plt" (0x20 = 32) still tell of the stub.
  EXPECT_EQ(names(import), (Names{"g@plt", "g", "g", "g@plt", "", "32_g@plt"}));
  import.set_name_id("g@plt");
  import.set_demangled_names("g@plt", "g@plt", "");
  EXPECT_TRUE(import == make("g@plt", 0x20));

  // Here the names differ from each other in every way. The name id is the object "a.c", an
  // underscore and "_Z1hv", hence the two underscores; the key starts with 48, which is 0x30.
  ELFSymbol all("_Z1hv", "h", "h()", 0x30, 4, elf::STB_LOCAL, elf::STT_FUNC, elf::STV_DEFAULT, "a.c", "n", false,
                false, false);
  EXPECT_EQ(names(all), (Names{"_Z1hv", "h", "a.c__Z1hv", "h()", "n", "48__Z1hv"}));
  ELFSymbol moved = std::move(all);
  EXPECT_EQ(names(moved), (Names{"_Z1hv", "h", "a.c__Z1hv", "h()", "n", "48__Z1hv"}));
}

// The split is at the last "::" outside angle brackets, so those in template arguments or in "<T
// as core::fmt::Debug>" don't count. A leading return type is dropped, but the space in "operator
// new" belongs to the name, and the "<" of an operator opens no bracket. For Rust a trailing hash
// part is dropped first.
TEST(SimpleName, NamespaceAndShortName) {
  struct Case {
    const char* in;
    bool rust;
    const char* ns;
    const char* short_name;
  };
  const Case cases[] = {
      {"main", false, "", "main"},
      {"ns::Foo::bar", false, "ns::Foo", "bar"},
      {"void ns::twice<int>", false, "ns", "twice<int>"},
      {"std::vector<int, std::allocator<int> >::push_back", false,
       "std::vector<int, std::allocator<int> >", "push_back"},
      {"ns::A::operator<", false, "ns::A", "operator<"},
      {"ns::A::operator<<", false, "ns::A", "operator<<"},
      {"bool operator<", false, "", "operator<"},
      {"A::operator new", false, "A", "operator new"},
      {"(anonymous namespace)::foo", false, "(anonymous namespace)", "foo"},
      {"core::fmt::write", true, "core::fmt", "write"},
      {"core::fmt::write::h0123456789abcdef", true, "core::fmt", "write"},
      {"<T as core::fmt::Debug>::fmt", true, "<T as core::fmt::Debug>", "fmt"},
      {"foo@@V2", false, "", "foo@@V2"},
  };
  for (const auto& c : cases) {
    auto r = utility::extract_symbol_simple_name(c.in, c.rust);
    EXPECT_EQ(r.namespace_, c.ns) << c.in;
    EXPECT_EQ(r.short_name, c.short_name) << c.in;
  }
}

// On ARM bit 0 of a code address marks Thumb state and isn't part of the location, so 0x8001
// becomes 0x8000. On the other architectures tested the address must stay as it is.
TEST(NormalizeAddr, ThumbBitOnArmOnly) {
  EXPECT_EQ(utility::normalize_addr(0x8001, Architecture::ARM_CORTEXM), 0x8000u);
  EXPECT_EQ(utility::normalize_addr(0x8001, Architecture::ARM), 0x8000u);
  EXPECT_EQ(utility::normalize_addr(0x8001, Architecture::AARCH64), 0x8001u);
  EXPECT_EQ(utility::normalize_addr(0x8001, Architecture::TRICORE), 0x8001u);
}

}  // namespace
}  // namespace corvalent
