// One API over host paths and S3 objects.
//
// A location is named by a text (an "s3://bucket/key" URI, a "file://" URI or a plain host
// path) or by one of two records: LocalFile (a host path) and S3File (bucket and key). A
// text counts as object storage when, trimmed and lower-cased, it begins with "s3://".
// `to_file` turns a text into a record and `to_uri` a record back into a text; every other
// operation accepts either form and acts on the host or on the store as the record's kind
// says.
//
// S3 has no folders: here a key that is empty (the bucket's root) or ends with "/" names a
// folder, which exists when some object key begins with it (an empty marker object
// written by Path::makedirs is enough). The bucket's root and the folders directly under
// it count as existing without a request.
//
// Nothing here keeps state between calls; each call that needs the store makes its own
// client from the environment (see s3_client.h). Operations that report anything take the
// caller's logger (none: nothing is logged). Failures raise: S3Error for the store, the
// host's filesystem_error for local files, std::invalid_argument for bad arguments; only a
// failed S3 removal is logged instead (Path::rm), and `sync_s3_to_local` answers with a
// truth value.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/s3_client.h"
#include "support/log.h"

namespace pellam {

// A text that may be an object-storage URI, a file URI or a plain host path.
using Uri = std::string;

inline const std::vector<std::string> S3_PREFIXES = {"s3://"};
inline const std::vector<std::string> LOCAL_PREFIXES = {"file:///", "file://"};

struct LocalFile {
  std::string path;
  bool operator==(const LocalFile&) const = default;
};

struct S3File {
  std::string bucket;
  std::string key;
  bool operator==(const S3File&) const = default;
};

using File = std::variant<LocalFile, S3File>;

// What every operation accepts: a text or a record.
using FileArg = std::variant<Uri, LocalFile, S3File>;

// The record's text form, as it appears in messages: LocalFile(path='/data/a.elf'),
// S3File(bucket='store1', key='run1/a.bin').
std::string repr(const LocalFile& f);
std::string repr(const S3File& f);
std::string repr(const File& f);
// A text unchanged, a record in its text form.
std::string repr(const FileArg& f);

// None for the empty text; otherwise an S3File for an "s3://" text, else a LocalFile.
std::optional<File> to_file(std::string_view uri);
FileArg to_arg(const File& f);
std::string to_uri(const FileArg& file);

// One entry of a folder listing.
struct ListEntry {
  std::string name;      // the entry's own name
  std::string location;  // absolute host path ("/" appended for a directory) or s3:// URI
  bool is_dir = false;
  bool operator==(const ListEntry&) const = default;
};
// ("name", "location", true), for messages and test output.
void PrintTo(const ListEntry& e, std::ostream* os);

class Path {
 public:
  Path() = delete;

  static std::string sep(const FileArg& file);
  static bool is_s3(std::string_view uri);
  static std::string dirname(const FileArg& file);
  // None when a later part is an object-storage text.
  static std::optional<std::string> join(const FileArg& f1, const std::vector<std::string>& f2 = {});
  static std::string expanduser(const FileArg& file);
  static std::string abspath(const FileArg& file);
  static std::optional<bool> isabs(const FileArg& file);

  static bool _s3_exists(const S3File& file);
  static bool exists(const FileArg& file);
  static std::optional<bool> is_file(const FileArg& file);
  static std::optional<bool> is_dir(const FileArg& file);

  static void rm(const FileArg& file, logging::Logger* logger = nullptr);
  static void rmtree(const FileArg& file, logging::Logger* logger = nullptr);
  static void makedirs(const FileArg& file, bool exist_ok = true);

  static std::vector<ListEntry> list_files(const Uri& uri, bool dirs = true, bool files = true);
  static bool contains_ext(const Uri& uri, const std::string& ext = ".ad");
};

LocalFile download_file_s3(const S3File& f, const std::string& directory, const std::string& basename = "",
                           logging::Logger* logger = nullptr);
void upload_file_s3(const LocalFile& src, const S3File& dst, logging::Logger* logger = nullptr);
void copy_file(const FileArg& src, const FileArg& dst, logging::Logger* logger = nullptr);

// A private folder beside `path` (".<name>.XXXXXX" in the same folder, so on the same
// file system): what is made in it reaches `path` by one atomic rename. It is removed with
// everything in it when the owner goes, and by an interrupted run.
class StagingFolder {
 public:
  explicit StagingFolder(const std::string& path);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  uint64_t tracked_ = 0;
};

// Moves a local file or folder to `dst`, which must not exist yet (an existing one is
// refused, never replaced). On one file system that is a rename; across file systems the
// copy is made in a StagingFolder beside `dst` and renamed to `dst` once complete, so a
// copy that fails (a full disk) leaves nothing under the final name, and only then is
// `src` removed.
void move_local(const std::string& src, const std::string& dst);

// The wait between two runs of the client; replaceable so that tests need not wait.
using SleepFn = std::function<void(std::chrono::seconds)>;

// Runs "aws s3 sync URI DIR" up to max_retries times, waiting 2^attempt seconds after a
// failed run. True on success, false when the last run failed, none when no run was made.
std::optional<bool> sync_s3_to_local(const std::string& uri, const std::string& local_directory,
                                     int max_retries = 10, logging::Logger* logger = nullptr,
                                     const SleepFn& sleep = {});

}  // namespace pellam
