/*
 * Takes a record from the logging call to its output. Logger::log() drops it below the effective
 * level, parks it when a HeldRecords of the calling thread covers that very logger, and otherwise
 * has dispatch() pass it to the handlers of the logger and its ancestors. Handler::handle() then
 * filters by its own level, formats, and calls emit() under the handler's mutex. The registry
 * creates the named loggers and keeps their addresses stable, so parent pointers and returned
 * references stay valid.
 */
#include "support/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace logging {

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
  }
  return "Level " + std::to_string(level);
}

// Also takes "WARN" and "FATAL", which level_name() gives back as "WARNING" and "CRITICAL". No
// standard level is negative, so -1 cannot be mistaken for one.
int level_from_name(std::string_view name) {
  static const std::pair<std::string_view, int> kLevels[] = {
      {"NOTSET", NOTSET}, {"DEBUG", DEBUG}, {"INFO", INFO}, {"WARNING", WARNING},
      {"WARN", WARNING},  {"ERROR", ERROR}, {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}};
  for (const auto& [n, l] : kLevels)
    if (n == name) return l;
  return -1;
}

// ---------------------------------------------------------------------------------------
// Formatter

Formatter::Formatter(std::string fmt, std::string datefmt)
    : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {}

namespace {

// Applies a %-conversion spec (flags, width, precision) to a text value.
std::string pad_text(std::string value, bool left, size_t width, long precision) {
  // The cut comes before the padding: "%(levelname).1s" turns "WARNING" into "W", and a width
  // would then pad that one letter. A precision of -1 means none was given, while 0 empties the
  // text.
  if (precision >= 0 && value.size() > static_cast<size_t>(precision)) value.resize(precision);
  if (value.size() < width) {
    std::string pad(width - value.size(), ' ');
    value = left ? value + pad : pad + value;
  }
  return value;
}

// Keeps the sign apart from the digits so that zeros go between them: -5 with width 4 gives
// "-005". Left alignment wins over zero padding, and a number wider than the field is kept whole.
std::string pad_int(long long v, bool left, bool zero, size_t width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string sign = v < 0 ? "-" : "";
  size_t len = sign.size() + digits.size();
  if (len >= width) return sign + digits;
  if (left) return sign + digits + std::string(width - len, ' ');
  if (zero) return sign + std::string(width - len, '0') + digits;
  return std::string(width - len, ' ') + sign + digits;
}

std::string module_of(const std::string& func) { return func; }

}  // namespace

