// Folder walks that stay inside their input.
//
// Programs that take a folder read what lies below it: ELFs, traces, configurations. A
// folder may hold links, and a link may lead anywhere: back to an ancestor (a walk that
// never ends), or out of the input (a link to /proc reaches /proc/self/root, the whole file
// system, and folders no one may list). A `Walker` is made for one input folder, its root,
// and every folder of the walk is entered through it. It enters a folder only once (by
// device and inode), so a link cycle is walked once; it does not enter a folder that lies
// outside the root (a link leading out of the input is not followed); and a folder that
// cannot be listed is passed over. Each of these gives a warning through the walker's
// callback and never ends the walk.
//
// Entries come in name order (bytewise), so that a walk reads its inputs in one order on
// every file system. An entry's kind is that of what a link points to; a link that points
// nowhere, and anything that is neither a regular file nor a folder (devices, FIFOs,
// sockets), is `Other`: a walk reads regular files only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace walk {

enum class Kind { File, Folder, Other };

struct Entry {
  std::string name;  // the name in its folder
  std::string path;  // the folder's path as given, "/", the name
  Kind kind = Kind::Other;
  bool link = false;  // the entry itself is a symbolic link
};

using Warn = std::function<void(const std::string& message)>;

// The entries of one folder in name order ("." and ".." left out). A folder that cannot be
// listed gives one warning ("cannot read folder <path>: <reason>") and no entries.
std::vector<Entry> list(const std::string& folder, const Warn& warn);

class Walker {
 public:
  // `root` is the input folder (it may itself be reached through a link).
  Walker(const std::string& root, Warn warn);

  // The entries of `folder` (the root or a folder below it), or none with a warning when
  // the folder was entered before ("folder link cycle, not followed: <path>"), lies outside
  // the root ("folder link leads out of <root>, not followed: <path>") or cannot be listed.
  std::optional<std::vector<Entry>> enter(const std::string& folder);

  // Every regular file below the root, depth first: a folder's entries in name order, the
  // files of a sub-folder in the place of its entry.
  std::vector<std::string> files();

 private:
  void collect(const std::string& folder, std::vector<std::string>& out);
  std::string root_;
  std::string real_root_;  // empty when the root cannot be resolved
  Warn warn_;
  std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace walk
