// The trace bundle validator: the trace table, the sanity pass, the driver of both
// passes, bundle discovery and shrink mode.
#include "trace/lorrim.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/elf_file.h"
#include "core/utility_elf.h"
#include "storage/output_check.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/pyformat.h"
#include "support/walk.h"

namespace fs = std::filesystem;
using corvalent::CorvalentError;
using corvalent::CorvalentException;

namespace lorrim {

// An ELF whose architecture is not in this list is passed over by get_bundle_data. A new entry
// also needs its instruction width in insn_size_of, because get_addrs_in_range otherwise steps by
// 4 bytes.
const std::vector<corvalent::Architecture>& supported_architectures() {
  static const std::vector<corvalent::Architecture> archs = {corvalent::Architecture::AARCH64};
  return archs;
}

std::optional<unsigned> insn_size_of(corvalent::Architecture arch) {
  if (arch == corvalent::Architecture::AARCH64) return 4u;
  return std::nullopt;
}

// A csv file counts as a trace only when its header holds each of these names; their order does
// not matter and further columns are allowed. The address columns r.from_addr and r.to_addr are
// not listed, so a table without them still passes is_trace_file and the sanity checks, but
// update_contexts needs both.
const std::vector<std::string>& trace_columns() {
  static const std::vector<std::string> columns = {
      "r.prev_name", "s1.name",          "s2.name",      "s1.container", "s1.long_name",
      "s2.container", "s2.long_name",    "r.dt",         "r.delta_dt",   "r.cyc",
      "r.prev_container", "r.prev",      "r.prev_delta_dt", "r.prev_cyc", "r.ctx_switch",
      "r.is_lbl",    "r.type",           "r.path_ids",   "r.link_idx"};
  return columns;
}

// ---------------------------------------------------------------------------------------
// The trace table

namespace {

// Being noreturn lets callers go on to use a value right after the check that it exists, without a
// dummy return.
[[noreturn]] void bad_input(const std::string& message) {
  throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, message);
}

std::ifstream open_table(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bad_input(fmt::format("Cannot read trace table {}", path));
  return in;
}

}  // namespace

// The reader is built on the file stream beside it, so in must stay declared before reader. The
// table holds the whole struct through a pointer, which keeps the stream at one address when the
// table is moved.
struct TraceTable::Stream {
  std::ifstream in;
  csv::Reader reader;
  // Holds the row that next_row last handed out; the next call overwrites it.
  std::vector<std::string> current;
  explicit Stream(std::ifstream file) : in(std::move(file)), reader(in) {}
};

// These are defaulted here, not in the class, because destroying or moving the owned Stream needs
// its full definition, which exists only from this point on.
TraceTable::TraceTable() = default;
TraceTable::TraceTable(TraceTable&&) noexcept = default;
TraceTable& TraceTable::operator=(TraceTable&&) noexcept = default;
TraceTable::~TraceTable() = default;

// Reads no more than the header; the rows follow one at a time through next_row. An empty file is
// no error here: it gives a table without columns.
TraceTable TraceTable::open(const std::string& path) {
  TraceTable table;
  table.path_ = path;
  table.stream_ = std::make_unique<Stream>(open_table(path));
  try {
    if (auto header = table.stream_->reader.next()) table.columns_ = std::move(*header);
  } catch (const csv::Error& e) {
    bad_input(fmt::format("Cannot read trace table {}: {}", path, e.what()));
  }
  // When a column name occurs twice, emplace keeps the first position: a header of a,b,a maps a to
  // 0.
  for (size_t i = 0; i < table.columns_.size(); ++i) table.index_.emplace(table.columns_[i], i);
  return table;
}

// The returned pointer refers to storage inside the stream and holds only until the next call, so
// a caller that keeps a row must copy it, as read does. Null means the end of the table, or a
// table whose stream read has already dropped.
const std::vector<std::string>* TraceTable::next_row() {
  if (!stream_) return nullptr;
  try {
    while (auto row = stream_->reader.next()) {
      if (row->empty()) continue;  // a blank line is no row
      // A row of another width is no row of this table: a table cut off inside a record
      // would otherwise read as one whose last link has no address ranges.
      if (row->size() != columns_.size())
        bad_input(fmt::format("Invalid csv: {} line {}: the row has {} fields, the header {}", path_,
                              stream_->reader.line_num(), row->size(), columns_.size()));
      stream_->current = std::move(*row);
      return &stream_->current;
    }
  } catch (const csv::Error& e) {
    bad_input(fmt::format("Cannot read trace table {}: {}", path_, e.what()));
  }
  return nullptr;
}

// Loads the whole table for callers that need random access. Dropping the stream closes the file,
// after which next_row returns null and only rows() serves the data.
TraceTable TraceTable::read(const std::string& path) {
  TraceTable table = open(path);
  while (const auto* row = table.next_row()) table.rows_.push_back(*row);
  table.stream_.reset();
  return table;
}

