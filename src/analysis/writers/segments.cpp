// The segments table: one row per call-to-call path of each function's blocks (see
// `FunctionPaths`), with the path's instructions, their addresses, the function it calls
// at its end, its source lines and its loop flags.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <span>

#include "analysis/segment.h"
#include "analysis/writers/per_function.h"
#include "analysis/writers/writers.h"
#include "disasm/elf_instruction.h"
#include "support/csv.h"
#include "support/errors.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

namespace {

// What one block contributes to every segment row that passes through it, computed once
// per block: a block lies on many paths of its function.
struct BlockPieces {
  std::string start_hex;
  std::string end_hex;     // address of its last instruction
  std::string asm_text;    // valid instructions, one per line, no final line feed
  std::string addrs_text;  // its r.addrs entries, one per line, no final line feed
  bool asm_special = false;    // asm_text holds a comma, a double quote or a line break
  bool asm_quotes = false;     // asm_text holds a double quote
  bool addrs_special = false;  // addrs_text holds a line break
  int64_t counted = 0;         // instructions its r.addrs entries stand for
  size_t valid = 0;
  SourceSpans src;
};

// Appends the nonempty texts of `pieces` joined by line feeds as one CSV field of the
// minimal-quoting dialect.
void append_joined_field(std::string& out, std::span<const BlockPieces* const> pieces,
                         std::string BlockPieces::*text, bool BlockPieces::*special, bool BlockPieces::*quotes) {
  size_t nonempty = 0;
  bool quote = false;
  for (const BlockPieces* p : pieces) {
    if ((p->*text).empty()) continue;
    ++nonempty;
    quote = quote || p->*special;
  }
  if (nonempty > 1) quote = true;
  if (quote) out += '"';
  bool first = true;
  for (const BlockPieces* p : pieces) {
    const std::string& t = p->*text;
    if (t.empty()) continue;
    if (!first) out += '\n';
    first = false;
    if (quotes && p->*quotes)
      csv::append_doubling_quotes(out, t);
    else
      out.append(t);
  }
  if (quote) out += '"';
}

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

class SegmentRows : public RowSequence {
 public:
  SegmentRows(std::shared_ptr<FunctionInfo> info, Architecture arch, logging::Logger& logger)
      : info_(std::move(info)),
        arch_(arch),
        paths_(info_->call_graph_map, *info_->elf_function->local_transition_graph, arch, logger) {}

  std::optional<std::vector<std::string>> next() override {
    if (!compute()) return std::nullopt;
    std::vector<std::string> row;
    row.reserve(10);
    row.emplace_back(row_pieces_.front()->start_hex);
    row.emplace_back(row_pieces_.back()->end_hex);
    row.emplace_back(function().short_name());
    row.emplace_back(ts_short_name_);
    row.push_back(join_pieces(row_pieces_, &BlockPieces::asm_text));
    row.push_back(join_pieces(row_pieces_, &BlockPieces::addrs_text));
    row.emplace_back(function().name_id());
    row.emplace_back(ts_name_id_);
    row.push_back(src_text_);
    row.emplace_back(loop_flags_text());
    return row;
  }

  bool write_next(OutputBuffer& out) override {
    if (!compute()) return false;
    std::string& t = out.text();
    t += row_pieces_.front()->start_hex;
    t += ',';
    t += row_pieces_.back()->end_hex;
    t += ',';
    csv::append_minimal_field(t, function().short_name());
    t += ',';
    csv::append_minimal_field(t, ts_short_name_);
    t += ',';
    append_joined_field(t, row_pieces_, &BlockPieces::asm_text, &BlockPieces::asm_special, &BlockPieces::asm_quotes);
    t += ',';
    append_joined_field(t, row_pieces_, &BlockPieces::addrs_text, &BlockPieces::addrs_special, nullptr);
    t += ',';
    csv::append_minimal_field(t, function().name_id());
    t += ',';
    csv::append_minimal_field(t, ts_name_id_);
    t += ',';
    csv::append_minimal_field(t, src_text_);
    t += ',';
    t += loop_flags_text();
    out.end_row();
    return true;
  }

