// The segments table: one row per call-to-call path of each function's blocks (see
// `FunctionPaths`), with the path's instructions, their addresses, the function it calls
// at its end, its source lines and its loop flags.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <unordered_map>

#include "analysis/segment.h"
#include "analysis/writers/per_function.h"
#include "analysis/writers/writers.h"
#include "disasm/elf_instruction.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/thread_pool.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

namespace {

// What one block contributes to every segment row that passes through it, computed once
// per block: a block lies on many paths of its function.
struct BlockPieces {
  std::string start_hex;
  std::string end_hex;     // address of its last instruction
  std::string asm_text;    // valid instructions, one per line, no final line feed
  std::string asm_doubled;  // asm_text with its double quotes doubled, when it has any
  std::string addrs_text;  // its r.addrs entries, one per line, no final line feed
  bool ready = false;          // filled
  bool asm_special = false;    // asm_text holds a comma, a double quote or a line break
  bool asm_quotes = false;     // asm_text holds a double quote
  bool addrs_special = false;  // addrs_text holds a line break
  int compare_flags = 0;       // operand flags of its last compare (see loop_flags_of)
  uint32_t within = 0;         // its within_symbol, numbered per function
  int64_t counted = 0;         // instructions its r.addrs entries stand for
  size_t valid = 0;
  SourceSpans src;
  // As the last block of a row: the callee's name fields, CSV-encoded.
  bool callee_ready = false;
  std::string callee_short_field, callee_long_field;
  std::string_view callee_short, callee_long;
};

// One joined field of the current row (the nonempty texts of its blocks, one per line, as
// a CSV field of the minimal-quoting dialect), kept block by block: consecutive paths of
// the walk share their first blocks, so the next row only redoes the blocks past the part
// its path shares with the last one.
class JoinedField {
 public:
  // Keeps the first `blocks` blocks' part of the field.
  void keep(size_t blocks) {
    text_.resize(marks_[blocks].length);
    marks_.resize(blocks + 1);
  }
  // Adds the next block's text, quotes already doubled; `special`: it needs quotes.
  void add(std::string_view text, bool special) {
    Mark m = marks_.back();
    if (!text.empty()) {
      if (m.nonempty) text_ += '\n';
      text_.append(text);
      ++m.nonempty;
      m.special = m.special || special;
    }
    m.length = text_.size();
    marks_.push_back(m);
  }
  void append_to(std::string& out) const {
    const Mark& m = marks_.back();
    const bool quote = m.special || m.nonempty > 1;
    if (quote) out += '"';
    out += text_;
    if (quote) out += '"';
  }

