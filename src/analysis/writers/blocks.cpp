// The blocks table: one row per block of each function that holds instructions, with its
// instructions, the blocks it leads to and its source lines.
#include <algorithm>

#include "analysis/writers/per_function.h"
#include "analysis/writers/writers.h"
#include "disasm/block_checks.h"
#include "disasm/elf_instruction.h"
#include "support/errors.h"

namespace corvalent {

namespace {

class BlockRows : public RowSequence {
 public:
  BlockRows(std::shared_ptr<FunctionInfo> info, Architecture arch, logging::Logger& logger)
      : info_(std::move(info)), arch_(arch), logger_(logger), it_(info_->elf_function->blocks.begin()) {}

  std::optional<std::vector<std::string>> next() override {
    const auto& blocks = info_->elf_function->blocks;
    try {
      while (it_ != blocks.end()) {
        const CustomElfBlock& b = *it_->second;
        ++it_;
        auto cfg = info_->control_flow_graph_map.find(b.start_addr);
        if (cfg == info_->control_flow_graph_map.end())
          throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                                   "in symbol " + info_->elf_function->symbol->name() + " block with address " +
                                       hex_addr(b.start_addr) + " not in control flow graph");
        // Block addresses come from the builder already normalised, as in the segments table.
        std::vector<std::string> lines;
        for (const auto& s : cfg->second)
          lines.push_back(s->within_symbol + "\t" + hex_addr(s->start_addr));
        std::sort(lines.begin(), lines.end());
        std::string block_ids;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (i) block_ids += '\n';
          block_ids += lines[i];
        }
        addresses_.clear();
        std::string asm_text;
        for (const auto& insn : b.instructions) {
          if (ElfInstruction::is_invalid(*insn) && !ElfInstruction::is_raw_bytes(*insn)) continue;
          addresses_.push_back(insn->address);
          asm_text += insn->mnemonic.view();
          asm_text += ' ';
          asm_text += insn->op_str;
          asm_text += '\n';
        }
        if (addresses_.empty()) {
          LOG_DEBUG(logger_, "skipping block from address {} to address {} because it does not have instructions",
                    hex_addr(b.start_addr), hex_addr(b.end_addr));
          continue;
        }
        SourceSpans spans;
        add_source_lines(spans, files_, addresses_, info_->tonsel.get());
        std::string src;
        append_source_text(src, spans, files_);
        intervals_.emplace_back(b.start_addr, b.end_addr);
        const ELFSymbol& fsym = *info_->elf_function->symbol;
        return std::vector<std::string>{fsym.name_id(),
                                        fsym.demangled_name(),
                                        hex_addr(b.start_addr),
                                        hex_addr(b.end_addr),
                                        std::move(asm_text),
                                        std::move(block_ids),
                                        std::move(src)};
      }
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("building blocks for symbol failed: ") + e.what());
    }
    if (!checked_) {
      checked_ = true;
      check_block_overlaps(intervals_, arch_, logger_);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<FunctionInfo> info_;
  Architecture arch_;
  logging::Logger& logger_;
  BlockMap::const_iterator it_;
  FileNames files_;
  std::vector<uint64_t> addresses_;
  std::vector<std::pair<uint64_t, uint64_t>> intervals_;
  bool checked_ = false;
};

}  // namespace

std::unique_ptr<RowSequence> build_elf_blocks_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                           Architecture architecture, logging::Logger& logger) {
  return std::make_unique<BlockRows>(std::move(function_info), architecture, logger);
}

void write_blocks(const RunContext& context, const PerFunctionInputs& inputs, OutputFile& out) {
  write_per_function_csv(context, inputs, out, "blocks",
                         {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                          "r.src_location"},
                         build_elf_blocks_per_function, PerFunctionInputs::SUCCESSORS);
}

}  // namespace corvalent
