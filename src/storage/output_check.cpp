/*
 * Turns each named path into an identity and compares identities, so that a clash is reported as a
 * message before anything is written. One function takes all inputs and outputs together and
 * compares them pair by pair. The class instead indexes the inputs once, so that each later output
 * costs one map lookup. Both build the input clash message with the same helper and only read file
 * metadata.
 */
#include "storage/output_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>

#include "storage/pellam.h"
#include "support/posixpath.h"

namespace pellam {

namespace {

// How a file is told apart from every other: its device and inode where it exists
// (following links), else its normalised absolute path; an object by its name.
struct FileIdentity {
  bool exists = false;
  bool regular = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
  bool same(const FileIdentity& other) const {
    // Two hard links to one file match here though their paths differ; if either side is missing,
    // only the paths can decide.
    if (exists && other.exists) return dev == other.dev && ino == other.ino;
    return path == other.path;
  }
};

FileIdentity identity_of(const std::string& path) {
  if (Path::is_s3(path)) return FileIdentity{.path = path};
  FileIdentity id;
  id.path = posixpath::normpath(posixpath::abspath(path));
  struct stat st {};
  // Any failure of stat, not only a missing file, leaves `exists` false, so a dangling link is
  // compared by its own path.
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.regular = S_ISREG(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

std::string replaces_input(const NamedFile& output, const NamedFile& input) {
  return fmt::format("{} {} names the input of {}; it would be replaced", output.label, output.path, input.label);
}

}  // namespace

struct InputFiles::Index {
  std::map<std::pair<dev_t, ino_t>, NamedFile> by_inode;
  std::map<std::string, NamedFile> by_path;  // inputs that do not exist (yet)
};

InputFiles::InputFiles(const std::vector<NamedFile>& inputs) : index_(std::make_unique<Index>()) {
  for (const NamedFile& input : inputs) {
    if (input.path.empty()) continue;
    FileIdentity id = identity_of(input.path);
    // try_emplace keeps the first input of an identity, so the message names the earliest label,
    // as the pairwise search does.
    if (id.exists) index_->by_inode.try_emplace({id.dev, id.ino}, input);
    else index_->by_path.try_emplace(id.path, input);
  }
}

// Defined here because unique_ptr needs the complete Index to delete it.
InputFiles::~InputFiles() = default;

std::optional<std::string> InputFiles::find_conflict(const NamedFile& output) const {
  if (output.path.empty()) return std::nullopt;
  FileIdentity id = identity_of(output.path);
  if (id.exists) {
    if (auto it = index_->by_inode.find({id.dev, id.ino}); it != index_->by_inode.end())
      return replaces_input(output, it->second);
  } else if (auto it = index_->by_path.find(id.path); it != index_->by_path.end()) {
    return replaces_input(output, it->second);
  }
  return std::nullopt;
}

std::optional<std::string> find_output_conflict(const std::vector<NamedFile>& inputs,
                                                const std::vector<NamedFile>& outputs) {
  // The pointers refer to elements of the caller's vectors, which outlive this call.
  std::vector<std::pair<const NamedFile*, FileIdentity>> in_ids;
  for (const NamedFile& input : inputs)
    if (!input.path.empty()) in_ids.emplace_back(&input, identity_of(input.path));
  std::vector<std::pair<const NamedFile*, FileIdentity>> out_ids;
  for (const NamedFile& output : outputs) {
    if (output.path.empty()) continue;
    FileIdentity id = identity_of(output.path);
    for (const auto& [input, input_id] : in_ids)
      if (id.same(input_id)) return replaces_input(output, *input);
    for (const auto& [earlier, earlier_id] : out_ids) {
      // Two outputs to /dev/null share an inode but pass, since it exists and is not a regular
      // file.
      const bool stream = earlier_id.exists && !earlier_id.regular;
      if (!stream && id.same(earlier_id))
        return fmt::format("{} and {} name the same file {}", earlier->label, output.label, output.path);
    }
    out_ids.emplace_back(&output, std::move(id));
  }
  return std::nullopt;
}

}  // namespace pellam