 private:
  struct Mark {
    size_t length = 0;    // of text_ after the block
    size_t nonempty = 0;  // nonempty texts up to the block
    bool special = false;
  };
  std::string text_;
  std::vector<Mark> marks_{Mark{}};  // marks_[k]: after the first k blocks
};

std::string join_pieces(std::span<const BlockPieces* const> pieces, std::string BlockPieces::*text) {
  std::string joined;
  for (const BlockPieces* p : pieces) {
    const std::string& t = p->*text;
    if (t.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  return joined;
}

std::string csv_field(std::string_view text) {
  std::string field;
  csv::append_minimal_field(field, text);
  return field;
}

class SegmentRows;

// One row at a time, from its path: the blocks' pieces, the callee's names and the source
// text, and the record they make. Each thread that writes rows has its own; they share the
// function's block pieces, which must all be ready before two composers run at once.
class RowComposer {
 public:
  explicit RowComposer(SegmentRows& rows) : rows_(rows) {}

  // Takes `path` as the current row.
  void take(std::span<const uint32_t> path);
  // The current row's fields one by one, from its blocks as they are.
  std::vector<std::string> fields() const;
  // Appends the current row as one CSV record, line end included.
  void append_record(std::string& t);

 private:
  // Brings the joined fields to the current path from the last one written.
  void join_path();
  // The loop flags of the current path, as loop_flags_of gives them, from the blocks'
  // numbered symbols and their last compares' operand flags.
  void append_loop_flags(std::string& out) const;

  SegmentRows& rows_;
  // The current row: its path, its blocks' pieces and the texts its fields view.
  std::span<const uint32_t> path_;
  std::vector<const BlockPieces*> row_pieces_;
  // The joined fields of the last row written, and its path.
  JoinedField asm_, addrs_;
  std::vector<uint32_t> joined_path_;
  SourceSpans src_;
  std::string src_text_;
};

class SegmentRows : public RowSequence {
 public:
  SegmentRows(std::shared_ptr<FunctionInfo> info, Architecture arch, logging::Logger& logger,
              const SegmentThreads& threads)
      : info_(std::move(info)),
        arch_(arch),
        logger_(logger),
        threads_(threads),
        graph_(local_transition_graph_of(*info_->elf_function)),
        paths_(info_->call_graph_map, *graph_, arch, logger),
        pieces_(paths_.node_count()),
        short_field_(csv_field(function().short_name())),
        long_field_(csv_field(function().name_id())),
        composer_(*this) {}

  std::optional<std::vector<std::string>> next() override {
    if (!compute()) return std::nullopt;
    return composer_.fields();
  }

  bool write_next(OutputBuffer& out) override {
    if (!compute()) return false;
    composer_.append_record(out.text());
    out.flush_if_full();
    return true;
  }

  void write_all(OutputBuffer& out) override;

  const ELFSymbol& function() const { return *info_->elf_function->symbol; }
  const FunctionPaths& paths() const { return paths_; }
  const std::string& short_field() const { return short_field_; }
  const std::string& long_field() const { return long_field_; }
  const FileNames& files() const { return files_; }

  const BlockPieces& pieces(uint32_t node) {
    BlockPieces& p = pieces_[node];
    if (!p.ready) fill_pieces(node, p);
    return p;
  }

  // The callee fields of a row that ends at `node`: the called function's names, or
  // "non-user-code" at a call site without a known callee, or nothing.
  const BlockPieces& callee_fields(uint32_t node) {
    BlockPieces& last = pieces_[node];
    if (last.callee_ready) return last;
    last.callee_ready = true;
    if (const SymbolDataPtr* call_target = paths_.callee_of(node)) {
      last.callee_short = (*call_target)->symbol->short_name();
      last.callee_long = (*call_target)->symbol->name_id();
    } else if (info_->call_graph_map.contains(paths_.block(node).start_addr)) {
      last.callee_short = last.callee_long = NON_USER_CODE_IDENTIFIER;
    }
    last.callee_short_field = csv_field(last.callee_short);
    last.callee_long_field = csv_field(last.callee_long);
    return last;
  }

 private:
  // Takes the next path as the current row; false once the paths are done.
  bool compute() {
    std::span<const uint32_t> path;
    if (!next_path(path)) return false;
    composer_.take(path);
    return true;
  }

  // The next path of the walk; false once the paths are done. A row's callee is the last
  // block's (see callee_fields).
  bool next_path(std::span<const uint32_t>& path) {
    try {
      const bool more = paths_.next_indices(path);
      if (!more && paths_.cut() && !cut_told_) {
        cut_told_ = true;
        LOG_WARNING(logger_, "segments of {}: stopped at {} paths; its other paths are not listed",
                    function().name_id(), FunctionPaths::MAX_PATHS);
      }
      return more;
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                               std::string("building segments per function failed: ") + e.what());
    }
  }

  void fill_pieces(uint32_t node, BlockPieces& p) {
    p.ready = true;
    const CustomElfBlock& b = paths_.block(node);
    p.start_hex = hex_addr(b.start_addr);
    p.end_hex = b.instructions.empty() ? p.start_hex : hex_addr(b.end_addr - b.instructions.back()->size);
    addresses_.clear();
    for (const auto& insn : b.instructions) {
      if (ElfInstruction::is_invalid(*insn)) continue;
      if (!p.asm_text.empty()) p.asm_text += '\n';
      p.asm_text += insn->mnemonic.view();
      p.asm_text += ' ';
      p.asm_text += insn->op_str;
      addresses_.push_back(insn->address);
    }
    p.asm_special = csv::needs_quotes(p.asm_text);
    p.asm_quotes = p.asm_text.find('"') != std::string::npos;
    if (p.asm_quotes) csv::append_doubling_quotes(p.asm_doubled, p.asm_text);
    p.valid = addresses_.size();
    addrs_entries_.clear();
    append_block_addrs(addrs_entries_, b.start_addr, addresses_, arch_);
    for (const auto& entry : addrs_entries_) {
      if (!p.addrs_text.empty()) p.addrs_text += '\n';
      p.addrs_text += entry;
    }
    p.addrs_special = addrs_entries_.size() > 1;
    p.counted = static_cast<int64_t>(p.valid);
    p.compare_flags = last_compare_flags(b);
    p.within = symbols_.try_emplace(b.within_symbol, static_cast<uint32_t>(symbols_.size())).first->second;
    add_source_lines(p.src, files_, addresses_, info_->tonsel.get());
  }

  std::shared_ptr<FunctionInfo> info_;
  Architecture arch_;
  logging::Logger& logger_;
  SegmentThreads threads_;
  std::shared_ptr<const BlockGraph> graph_;  // what paths_ walks
  FunctionPaths paths_;
  std::vector<BlockPieces> pieces_;  // by node number
  std::string short_field_, long_field_;  // the function's names, CSV-encoded
  std::unordered_map<std::string, uint32_t> symbols_;  // within_symbol numbers
  FileNames files_;
  std::vector<uint64_t> addresses_;
  std::vector<std::string> addrs_entries_;
  RowComposer composer_;  // the writing thread's
  bool cut_told_ = false;
};

void RowComposer::take(std::span<const uint32_t> path) {
  try {
    path_ = path;
    row_pieces_.clear();
    src_.clear();
    src_text_.clear();
    int64_t asm_counter = 0;
    size_t instructions = 0;
    bool any_src = false;
    for (uint32_t n : path_) {
      const BlockPieces& p = rows_.pieces(n);
      row_pieces_.push_back(&p);
      asm_counter += p.counted;
      instructions += p.valid;
      any_src = any_src || !p.src.empty();
    }
    if (static_cast<int64_t>(instructions) != asm_counter)
      throw CorvalentException(
          CorvalentError::INTERNAL_ERROR,
          fmt::format("Segment instructions length ({}) differentiates from calculated instructions addresses in asm "
                      "block ({}). ASM addresses: \"{}\"",
                      instructions, asm_counter, join_pieces(row_pieces_, &BlockPieces::addrs_text)));
    rows_.callee_fields(path_.back());
    if (any_src) {
      for (const BlockPieces* p : row_pieces_)
        for (const auto& [file, lo, hi] : p->src) merge_span(src_, file, lo, hi);
      append_source_text(src_text_, src_, rows_.files());
    }
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("building segments per function failed: ") + e.what());
  }
}

std::vector<std::string> RowComposer::fields() const {
  FunctionPaths::Path blocks;
  for (uint32_t n : path_) blocks.push_back(&rows_.paths().block(n));
  const BlockPieces& last = *row_pieces_.back();
  std::vector<std::string> row;
  row.reserve(10);
  row.emplace_back(row_pieces_.front()->start_hex);
  row.emplace_back(last.end_hex);
  row.emplace_back(rows_.function().short_name());
  row.emplace_back(last.callee_short);
  row.push_back(join_pieces(row_pieces_, &BlockPieces::asm_text));
  row.push_back(join_pieces(row_pieces_, &BlockPieces::addrs_text));
  row.emplace_back(rows_.function().name_id());
  row.emplace_back(last.callee_long);
  row.push_back(src_text_);
  row.push_back(std::to_string(loop_flags_of(blocks)));
  return row;
}

void RowComposer::append_record(std::string& t) {
  const BlockPieces& last = *row_pieces_.back();
  t += row_pieces_.front()->start_hex;
  t += ',';
  t += last.end_hex;
  t += ',';
  t += rows_.short_field();
  t += ',';
  t += last.callee_short_field;
  t += ',';
  join_path();
  asm_.append_to(t);
  t += ',';
  addrs_.append_to(t);
  t += ',';
  t += rows_.long_field();
  t += ',';
  t += last.callee_long_field;
  t += ',';
  if (!src_text_.empty()) csv::append_minimal_field(t, src_text_);
  t += ',';
  append_loop_flags(t);
  t += "\r\n";
}

void RowComposer::join_path() {
  size_t shared = 0;
  while (shared < joined_path_.size() && shared < path_.size() && joined_path_[shared] == path_[shared]) ++shared;
  asm_.keep(shared);
  addrs_.keep(shared);
  joined_path_.resize(shared);
  for (size_t k = shared; k < path_.size(); ++k) {
    const BlockPieces& p = *row_pieces_[k];
    asm_.add(p.asm_quotes ? p.asm_doubled : p.asm_text, p.asm_special);
    addrs_.add(p.addrs_text, p.addrs_special);
    joined_path_.push_back(path_[k]);
  }
}

void RowComposer::append_loop_flags(std::string& out) const {
  const int loop_flags = loop_flags_over(
      path_.size(), [&](size_t i) { return rows_.paths().block(path_[i]).start_addr; },
      [&](size_t i) { return row_pieces_[i]->within; }, [&](size_t i) { return row_pieces_[i]->compare_flags; });
  std::array<char, 16> text;
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), loop_flags);
  (void)ec;
  out.append(text.data(), end);
}