// A header that cannot be parsed comes back empty, so is_trace_file simply answers no. A file that
// cannot be opened still throws, since open_table runs outside the try.
std::vector<std::string> TraceTable::read_header(const std::string& path) {
  std::ifstream in = open_table(path);
  csv::Reader reader(in);
  try {
    if (auto header = reader.next()) return *header;
  } catch (const csv::Error&) {
  }
  return {};
}

std::optional<size_t> TraceTable::column(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// For columns the caller cannot do without: a missing one is an input error. The result is a
// reference into the row's cells, so while streaming it must not be used after the next call of
// next_row.
const std::string& TraceRow::get(std::string_view column) const {
  auto i = table_->column(column);
  if (!i) bad_input(fmt::format("Trace table {} has no column '{}'", table_->path(), column));
  // The index is within the row, because next_row refuses rows whose width differs from the
  // header's.
  return (*cells_)[*i];
}

// For optional columns: nullopt means that the table has no such column, while an empty cell comes
// back as an empty string. Callers that treat both as unset must test for both.
std::optional<std::string> TraceRow::find(std::string_view column) const {
  auto i = table_->column(column);
  if (!i) return std::nullopt;
  return (*cells_)[*i];
}

namespace {

// The whole text has to be a decimal number that fits a long. The plus sign is removed by hand
// because from_chars does not accept one; "+12" gives 12, while "12 ", "1x", an empty text and an
// overflowing number give nullopt.
std::optional<long> parse_long(std::string_view text) {
  long value = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

long integer_cell(const TraceRow& row, std::string_view column) {
  const std::string& text = row.get(column);
  auto value = parse_long(text);
  if (!value)
    bad_input(fmt::format("Trace table {} row {}: invalid literal for int() with base 10: '{}' in column '{}'",
                          row.table().path(), row.index(), text, column));
  return *value;
}

// A number cell; an empty cell is unset.
std::optional<double> number_cell(const TraceRow& row, std::string_view column) {
  const std::string& text = row.get(column);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end pointer must reach the end of
  // the cell; "1.5x" stops one short and is refused.
  if (end != text.c_str() + text.size())
    bad_input(fmt::format("Trace table {} row {}: could not convert string to float: '{}' in column '{}'",
                          row.table().path(), row.index(), text, column));
  return value;
}

// Integral values print as integers, others as Python's float repr.
std::string number_text(double value) {
  // The finite test comes first because converting an infinity or a NaN to an integer is
  // undefined. Below 1e15 a double holds whole numbers exactly, so the cast loses nothing: -3.0
  // prints as -3, and -0.5 goes to the float form.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
    return fmt::format("{}", static_cast<long long>(value));
  return pyformat::float_repr(value);
}

// A hexadecimal number as int(x, 16) reads it: blanks around, an optional "0x" prefix.
std::optional<uint64_t> parse_hex(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // from_chars does not know the prefix in base 16, so it is cut off here. A bare "0x" keeps its
  // two characters, and the parse then stops at the x and fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Trailing characters and values wider than 64 bits are refused alike.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The number is what follows the last underscore: "a_b_12" gives 12, and an id without an
// underscore must be a number as a whole. An id that ends in an underscore leaves an empty piece
// and is an input error.
long context_number(const std::string& path_id) {
  size_t bar = path_id.rfind('_');
  std::string piece = bar == std::string::npos ? path_id : path_id.substr(bar + 1);
  auto value = parse_long(piece);
  if (!value) bad_input(fmt::format("invalid literal for int() with base 10: '{}' (r.path_ids '{}')", piece, path_id));
  return *value;
}

// ---------------------------------------------------------------------------------------
// Progress

namespace {
// The steady clock never runs backwards, so elapsed times stay right when the system time is
// changed.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
// Hours are not padded and minutes and seconds take two digits: 3725000 ms is 3725 s and prints as
// 1:02:05. Parts of a second are cut off.
std::string clock_text(int64_t ms) {
  int64_t s = ms / 1000;
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}
}  // namespace

void Progress::start() {
  running_ = true;
  tty_ = ::isatty(STDERR_FILENO) == 1;
  started_ms_ = now_ms();
  draw(false);
}

// Counts each step but redraws at most about every 100 ms, so that a loop over many rows does not
// spend its time on the terminal.
void Progress::advance() {
  ++completed_;
  if (running_ && now_ms() - drawn_ms_ >= 100) draw(false);
}

// A second call does nothing, so the closing line is drawn once for each start. The validator
// calls this before it logs a failure, which puts the message on a line of its own.
void Progress::stop() {
  if (!running_) return;
  draw(true);
  running_ = false;
}

void Progress::draw(bool final_line) {
  if (!tty_) return;
  drawn_ms_ = now_ms();
  const int64_t elapsed = drawn_ms_ - started_ms_;
  // A total of zero shows a full bar. The cap at 1.0 keeps filled within the width; without it,
  // more steps than announced would make width - filled negative, and that would become an
  // enormous string length.
  const double done = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(completed_) / total_);
  const int width = 40;
  const int filled = static_cast<int>(done * width);
  std::string remaining = "-:--:--";
  // The estimate assumes an even pace: 30 of 120 steps in 10000 ms leave 10000 * 90 / 30 = 30000
  // ms, shown as 0:00:30. Before the first step there is nothing to divide by, so the placeholder
  // stays.
  if (completed_ > 0 && total_ >= completed_)
    remaining = clock_text(elapsed * static_cast<int64_t>(total_ - completed_) / static_cast<int64_t>(completed_));
  // The leading carriage return draws over the previous state of the same line; only the final
  // draw moves on to a new one.
  std::string line = fmt::format("\r{:3.0f}% {}{} Elapsed Time: {} Time: {} {}", done * 100,
                                 std::string(filled, '#'), std::string(width - filled, '-'), clock_text(elapsed),
                                 remaining, title_);
  if (final_line) line += "\n";
  std::cerr << line << std::flush;
}

std::unique_ptr<Progress> initialize_progress_bar(const std::string& title, size_t total) {
  return std::make_unique<Progress>(title, total);
}

// ---------------------------------------------------------------------------------------
// The sanity pass

void BaseValidator::fatal_error(logging::Logger& logger, std::string_view class_name, const std::string& reason,
                                const std::string& elf) {
  // Only logs, despite its name: stopping is up to the caller, which returns false after it.
  std::string prefix = elf.empty() ? "" : elf + " |";
  LOG_ERROR(logger, "{} {} validation failed. {}", prefix, class_name, reason);
}

void SanityValidator::fail(const std::string& reason) const { fatal_error(logger_, "SanityValidator", reason); }

// Compares a row with the last link recorded for the same path id, so rows of different contexts
// may interleave, while those of one context must come in order. Inconsistent data is logged and
// gives false; a cell that cannot be read as a number, or a missing required column, throws
// instead.
bool SanityValidator::validate(const TraceRow& row, Progress*) {
  const std::string& path_id = row.get("r.path_ids");
  context_number(path_id);  // a context number that is no integer is an input error
  const long link_idx = integer_cell(row, "r.link_idx");
  const std::string& prev_name = row.get("r.prev_name");
  const std::string& from_name = row.get("s1.name");
  const std::string& to_name = row.get("s2.name");
  const std::string& s1_container = row.get("s1.container");
  const std::string& s2_container = row.get("s2.container");
  const std::string& prev_container = row.get("r.prev_container");
  const std::optional<double> delta = number_cell(row, "r.delta_dt");
  const std::optional<double> cycles = number_cell(row, "r.cyc");
  // An empty address cell is unset, as is a table without the column.
  std::optional<std::string> from_addr = row.find("r.from_addr");
  std::optional<std::string> to_addr = row.find("r.to_addr");
  // From here on a set optional means a cell with text in it, so the checks below need only
  // has_value.
  if (from_addr && from_addr->empty()) from_addr.reset();
  if (to_addr && to_addr->empty()) to_addr.reset();

  // The checks that concern the row alone hold for every link, the first of a context
  // too: a first link with a negative delta or broken address cells is as wrong as any
  // other, and its cells feed the execution pass.
  auto local_checks = [&]() -> std::optional<std::string> {
    // An empty cell leaves the optional unset and passes; zero passes too.
    if (delta && *delta < 0) return "Delta " + number_text(*delta) + " value is negative";
    if (cycles && *cycles < 0) return "Cycles " + number_text(*cycles) + " value is negative";
    return std::nullopt;
  };
  // The two cells are parallel lists separated by bars, the nth start belonging to the nth end.
  // "10|20" against "1c" is two pieces against one and fails, as does a start cell without an end
  // cell.
  auto address_checks = [&]() -> std::optional<std::string> {
    if (from_addr.has_value() != to_addr.has_value())
      return std::string(
          "Address ranges error - 'r.from_addr' and 'r.to_addr' should always be either both set or both unset");
    if (from_addr) {
      auto from_pieces = pyformat::split(*from_addr, '|');
      auto to_pieces = pyformat::split(*to_addr, '|');
      bool numeric = true;
      for (const auto& p : from_pieces) numeric = numeric && parse_hex(p).has_value();
      for (const auto& p : to_pieces) numeric = numeric && parse_hex(p).has_value();
      // Tested before the piece counts, so a cell with unreadable addresses is reported as such
      // even when the counts differ as well.
      if (!numeric) return "Address ranges error - addresses must be numeric: {" + *from_addr + "}, {" + *to_addr + "}.";
      if (from_pieces.size() != to_pieces.size())
        return std::string("Address ranges error - 'r.from_addr' and 'r.to_addr' range size mismatch");
    }
    return std::nullopt;
  };

  // The row becomes its context's last link.
  auto record = [&](ContextSanityData& ctx) {
    ctx.link_idx = link_idx;
    ctx.prev = prev_name;
    ctx.fr = from_name;
    ctx.to = to_name;
    ctx.s1_container = s1_container;
    ctx.s2_container = s2_container;
    ctx.prev_container = prev_container;
  };
  // The full path id is the key, not the number parsed from it, so two ids ending in the same
  // number remain separate contexts.
  auto found = context_data_.find(path_id);
  if (found == context_data_.end()) {
    if (!check_context_begin(prev_name)) {
      fail("Invalid context start: {" + prev_name + "}/{" + from_name + "}. Expected " + std::string(CONTEXT_START));
      return false;
    }
    // The comma expression logs the reason and then yields false. These checks precede record, so
    // a refused first row leaves no entry behind for its context.
    if (auto reason = local_checks()) return fail(*reason), false;
    if (auto reason = address_checks()) return fail(*reason), false;
    record(context_data_[path_id]);
    return true;
  }

  ContextSanityData& ctx = found->second;
  std::optional<std::string> reason;
  // The chain reports only the first rule broken. Links overlap by one step: after a link from A
  // to B, the next row must have A as its previous name and B as its from name, and the containers
  // shift in the same way.
  if (ctx.finished)
    reason = "Unexpected occurrence of " + std::string(CONTEXT_END) + " in the middle of the context";
  else if (prev_name != ctx.fr)
    reason = "Detected mismatch between 'prev_name' and context's last 'from_name'";
  else if (from_name != ctx.to)
    reason = "Detected mismatch between 'from_name' and context's last 'to_name'";
  else if (prev_container != ctx.s1_container)
    reason = "Previous container '" + prev_container + "' different from last link's s1 container '" +
             ctx.s1_container + "'";
  else if (s1_container != ctx.s2_container)
    reason = "s1 container '" + s1_container + "' different from last context's s2 container '" +
             ctx.s2_container + "'";
  else if (auto local = local_checks())
    reason = local;
  else if (link_idx != ctx.link_idx + 1)
    reason = fmt::format("Link index is not incremented for one digit. Was: {}. Is: {}", ctx.link_idx, link_idx);
  else
    reason = address_checks();
  if (reason) {
    fail(*reason);
    return false;
  }
  // Reached only when each check has passed, so the state is always that of the last good link.
  record(ctx);
  // Any later row with this path id now fails at the first test of the chain.
  if (check_context_end(ctx.to)) ctx.finished = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// The trace data validator

TraceDataValidator::TraceDataValidator(std::string file, ElfMap elfs, bool run_execution_validator,
                                       corvalent::Architecture arch, logging::Logger& logger)
    : file_(std::move(file)),
      elfs_(std::move(elfs)),
      arch_(arch),
      logger_(logger),
      sanity_validator_(logger),
      run_execution_(run_execution_validator),
      hooks_(ExecutionValidator::manual_address_hooks()) {}

TraceDataValidator::~TraceDataValidator() = default;

// The cheap tests on name and file type come first, and only the header is read, so this can be
// asked of each entry in a bundle folder whatever its size.
bool TraceDataValidator::is_trace_file(const std::string& trace) {
  if (trace.empty() || !trace.ends_with(".csv")) return false;
  std::error_code ec;
  if (!fs::is_regular_file(trace, ec)) return false;
  const std::vector<std::string> header = TraceTable::read_header(trace);
  for (const auto& column : trace_columns())
    if (std::find(header.begin(), header.end(), column) == header.end()) return false;
  return true;
}

// Expands the paired cells into the address of each instruction. An end address names the last
// instruction and is included: 1000 to 1008 gives 1000, 1004 and 1008 with 4-byte instructions. A
// link with unset cells adds nothing.
std::vector<uint64_t> TraceDataValidator::get_addrs_in_range(
    const std::string& from_addrs, const std::string& to_addrs,
    std::optional<std::pair<uint64_t, uint64_t>> code) const {
  std::vector<uint64_t> addrs;
  if (from_addrs.empty() && to_addrs.empty()) return addrs;
  // Only the first link of a context can carry broken cells past the sanity pass, and
  // the sanity pass checks first links too; what still cannot be read expands to nothing.
  if (from_addrs.empty() || to_addrs.empty()) return addrs;
  auto from_pieces = pyformat::split(from_addrs, '|');
  auto to_pieces = pyformat::split(to_addrs, '|');
  if (from_pieces.size() != to_pieces.size()) return addrs;
  const uint64_t insn_size = insn_size_of(arch_).value_or(4);
  for (size_t i = 0; i < from_pieces.size(); ++i) {
    auto start = parse_hex(from_pieces[i]);
    auto end = parse_hex(to_pieces[i]);
    if (!start || !end)
      bad_input(fmt::format("Trace table {}: address range {{{}}}, {{{}}} is not hexadecimal", file_, from_addrs,
                            to_addrs));
    // The second value of the span is the first address past the code, hence >= for an inclusive
    // end. The test comes before the expansion, so a range reaching far outside the code is
    // refused without first filling memory. It has an exception type of its own, because validate
    // turns it into a failed validation while other input errors pass through.
    if (code && (*start < code->first || *end >= code->second))
      throw RangeOutsideCode(fmt::format("Address ranges error - range {{{}}}, {{{}}} lies outside the code of the ELF",
                                         from_pieces[i], to_pieces[i]));
    // Counted wide: an end near the top of the address space does not wrap.
    const unsigned __int128 limit = static_cast<unsigned __int128>(*end) + insn_size;
    for (unsigned __int128 a = *start; a < limit; a += insn_size) addrs.push_back(static_cast<uint64_t>(a));
  }
  return addrs;
}

// Collects the addresses for the execution pass, grouped by path id and, within it, by unbroken
// runs in one ELF. It expects a row that the sanity validator has accepted.
void TraceDataValidator::update_contexts(const TraceRow& row, Contexts& contexts) const {
  const std::string& path_id = row.get("r.path_ids");
  const long id = context_number(path_id);
  const std::string& container = row.get("s1.container");
  size_t first = container.find(':');
  if (first == std::string::npos)
    bad_input(fmt::format("Trace table {} row {}: container '{}' names no ELF", file_, row.index(), container));
  // The ELF name lies between the first and the second colon, or runs to the end when there is
  // only one: "c0:fw.elf" and "c0:fw.elf:x" both give fw.elf.
  size_t second = container.find(':', first + 1);
  const std::string elf_name =
      container.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  const std::string* elf_path = nullptr;
  // The trace knows only file names while the bundle holds full paths. If two paths share a file
  // name, the first in the map's order is taken.
  for (const auto& [path, pic] : elfs_)
    if (posixpath::basename(path) == elf_name) {
      elf_path = &path;
      break;
    }
  if (!elf_path)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "Cannot match elf path in bundle from trace data elf basename " + elf_name + ".");
  auto it = contexts.find(path_id);
  // A new context starts with an entry for this ELF, so list.back() below always has something to
  // refer to.
  if (it == contexts.end()) it = contexts.emplace(path_id, std::vector<ContextData>{{id, *elf_path, {}}}).first;
  // The span is worked out once per ELF and kept, since opening the ELF again for each row would
  // be costly.
  auto span = code_spans_.find(*elf_path);
  if (span == code_spans_.end()) {
    // The first and the end address of the ELF's executable sections (an ELF that cannot
    // be read fails here, naming it, as its execution pass would).
    const std::unique_ptr<corvalent::ElfFile> elf = corvalent::ElfFile::open(*elf_path);
    // Starting from the opposite extremes makes the first section set both bounds. An ELF without
    // executable sections keeps first above last, and each range is then refused. The span also
    // covers gaps: sections at 0x1000 (size 0x100) and 0x3000 (size 0x20) give 0x1000 to 0x3020.
    uint64_t first = UINT64_MAX, last = 0;
    for (const corvalent::ElfSection& section : elf->sections())
      if (section.is_exec() && !section.is_nobits() && section.size != 0) {
        first = std::min(first, section.addr);
        last = std::max(last, section.addr + section.size);
      }
    span = code_spans_.emplace(*elf_path, std::pair{first, last}).first;
  }
  std::vector<uint64_t> addrs = get_addrs_in_range(row.get("r.from_addr"), row.get("r.to_addr"), span->second);
  auto& list = it.value();
  // Only the latest entry is compared, so returning to an earlier ELF opens a new entry. Links in
  // ELFs a, a, b, a become three entries, which keeps the order of execution.
  if (list.back().elf != *elf_path) list.push_back({id, *elf_path, {}});
  list.back().trace_addrs.insert(list.back().trace_addrs.end(), addrs.begin(), addrs.end());
}

namespace {

// The ELF's file name in a container cell ("c0:fw.elf" or "fw.elf").
std::string container_file(const std::string& container) {
  const size_t colon = container.find(':');
  return colon == std::string::npos ? container : container.substr(colon + 1);
}

}  // namespace

// Fills functions_by_elf_, on which row_of_another_build relies, so it must run before the first
// row is checked. The result is the reason for refusing the bundle, or nullopt when no symbol map
// contradicts its ELF.
std::optional<std::string> TraceDataValidator::read_builds() {
  for (const auto& [path, pic] : elfs_) {
    std::unique_ptr<corvalent::ElfFile> elf = corvalent::ElfFile::open(path);
    // Keyed by file name because that is how the rows refer to an ELF.
    FunctionRanges& functions = functions_by_elf_[posixpath::basename(path)];
    if (const corvalent::ElfSection* symtab = elf->symtab()) {
      for (const auto& sym : elf->symbols(*symtab)) {
        // Section index 0 marks a symbol that is only referenced and defined elsewhere, so it has
        // no code range here.
        if (sym.type != corvalent::elf::STT_FUNC || sym.name.empty() || sym.section_index == 0) continue;
        const uint64_t start = utility::normalize_addr(sym.value, arch_);
        // One name can have several ranges, as static functions of different source files may
        // share it. The end is the first address past the function.
        functions[sym.name].emplace_back(start, start + sym.size);
      }
    }
    // The symbol map beside the ELF names functions at the addresses of this build.
    const std::string map_path = path + ".symmap.csv";
    std::error_code ec;
    // Without function symbols, or without a map beside the ELF, there is nothing to compare and
    // the ELF is accepted as it is.
    if (functions.empty() || !fs::is_regular_file(map_path, ec)) continue;
    const TraceTable map = TraceTable::read(map_path);
    const auto name_col = map.column("name"), start_col = map.column("start_address");
    if (!name_col || !start_col) continue;
    for (size_t i = 0; i < map.rows().size(); ++i) {
      const auto& row = map.rows()[i];
      auto found = functions.find(row[*name_col]);
      const std::optional<long> start = parse_long(row[*start_col]);
      // Names the ELF does not have and addresses that are not decimal numbers are passed over;
      // only a function known to both sides can prove a mismatch.
      if (found == functions.end() || !start) continue;
      // The start must equal that of one range of the name exactly. A map entry of 4096 agrees
      // with an ELF that has the function at 0x1000, while 4112 (0x1010) would be reported.
      const bool placed = std::any_of(found->second.begin(), found->second.end(),
                                      [&](const auto& r) { return r.first == static_cast<uint64_t>(*start); });
      if (!placed)
        return fmt::format("Symbol map {} is of another build than its ELF: row {} puts {} at {}, the ELF at {}",
                           map_path, i + 1, row[*name_col], pyformat::hex(static_cast<uint64_t>(*start)),
                           pyformat::hex(found->second.front().first));
    }
  }
  return std::nullopt;
}

// Returns a reason only on positive evidence. A row without addresses, or with an ELF or function
// name that the symbols do not know, cannot be judged and gives nullopt.
std::optional<std::string> TraceDataValidator::row_of_another_build(const TraceRow& row) const {
  const std::optional<std::string> from = row.find("r.from_addr"), to = row.find("r.to_addr");
  if (!from || !to || from->empty() || to->empty()) return std::nullopt;
  auto elf = functions_by_elf_.find(container_file(row.get("s1.container")));
  if (elf == functions_by_elf_.end()) return std::nullopt;
  const std::string& name = row.get("s1.name");
  auto ranges = elf->second.find(name);
  if (ranges == elf->second.end()) return std::nullopt;
  const auto starts = pyformat::split(*from, '|'), ends = pyformat::split(*to, '|');
  for (size_t i = 0; i < starts.size() && i < ends.size(); ++i) {
    const auto a = parse_hex(starts[i]), b = parse_hex(ends[i]);
    if (!a || !b) continue;
    const bool inside = std::any_of(ranges->second.begin(), ranges->second.end(), [&](const auto& r) {
      // A symbol without a size has no end to test against, so it accepts any range. Otherwise
      // both ends must lie in the same range: for a function from 0x1000 up to 0x1020, the range
      // 1000 to 101c fits and 1000 to 1020 does not.
      return r.second <= r.first || (*a >= r.first && *b < r.second);
    });
    if (!inside)
      return fmt::format("Address ranges error - row {}: {} ran {}-{} outside its code in ELF {} ({}-{}): "
                         "the table and the ELF are not of one build",
                         row.index() + 1, name, pyformat::hex(*a), pyformat::hex(*b), elf->first,
                         pyformat::hex(ranges->second.front().first), pyformat::hex(ranges->second.front().second));
  }
  return std::nullopt;
}

// Checks the builds first, then makes one streamed pass over the rows, then runs the collected
// addresses through the execution validators. The first failure ends the run with false and a
// logged reason, while input errors leave as exceptions.
bool TraceDataValidator::validate() {
  Contexts contexts;
  std::error_code ec;
  if (file_.empty() || !fs::is_regular_file(file_, ec)) {
    LOG_ERROR(logger_, "Trace file {} does not exist", file_);
    return false;
  }
  // A bundle whose tables came from another build than its ELF would pass every other
  // check by chance: the symbol maps and each row are held against the ELFs first.
  if (auto reason = read_builds()) {
    BaseValidator::fatal_error(logger_, "SanityValidator", *reason);
    return false;
  }
  // The rows are streamed: the passes keep only the state of each context, never the table.
  // Only a drawn progress bar needs the row count, which costs a reading of its own.
  size_t total = 0;
  if (::isatty(STDERR_FILENO)) {
    TraceTable counting = TraceTable::open(file_);
    while (counting.next_row()) ++total;
  }
  TraceTable table = TraceTable::open(file_);
  auto sanity = initialize_progress_bar("Sanity Validation", total);
  sanity->start();
  size_t i = 0;
  for (const std::vector<std::string>* cells; (cells = table.next_row()); ++i) {
    // The row refers to cells that the next call of next_row replaces, so nothing may keep it
    // beyond this round of the loop.
    TraceRow row(table, *cells, i);
    // Must come before update_contexts, which relies on paired and readable address cells.
    if (!sanity_validator_.validate(row, sanity.get())) {
      sanity->stop();  // leave the terminal usable
      return false;
    }
    if (run_execution_) try {
        update_contexts(row, contexts);
      } catch (const RangeOutsideCode& e) {
        sanity->stop();
        BaseValidator::fatal_error(logger_, "SanityValidator", e.what());
        return false;
      }
    // Runs for each row even when the execution pass is switched off, so a table from another
    // build is found in either mode.
    if (auto reason = row_of_another_build(row)) {
      sanity->stop();
      BaseValidator::fatal_error(logger_, "SanityValidator", *reason);
      return false;
    }
    sanity->advance();
  }
  sanity->stop();
  LOG_INFO(logger_, "Sanity Validation Completed Successfully");
  // Contexts are collected only for the execution pass, so with that pass off, or with a table
  // without rows, the work ends here.
  if (contexts.empty()) return true;

  LOG_INFO(logger_, "Preparing Execution Validators");
  for (const auto& [path_id, list] : contexts) {
    for (const auto& ctx : list) {
      // Once each ELF of the bundle has its validator, the remaining entries cannot add one, so
      // the search stops early.
      if (execution_validators_.size() == elfs_.size()) break;
      if (!execution_validators_.contains(ctx.elf))
        execution_validators_.emplace(
            ctx.elf, std::make_unique<ExecutionValidator>(ctx.elf, elfs_.at(ctx.elf), arch_, logger_, hooks_));
    }
  }
  LOG_INFO(logger_, "Running Execution Validation");
  // Each context is replayed entry by entry in trace order. The validators are shared between
  // contexts, one per ELF, and the lookup with at() relies on the loop above having made them.
  for (const auto& [path_id, list] : contexts) {
    size_t total = 0;
    for (const auto& ctx : list) total += ctx.trace_addrs.size();
    auto progress = initialize_progress_bar("Execution Validation of " + path_id, total);
    progress->start();
    for (const auto& ctx : list) {
      if (!execution_validators_.at(ctx.elf)->validate(path_id, ctx.trace_addrs, progress.get())) {
        progress->stop();
        LOG_ERROR(logger_, "Execution validation failed for path: {}. elf: {}", path_id, ctx.elf);
        return false;
      }
    }
    progress->stop();
  }
  LOG_INFO(logger_, "Execution Validation Completed Successfully");
  return true;
}

// ---------------------------------------------------------------------------------------
// Bundle discovery

namespace {

std::vector<fs::path> listing(const fs::path& folder, logging::Logger& logger) {
  // Sorted by name, so that which of several candidates wins does not depend on the file
  // system; a folder that cannot be listed gives a warning and no candidates.
  std::vector<fs::path> names;
  for (const walk::Entry& entry : walk::list(folder.string(), [&](const std::string& message) {
         LOG_WARNING(logger, "{}", message);
       }))
    names.push_back(entry.name);
  return names;
}

// weakly_canonical follows links and also accepts a path whose last parts do not exist. If it
// fails, the path is only tidied as text, so the caller still gets an absolute one.
std::string resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return (ec ? fs::absolute(p).lexically_normal() : r).string();
}

}  // namespace

// Returns whatever it finds: a missing trace or missing ELFs leave their fields empty, and
// validate turns that into an error. Only a bundle path that is no directory throws here.
BundleData get_bundle_data(const std::string& bundle, logging::Logger& logger) {
  std::error_code ec;
  if (bundle.empty() || !fs::is_directory(bundle, ec))
    throw CorvalentException(CorvalentError::UNDEFINED_ERROR,
                             "Error parsing arguments. Bundle path " + bundle + " is not a directory.");
  BundleData data;
  std::string elf_folder;
  const std::vector<fs::path> names = listing(bundle, logger);
  for (const fs::path& name : names) {
    const std::string path = resolve(fs::path(bundle) / name);
    // The shrunk copy that shrink mode writes beside a trace ("test_" + its name) is never
    // taken for the bundle's trace while that trace is there.
    const std::string file = name.filename().string();
    // With both run.csv and test_run.csv present, the latter is passed over provided run.csv is
    // itself a trace. When test_run.csv stands alone it is an ordinary candidate. The 5 is the
    // length of the prefix.
    const bool shrunk_copy = file.starts_with("test_") &&
                             std::find(names.begin(), names.end(), fs::path(file.substr(5))) != names.end() &&
                             TraceDataValidator::is_trace_file(resolve(fs::path(bundle) / file.substr(5)));
    // The names are sorted, so the first acceptable trace by name wins and later ones are not
    // considered.
    if (data.trace.empty() && !shrunk_copy && TraceDataValidator::is_trace_file(path))
      data.trace = path;
    else if (elf_folder.empty() && name == "symbols" && fs::is_directory(path, ec))
      elf_folder = path;
    if (!data.trace.empty() && !elf_folder.empty()) break;
  }
  if (elf_folder.empty()) return data;

  const auto& supported = supported_architectures();
  std::string first_machine;  // as the ELF names it, for the warning
  for (const fs::path& name : listing(elf_folder, logger)) {
    const fs::path listed = fs::path(elf_folder) / name;
    const std::string path = resolve(listed);
    // Analysis files and stray entries live beside the ELF copies: anything that is not a
    // readable regular file is passed over rather than ending the run.
    if (!fs::is_regular_file(path, ec) || ::access(path.c_str(), R_OK) != 0) {
      LOG_WARNING(logger, "Skipping {}: not a readable regular file", listed.string());
      continue;
    }
    if (!corvalent::ElfFile::has_elf_magic(path)) continue;
    std::unique_ptr<corvalent::ElfFile> elf = corvalent::ElfFile::open(path);
    const std::string machine = elf->machine_name();
    const std::optional<corvalent::Architecture> arch = corvalent::supported_architecture(machine);
    if (!arch || std::find(supported.begin(), supported.end(), *arch) == supported.end()) continue;
    // The first supported ELF in name order fixes the architecture for the bundle, because a
    // single value is handed to the validator for all its ELFs.
    if (data.arch && *data.arch != *arch) {
      LOG_WARNING(logger,
                  "ELF architecture {{{}}} mismatch with previous {{{}}}. Skipping elf and proceeding with first "
                  "encountered architecture.",
                  machine, first_machine);
      continue;
    }
    if (!data.arch) {
      data.arch = arch;
      first_machine = machine;
    }
    // The key is the resolved path, so two links to one file make one entry.
    data.elfs[path] = utility::is_pic(*elf);
  }
  return data;
}

// ---------------------------------------------------------------------------------------
// Validation mode, shrink mode

bool validate(const std::string& bundle, bool run_execution_validator, logging::Logger& logger) {
  BundleData data = get_bundle_data(bundle, logger);
  if (data.trace.empty() || data.elfs.empty() || !data.arch) {
    LOG_ERROR(logger, "Bundle structure is incorrect or the architecture is not supported for validation.");
    return false;
  }
  // The labels below are padded to six characters, the length of "Bundle", so that the bars line
  // up.
  std::string header = "Validating data\n" + std::string(50, '-') + "\nBundle | " + bundle +
                       fmt::format("\n{:<6} | {}", "Trace", posixpath::basename(data.trace));
  for (const auto& [path, pic] : data.elfs) header += fmt::format("\n{:<6} | {}", "ELF", posixpath::basename(path));
  LOG_INFO(logger, "{}", header);
  TraceDataValidator validator(data.trace, data.elfs, run_execution_validator, *data.arch, logger);
  return validator.validate();
}

// Writes a smaller trace beside the original, keeping only rows whose path id ends in one of the
// first TEST_NUM_CTXS context numbers, and returns its path. A missing trace gives nullopt; a
// failed write throws.
std::optional<std::string> shrink_trace_data(const std::string& trace) {
  std::error_code ec;
  if (trace.empty() || !fs::is_regular_file(trace, ec)) return std::nullopt;
  const TraceTable table = TraceTable::read(trace);
  std::vector<std::string> suffixes;
  // The underscore belongs to the suffix: "_1" matches "ctx_1" but not "ctx_11".
  for (int i = 0; i < TEST_NUM_CTXS; ++i) suffixes.push_back("_" + std::to_string(i));
  const std::string out_path = posixpath::join(posixpath::dirname(trace), "test_" + posixpath::basename(trace));
  // A name beside the trace that leads back to it (a link) would replace the trace.
  if (auto conflict = pellam::find_output_conflict({{"trace", trace}}, {{"shrunk trace", out_path}}))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, *conflict);
  auto path_col = table.column("r.path_ids");
  std::string text;
  // The header starts with an empty cell because each row gets its old position as a leading
  // column. The column has no name, and the named ones remain, so the copy still has the header
  // that is_trace_file asks for.
  std::vector<csv::Cell> header{std::string()};
  for (const auto& c : table.columns()) header.emplace_back(c);
  text += csv::format_row(header);
  for (size_t i = 0; i < table.rows().size(); ++i) {
    const auto& row = table.rows()[i];
    // Without the path id column no row can be chosen, and the copy consists of the header alone.
    if (!path_col) break;
    const std::string& path_id = row[*path_col];
    bool keep = false;
    for (const auto& s : suffixes) keep = keep || path_id.ends_with(s);
    if (!keep) continue;
    // This is the position in the full table, so the numbers have gaps where rows were left out:
    // keeping rows 0 and 3 writes 0 and 3.
    std::vector<csv::Cell> cells{static_cast<int64_t>(i)};
    for (size_t c = 0; c < table.columns().size(); ++c) cells.emplace_back(row[c]);
    text += csv::format_row(cells);
  }
  // Published only when complete, so a failed run leaves no partial file; the bytes as
  // they are whatever the name ends in.
  try {
    pellam::OutputStream out(out_path, {.gzip = false});
    out << text;
    // Closed inside the try, so an error raised while finishing the file also becomes the output
    // error, and the path is returned only after the close has succeeded.
    out.close();
  } catch (const std::exception&) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "Cannot write " + out_path);
  }
  return out_path;
}

}  // namespace lorrim
