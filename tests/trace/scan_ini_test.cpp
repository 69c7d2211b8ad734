// The INI reader of the architecture settings.
#include <gtest/gtest.h>

#include "trace/brenna_scan_ini.h"

namespace {

using brenna_scan::IniError;
using brenna_scan::IniFile;

TEST(ScanIni, SectionsKeysCommentsAndContinuations) {
  // Adjacent literals form one INI text; the last two lines end in CRLF, so a carriage return left
  // on a value would break the "tricore" check.
  const IniFile ini = IniFile::parse(
      "# leading comment\n"
      "[DEFAULT]\n"
      "base = /opt\n"
      "[trace]\n"
      "  ; indented comment\n"
      "Architecture = aarch64\n"
      "BAREMETAL: yes\n"
      "long = first\n"
      "   second\n"
      "\n"
      "   third\n"
      "\n"
      "path = %(base)s/tools and 100%%\n"
      "[Trace]\r\n"
      "architecture=tricore\r\n");
  // Section names keep their case, so "trace" and "Trace" are two sections in file order, and
  // DEFAULT is not listed.
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"trace", "Trace"}));
  EXPECT_EQ(ini.get("trace", "architecture"), "aarch64");
  EXPECT_EQ(ini.get("trace", "ARCHITECTURE"), "aarch64");
  EXPECT_EQ(ini.get_boolean("trace", "Baremetal"), true);
  // Indented lines extend the value without their indentation; the blank line between them
  // survives as an empty line, the one after "third" is dropped.
  EXPECT_EQ(ini.get("trace", "long"), "first\nsecond\n\nthird");
  // "%(base)s" expands to DEFAULT's "/opt" and "%%" becomes a single "%".
  EXPECT_EQ(ini.get("trace", "path"), "/opt/tools and 100%");
  EXPECT_EQ(ini.get("trace", "base"), "/opt");  // from DEFAULT
  EXPECT_EQ(ini.get("Trace", "Architecture"), "tricore");
  EXPECT_FALSE(ini.has_section("TRACE"));
  EXPECT_EQ(ini.get("trace", "missing"), std::nullopt);
  // The DEFAULT fallback needs an existing section: "base" is set there, yet "other" yields
  // nothing.
  EXPECT_EQ(ini.get("other", "base"), std::nullopt);
}

TEST(ScanIni, BooleanWords) {
  const struct {
    const char* word;
    std::optional<bool> value;
  } cases[] = {{"1", true}, {"yes", true}, {"TRUE", true}, {"On", true},
               {"0", false}, {"no", false}, {"False", false}, {"OFF", false}};
  for (const auto& c : cases) {
    const IniFile ini = IniFile::parse(std::string("[trace]\nBaremetal = ") + c.word + "\n");
    EXPECT_EQ(ini.get_boolean("trace", "baremetal"), c.value) << c.word;
  }
  // Parsing accepts any word; only reading it as a boolean throws.
  const IniFile bad = IniFile::parse("[trace]\nBaremetal = maybe\n", "config.ini");
  EXPECT_THROW(bad.get_boolean("trace", "Baremetal"), IniError);
}

TEST(ScanIni, MalformedTextFailsNamingTheFile) {
  const char* bad[] = {
      "Architecture = x\n[trace]\n",               // key before any section
      "[trace]\na = 1\n[trace]\n",                 // section twice
      "[trace]\na = 1\nA = 2\n",                   // key twice (keys ignore case)
      "[trace]\njust words\n",                     // no delimiter
      "[trace]\n = value\n",                       // no key name
  };
  for (const char* text : bad) {
    try {
      // Reaching the next line means parse accepted the text; ADD_FAILURE records that and lets
      // the loop try the remaining texts.
      IniFile::parse(text, "/t/config.ini");
      ADD_FAILURE() << text;
    } catch (const IniError& e) {
      EXPECT_NE(std::string(e.what()).find("/t/config.ini"), std::string::npos) << e.what();
    }
  }
}

TEST(ScanIni, PercentErrorsOnlyWhenTheValueIsRead) {
  // Three values that parse but cannot expand: a lone "%", a reference to an absent key, and a key
  // that refers to itself.
  const IniFile ini = IniFile::parse("[trace]\nArchitecture = arm\nlone = 50%\nref = %(nothere)s\nloop = %(loop)s\n");
  EXPECT_EQ(ini.get("trace", "Architecture"), "arm");
  EXPECT_THROW(ini.get("trace", "lone"), IniError);
  EXPECT_THROW(ini.get("trace", "ref"), IniError);
  EXPECT_THROW(ini.get("trace", "loop"), IniError);
}

}  // namespace
