// The blocks table: one row per block of each function that holds instructions, with its
// instructions, the blocks it leads to and its source lines.
#include <algorithm>

#include "analysis/writers/per_function.h"
#include "analysis/writers/writers.h"
#include "disasm/block_checks.h"
#include "disasm/elf_instruction.h"
#include "support/csv.h"
#include "support/errors.h"

namespace corvalent {

namespace {

// Produces one function's rows lazily, a block per call. next() and write_next() both advance
// through compute(), which leaves the row's parts in members, so they share one position and each
// block is delivered by just one of them.
class BlockRows : public RowSequence {
 public:
  // it_ is taken from info_, since the parameter has already been moved from. This relies on info_
  // being declared before it_, as members are initialised in declaration order.
  BlockRows(std::shared_ptr<FunctionInfo> info, Architecture arch, logging::Logger& logger)
      : info_(std::move(info)), arch_(arch), logger_(logger), it_(info_->elf_function->blocks.begin()) {}

  // The fields are returned unencoded, in the column order that blocks_table declares.
  std::optional<std::vector<std::string>> next() override {
    if (!compute()) return std::nullopt;
    const ELFSymbol& fsym = *info_->elf_function->symbol;
    std::string asm_text;
    for (const Insn* insn : insns_) {
      asm_text += insn->mnemonic.view();
      asm_text += ' ';
      asm_text += insn->op_str;
      asm_text += '\n';
    }
    return std::vector<std::string>{fsym.name_id(),         fsym.demangled_name(), hex_addr(block_->start_addr),
                                    hex_addr(block_->end_addr), std::move(asm_text),  block_ids_,
                                    src_};
  }

  bool write_next(OutputBuffer& out) override {
    if (!compute()) return false;
    // The names are the same for all of a function's rows, so they are encoded at the first one
    // and reused.
    if (name_fields_.empty()) {
      const ELFSymbol& fsym = *info_->elf_function->symbol;
      csv::append_minimal_field(name_fields_, fsym.name_id());
      name_fields_ += ',';
      csv::append_minimal_field(name_fields_, fsym.demangled_name());
      name_fields_ += ',';
    }
    std::string& t = out.text();
    t += name_fields_;
    t += hex_addr(block_->start_addr);
    t += ',';
    t += hex_addr(block_->end_addr);
    // The instructions, each line ending in a line feed: always a quoted field.
    t += ",\"";
    // The field's opening quote is already written, so quotes inside an instruction must be
    // doubled or they would end the field early.
    for (const Insn* insn : insns_) {
      csv::append_doubling_quotes(t, insn->mnemonic.view());
      t += ' ';
      csv::append_doubling_quotes(t, insn->op_str.view());
      t += '\n';
    }
    t += "\",";
    csv::append_minimal_field(t, block_ids_);
    t += ',';
    csv::append_minimal_field(t, src_);
    out.end_row();
    return true;
  }

 private:
  // Moves to the next block with instructions and fills its parts: its instructions, the
  // blocks it leads to and its source text; false once the blocks are done.
  bool compute() {
    const auto& blocks = info_->elf_function->blocks;
    try {
      while (it_ != blocks.end()) {
        const CustomElfBlock& b = *it_->second;
        // Advancing before the checks lets the skip below move on to the next block rather than
        // meet the same one again.
        ++it_;
        auto cfg = info_->control_flow_graph_map.find(b.start_addr);
        // Even a block that leads nowhere needs an entry, with an empty successor list; a missing
        // entry is an error, not an end of the path.
        if (cfg == info_->control_flow_graph_map.end())
          throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                                   "in symbol " + info_->elf_function->symbol->name() + " block with address " +
                                       hex_addr(b.start_addr) + " not in control flow graph");
        addresses_.clear();
        insns_.clear();
        for (const auto& insn : b.instructions) {
          // Invalid instructions are dropped unless they stand for raw bytes, which stay in the
          // listing.
          if (ElfInstruction::is_invalid(*insn) && !ElfInstruction::is_raw_bytes(*insn)) continue;
          addresses_.push_back(insn->address);
          insns_.push_back(insn.get());
        }
        // A block skipped here is not added to intervals_ either, so the overlap check sees only
        // blocks that got a row.
        if (addresses_.empty()) {
          LOG_DEBUG(logger_, "skipping block from address {} to address {} because it does not have instructions",
                    hex_addr(b.start_addr), hex_addr(b.end_addr));
          continue;
        }
        // Block addresses come from the builder already normalised, as in the segments table.
        lines_.clear();
        for (const auto& s : cfg->second) lines_.push_back(s->within_symbol.str() + "\t" + hex_addr(s->start_addr));
        // Sorted as text, by name and then by address text, so the field does not depend on the
        // order in which the graph holds the successors.
        std::sort(lines_.begin(), lines_.end());
        block_ids_.clear();
        for (size_t i = 0; i < lines_.size(); ++i) {
          if (i) block_ids_ += '\n';
          block_ids_ += lines_[i];
        }
        SourceSpans spans;
        // spans starts empty for each block, while files_ is kept across the function's blocks.
        add_source_lines(spans, files_, addresses_, info_->tonsel.get());
        src_.clear();
        append_source_text(src_, spans, files_);
        intervals_.emplace_back(b.start_addr, b.end_addr);
        block_ = &b;
        return true;
      }
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("building blocks for symbol failed: ") + e.what());
    }
    // Overlaps can be judged only once all intervals are collected, so the check waits for the
    // end; the flag keeps later calls from repeating it. A caller that stops early never triggers
    // it.
    if (!checked_) {
      checked_ = true;
      check_block_overlaps(intervals_, arch_, logger_);
    }
    return false;
  }

  std::shared_ptr<FunctionInfo> info_;
  Architecture arch_;
  logging::Logger& logger_;
  BlockMap::const_iterator it_;
  FileNames files_;
  std::vector<uint64_t> addresses_;
  std::vector<std::pair<uint64_t, uint64_t>> intervals_;
  bool checked_ = false;
  // The current row's block and parts.
  const CustomElfBlock* block_ = nullptr;
  // Borrowed from the current block's instructions, which info_ keeps alive; refilled for each
  // block.
  std::vector<const Insn*> insns_;
  std::vector<std::string> lines_;
  std::string block_ids_, src_;
  std::string name_fields_;  // the function's two name fields, CSV-encoded, with their commas
};

}  // namespace

// The returned sequence shares ownership of the function but holds the logger by reference, so the
// logger must outlive it.
std::unique_ptr<RowSequence> build_elf_blocks_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                           Architecture architecture, logging::Logger& logger) {
  return std::make_unique<BlockRows>(std::move(function_info), architecture, logger);
}

// The table keeps a pointer to out, which must therefore outlive it. A change to the columns has
// to be made in next() and write_next() as well.
PerFunctionTable blocks_table(OutputFile& out) {
  return {&out, "blocks",
          {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"},
          build_elf_blocks_per_function, PerFunctionInputs::SUCCESSORS};
}

}  // namespace corvalent