// ---------------------------------------------------------------------------------------
// Rows of large functions on several threads
//
// Most functions have few rows, written on the writing thread as their paths come. Once a
// function has had `SegmentThreads::alone_rows` rows, the writing thread only walks its
// paths and hands them over in batches; workers compose each batch's rows, and the
// writing thread writes the batches in order. The bytes are the same whatever the number
// of threads. At most `batches_ahead` batches are handed over and not yet written, and
// each batch's text is made as large as its rows can take before it is handed over, by
// the writing thread: the texts are reused batch after batch, and the workers allocate
// next to nothing.

struct RowBatch {
  size_t most_bytes = 0;                      // its rows' text takes at most this
  std::vector<uint32_t> nodes;                // the paths' nodes, one path after another
  std::vector<uint32_t> ends;                 // where each path ends in `nodes`
  std::string text;  // made as large as the rows can take; they are composed into it
  // Under the sharing's mutex.
  bool taken = false;  // by a worker, or by the writing thread that found it not taken yet
  bool done = false;
  std::exception_ptr error;
};

class RowSharing {
 public:
  RowSharing(SegmentRows& rows, const SegmentThreads& threads)
      : rows_(rows), threads_(threads), workers_(workers()) {}
  // Waits for the workers' jobs: they read the function's rows.
  ~RowSharing() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return jobs_ == 0; });
  }
  RowSharing(const RowSharing&) = delete;
  RowSharing& operator=(const RowSharing&) = delete;

  // Hands a batch of paths over, once fewer than `batches_ahead` wait, writing the
  // batches ready before it meanwhile.
  void hand_over(std::shared_ptr<RowBatch> batch, OutputBuffer& out);
  // Writes every batch handed over.
  void finish(OutputBuffer& out);

 private:
  // A worker's job: composes the batch unless the writing thread took it first.
  void work(RowBatch& batch);
  // Composes the batch's rows into its text; a failure is the batch's.
  void compose(RowBatch& batch);
  // Writes the first batch once it is done, composing it here when no worker took it yet;
  // under `lock`, which it releases while it composes and writes.
  void write_first(std::unique_lock<std::mutex>& lock, OutputBuffer& out);

  // The workers that compose the rows of every large function, started on first use. The
  // writing thread walks and writes while they compose, and it is the slower: a few are
  // enough. A child made by fork has none of its parent's threads and starts its own. The
  // pool is never destroyed: idle workers end with the process.
  static support::ThreadPool& workers() {
    static std::mutex mutex;
    static support::ThreadPool* pool = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(mutex);
    if (!pool || owner != getpid()) {
      pool = new support::ThreadPool(std::min(support::default_worker_count(), 4u));
      owner = getpid();
    }
    return *pool;
  }

  SegmentRows& rows_;
  SegmentThreads threads_;
  support::ThreadPool& workers_;
  std::mutex mutex_;
  std::condition_variable done_cv_;                 // a batch done, or a job over
  std::deque<std::shared_ptr<RowBatch>> to_write_;  // not yet written, in order
  std::vector<std::string> spares_;                 // emptied texts for reuse
  size_t jobs_ = 0;                                 // workers' jobs not yet over
};

