// What the CUDA analyser's tests share: the stand-in tools, a captured logger and
// environment variables set for one test (a test's folder is a test_files::ScratchDir).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cuda/fennick.h"
#include "support/log.h"
#include "test_files.h"

namespace cuda_test {

inline const std::string kFx = FIXTURE_DIR;
inline const std::string kStandIns = STAND_IN_DIR;

inline fennick::CudaToolPaths stand_ins() {
  return {kStandIns + "/cu++filt", kStandIns + "/cuobjdump", kStandIns + "/nvdisasm"};
}

inline void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Sets a variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A logger of its own per test, with its records kept.
struct Captured {
  explicit Captured(const std::string& name) : logger(logging::get_logger("fennick_test." + name)) {
    logger.set_level(logging::DEBUG);
    logger.propagate = false;
    logger.add_handler(capture);
  }
  ~Captured() { logger.remove_handler(capture); }
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

}  // namespace cuda_test
