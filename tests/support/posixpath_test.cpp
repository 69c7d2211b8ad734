/*
 * These tests pin path functions that work as Python's posixpath does, by comparing results with
 * literal strings. Splitting, joining and normalising are checked on paths that need not exist;
 * expanding the home folder and making a path absolute also depend on the process's environment.
 */
#include "support/posixpath.h"

#include <gtest/gtest.h>

namespace {

TEST(PosixPath, BehavesAsPythonPosixpath) {
  struct Case { const char* in; const char* dirname; const char* basename; const char* norm; };
  const Case cases[] = {
      {"/a/b/c", "/a/b", "c", "/a/b/c"},
      {"/a/b/", "/a/b", "", "/a/b"},
      {"a", "", "a", "a"},
      {"/", "/", "", "/"},
      {"//x", "//", "x", "//x"},
      {"///x/../y", "///x/..", "y", "/y"},
      {"a/./b/../../..", "a/./b/../..", "..", ".."},
      {"", "", "", "."},
  };
  // Exactly two leading slashes survive normalising, but three collapse to one. In a/./b/../../..
  // the first two .. cancel b and a, and the third has nothing left to cancel, so it stays.
  for (const auto& c : cases) {
    EXPECT_EQ(posixpath::dirname(c.in), c.dirname) << c.in;
    EXPECT_EQ(posixpath::basename(c.in), c.basename) << c.in;
    EXPECT_EQ(posixpath::normpath(c.in), c.norm) << c.in;
  }
}

TEST(PosixPath, JoinAndSplitext) {
  EXPECT_EQ(posixpath::join("a", "b"), "a/b");
  EXPECT_EQ(posixpath::join("a/", "b"), "a/b");
  EXPECT_EQ(posixpath::join("a", "/b"), "/b");
  EXPECT_EQ(posixpath::join("", "b"), "b");
  EXPECT_EQ(posixpath::join({"a", "b", "c.csv"}), "a/b/c.csv");
  EXPECT_EQ(posixpath::splitext("fw.elf.gz"), (std::pair<std::string, std::string>{"fw.elf", ".gz"}));
  EXPECT_EQ(posixpath::splitext(".bashrc"), (std::pair<std::string, std::string>{".bashrc", ""}));
  EXPECT_EQ(posixpath::splitext("a.b/c"), (std::pair<std::string, std::string>{"a.b/c", ""}));
  // Leading dots never start an extension, however many there are.
  EXPECT_EQ(posixpath::splitext("..x"), (std::pair<std::string, std::string>{"..x", ""}));
}

TEST(PosixPath, ExpandUserAndAbspath) {
  ::setenv("HOME", "/home/tester/", 1);
  // HOME ends with a slash here, which must not be doubled in the result.
  EXPECT_EQ(posixpath::expanduser("~/x"), "/home/tester/x");
  EXPECT_EQ(posixpath::expanduser("a/~"), "a/~");
  EXPECT_EQ(posixpath::expanduser("~no_such_user_xyz/x"), "~no_such_user_xyz/x");
  EXPECT_TRUE(posixpath::isabs(posixpath::abspath("rel/../x")));
  EXPECT_EQ(posixpath::abspath("/a/./b/../c"), "/a/c");
}

}  // namespace