void RowSharing::compose(RowBatch& batch) {
  try {
    RowComposer composer(rows_);
    uint32_t begin = 0;
    for (size_t i = 0; i < batch.ends.size(); ++i) {
      const uint32_t end = batch.ends[i];
      composer.take(std::span<const uint32_t>(batch.nodes).subspan(begin, end - begin));
      composer.append_record(batch.text);
      begin = end;
    }
  } catch (...) {
    batch.error = std::current_exception();
  }
}

void RowSharing::work(RowBatch& batch) {
  bool mine = false;
  {
    std::lock_guard lock(mutex_);
    mine = !batch.taken;
    batch.taken = true;
  }
  if (mine) compose(batch);
  std::lock_guard lock(mutex_);
  if (mine) batch.done = true;
  --jobs_;
  done_cv_.notify_all();
}

void RowSharing::write_first(std::unique_lock<std::mutex>& lock, OutputBuffer& out) {
  const std::shared_ptr<RowBatch> first = to_write_.front();
  if (!first->taken) {
    first->taken = true;
    lock.unlock();
    compose(*first);
    lock.lock();
    first->done = true;
  }
  done_cv_.wait(lock, [&] { return first->done; });
  to_write_.pop_front();
  if (first->error) std::rethrow_exception(first->error);
  lock.unlock();
  std::string spare = out.write_piece(std::move(first->text));
  lock.lock();
  if (spares_.size() < threads_.batches_ahead + OutputBuffer::MAX_IN_FLIGHT) spares_.push_back(std::move(spare));
}

