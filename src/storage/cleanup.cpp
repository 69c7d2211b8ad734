#include "storage/cleanup.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include "support/interrupt.h"
#include "support/log.h"

namespace pellam {

namespace {

struct Upload {
  AwsConfig config;
  std::string bucket;
  std::string key;
  std::string upload_id;
};
struct TempFolder {
  std::string path;
};
using Entry = std::variant<Upload, std::string, TempFolder>;  // an upload, a temporary file's path, a folder

struct Registry {
  std::mutex mutex;
  uint64_t next_id = 1;
  std::map<uint64_t, Entry> open;
  bool closing = false;  // the process is being interrupted: nothing new is taken on
};

// Never destroyed: the watcher may use it at exit. A worker made by fork starts with an
// empty one: what its parent opened is the parent's to undo.
Registry* g_registry = new Registry;
Registry& registry() { return *g_registry; }

// Aborts the upload or removes the temporary file or folder.
void undo(const Entry& entry) {
  if (auto* u = std::get_if<Upload>(&entry)) {
    S3Client client(u->config);
    client.abort_upload_or_warn(u->bucket, u->key, u->upload_id);
  } else if (auto* folder = std::get_if<TempFolder>(&entry)) {
    std::error_code ec;
    std::filesystem::remove_all(folder->path, ec);
  } else {
    ::unlink(std::get<std::string>(entry).c_str());
  }
}

uint64_t track(Entry entry) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (r.closing) {
    // The cleanup has taken its list already; this thread waits for the exit, and what it
    // opened is undone here first.
    lock.unlock();
    undo(entry);
    support::interrupt::block_until_exit();
  }
  uint64_t id = r.next_id++;
  r.open.emplace(id, std::move(entry));
  return id;
}

}  // namespace

uint64_t track_upload(const AwsConfig& config, const std::string& bucket, const std::string& key,
                      const std::string& upload_id) {
  return track(Upload{config, bucket, key, upload_id});
}

uint64_t track_temp_file(const std::string& path) { return track(path); }

uint64_t track_temp_folder(const std::string& path) { return track(TempFolder{path}); }

std::string first_missing_folder(const std::string& folder) {
  std::filesystem::path first;
  std::error_code ec;
  for (std::filesystem::path p = std::filesystem::absolute(folder, ec); !p.empty() && !std::filesystem::exists(p, ec);
       p = p.parent_path()) {
    first = p;
    if (p == p.parent_path()) break;
  }
  return first.string();
}

NewFolder::NewFolder(const std::string& folder) {
  const std::string made = first_missing_folder(folder);
  if (!made.empty()) id_ = track_temp_folder(made);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

void untrack(uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.open.erase(id);
}

namespace {

// `final`: the process exits next, so nothing may be taken on after this.
void clean_up(bool final) noexcept {
  std::vector<Entry> entries;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.closing = true;
    for (auto& [id, e] : r.open) entries.push_back(std::move(e));
    r.open.clear();
  }
  for (const auto& e : entries) {
    try {
      undo(e);
    } catch (...) {
    }
  }
  if (final) return;
  std::lock_guard lock(registry().mutex);
  registry().closing = false;
}

}  // namespace

void clean_up_open_work() noexcept { clean_up(false); }

void install_interrupt_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    support::interrupt::add_fork_reset([] { g_registry = new Registry; });
    support::interrupt::add_cleanup_step([] {
      LOG_WARNING(logging::get_logger("pellam"), "interrupted: aborting open uploads and removing temporary files");
      clean_up(true);
    });
    support::interrupt::install();
  });
}

}  // namespace pellam
