// The per-function tables: segments CSV and blocks CSV, their per-function inputs, and
// the source locations behind their r.src_location columns.
//
// Both tables share one frame: open the output, write the header, hand each in-scope
// function to the pool as one task that only creates the function's lazy row sequence,
// then take the tasks as they complete and write each function's rows together. Every
// row, with the path enumeration and the DWARF lookups behind it, is computed on the
// writing thread, which alone uses the shared source resolver.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "analysis/elf_analyser.h"
#include "analysis/output_file.h"
#include "analysis/segment.h"
#include "disasm/block_checks.h"
#include "disasm/elf_instruction.h"
#include "dwarf/tonsel.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/thread_pool.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

// ---------------------------------------------------------------------------------------
// Source locations

std::vector<DWARFAddressSourceInfo> ElfAnalyser::get_dwarf_source_info_for_addresses(
    const std::vector<uint64_t>& addresses, const tonsel::Tonsel* resolver) {
  std::vector<DWARFAddressSourceInfo> out;
  if (addresses.empty() || !resolver) return out;
  for (uint64_t a : addresses) {
    if (auto pos = resolver->resolve(a)) out.push_back({a, pos->address, pos->line, pos->column, pos->file});
  }
  return out;
}

std::string ElfAnalyser::calc_min_max_coordinates_from_source_info(
    const std::vector<DWARFAddressSourceInfo>& dwarf_source_info) {
  // Keyed by views into the records; vector-backed, as tsl's default deque allocates a
  // map and a chunk for every call (one per block row).
  using Entry = std::pair<std::string_view, std::pair<uint64_t, uint64_t>>;
  tsl::ordered_map<std::string_view, std::pair<uint64_t, uint64_t>, std::hash<std::string_view>,
                   std::equal_to<std::string_view>, std::allocator<Entry>, std::vector<Entry>>
      files;
  for (const auto& r : dwarf_source_info) {
    auto it = files.find(r.source);
    if (it == files.end()) {
      files.insert({r.source, {r.line, r.line}});
    } else {
      auto& mm = it.value();
      mm.first = std::min(mm.first, r.line);
      mm.second = std::max(mm.second, r.line);
    }
  }
  std::string text;
  for (const auto& [file, mm] : files) text += fmt::format("{}:{}:{};", file, mm.first, mm.second);
  return text;
}

std::vector<std::pair<uint64_t, uint64_t>> ElfAnalyser::dwarf_scope_ranges() const {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (scope_functions.empty() || !elf_data) return spans;
  const Architecture arch = elffile_info->architecture;
  for (const auto& f : elf_data->get_functions()) {
    std::optional<uint64_t> low, high;
    for (const auto& [start, block] : f->blocks) {
      for (const auto& insn : block->instructions) {
        uint64_t addr = utility::normalize_addr(insn->address, arch);
        if (addr == 0 || addr == UNRESOLVED_ADDR) continue;
        uint64_t end = addr + std::max<uint64_t>(insn->size, 1);
        low = low ? std::min(*low, addr) : addr;
        high = high ? std::max(*high, end) : end;
      }
    }
    if (low) spans.emplace_back(*low, *high);
  }
  return spans;
}

std::shared_ptr<tonsel::Tonsel> ElfAnalyser::_get_tonsel() {
  if (!use_tonsel) return nullptr;
  if (tonsel) return tonsel;
  auto spans = dwarf_scope_ranges();
  if (!scope_functions.empty() && spans.empty()) return nullptr;
  tonsel = std::make_shared<tonsel::Tonsel>(elf_file_path, std::string(to_string(elffile_info->architecture)), false,
                                            false, spans, logger_);
  return tonsel;
}

tsl::ordered_map<std::string, std::string> ElfAnalyser::generate_dwarf_source_info() {
  LOG_INFO(*logger_, "generating symbol to source dwarf info");
  auto resolver = _get_tonsel();
  tsl::ordered_map<std::string, std::string> out;
  for (const auto& f : get_elf_data().get_functions()) {
    std::set<uint64_t> addrs;
    for (const auto& [start, block] : f->blocks)
      for (const auto& insn : block->instructions) addrs.insert(insn->address);
    std::vector<uint64_t> sorted(addrs.begin(), addrs.end());
    out[f->symbol->name_id] =
        calc_min_max_coordinates_from_source_info(get_dwarf_source_info_for_addresses(sorted, resolver.get()));
  }
  LOG_INFO(*logger_, "done generating symbol to source dwarf info");
  return out;
}

