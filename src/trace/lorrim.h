// lorrim: the trace bundle validator.
//
// A processed trace bundle is a folder holding the full trace CSV (one row per traced
// link from one function to the next) and a folder "symbols" with copies of the ELF files
// that ran. The rows of one execution path form a context, keyed by the whole "r.path_ids"
// text (a path's identifier, "_" and the context number, which restarts in every path);
// within a context every link must continue exactly where the previous one stopped. The
// sanity pass (`SanityValidator`) checks that chain row by row; the optional execution
// pass (`ExecutionValidator`) replays each context's traced AArch64 instruction addresses
// on its ELF with a successor model built on the CFG engine: every traced transition must
// be a possible successor of the instruction before it, with recovery rules after returns
// and indirect calls.
//
// A validator reports a failed check as one error line ("<elf> | <Class> validation
// failed. <reason>") and a false answer; conditions that are not verdicts (a missing ELF,
// a row naming an ELF outside the bundle, unreadable cells) throw CorvalentException.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/constants.h"
#include "support/log.h"

namespace corvalent::cfg {
class Image;
class Lifter;
struct Cfg;
class Function;
}  // namespace corvalent::cfg

namespace lorrim {

inline constexpr std::string_view CONTEXT_START = " _ ";
inline constexpr std::string_view CONTEXT_END = "->";
inline constexpr int TEST_NUM_CTXS = 2;
// The architectures the execution pass understands, and their instruction size.
const std::vector<corvalent::Architecture>& supported_architectures();
std::optional<unsigned> insn_size_of(corvalent::Architecture arch);

// The nineteen columns every trace table has.
const std::vector<std::string>& trace_columns();

// The trace table: the header names the columns, every further line is a row. All
// reading of trace CSVs goes through here. `read` holds every row; `open` reads the
// header and leaves the file open, so that `next_row` hands out one row at a time and a
// table of any length is checked in the memory of one row.
class TraceTable {
 public:
  static TraceTable read(const std::string& path);
  static TraceTable open(const std::string& path);
  // Only the header line (empty when the file is empty).
  static std::vector<std::string> read_header(const std::string& path);

  TraceTable();
  TraceTable(TraceTable&&) noexcept;
  TraceTable& operator=(TraceTable&&) noexcept;
  ~TraceTable();

  const std::string& path() const { return path_; }
  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<std::vector<std::string>>& rows() const { return rows_; }
  std::optional<size_t> column(std::string_view name) const;
  bool has_column(std::string_view name) const { return column(name).has_value(); }

  // Of an opened table: the next row, as wide as the header at least, valid until the
  // next call; none at the end. Throws CorvalentException naming the file when the rest
  // cannot be read.
  const std::vector<std::string>* next_row();

 private:
  struct Stream;
  std::string path_;
  std::vector<std::string> columns_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<std::vector<std::string>> rows_;
  std::unique_ptr<Stream> stream_;
};

// One row of a trace table, read by column name.
class TraceRow {
 public:
  TraceRow(const TraceTable& table, size_t index) : table_(&table), cells_(&table.rows()[index]), index_(index) {}
  // A row streamed from an opened table; `index` counts rows from 0.
  TraceRow(const TraceTable& table, const std::vector<std::string>& cells, size_t index)
      : table_(&table), cells_(&cells), index_(index) {}
  // The cell of that column; throws CorvalentException naming the file when the table
  // has no such column.
  const std::string& get(std::string_view column) const;
  // The cell, or none when the table has no such column.
  std::optional<std::string> find(std::string_view column) const;
  size_t index() const { return index_; }
  const TraceTable& table() const { return *table_; }

 private:
  const TraceTable* table_;
  const std::vector<std::string>* cells_;
  size_t index_;
};

// The context number of a "r.path_ids" text; throws CorvalentException when it is not a
// decimal integer.
long context_number(const std::string& path_id);

// A progress display on standard error, drawn only when standard error is a terminal.
class Progress {
 public:
  Progress(std::string title, size_t total) : title_(std::move(title)), total_(total) {}
  void start();
  void advance();
  void stop();
  size_t completed() const { return completed_; }
  size_t total() const { return total_; }
  bool running() const { return running_; }

 private:
  void draw(bool final_line);
  std::string title_;
  size_t total_;
  size_t completed_ = 0;
  bool running_ = false;
  bool tty_ = false;
  int64_t started_ms_ = 0;
  int64_t drawn_ms_ = -1000;
};
std::unique_ptr<Progress> initialize_progress_bar(const std::string& title, size_t total);

class BaseValidator {
 public:
  explicit BaseValidator(logging::Logger& logger) : logger_(logger) {}
  virtual ~BaseValidator() = default;
  // "<elf> | <Class> validation failed. <reason>", or " <Class> ..." without an ELF.
  static void fatal_error(logging::Logger& logger, std::string_view class_name, const std::string& reason,
                          const std::string& elf = "");

 protected:
  logging::Logger& logger_;
};

class SanityValidator : public BaseValidator {
 public:
  struct ContextSanityData {
    long link_idx = -1;
    std::string prev, fr, to, s1_container, s2_container, prev_container;
    bool finished = false;
  };

  explicit SanityValidator(logging::Logger& logger) : BaseValidator(logger) {}
  bool validate(const TraceRow& row, Progress* progress = nullptr);
  static bool check_context_begin(std::string_view data) { return data == CONTEXT_START; }
  static bool check_context_end(std::string_view data) { return data == CONTEXT_END; }
  // Keyed by the whole "r.path_ids" text, as the execution pass keys its paths: two paths
  // have contexts of the same number, and those must not be judged as one chain.
  const std::map<std::string, ContextSanityData, std::less<>>& context_data() const { return context_data_; }