void RowSharing::hand_over(std::shared_ptr<RowBatch> batch, OutputBuffer& out) {
  {
    std::unique_lock lock(mutex_);
    while (to_write_.size() >= threads_.batches_ahead) write_first(lock, out);
    to_write_.push_back(batch);
    ++jobs_;
    if (!spares_.empty()) {
      batch->text = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  batch->text.reserve(batch->most_bytes);
  workers_.enqueue([this, batch = std::move(batch)] { work(*batch); });
}

void RowSharing::finish(OutputBuffer& out) {
  std::unique_lock lock(mutex_);
  while (!to_write_.empty()) write_first(lock, out);
}

void SegmentRows::write_all(OutputBuffer& out) {
  // With debug logging the rows stay on one thread, so that the walk's messages come in
  // the order of its rows.
  const bool threaded = threads_.threaded && !logger_.is_enabled_for(logging::DEBUG);
  for (size_t rows = 0; !threaded || rows < threads_.alone_rows; ++rows) {
    if (!write_next(out)) return;
  }
  // Every block's pieces and every callee's fields, made now: the composers only read them.
  // With them, the most text each block can add to a row: its instructions and addresses,
  // quoted, and its source files' spans.
  std::vector<uint32_t> most_bytes(paths_.node_count()), callee_bytes(paths_.node_count());
  for (uint32_t n = 0; n < paths_.node_count(); ++n) {
    const BlockPieces& p = pieces(n);
    const BlockPieces& c = callee_fields(n);
    size_t bytes = (p.asm_quotes ? p.asm_doubled.size() : p.asm_text.size()) + p.addrs_text.size() + 6;
    for (const auto& span : p.src) bytes += files_.name(std::get<0>(span)).size() + 48;
    most_bytes[n] = static_cast<uint32_t>(bytes);
    callee_bytes[n] = static_cast<uint32_t>(c.callee_short_field.size() + c.callee_long_field.size());
  }
  // The rest of a row: the names, two addresses, the loop flags, the separators and quotes.
  const size_t row_bytes = short_field_.size() + long_field_.size() + 96;
  RowSharing sharing(*this, threads_);
  auto batch = std::make_shared<RowBatch>();
  std::span<const uint32_t> path;
  while (true) {
    const bool more = next_path(path);
    if (more) {
      batch->most_bytes += row_bytes + callee_bytes[path.back()];
      for (uint32_t n : path) batch->most_bytes += most_bytes[n];
      batch->nodes.insert(batch->nodes.end(), path.begin(), path.end());
      batch->ends.push_back(static_cast<uint32_t>(batch->nodes.size()));
      if (batch->most_bytes < threads_.batch_bytes) continue;
    }
    if (!batch->ends.empty()) {
      sharing.hand_over(std::move(batch), out);
      batch = std::make_shared<RowBatch>();
    }
    if (!more) break;
  }
  sharing.finish(out);
}

}  // namespace

SegmentThreads SegmentThreads::for_this_machine() { return {.threaded = support::available_cpu_count() > 1}; }

std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture, logging::Logger& logger) {
  static const SegmentThreads threads = SegmentThreads::for_this_machine();
  return std::make_unique<SegmentRows>(std::move(function_info), architecture, logger, threads);
}

std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture, logging::Logger& logger,
                                                             const SegmentThreads& threads) {
  return std::make_unique<SegmentRows>(std::move(function_info), architecture, logger, threads);
}

PerFunctionTable segments_table(OutputFile& out) {
  return {&out, "segments",
          {"r.from_addr", "r.to_addr", "s1.name", "s2.name", "r.asm", "r.addrs", "s1.long_name", "s2.long_name",
           "r.src_location", "r.loop_flags"},
          build_elf_segments_per_function, PerFunctionInputs::CALLS};
}

}  // namespace corvalent