// ---------------------------------------------------------------------------------------
// Per-function inputs

BlockPtr ElfAnalyser::successor_block(const CustomElfSymbolData& elf_function, uint64_t address,
                                      const tsl::ordered_map<uint64_t, SymbolDataPtr>& relevant_functions) {
  if (auto it = elf_function.blocks.find(address); it != elf_function.blocks.end()) return it->second;
  if (auto f = relevant_functions.find(address); f != relevant_functions.end()) {
    if (auto it = f->second->blocks.find(address); it != f->second->blocks.end()) return it->second;
  }
  return get_elf_data().get_block(address);
}

std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>> ElfAnalyser::build_function_info() {
  tsl::ordered_map<uint64_t, SymbolDataPtr> index;
  for (const auto& f : get_elf_data().get_functions()) index[f->symbol->addr] = f;
  auto resolver = _get_tonsel();
  std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>> out;
  out.reserve(index.size());
  for (const auto& [addr, function] : index) {
    auto info = std::make_shared<FunctionInfo>();
    info->elf_function = function;
    for (const auto& [site, callees] : function->call_graph) {
      if (callees.empty()) continue;
      // A site with several callees (a jump-table dispatch) keeps one, deterministically:
      // the last callee that is a function of the result, else the last one visited.
      SymbolDataPtr chosen;
      bool chosen_known = false;
      for (uint64_t callee : callees) {
        auto it = index.find(callee);
        SymbolDataPtr record = it == index.end() ? nullptr : it->second;
        bool known = record && !is_stub_symbol(record->symbol->name);
        if (known || !chosen_known) {
          chosen = record;
          chosen_known = known;
        }
      }
      info->call_graph_map[site] = chosen;
    }
    for (uint64_t node : function->control_flow_graph->nodes()) {
      auto& set = info->control_flow_graph_map[node];
      for (uint64_t succ : function->control_flow_graph->successors(node)) {
        if (succ == UNRESOLVED_ADDR) continue;
        if (BlockPtr b = successor_block(*function, succ, index)) set.insert(b);
      }
    }
    info->filter_functions = filter_functions;
    info->tonsel = resolver;
    out.emplace_back(std::move(info), elffile_info->architecture);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Row builders

namespace {

// What one block contributes to every segment row that passes through it, computed once
// per block: a block lies on many paths of its function.
struct BlockPieces {
  std::string start_hex;
  std::string end_hex;     // address of its last instruction
  std::string asm_text;    // valid instructions, one per line, no final line feed
  std::string addrs_text;  // its r.addrs entries, one per line, no final line feed
  int64_t counted = 0;     // instructions its r.addrs entries stand for
  size_t valid = 0;
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> src;  // file, min, max in first-seen order
};

class SegmentRows : public RowSequence {
 public:
  SegmentRows(std::shared_ptr<FunctionInfo> info, Architecture arch, logging::Logger& logger)
      : info_(std::move(info)),
        arch_(arch),
        paths_(info_->call_graph_map, *info_->elf_function->local_transition_graph, arch, logger) {}

  std::optional<std::vector<std::string>> next() override {
    if (!compute()) return std::nullopt;
    std::vector<std::string> row;
    row.reserve(fields_.size());
    for (std::string_view f : fields_) row.emplace_back(f);
    return row;
  }

  bool write_next(OutputBuffer& out) override {
    if (!compute()) return false;
    out.append_row(fields_);
    return true;
  }

 private:
  // Computes the next row into fields_, whose views point into reused buffers, into the
  // block cache and into the function's records; false once the paths are done.
  bool compute() {
    try {
      auto pair = paths_.next_path();
      if (!pair) return false;
      const auto& path = pair->first;
      const SymbolDataPtr& call_target = pair->second;
      segment_asm_.clear();
      segment_asm_addrs_.clear();
      src_.clear();
      src_text_.clear();
      int64_t asm_counter = 0;
      size_t instructions = 0;
      for (const CustomElfBlock* b : path) {
        const BlockPieces& p = pieces(*b);
        if (!p.asm_text.empty()) {
          if (!segment_asm_.empty()) segment_asm_ += '\n';
          segment_asm_ += p.asm_text;
        }
        if (!p.addrs_text.empty()) {
          if (!segment_asm_addrs_.empty()) segment_asm_addrs_ += '\n';
          segment_asm_addrs_ += p.addrs_text;
        }
        asm_counter += p.counted;
        instructions += p.valid;
        for (const auto& [file, lo, hi] : p.src) {
          auto it = std::find_if(src_.begin(), src_.end(), [&](const auto& e) { return std::get<0>(e) == file; });
          if (it == src_.end()) {
            src_.emplace_back(file, lo, hi);
          } else {
            std::get<1>(*it) = std::min(std::get<1>(*it), lo);
            std::get<2>(*it) = std::max(std::get<2>(*it), hi);
          }
        }
      }
      if (static_cast<int64_t>(instructions) != asm_counter)
        throw CorvalentException(
            CorvalentError::INTERNAL_ERROR,
            fmt::format("Segment instructions length ({}) differentiates from calculated instructions addresses in asm "
                        "block ({}). ASM addresses: \"{}\"",
                        instructions, asm_counter, segment_asm_addrs_));
      uint64_t last_block_addr = path.back()->start_addr;
      std::string_view ts_short_name, ts_name_id;
      if (call_target) {
        callee_ = call_target;  // keeps the views below alive until the next row
        ts_name_id = callee_->symbol->name_id;
        ts_short_name = callee_->symbol->short_name;
      } else if (info_->call_graph_map.contains(last_block_addr)) {
        ts_name_id = ts_short_name = NON_USER_CODE_IDENTIFIER;
      }
      for (const auto& [file, lo, hi] : src_) fmt::format_to(std::back_inserter(src_text_), "{}:{}:{};", file, lo, hi);
      auto [end, ec] = std::to_chars(loop_flags_text_.data(), loop_flags_text_.data() + loop_flags_text_.size(),
                                     loop_flags_of(path));
      (void)ec;
      const ELFSymbol& fsym = *info_->elf_function->symbol;
      fields_ = {pieces(*path.front()).start_hex,
                 pieces(*path.back()).end_hex,
                 fsym.short_name,
                 ts_short_name,
                 segment_asm_,
                 segment_asm_addrs_,
                 fsym.name_id,
                 ts_name_id,
                 src_text_,
                 std::string_view(loop_flags_text_.data(), end - loop_flags_text_.data())};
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
    std::vector<uint64_t> addresses;
    for (const auto& insn : b.instructions) {
      if (ElfInstruction::is_invalid(*insn)) continue;
      if (!p.asm_text.empty()) p.asm_text += '\n';
      p.asm_text += insn->mnemonic.view();
      p.asm_text += ' ';
      p.asm_text += insn->op_str;
      addresses.push_back(insn->address);
    }
    p.valid = addresses.size();
    if (arch_ == Architecture::ARM_CORTEXM) {
      for (uint64_t a : addresses) {
        if (!p.addrs_text.empty()) p.addrs_text += '\n';
        p.addrs_text += hex_addr(a);
      }
      p.counted = static_cast<int64_t>(p.valid);
    } else {
      int64_t k = static_cast<int64_t>(p.valid) - 1;
      p.addrs_text = k == 0 ? p.start_hex : p.start_hex + ";" + std::to_string(k);
      p.counted = k + 1;
    }
    for (const auto& r : ElfAnalyser::get_dwarf_source_info_for_addresses(addresses, info_->tonsel.get())) {
      auto e = std::find_if(p.src.begin(), p.src.end(), [&](const auto& x) { return std::get<0>(x) == r.source; });
      if (e == p.src.end()) {
        p.src.emplace_back(r.source, r.line, r.line);
      } else {
        std::get<1>(*e) = std::min(std::get<1>(*e), r.line);
        std::get<2>(*e) = std::max(std::get<2>(*e), r.line);
      }
    }
    return p;
  }

  std::shared_ptr<FunctionInfo> info_;
  Architecture arch_;
  FunctionPaths paths_;
  std::unordered_map<const CustomElfBlock*, BlockPieces> cache_;
  // The current row: its fields and the buffers they view.
  std::array<std::string_view, 10> fields_;
  std::string segment_asm_, segment_asm_addrs_, src_text_;
  std::vector<std::tuple<std::string_view, uint64_t, uint64_t>> src_;
  std::array<char, 16> loop_flags_text_{};
  SymbolDataPtr callee_;
};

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
                                   "in symbol " + info_->elf_function->symbol->name + " block with address " +
                                       hex_addr(b.start_addr) + " not in control flow graph");
        std::vector<std::string> lines;
        for (const auto& s : cfg->second)
          lines.push_back(s->within_symbol + "\t" + hex_addr(utility::normalize_addr(s->start_addr, arch_)));
        std::sort(lines.begin(), lines.end());
        std::string block_ids;
        for (size_t i = 0; i < lines.size(); ++i) block_ids += (i ? "\n" : "") + lines[i];
        std::vector<uint64_t> addrs;
        std::string asm_text;
        for (const auto& insn : b.instructions) {
          if (ElfInstruction::is_invalid(*insn) && !ElfInstruction::is_raw_bytes(*insn)) continue;
          addrs.push_back(insn->address);
          asm_text += insn->mnemonic.view();
          asm_text += ' ';
          asm_text += insn->op_str;
          asm_text += '\n';
        }
        if (addrs.empty()) {
          LOG_DEBUG(logger_, "skipping block from address {} to address {} because it does not have instructions",
                    hex_addr(b.start_addr), hex_addr(b.end_addr));
          continue;
        }
        std::string src = ElfAnalyser::calc_min_max_coordinates_from_source_info(
            ElfAnalyser::get_dwarf_source_info_for_addresses(addrs, info_->tonsel.get()));
        intervals_.emplace_back(b.start_addr, b.end_addr);
        const ELFSymbol& fsym = *info_->elf_function->symbol;
        return std::vector<std::string>{fsym.name_id,
                                        fsym.demangled_name,
                                        hex_addr(utility::normalize_addr(b.start_addr, arch_)),
                                        hex_addr(utility::normalize_addr(b.end_addr, arch_)),
                                        asm_text,
                                        block_ids,
                                        src};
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
  std::vector<std::pair<uint64_t, uint64_t>> intervals_;
  bool checked_ = false;
};

using RowBuilder = std::function<std::unique_ptr<RowSequence>(std::shared_ptr<FunctionInfo>, Architecture)>;

void write_per_function_csv(ElfAnalyser& analyser, const std::string& path, const std::string& start_message,
                            const std::string& failure_prefix, const std::vector<std::string>& header,
                            const RowBuilder& builder) {
  logging::Logger& log = analyser.logger();
  LOG_INFO(log, "{}", start_message);
  auto out = open_output(path, analyser.compress_out_csv);
  try {
    OutputBuffer buffer(*out);
    buffer.append_row(header);
    support::ThreadPool pool(support::default_worker_count());
    support::CompletionQueue<std::unique_ptr<RowSequence>> tasks(pool);
    for (auto& [info, arch] : analyser.build_function_info()) {
      if (!analyser.function_is_in_scope(*info)) continue;
      tasks.submit([&builder, info = info, arch = arch] { return builder(info, arch); });
    }
    try {
      while (auto rows = tasks.next()) {
        while ((*rows)->write_next(buffer)) {
        }
      }
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR, failure_prefix + e.what());
    }
    buffer.flush();
    out->commit();
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, failure_prefix + e.what());
  }
}

}  // namespace

