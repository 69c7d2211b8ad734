// The folder walker on small trees with the links that used to take walks astray: a cycle
// back to the root, a link out of the input (to a folder beside it and to /proc), an
// unreadable folder, and entries that are no files (a FIFO, a dangling link).
#include "support/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_permissions.h"

namespace {

namespace fs = std::filesystem;

// Each test builds its own tree under base_. Only base_/in, kept as root_, is given to the walker,
// so a test can put a folder beside the input and link to it, and one removal still clears
// everything.
class WalkTest : public ::testing::Test {
 protected:
  // The process id and the test's name go into the folder name, so tests that run at the same time
  // in separate processes don't share a tree.
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("walk_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base_ / "in");
    root_ = (base_ / "in").string();
  }
  void TearDown() override {
    std::error_code ec;
    // Permissions are given back before the removal, because a folder left without them can't be
    // emptied. Links are skipped since fs::permissions follows them and would change the target,
    // such as /proc. The iterator doesn't enter linked folders by default.
    for (const auto& p : fs::recursive_directory_iterator(base_, ec))
      if (!p.is_symlink()) fs::permissions(p.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }
  // Missing parent folders are made on the way, and the content is the file's own relative path.
  void file(const std::string& rel) {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel) << rel;
  }
  // Paths are cut relative to base_, so they begin with "in/". lexically_relative works on the
  // text alone and resolves no link, so a file reached through a link keeps the link's name in the
  // result.
  std::vector<std::string> walk_files(std::vector<std::string>* warnings = nullptr) {
    walk::Walker walker(root_, [&](const std::string& m) {
      if (warnings) warnings->push_back(m);
    });
    std::vector<std::string> out;
    for (const std::string& path : walker.files()) out.push_back(fs::path(path).lexically_relative(base_).string());
    return out;
  }
  fs::path base_;
  std::string root_;
};

TEST_F(WalkTest, FilesComeDepthFirstInNameOrder) {
  // Names sort by byte value, so "B.elf" (0x42) comes before "a" (0x61). A folder takes its place
  // among the files by name, and its content is listed there: in/a/c/y.elf comes before in/a/z.elf
  // because "c" sorts before "z.elf".
  for (const char* rel : {"in/b.elf", "in/a/z.elf", "in/a/c/y.elf", "in/B.elf", "in/c.elf"}) file(rel);
  EXPECT_EQ(walk_files(), (std::vector<std::string>{"in/B.elf", "in/a/c/y.elf", "in/a/z.elf", "in/b.elf",
                                                    "in/c.elf"}));
}

TEST_F(WalkTest, LinksThatLeaveOrLoopAreNotFollowed) {
  file("in/sub/inside.elf");
  file("beside/outside.elf");
  fs::create_directory_symlink(base_ / "in", base_ / "in" / "sub" / "loop");   // a cycle
  // The target is relative to the folder that holds the link. "again" sorts before "sub", so the
  // folder is walked under the link's name and the real "sub" is the one reported as a repeat.
  fs::create_directory_symlink("sub", base_ / "in" / "again");                  // inside, walked once
  fs::create_directory_symlink(base_ / "beside", base_ / "in" / "beside");      // out of the input
  fs::create_directory_symlink("/proc", base_ / "in" / "proc");                 // out, and endless
  fs::create_symlink(base_ / "beside" / "outside.elf", base_ / "in" / "file.elf");  // a file is a file
  std::vector<std::string> warnings;
  EXPECT_EQ(walk_files(&warnings), (std::vector<std::string>{"in/again/inside.elf", "in/file.elf"}));
  const std::string root = root_;
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "folder link cycle, not followed: " + root + "/again/loop",
                          "folder link leads out of " + root + ", not followed: " + root + "/beside",
                          "folder link leads out of " + root + ", not followed: " + root + "/proc",
                          // Walked already through the link "again".
                          "folder link cycle, not followed: " + root + "/sub",
                      }));
}

TEST_F(WalkTest, TheRootMayBeALink) {
  file("in/a.elf");
  fs::create_directory_symlink(base_ / "in", base_ / "link");
  // The walker takes a null callback for warnings. The expected path still contains "link", so the
  // root is used as given and not replaced by its target.
  walk::Walker walker((base_ / "link").string(), nullptr);
  EXPECT_EQ(walker.files(), (std::vector<std::string>{(base_ / "link" / "a.elf").string()}));
}

TEST_F(WalkTest, WhatCannotBeReadIsPassedOverWithAWarning) {
  file("in/a.elf");
  file("in/locked/hidden.elf");
  file("in/z.elf");
  ASSERT_EQ(::mkfifo((base_ / "in" / "pipe").c_str(), 0600), 0);
  fs::create_symlink(base_ / "gone", base_ / "in" / "dangling");
  std::vector<std::string> warnings;
  // Listing names "locked" as a folder without going into it. The FIFO and the dangling link are
  // reported as Other and give no warning.
  const auto entries = walk::list(root_, [&](const std::string& m) { warnings.push_back(m); });
  std::vector<std::pair<std::string, walk::Kind>> kinds;
  for (const auto& e : entries) kinds.emplace_back(e.name, e.kind);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, walk::Kind>>{{"a.elf", walk::Kind::File},
                                                                     {"dangling", walk::Kind::Other},
                                                                     {"locked", walk::Kind::Folder},
                                                                     {"pipe", walk::Kind::Other},
                                                                     {"z.elf", walk::Kind::File}}));
  EXPECT_TRUE(warnings.empty());
  // A missing folder and a file are not listed either.
  walk::list(root_ + "/missing", [&](const std::string& m) { warnings.push_back(m); });
  walk::list(root_ + "/a.elf", [&](const std::string& m) { warnings.push_back(m); });
  EXPECT_EQ(warnings, (std::vector<std::string>{"cannot read folder " + root_ + "/missing: No such file or directory",
                                                "cannot read folder " + root_ + "/a.elf: Not a directory"}));

  fs::permissions(base_ / "in" / "locked", fs::perms::none);
  warnings.clear();
  // The object has a name so that it lives until the end of the test and covers the walk below; an
  // unnamed temporary would be gone at once.
  const test_files::PermissionsApply as_a_user;
  // The walk goes on after the folder it can't read: z.elf sorts after "locked" and is still
  // found. The FIFO and the dangling link add neither files nor warnings.
  EXPECT_EQ(walk_files(&warnings), (std::vector<std::string>{"in/a.elf", "in/z.elf"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{"cannot read folder " + root_ + "/locked: Permission denied"}));
}

}  // namespace
