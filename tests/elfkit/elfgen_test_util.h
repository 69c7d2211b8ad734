// Helpers shared by the tests of the symbol extractor and the ELF generation tools.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "support/log.h"
#include "test_files.h"

namespace elfgen_test {

inline std::string fx(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }
inline std::string program(const std::string& name) { return std::string(TOOLS_BIN_DIR) + "/" + name; }

using test_files::read_file;

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder per test, removed at its end.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("elfgen-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string str() const { return path_.string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

// A logger of its own that keeps its records.
struct CapturedLog {
  explicit CapturedLog(const std::string& name) : logger(logging::get_logger(name)) {
    logger.clear_handlers();
    logger.set_propagate(false);
    logger.set_level(logging::DEBUG);
    capture = std::make_shared<logging::CaptureHandler>();
    logger.add_handler(capture);
  }
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> capture;
};

}  // namespace elfgen_test