bool RowSequence::write_next(OutputBuffer& out) {
  auto row = next();
  if (!row) return false;
  out.append_row(*row);
  return true;
}

std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture, logging::Logger& logger) {
  return std::make_unique<SegmentRows>(std::move(function_info), architecture, logger);
}

std::unique_ptr<RowSequence> build_elf_blocks_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                           Architecture architecture, logging::Logger& logger) {
  return std::make_unique<BlockRows>(std::move(function_info), architecture, logger);
}

void ElfAnalyser::generate_segments_file(const std::string& output_file_path) {
  logging::Logger& log = *logger_;
  write_per_function_csv(*this, output_file_path, "generating segments file", "generating segments file failed: ",
                         {"r.from_addr", "r.to_addr", "s1.name", "s2.name", "r.asm", "r.addrs", "s1.long_name",
                          "s2.long_name", "r.src_location", "r.loop_flags"},
                         [&log](std::shared_ptr<FunctionInfo> info, Architecture arch) {
                           return build_elf_segments_per_function(std::move(info), arch, log);
                         });
}

void ElfAnalyser::generate_blocks_file(const std::string& blocks_file_path) {
  logging::Logger& log = *logger_;
  write_per_function_csv(*this, blocks_file_path, "generating blocks file", "generating blocks file failed: ",
                         {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids",
                          "r.src_location"},
                         [&log](std::shared_ptr<FunctionInfo> info, Architecture arch) {
                           return build_elf_blocks_per_function(std::move(info), arch, log);
                         });
}

}  // namespace corvalent
