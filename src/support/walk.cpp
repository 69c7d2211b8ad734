/*
 * Lists folders and walks a tree from one root, refusing folders that resolve outside it or were
 * already entered. files() hands the root to collect(), which sends each folder through enter()
 * and recurses into the sub-folders that come back; enter() makes its checks and then leaves the
 * reading to list(). The set of entered folders lives as long as the Walker, so a second files()
 * on the same object finds its root already entered and returns nothing.
 */
#include "support/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace walk {

namespace {

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::optional<std::string> real_path(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// The test is textual, so both paths must already be resolved. The slash check keeps out a sibling
// with the same beginning: for root "/in", "/in/a" passes, but "/input" has 'p' where the slash
// must be.
bool is_within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

std::vector<Entry> list(const std::string& folder, const Warn& warn) {
  std::vector<Entry> entries;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    const int err = errno;
    if (warn) warn("cannot read folder " + folder + ": " + std::strerror(err));
    return entries;
  }
  int read_error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      read_error = errno;
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{name, join(folder, name), Kind::Other, false};
    struct stat st {};
    if (::lstat(entry.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      entry.link = true;
      // stat replaces the link's own data with its target's; a zero mode leaves a dangling link as
      // Other.
      if (::stat(entry.path.c_str(), &st) != 0) st.st_mode = 0;
    }
    if (S_ISREG(st.st_mode)) entry.kind = Kind::File;
    else if (S_ISDIR(st.st_mode)) entry.kind = Kind::Folder;
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  // Warned only now: a caller's warning may throw, and the folder is closed by then.
  if (read_error != 0 && warn) warn("cannot read folder " + folder + ": " + std::strerror(read_error));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

Walker::Walker(const std::string& root, Warn warn)
    : root_(root), real_root_(real_path(root.empty() ? "." : root).value_or("")), warn_(std::move(warn)) {}

std::optional<std::vector<Entry>> Walker::enter(const std::string& folder) {
  const std::string path = folder.empty() ? "." : folder;
  struct stat st {};
  const int err = ::stat(path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) {
    if (warn_) warn_("cannot read folder " + folder + ": " + std::strerror(err));
    return std::nullopt;
  }
  const std::optional<std::string> real = real_path(path);
  // An unresolved root is an empty string here, and then every folder is refused.
  if (!real || real_root_.empty() || !is_within(*real, real_root_)) {
    if (warn_) warn_("folder link leads out of " + root_ + ", not followed: " + folder);
    return std::nullopt;
  }
  if (!entered_.insert({st.st_dev, st.st_ino}).second) {
    if (warn_) warn_("folder link cycle, not followed: " + folder);
    return std::nullopt;
  }
  return list(folder, warn_);
}

std::vector<std::string> Walker::files() {
  std::vector<std::string> out;
  collect(root_, out);
  return out;
}

void Walker::collect(const std::string& folder, std::vector<std::string>& out) {
  const auto entries = enter(folder);
  if (!entries) return;
  for (const Entry& e : *entries) {
    if (e.kind == Kind::File) out.push_back(e.path);
    else if (e.kind == Kind::Folder) collect(e.path, out);
  }
}

}  // namespace walk