 private:
  const ELFSymbol& function() const { return *info_->elf_function->symbol; }
  std::string_view loop_flags_text() const { return {loop_flags_text_.data(), loop_flags_len_}; }

  // Takes the next path and fills the row's parts: the blocks' pieces, the callee's names,
  // the source text and the loop flags; false once the paths are done.
  bool compute() {
    try {
      const SymbolDataPtr* call_target = nullptr;
      if (!paths_.next_path(path_, call_target)) return false;
      row_pieces_.clear();
      src_.clear();
      src_text_.clear();
      int64_t asm_counter = 0;
      size_t instructions = 0;
      for (const CustomElfBlock* b : path_) {
        const BlockPieces& p = pieces(*b);
        row_pieces_.push_back(&p);
        asm_counter += p.counted;
        instructions += p.valid;
        for (const auto& [file, lo, hi] : p.src) merge_span(src_, file, lo, hi);
      }
      if (static_cast<int64_t>(instructions) != asm_counter)
        throw CorvalentException(
            CorvalentError::INTERNAL_ERROR,
            fmt::format("Segment instructions length ({}) differentiates from calculated instructions addresses in asm "
                        "block ({}). ASM addresses: \"{}\"",
                        instructions, asm_counter, join_pieces(row_pieces_, &BlockPieces::addrs_text)));
      const uint64_t last_block_addr = path_.back()->start_addr;
      ts_short_name_ = ts_name_id_ = {};
      if (call_target) {
        ts_name_id_ = (*call_target)->symbol->name_id();
        ts_short_name_ = (*call_target)->symbol->short_name();
      } else if (info_->call_graph_map.contains(last_block_addr)) {
        ts_name_id_ = ts_short_name_ = NON_USER_CODE_IDENTIFIER;
      }
      append_source_text(src_text_, src_, files_);
      auto [end, ec] = std::to_chars(loop_flags_text_.data(), loop_flags_text_.data() + loop_flags_text_.size(),
                                     loop_flags_of(path_));
      (void)ec;
      loop_flags_len_ = static_cast<size_t>(end - loop_flags_text_.data());
      return true;
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("building segments per function failed: ") + e.what());
    }
  }

  const BlockPieces& pieces(const CustomElfBlock& b) {
    auto [it, fresh] = cache_.try_emplace(&b);
    if (!fresh) return it->second;
    BlockPieces& p = it->second;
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
    p.valid = addresses_.size();
    addrs_entries_.clear();
    append_block_addrs(addrs_entries_, b.start_addr, addresses_, arch_);
    for (const auto& entry : addrs_entries_) {
      if (!p.addrs_text.empty()) p.addrs_text += '\n';
      p.addrs_text += entry;
    }
    p.addrs_special = addrs_entries_.size() > 1;
    p.counted = static_cast<int64_t>(p.valid);
    add_source_lines(p.src, files_, addresses_, info_->tonsel.get());
    return p;
  }

  std::shared_ptr<FunctionInfo> info_;
  Architecture arch_;
  FunctionPaths paths_;
  std::unordered_map<const CustomElfBlock*, BlockPieces> cache_;
  FileNames files_;
  std::vector<uint64_t> addresses_;
  std::vector<std::string> addrs_entries_;
  // The current row: its path, its blocks' pieces and the texts its fields view.
  FunctionPaths::Path path_;
  std::vector<const BlockPieces*> row_pieces_;
  SourceSpans src_;
  std::string src_text_;
  std::string_view ts_short_name_, ts_name_id_;
  std::array<char, 16> loop_flags_text_{};
  size_t loop_flags_len_ = 0;
};

}  // namespace

std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture, logging::Logger& logger) {
  return std::make_unique<SegmentRows>(std::move(function_info), architecture, logger);
}

void write_segments(const RunContext& context, const PerFunctionInputs& inputs, OutputFile& out) {
  write_per_function_csv(context, inputs, out, "segments",
                         {"r.from_addr", "r.to_addr", "s1.name", "s2.name", "r.asm", "r.addrs", "s1.long_name",
                          "s2.long_name", "r.src_location", "r.loop_flags"},
                         build_elf_segments_per_function);
}

}  // namespace corvalent
