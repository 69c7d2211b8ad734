#include "storage/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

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

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the watcher may use it at exit
  return *r;
}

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
    for (;;) ::pause();
  }
  uint64_t id = r.next_id++;
  r.open.emplace(id, std::move(entry));
  return id;
}

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_interrupted{false};

void on_signal(int sig) {
  // A second signal while the cleanup runs ends the process at once.
  if (g_interrupted.exchange(true)) ::_exit(128 + sig);
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

uint64_t track_upload(const AwsConfig& config, const std::string& bucket, const std::string& key,
                      const std::string& upload_id) {
  return track(Upload{config, bucket, key, upload_id});
}

uint64_t track_temp_file(const std::string& path) { return track(path); }

uint64_t track_temp_folder(const std::string& path) { return track(TempFolder{path}); }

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
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char sig = 0;
      for (;;) {
        ssize_t n = ::read(g_pipe[0], &sig, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      LOG_WARNING(logging::get_logger("pellam"), "interrupted by {}: aborting open uploads and removing temporary files",
                  sig == SIGINT ? "SIGINT" : "SIGTERM");
      clean_up(true);
      ::_exit(128 + sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace pellam