std::string Formatter::format(const Record& r) const {
  std::string out;
  out.reserve(fmt_.size() + r.message.size() + 32);
  auto secs = std::chrono::system_clock::to_time_t(r.time);
  long long msecs =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count() %
      1000;
  // At "%(msecs)03d" the key is "msecs", zero is set, width is 3 and type is 'd'; i is left on the
  // 'd' for the loop to step past. Malformed text is copied, not refused: a lone '%' stays, and an
  // unclosed "%(" copies the rest of the format.
  for (size_t i = 0; i < fmt_.size(); ++i) {
    char c = fmt_[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < fmt_.size() && fmt_[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 >= fmt_.size() || fmt_[i + 1] != '(') {
      out += c;
      continue;
    }
    size_t close = fmt_.find(')', i + 2);
    if (close == std::string::npos) {
      out += fmt_.substr(i);
      break;
    }
    std::string key = fmt_.substr(i + 2, close - i - 2);
    size_t j = close + 1;
    bool left = false, zero = false;
    while (j < fmt_.size() && (fmt_[j] == '-' || fmt_[j] == '0' || fmt_[j] == ' ' || fmt_[j] == '+')) {
      if (fmt_[j] == '-') left = true;
      if (fmt_[j] == '0') zero = true;
      ++j;
    }
    size_t width = 0;
    while (j < fmt_.size() && std::isdigit(static_cast<unsigned char>(fmt_[j])))
      width = width * 10 + (fmt_[j++] - '0');
    long precision = -1;
    if (j < fmt_.size() && fmt_[j] == '.') {
      precision = 0;
      ++j;
      while (j < fmt_.size() && std::isdigit(static_cast<unsigned char>(fmt_[j])))
        precision = precision * 10 + (fmt_[j++] - '0');
    }
    char type = j < fmt_.size() ? fmt_[j] : 's';
    i = j;

    bool is_int = false;
    long long ival = 0;
    std::string sval;
    if (key == "asctime") {
      std::tm tm{};
      localtime_r(&secs, &tm);
      char buf[128];
      // strftime returns 0 when the result does not fit in buf, which leaves the field empty.
      size_t n = std::strftime(buf, sizeof buf, datefmt_.c_str(), &tm);
      sval.assign(buf, n);
    } else if (key == "msecs") {
      is_int = true;
      ival = msecs;
    } else if (key == "levelname") {
      sval = level_name(r.level);
    } else if (key == "levelno") {
      is_int = true;
      ival = r.level;
    } else if (key == "name") {
      sval = r.name;
    } else if (key == "funcName") {
      sval = r.func;
    } else if (key == "module") {
      sval = module_of(r.func);
    } else if (key == "lineno") {
      is_int = true;
      ival = r.line;
    } else if (key == "message") {
      sval = r.message;
    } else if (key == "process") {
      is_int = true;
      ival = ::getpid();
    } else if (key == "thread") {
      std::ostringstream s;
      // Read while formatting, not taken from the record: it names the thread that runs the
      // handlers.
      s << std::this_thread::get_id();
      sval = s.str();
    } else {
      sval = "%(" + key + ")";
    }
    if (is_int && (type == 'd' || type == 'i')) {
      out += pad_int(ival, left, zero, width);
    } else {
      // An integer under another type, such as "%(lineno)05s", is padded as text: the zero flag
      // has no effect and a precision cuts digits.
      if (is_int) sval = std::to_string(ival);
      out += pad_text(std::move(sval), left, width, precision);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Handlers

void Handler::set_formatter(Formatter f) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(f);
}

// The lock covers formatting and output together, so set_formatter() cannot swap the formatter
// midway and threads sharing the handler write one record at a time. It is not recursive: emit()
// must not log back into the same handler.
void Handler::handle(const Record& record) {
  if (record.level < level_) return;
  std::lock_guard lock(mutex_);
  emit(formatter_.format(record), record);
}

void StreamHandler::emit(const std::string& line, const Record&) {
  // One write per record: worker processes share the stream, and a record written in
  // pieces (standard error is unbuffered) would mix with theirs.
  std::FILE* f = to_stdout_ ? stdout : stderr;
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Mode "a" keeps what the file already holds. Since a failed open throws, emit() can use file_
// without testing it.
FileHandler::FileHandler(const std::string& path) {
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) throw std::runtime_error("cannot open log file: " + path);
}

FileHandler::~FileHandler() {
  if (file_) std::fclose(file_);
}

void FileHandler::emit(const std::string& line, const Record&) {
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  // Flushed per record because the process may end through _exit(), as the interrupt watcher does,
  // and that drops whatever stdio still buffers.
  std::fflush(file_);
}

// Keeps the record itself and ignores the formatted line. Readers do not pass through handle(),
// whose mutex is private to Handler, so the records have a lock of their own.
void CaptureHandler::emit(const std::string&, const Record& record) {
  std::lock_guard lock(records_mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(records_mutex_);
  return records_;
}

std::vector<std::string> CaptureHandler::messages(int min_level) const {
  std::lock_guard lock(records_mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level >= min_level) out.push_back(r.message);
  return out;
}

bool CaptureHandler::contains(std::string_view text, int min_level) const {
  std::lock_guard lock(records_mutex_);
  for (const auto& r : records_)
    if (r.level >= min_level && r.message.find(text) != std::string::npos) return true;
  return false;
}

void CaptureHandler::clear() {
  std::lock_guard lock(records_mutex_);
  records_.clear();
}

// ---------------------------------------------------------------------------------------
// Loggers and the registry

int Logger::effective_level() const {
  // With "a.b" and "a" both at NOTSET, the walk ends at the root and gives its level. propagate_
  // plays no part here: it stops records, not inherited levels.
  for (const Logger* l = this; l; l = l->parent_)
    if (l->level_ != NOTSET) return l->level_;
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(handlers_mutex_);
  for (const auto& h : handlers_)
    if (h == handler) return;
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(handlers_mutex_);
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::lock_guard lock(handlers_mutex_);
  handlers_.clear();
}

bool Logger::has_handlers() const {
  std::lock_guard lock(handlers_mutex_);
  return !handlers_.empty();
}

namespace {
// This thread's holds, innermost last.
thread_local std::vector<HeldRecords*> holds;
}  // namespace

HeldRecords::HeldRecords(Logger& logger) : logger_(&logger) { holds.push_back(this); }

HeldRecords::~HeldRecords() { stop(); }

// Erases from the calling thread's list, so a hold must end on the thread that made it. holding_
// turns a repeated call into a no-op, such as the destructor's after release().
void HeldRecords::stop() {
  if (!holding_) return;
  holding_ = false;
  std::erase(holds, this);
}

void HeldRecords::release() {
  stop();
  std::vector<Record> records = std::move(records_);
  records_.clear();
  // Goes straight to dispatch() because log() checked the level when the record was held; the
  // record keeps its original time.
  for (const Record& record : records) logger_->dispatch(record);
}

void Logger::log(int level, std::string_view func, int line, std::string message) {
  if (!is_enabled_for(level)) return;
  Record record{name_, level, std::string(func), line, std::move(message),
                std::chrono::system_clock::now()};
  for (auto hold = holds.rbegin(); hold != holds.rend(); ++hold) {
    // Matched by address: a hold on a named logger does not catch the records of a run logger made
    // from it.
    if ((*hold)->logger_ == this) {
      (*hold)->records_.push_back(std::move(record));
      return;
    }
  }
  dispatch(record);
}

void Logger::dispatch(const Record& record) {
  const int level = record.level;
  bool handled = false;
  for (Logger* l = this; l; l = l->propagate_ ? l->parent_ : nullptr) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
      std::lock_guard lock(l->handlers_mutex_);
      // Copied so that the list is not locked while handlers write; the shared pointers keep a
      // handler alive if it is removed meanwhile.
      handlers = l->handlers_;
    }
    for (const auto& h : handlers) {
      h->handle(record);
      // Set even when the handler's own level drops the record, so a quiet handler still keeps the
      // fallback below from printing.
      handled = true;
    }
  }
  // Python's "last resort": with no handler anywhere, warnings and worse reach stderr.
  if (!handled && level >= WARNING) {
    std::fwrite(record.message.data(), 1, record.message.size(), stderr);
    std::fputc('\n', stderr);
  }
}

// Owns the root and the named loggers. Nothing removes a logger, so a reference from get() lasts
// as long as the registry.
class Registry {
 public:
  static Registry& instance() {
    static Registry r;
    return r;
  }

  Logger& get(std::string_view name) {
    // root_ is set once in the constructor, so it can be returned without the lock.
    if (name.empty() || name == "root") return *root_;
    std::lock_guard lock(mutex_);
    return get_locked(std::string(name));
  }

  Logger& root() { return *root_; }

 private:
  Registry() : root_(new Logger("root", nullptr)) { root_->level_ = WARNING; }

  // Needs mutex_ held, and calls itself rather than get() because that mutex is not recursive.
  // Missing ancestors are made first: asking for "a.b.c" creates "a", then "a.b", then "a.b.c".
  Logger& get_locked(const std::string& name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    size_t dot = name.rfind('.');
    Logger* parent = dot == std::string::npos ? root_.get() : &get_locked(name.substr(0, dot));
    auto* logger = new Logger(name, parent);
    loggers_.emplace(name, std::unique_ptr<Logger>(logger));
    return *logger;
  }

  std::unique_ptr<Logger> root_;
  std::map<std::string, std::unique_ptr<Logger>> loggers_;
  std::mutex mutex_;
};

Logger& get_logger(std::string_view name) { return Registry::instance().get(name); }

// The named logger becomes the parent, so records reach its handlers by propagation and a NOTSET
// level falls back to its level. The new logger has no handlers of its own and belongs to the
// caller.
std::unique_ptr<Logger> Logger::for_run(std::string_view name, int level) {
  Logger& named = get_logger(name);
  std::unique_ptr<Logger> logger(new Logger(named.name(), &named));
  logger->level_ = level;
  return logger;
}
Logger& root() { return Registry::instance().root(); }

void basic_config(const std::string& format, const std::string& datefmt, int level,
                  bool to_stdout) {
  Logger& r = root();
  r.clear_handlers();
  auto handler = std::make_shared<StreamHandler>(to_stdout);
  handler->set_formatter(Formatter(format, datefmt));
  r.add_handler(handler);
  // NOTSET stands for "not given" here, so this call cannot set the root to NOTSET.
  if (level != NOTSET) r.set_level(level);
}

}  // namespace logging