 private:
  void fail(const std::string& reason) const;
  std::map<std::string, ContextSanityData, std::less<>> context_data_;
};

// One replayed context: its state candidates are (pc, known registers, known memory).
class ExecutionValidator : public BaseValidator {
 public:
  // Replay jumps: an instruction address of one ELF content (xxh128) and where the replay
  // goes on instead, from a fresh state.
  using HookTable = std::map<std::string, std::map<uint64_t, uint64_t>>;
  static const HookTable& manual_address_hooks();

  // Throws CorvalentException "ExecutionValidator initialization failed. ELF does not
  // exist: <elf>." when `elf` is no regular file.
  ExecutionValidator(const std::string& elf, bool is_elf_pic, corvalent::Architecture arch, logging::Logger& logger,
                     const HookTable& hooks = manual_address_hooks());
  ~ExecutionValidator() override;

  bool validate(const std::string& path_id, const std::vector<uint64_t>& trace_addrs, Progress* progress);
  // Whether the straight-line run starting at `addr` ends in a return / an indirect call.
  std::pair<bool, bool> insn_data(uint64_t addr);

  const std::string& elf() const { return elf_; }
  const corvalent::cfg::Cfg& cfg() const { return *cfg_; }
  // What the pass printed on standard output (also written there).
  const std::vector<std::string>& stdout_lines() const { return stdout_lines_; }

  struct State;

 private:
  void initialize_cfg();
  bool validate_addr(uint64_t addr);
  std::vector<State> step(const State& state);
  std::vector<State> run_flow_recovery(const std::string& path_id, const std::vector<uint64_t>& addrs, size_t i,
                                       const corvalent::cfg::Function* prev_func,
                                       const corvalent::cfg::Function* curr_func, Progress* progress);
  const corvalent::cfg::Function* floor_func(uint64_t addr) const;
  // Whether the function at `from` hands over to the one at `to` through a chain of tail
  // calls (branches that leave a function for another's code, at its start or past it),
  // as the CFG has them.
  bool tail_calls_reach(uint64_t from, uint64_t to) const;
  void print(const std::string& line);

  std::string elf_;
  corvalent::Architecture arch_;
  std::string elf_hash_;
  std::map<uint64_t, uint64_t> hooks_;
  std::unique_ptr<corvalent::cfg::Image> image_;
  std::unique_ptr<corvalent::cfg::Lifter> lifter_;
  std::unique_ptr<corvalent::cfg::Cfg> cfg_;
  // The indirect jumps whose targets the CFG does not know all of, and their functions.
  std::set<uint64_t> open_jumps_, functions_with_open_jumps_;
  std::vector<State> next_;
  std::vector<std::string> stdout_lines_;
};

using ElfMap = tsl::ordered_map<std::string, bool>;

class TraceDataValidator {
 public:
  struct ContextData {
    long id = 0;
    std::string elf;
    std::vector<uint64_t> trace_addrs;
  };
  using Contexts = tsl::ordered_map<std::string, std::vector<ContextData>>;

  TraceDataValidator(std::string file, ElfMap elfs, bool run_execution_validator, corvalent::Architecture arch,
                     logging::Logger& logger);
  ~TraceDataValidator();

  static bool is_trace_file(const std::string& trace);
  // With `code` (the [first, end) span of an ELF's executable sections), a range that
  // leaves it fails the row (RangeOutsideCode): a broken address must not expand into
  // billions of addresses.
  std::vector<uint64_t> get_addrs_in_range(const std::string& from_addrs, const std::string& to_addrs,
                                           std::optional<std::pair<uint64_t, uint64_t>> code = std::nullopt) const;
  void update_contexts(const TraceRow& row, Contexts& contexts) const;
  bool validate();

  // Hooks handed to every execution validator (tests replace the built-in table).
  void set_hooks(ExecutionValidator::HookTable hooks) { hooks_ = std::move(hooks); }

 private:
  std::string file_;
  ElfMap elfs_;
  corvalent::Architecture arch_;
  logging::Logger& logger_;
  SanityValidator sanity_validator_;
  bool run_execution_;
  ExecutionValidator::HookTable hooks_;
  tsl::ordered_map<std::string, std::unique_ptr<ExecutionValidator>> execution_validators_;
  mutable std::map<std::string, std::pair<uint64_t, uint64_t>> code_spans_;  // by ELF path

  // What tells one build from another: per ELF file name, each function name of its
  // symbol table with the ranges [start, end) the symbols of that name have.
  using FunctionRanges = std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>>;
  std::unordered_map<std::string, FunctionRanges> functions_by_elf_;
  // Reads the functions of every ELF and checks the symbol map beside each ELF
  // ("<elf>.symmap.csv") against them; the reason of the first disagreement, or none.
  std::optional<std::string> read_builds();
  // The reason a row's function and ranges disagree with its ELF, or none.
  std::optional<std::string> row_of_another_build(const TraceRow& row) const;
};

// A row whose address range lies outside its ELF's code.
struct RangeOutsideCode : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct BundleData {
  std::string trace;  // resolved absolute path, or empty
  ElfMap elfs;        // resolved absolute ELF path → position independent
  std::optional<corvalent::Architecture> arch;  // of the first accepted ELF's machine
};
// Throws CorvalentException "Error parsing arguments. Bundle path <bundle> is not a
// directory." when `bundle` is no folder.
BundleData get_bundle_data(const std::string& bundle, logging::Logger& logger);

// Validation mode: discovery, the header record, the passes. True when the bundle passed.
bool validate(const std::string& bundle, bool run_execution_validator, logging::Logger& logger);

// Writes "test_<name>" beside `trace` with the rows of contexts 0 and 1 of every path;
// none when `trace` is no regular file.
std::optional<std::string> shrink_trace_data(const std::string& trace);

}  // namespace lorrim
