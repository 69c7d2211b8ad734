// What an interrupted run must not leave behind: unfinished multipart uploads (their parts
// stay on the store, and are billed, with nobody knowing their upload id), temporary
// files beside local outputs and temporary working folders.
//
// The storage layer records each of them here while it is open. A program calls
// install_interrupt_cleanup() once, early in main(): on SIGINT or SIGTERM the program's
// child processes are stopped, the open uploads are aborted (each with a short retry
// budget, and a WARNING naming the upload id when the store cannot be reached), the
// temporary files and folders are removed, and the process exits with 130 or 143. The
// signal handling itself is support::interrupt's (support/interrupt.h); this is its
// clean-up step.
#pragma once

#include <cstdint>
#include <string>

#include "storage/s3_client.h"
#include "support/temp_dir.h"

namespace pellam {

// Registers an open multipart upload, to be aborted as `config` says; the id unregisters it.
uint64_t track_upload(const AwsConfig& config, const std::string& bucket, const std::string& key,
                      const std::string& upload_id);
// Registers a temporary file, to be removed.
uint64_t track_temp_file(const std::string& path);
// Registers a temporary folder, to be removed with everything in it.
uint64_t track_temp_folder(const std::string& path);
void untrack(uint64_t id);

// A private temporary folder (support::TempDir) that an interrupted run removes too.
class TrackedTempDir {
 public:
  explicit TrackedTempDir(const std::string& prefix) : dir_(prefix), id_(track_temp_folder(dir_.path())) {}
  ~TrackedTempDir() { untrack(id_); }  // before the folder itself goes
  TrackedTempDir(const TrackedTempDir&) = delete;
  TrackedTempDir& operator=(const TrackedTempDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  support::TempDir dir_;
  uint64_t id_;
};

// The outermost folder on the way to the local `folder` that does not exist yet ("" when
// `folder` exists): what making `folder` adds, and what an interrupted run removes.
std::string first_missing_folder(const std::string& folder);

// Makes the local `folder` with its missing parents where it can (the caller checks that
// it is there); until this goes, an interrupted run removes what it made.
class NewFolder {
 public:
  explicit NewFolder(const std::string& folder);
  ~NewFolder() { untrack(id_); }
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;

 private:
  uint64_t id_ = 0;
};

// Aborts every registered upload and removes every registered temporary file; what the
// signal handling does before it exits. Never raises.
void clean_up_open_work() noexcept;

// Installs the SIGINT / SIGTERM handling described above (once; later calls do nothing).
void install_interrupt_cleanup();

}  // namespace pellam
