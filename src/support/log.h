// Named loggers with the semantics of Python's logging module.
//
// Loggers form a dotted hierarchy under one root ("a.b" is a child of "a"). A logger's
// effective level is its own level or, when that is NOTSET, the nearest ancestor's; the
// root starts at WARNING. A record enabled at its logger goes to the handlers of that
// logger and of each ancestor while `propagate` holds, each handler filtering by its own
// level. Handlers format records with Python %-style formats ("%(asctime)s.%(msecs)03d |
// %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s").
//
// The registry of names is process-wide, as in Python, and so are the levels of its
// loggers: only programs set them. A run never keeps a logger in a global of its own: it is
// handed the logger to use (a reference), so two concurrent runs can log through different
// loggers. A run that must log under another name at its own level (a step that prints as
// "trasko" at the run's level) makes a run logger (`Logger::for_run`): it prints as the
// named logger does and reaches the same handlers, but its level belongs to the run.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG" etc. for the five standard levels, "Level N" otherwise (as Python).
std::string level_name(int level);
// Parses one of the five names (case-sensitive, as Python's getLevelName); -1 if unknown.
int level_from_name(std::string_view name);

struct Record {
  std::string name;
  int level = NOTSET;
  std::string func;
  int line = 0;
  std::string message;
  std::chrono::system_clock::time_point time;
};

// A Python %-style record format; supports the fields asctime, msecs, levelname,
// levelno, name, funcName, lineno, message, process, thread and module, with flags,
// width and precision ("%(name)-7s", "%(levelname).1s", "%(msecs)03d").
class Formatter {
 public:
  explicit Formatter(std::string fmt = "%(levelname)s:%(name)s:%(message)s",
                     std::string datefmt = "%H:%M:%S");
  std::string format(const Record& record) const;

 private:
  std::string fmt_;
  std::string datefmt_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  void set_formatter(Formatter f);
  void handle(const Record& record);

 protected:
  virtual void emit(const std::string& line, const Record& record) = 0;

 private:
  int level_ = NOTSET;
  Formatter formatter_{"%(message)s"};
  std::mutex mutex_;
};

// Writes each formatted record and a newline to standard error (or standard output).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(bool to_stdout = false) : to_stdout_(to_stdout) {}

 protected:
  void emit(const std::string& line, const Record& record) override;

 private:
  bool to_stdout_;
};

// Appends to a file.
class FileHandler : public Handler {
 public:
  explicit FileHandler(const std::string& path);
  ~FileHandler() override;

 protected:
  void emit(const std::string& line, const Record& record) override;

 private:
  std::FILE* file_ = nullptr;
};

// Keeps the records, for tests and for callers that count warnings.
class CaptureHandler : public Handler {
 public:
  std::vector<Record> records() const;
  std::vector<std::string> messages(int min_level = NOTSET) const;
  bool contains(std::string_view text, int min_level = NOTSET) const;
  void clear();

 protected:
  void emit(const std::string& line, const Record& record) override;

 private:
  mutable std::mutex records_mutex_;
  std::vector<Record> records_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  int level() const { return level_; }
  void set_level(int level) { level_ = level; }
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }
  Logger* parent() const { return parent_; }
  // Whether records go on to the ancestors' handlers after this logger's own.
  bool propagate() const { return propagate_; }
  void set_propagate(bool propagate) { propagate_ = propagate; }

  // A logger of one run, outside the registry: its records carry `name` and go to the
  // handlers of the named logger `name` and of its ancestors, exactly as that logger's
  // would, but its level is `level` (NOTSET: the named logger's), so setting it touches no
  // level that another run shares.
  static std::unique_ptr<Logger> for_run(std::string_view name, int level);

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  bool has_handlers() const;

  // Emits a record at `level` (already known to be enabled, or checked here).
  void log(int level, std::string_view func, int line, std::string message);

 private:
  friend class Registry;
  friend class HeldRecords;
  void dispatch(const Record& record);
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  std::string name_;
  int level_ = NOTSET;
  Logger* parent_;
  bool propagate_ = true;
  std::vector<std::shared_ptr<Handler>> handlers_;
  mutable std::mutex handlers_mutex_;
};

// Holds back what this thread logs through one logger, for work done ahead of a step whose
// messages must come first: while the hold lasts, those records wait (other threads and
// other loggers log as usual); release() hands them on in order, after the step's own.
// Records never released are dropped with the hold, as is the work that was taken back.
class HeldRecords {
 public:
  explicit HeldRecords(Logger& logger);
  ~HeldRecords();
  HeldRecords(const HeldRecords&) = delete;
  HeldRecords& operator=(const HeldRecords&) = delete;

  // Ends the hold: records go out directly again, the held ones wait for release().
  void stop();
  // Ends the hold and hands the held records on.
  void release();

 private:
  friend class Logger;
  Logger* logger_;
  bool holding_ = true;
  std::vector<Record> records_;
};

// The logger of that dotted name, created on first use ("" or "root" is the root).
Logger& get_logger(std::string_view name);
Logger& root();

// As Python's basicConfig(format=..., datefmt=..., force=True): the root gets exactly one
// stream handler with that format. The root's level is set only when `level` is given.
void basic_config(const std::string& format, const std::string& datefmt = "%H:%M:%S",
                  int level = NOTSET, bool to_stdout = false);

}  // namespace logging

// Lazy logging: the message is formatted only when the level is enabled. The function
// name and line of the call site are recorded as Python's funcName and lineno; CLOG_AS
// records the given function name instead, for messages the log has always attributed to
// a function that has since been split or renamed.
#define CLOG_AS(logger, lvl, func, ...)                                     \
  do {                                                                      \
    ::logging::Logger& clog_logger__ = (logger);                            \
    if (clog_logger__.is_enabled_for(lvl))                                  \
      clog_logger__.log((lvl), (func), __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define CLOG(logger, lvl, ...) CLOG_AS(logger, lvl, __func__, __VA_ARGS__)
#define LOG_DEBUG(logger, ...) CLOG(logger, ::logging::DEBUG, __VA_ARGS__)
#define LOG_INFO(logger, ...) CLOG(logger, ::logging::INFO, __VA_ARGS__)
#define LOG_WARNING(logger, ...) CLOG(logger, ::logging::WARNING, __VA_ARGS__)
#define LOG_ERROR(logger, ...) CLOG(logger, ::logging::ERROR, __VA_ARGS__)
#define LOG_CRITICAL(logger, ...) CLOG(logger, ::logging::CRITICAL, __VA_ARGS__)
