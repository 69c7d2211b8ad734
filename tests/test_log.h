// A logger taken over by a test: its records go to a capture handler at DEBUG level, and
// the logger gets back its level and propagation when the capture ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/log.h"

namespace test_log {

struct CapturedLogger {
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  int saved_level;

  explicit CapturedLogger(const std::string& name) : logger(logging::get_logger(name)), saved_level(logger.level()) {
    logger.clear_handlers();
    logger.add_handler(handler);
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
  }
  ~CapturedLogger() {
    logger.clear_handlers();
    logger.set_level(saved_level);
    logger.set_propagate(true);
  }
  CapturedLogger(const CapturedLogger&) = delete;
  CapturedLogger& operator=(const CapturedLogger&) = delete;

  bool has(const std::string& text, int level = logging::NOTSET) const { return handler->contains(text, level); }
  std::vector<std::string> messages(int level = logging::NOTSET) const { return handler->messages(level); }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& m : handler->messages())
      if (m.find(text) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace test_log
