/*
 * Gives the fuzz targets one temporary folder per process and silenced loggers. The first call
 * that needs the folder creates it and points the cache and PATH variables at it; later calls
 * reuse it, and normal exit deletes it. Writing an input replaces the earlier file of that name.
 */
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "support/log.h"

namespace fuzzing {

namespace fs = std::filesystem;

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "corvalent-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
    ::setenv("CORVALENT_CACHE_DIR", (path + "/cache").c_str(), 1);
    // The symbol manager finds c++filt and rustfilt on PATH; with nothing there it
    // demangles in process instead of starting two programs per input.
    ::setenv("PATH", path.c_str(), 1);
  }
  ~Scratch() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

const std::string& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

// A name may include a subfolder, which must already exist because ofstream creates none.
std::string write_input(const uint8_t* data, size_t size, std::string_view name) {
  std::string path = scratch_dir() + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes buffered data, so the check below also catches late write errors.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

void clear_cache() {
  std::error_code ec;
  fs::remove_all(scratch_dir() + "/cache", ec);
}

logging::Logger& quiet_logger() {
  static logging::Logger& logger = [] () -> logging::Logger& {
    scratch_dir();
    constexpr int silent = logging::CRITICAL + 10;
    for (const char* name : {"", "slicer", "tonsel", "tolleck", "corvalent", "pellam", "hollenby", "pevra_service",
                             "brenna", "brenna_scan", "lorrim", "varnock", "pradwick", "data-provider"})
      logging::get_logger(name).set_level(silent);
    logging::Logger& own = logging::get_logger("fuzz");
    own.set_level(silent);
    return own;
  }();
  return logger;
}

}  // namespace fuzzing
