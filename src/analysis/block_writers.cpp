// The per-function tables: segments CSV and blocks CSV, their per-function inputs, and
// the source locations behind their r.src_location columns.
//
// Both tables share one frame: open the output, write the header, then write each in-scope
// function's rows together, functions in the order build_function_info presents them.
// Every row, with the path enumeration and the DWARF lookups behind it, is computed on
// the writing thread, which alone uses the shared source resolver.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <span>

#include "analysis/elf_analyser.h"
#include "analysis/output_file.h"
#include "analysis/segment.h"
#include "disasm/block_checks.h"
#include "disasm/elf_instruction.h"
#include "dwarf/tonsel.h"
#include "support/csv.h"
#include "support/errors.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

// ---------------------------------------------------------------------------------------
// Source locations

namespace {

// Source file names of one function's rows, each kept once: rows compare and merge them by
// number.
class FileNames {
 public:
  // The map's key is a view of the deque's copy, not of the argument, so a caller may pass a
  // temporary string, as add_source_lines does for unknown files.
  uint32_t id(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const std::string& kept = names_.emplace_back(name);
    return ids_.emplace(kept, static_cast<uint32_t>(names_.size() - 1)).first->second;
  }
  std::string_view name(uint32_t id) const { return names_[id]; }

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::deque<std::string> names_;  // stable: ids_ views them
};

// (file, lowest line, highest line) in the order the files are first seen.
using SourceSpans = std::vector<std::tuple<uint32_t, uint64_t, uint64_t>>;

void merge_span(SourceSpans& spans, uint32_t file, uint64_t lo, uint64_t hi) {
  for (auto& [f, l, h] : spans) {
    if (f != file) continue;
    l = std::min(l, lo);
    h = std::max(h, hi);
    return;
  }
  spans.emplace_back(file, lo, hi);
}

// Widens `spans` by one line per address that the resolver can locate. Addresses without a
// location are skipped, and a null resolver leaves the spans untouched, which ends as an empty
// source column.
void add_source_lines(SourceSpans& spans, FileNames& files, const std::vector<uint64_t>& addresses,
                      const tonsel::Tonsel* resolver) {
  if (!resolver) return;
  for (uint64_t a : addresses) {
    auto pos = resolver->locate(a);
    if (!pos) continue;
    // The file index is part of the substitute name, so two different unknown files keep separate
    // line ranges.
    const uint32_t file = pos->known_file ? files.id(pos->file)
                                          : files.id("<unknown:" + std::to_string(pos->file_index) + ">");
    merge_span(spans, file, pos->line, pos->line);
  }
}

void append_source_text(std::string& out, const SourceSpans& spans, const FileNames& files) {
  for (const auto& [file, lo, hi] : spans) fmt::format_to(std::back_inserter(out), "{}:{}:{};", files.name(file), lo, hi);
}

}  // namespace

// The result can be shorter than `addresses`, since an address that does not resolve adds no
// record. Each record keeps both the address asked for and the one the resolver returned.
std::vector<DWARFAddressSourceInfo> ElfAnalyser::get_dwarf_source_info_for_addresses(
    const std::vector<uint64_t>& addresses, const tonsel::Tonsel* resolver) {
  std::vector<DWARFAddressSourceInfo> out;
  if (addresses.empty() || !resolver) return out;
  for (uint64_t a : addresses) {
    if (auto pos = resolver->resolve(a)) out.push_back({a, pos->address, pos->line, pos->column, pos->file});
  }
  return out;
}

// The file numbers and spans live only for this call; files appear in the text in the order in
// which the records first mention them.
std::string ElfAnalyser::calc_min_max_coordinates_from_source_info(
    const std::vector<DWARFAddressSourceInfo>& dwarf_source_info) {
  FileNames files;
  SourceSpans spans;
  for (const auto& r : dwarf_source_info) merge_span(spans, files.id(r.source), r.line, r.line);
  std::string text;
  append_source_text(text, spans, files);
  return text;
}

// Gives one [low, high) range per function, from its lowest instruction address to its highest
// instruction end. Gaps between blocks are included. The list is also empty when no scope is set
// or no analysis result exists yet, so callers must tell these cases apart themselves.
std::vector<std::pair<uint64_t, uint64_t>> ElfAnalyser::dwarf_scope_ranges() const {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  if (scope_functions.empty() || !elf_data) return spans;
  const Architecture arch = elffile_info->architecture;
  for (const auto& f : elf_data->get_functions()) {
    std::optional<uint64_t> low, high;
    for (const auto& [start, block] : f->blocks) {
      for (const auto& insn : block->instructions) {
        uint64_t addr = utility::normalize_addr(insn->address, arch);
        // Address 0 and the unresolved marker would stretch the range across nearly the whole
        // address space.
        if (addr == 0 || addr == UNRESOLVED_ADDR) continue;
        // An instruction of size 0 still counts as one byte, so the range is not empty.
        uint64_t end = addr + std::max<uint64_t>(insn->size, 1);
        low = low ? std::min(*low, addr) : addr;
        high = high ? std::max(*high, end) : end;
      }
    }
    // A function without a usable instruction address adds no range.
    if (low) spans.emplace_back(*low, *high);
  }
  return spans;
}

// Builds the shared resolver on first use and hands out the same one afterwards, so a scope
// changed later does not affect it. With a scope set, the analysis result has to exist first,
// because the ranges come from its blocks.
std::shared_ptr<tonsel::Tonsel> ElfAnalyser::_get_tonsel() {
  if (!use_tonsel) return nullptr;
  if (tonsel) return tonsel;
  auto spans = dwarf_scope_ranges();
  // A scope that yields no ranges gives no resolver, since an empty list would look the same as
  // having no scope. The null is not remembered, so a later call tries again.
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
    // The set sorts the addresses and drops repeats across blocks, so files are listed in address
    // order and not in block order.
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
  // The function's own block is preferred over one found elsewhere at the same address. Next comes
  // the entry block of a function starting there, and last the search of the whole result, whose
  // answer the caller checks for null.
  if (auto it = elf_function.blocks.find(address); it != elf_function.blocks.end()) return it->second;
  if (auto f = relevant_functions.find(address); f != relevant_functions.end()) {
    if (auto it = f->second->blocks.find(address); it != f->second->blocks.end()) return it->second;
  }
  return get_elf_data().get_block(address);
}

std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>> ElfAnalyser::build_function_info() {
  // Both writers ask for the same inputs; they are read-only once built, so they are built
  // once per analysis result.
  const CustomElfData* data = &get_elf_data();
  // The cached list belongs to the result at this address. An empty list is not taken as cached
  // and is built again.
  if (function_info_.second == data && !function_info_.first.empty()) return function_info_.first;
  tsl::ordered_map<uint64_t, SymbolDataPtr> index;
  // If two records share an address, the later one replaces the earlier but keeps its place in the
  // order.
  for (const auto& f : get_elf_data().get_functions()) index[f->symbol->addr] = f;
  auto resolver = _get_tonsel();
  std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>> out;
  out.reserve(index.size());
  for (const auto& [addr, function] : index) {
    auto info = std::make_shared<FunctionInfo>();
    info->elf_function = function;
    for (const auto& [site, callees] : function->call_graph) {
      // A site without callees gets no entry, so its segments have empty callee names instead of
      // the non-user-code name.
      if (callees.empty()) continue;
      // A site with several callees (a jump-table dispatch) keeps one, deterministically:
      // the last callee that is a function of the result, else the last one visited.
      SymbolDataPtr chosen;
      bool chosen_known = false;
      for (uint64_t callee : callees) {
        auto it = index.find(callee);
        SymbolDataPtr record = it == index.end() ? nullptr : it->second;
        bool known = record && !is_stub_symbol(record->symbol->name);
        // For callees A (known), X (unknown) and B (known), A is taken, X is passed over because a
        // known one is held, and B replaces A. If none is known, the last one visited stays,
        // possibly as null.
        if (known || !chosen_known) {
          chosen = record;
          chosen_known = known;
        }
      }
      // The entry is written even when `chosen` is null: SegmentRows tests for its presence to
      // report a call that has no record.
      info->call_graph_map[site] = chosen;
    }
    for (uint64_t node : function->control_flow_graph->nodes()) {
      // The set is created before the successors are read, so a node without successors still has
      // an entry; BlockRows throws for a block that lacks one.
      auto& set = info->control_flow_graph_map[node];
      for (uint64_t succ : function->control_flow_graph->successors(node)) {
        // The unresolved marker is not a real address, so no block can be looked up for it.
        if (succ == UNRESOLVED_ADDR) continue;
        if (BlockPtr b = successor_block(*function, succ, index)) set.insert(b);
      }
    }
    info->filter_functions = filter_functions;
    info->tonsel = resolver;
    out.emplace_back(std::move(info), elffile_info->architecture);
  }
  // The cached copy and the returned list share the same FunctionInfo objects, so a change made
  // through one would show in the other.
  function_info_ = {out, data};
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
  bool asm_special = false;    // asm_text holds a comma, a double quote or a line break
  bool asm_quotes = false;     // asm_text holds a double quote
  bool addrs_special = false;  // addrs_text holds a line break
  int64_t counted = 0;         // instructions its r.addrs entries stand for
  // The instructions that passed the validity check; their sum over a path must equal the sum of
  // `counted`.
  size_t valid = 0;
  // The file numbers here come from the FileNames of the owning SegmentRows and mean nothing in
  // another one.
  SourceSpans src;
};

// Appends the nonempty texts of `pieces` joined by line feeds as one CSV field of the
// minimal-quoting dialect.
void append_joined_field(std::string& out, std::span<const BlockPieces* const> pieces,
                         std::string BlockPieces::*text, bool BlockPieces::*special, bool BlockPieces::*quotes) {
  // The first pass settles whether the field needs quotes, because the opening quote has to be
  // written before any text.
  size_t nonempty = 0;
  bool quote = false;
  for (const BlockPieces* p : pieces) {
    if ((p->*text).empty()) continue;
    ++nonempty;
    quote = quote || p->*special;
  }
  // Joining two texts puts a line feed between them, which needs quoting even if neither text
  // does.
  if (nonempty > 1) quote = true;
  if (quote) out += '"';
  bool first = true;
  for (const BlockPieces* p : pieces) {
    const std::string& t = p->*text;
    if (t.empty()) continue;
    if (!first) out += '\n';
    first = false;
    // A text with a double quote is also marked special, so doubling happens only inside a quoted
    // field. The address column passes null for `quotes`, as its hexadecimal numbers, semicolons
    // and line feeds hold none.
    if (quotes && p->*quotes)
      csv::append_doubling_quotes(out, t);
    else
      out.append(t);
  }
  if (quote) out += '"';
}

// Joins the same way as append_joined_field but leaves the text unquoted, for rows returned as
// strings and for the error message. Empty texts are skipped and so leave no blank lines.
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

// Produces one row per path through the function. Both row methods advance the same path sequence
// through compute and differ only in the form of their output, so calling one uses up the path for
// the other. Their column order must match the header in generate_segments_file.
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
    row.emplace_back(function().short_name);
    row.emplace_back(ts_short_name_);
    row.push_back(join_pieces(row_pieces_, &BlockPieces::asm_text));
    row.push_back(join_pieces(row_pieces_, &BlockPieces::addrs_text));
    row.emplace_back(function().name_id);
    row.emplace_back(ts_name_id_);
    row.push_back(src_text_);
    row.emplace_back(loop_flags_text());
    return row;
  }

  // Writes the fields straight into the output buffer, without building a vector of strings as the
  // inherited version would. A changed column has to be changed in next as well.
  bool write_next(OutputBuffer& out) override {
    if (!compute()) return false;
    std::string& t = out.text();
    // The two addresses and the loop flags are plain numbers without commas, quotes or line
    // breaks, so they skip the quoting helper.
    t += row_pieces_.front()->start_hex;
    t += ',';
    t += row_pieces_.back()->end_hex;
    t += ',';
    csv::append_minimal_field(t, function().short_name);
    t += ',';
    csv::append_minimal_field(t, ts_short_name_);
    t += ',';
    append_joined_field(t, row_pieces_, &BlockPieces::asm_text, &BlockPieces::asm_special, &BlockPieces::asm_quotes);
    t += ',';
    append_joined_field(t, row_pieces_, &BlockPieces::addrs_text, &BlockPieces::addrs_special, nullptr);
    t += ',';
    csv::append_minimal_field(t, function().name_id);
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
      // The target stays null unless the path sequence sets it, and the naming below depends on
      // that.
      if (!paths_.next_path(path_, call_target)) return false;
      // The row's containers are members, cleared and refilled for each path so that their storage
      // is reused.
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
      // Guards the address column against drifting from the assembly column: both counts are made
      // in pieces, and a change to one form of address text without its count stops here.
      if (static_cast<int64_t>(instructions) != asm_counter)
        throw CorvalentException(
            CorvalentError::INTERNAL_ERROR,
            fmt::format("Segment instructions length ({}) differentiates from calculated instructions addresses in asm "
                        "block ({}). ASM addresses: \"{}\"",
                        instructions, asm_counter, join_pieces(row_pieces_, &BlockPieces::addrs_text)));
      const uint64_t last_block_addr = path_.back()->start_addr;
      // The names are reset first, or a path without a call would show the callee of the previous
      // row.
      ts_short_name_ = ts_name_id_ = {};
      if (call_target) {
        ts_name_id_ = (*call_target)->symbol->name_id;
        ts_short_name_ = (*call_target)->symbol->short_name;
      } else if (info_->call_graph_map.contains(last_block_addr)) {
        ts_name_id_ = ts_short_name_ = NON_USER_CODE_IDENTIFIER;
      }
      append_source_text(src_text_, src_, files_);
      // to_chars writes no terminating zero, so the length is kept beside the buffer.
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
    // One look-up both finds a cached entry and creates a missing one. Blocks are keyed by their
    // address in memory, which stays valid because info_ holds the function.
    auto [it, fresh] = cache_.try_emplace(&b);
    if (!fresh) return it->second;
    BlockPieces& p = it->second;
    p.start_hex = hex_addr(b.start_addr);
    // The block's end is exclusive, so the last instruction's size is taken off: end 0x1010 with a
    // final 4-byte instruction gives 0x100c. An empty block repeats its start.
    p.end_hex = b.instructions.empty() ? p.start_hex : hex_addr(b.end_addr - b.instructions.back()->size);
    addresses_.clear();
    for (const auto& insn : b.instructions) {
      // An invalid instruction adds neither text nor address, which keeps both columns and the
      // source lines on the same instructions.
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
    // Cortex-M rows list each instruction address on its own line. Other architectures write the
    // block's start and the number of instructions after the first: four instructions at 0x1000
    // give "0x1000;3" and count as 4, while a single one gives just "0x1000".
    if (arch_ == Architecture::ARM_CORTEXM) {
      for (uint64_t a : addresses_) {
        if (!p.addrs_text.empty()) p.addrs_text += '\n';
        p.addrs_text += hex_addr(a);
      }
      // Two or more addresses mean at least one line break in the text.
      p.addrs_special = p.valid > 1;
      p.counted = static_cast<int64_t>(p.valid);
    } else {
      int64_t k = static_cast<int64_t>(p.valid) - 1;
      p.addrs_text = k == 0 ? p.start_hex : p.start_hex + ";" + std::to_string(k);
      p.counted = k + 1;
    }
    add_source_lines(p.src, files_, addresses_, info_->tonsel.get());
    return p;
  }

  // Must stay declared before paths_: members are initialised in declaration order, and paths_ is
  // built from info_ after the constructor's parameter has been moved from.
  std::shared_ptr<FunctionInfo> info_;
  Architecture arch_;
  FunctionPaths paths_;
  // References to elements of an unordered_map survive a rehash, so row_pieces_ can point into it
  // while later blocks are added.
  std::unordered_map<const CustomElfBlock*, BlockPieces> cache_;
  FileNames files_;
  std::vector<uint64_t> addresses_;
  // The current row: its path, its blocks' pieces and the texts its fields view.
  FunctionPaths::Path path_;
  std::vector<const BlockPieces*> row_pieces_;
  SourceSpans src_;
  std::string src_text_;
  // Views into the callee's symbol or the fixed identifier; they own no text and are set again for
  // each row.
  std::string_view ts_short_name_, ts_name_id_;
  std::array<char, 16> loop_flags_text_{};
  size_t loop_flags_len_ = 0;
};

// Produces one row per block that has printable instructions, in the order of the block map. It
// gathers the address range of each block written and checks these ranges for overlaps once the
// blocks run out. It relies on the default write_next.
class BlockRows : public RowSequence {
 public:
  BlockRows(std::shared_ptr<FunctionInfo> info, Architecture arch, logging::Logger& logger)
      : info_(std::move(info)), arch_(arch), logger_(logger), it_(info_->elf_function->blocks.begin()) {}

  std::optional<std::vector<std::string>> next() override {
    const auto& blocks = info_->elf_function->blocks;
    try {
      while (it_ != blocks.end()) {
        const CustomElfBlock& b = *it_->second;
        // Advancing before any check lets the skip below use continue without meeting the same
        // block again.
        ++it_;
        auto cfg = info_->control_flow_graph_map.find(b.start_addr);
        if (cfg == info_->control_flow_graph_map.end())
          throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                                   "in symbol " + info_->elf_function->symbol->name + " block with address " +
                                       hex_addr(b.start_addr) + " not in control flow graph");
        std::vector<std::string> lines;
        for (const auto& s : cfg->second)
          lines.push_back(s->within_symbol + "\t" + hex_addr(utility::normalize_addr(s->start_addr, arch_)));
        // Sorting the finished lines makes the column independent of the order in which the set
        // yields its blocks. The order is that of text, so "0x1000" comes before "0x200".
        std::sort(lines.begin(), lines.end());
        std::string block_ids;
        for (size_t i = 0; i < lines.size(); ++i) {
          if (i) block_ids += '\n';
          block_ids += lines[i];
        }
        addresses_.clear();
        std::string asm_text;
        for (const auto& insn : b.instructions) {
          // Raw bytes are printed here although they count as invalid, whereas segment rows leave
          // them out. The two tables can therefore show different text for one block.
          if (ElfInstruction::is_invalid(*insn) && !ElfInstruction::is_raw_bytes(*insn)) continue;
          addresses_.push_back(insn->address);
          asm_text += insn->mnemonic.view();
          asm_text += ' ';
          asm_text += insn->op_str;
          // Every line ends with a line feed, the last one too, unlike the assembly column of the
          // segments.
          asm_text += '\n';
        }
        if (addresses_.empty()) {
          LOG_DEBUG(logger_, "skipping block from address {} to address {} because it does not have instructions",
                    hex_addr(b.start_addr), hex_addr(b.end_addr));
          // A skipped block writes no row and adds no interval, so it takes no part in the overlap
          // check.
          continue;
        }
        SourceSpans spans;
        add_source_lines(spans, files_, addresses_, info_->tonsel.get());
        std::string src;
        append_source_text(src, spans, files_);
        // The interval keeps the addresses as the block has them, while the row prints them
        // normalised; the check receives the architecture along with them.
        intervals_.emplace_back(b.start_addr, b.end_addr);
        const ELFSymbol& fsym = *info_->elf_function->symbol;
        return std::vector<std::string>{fsym.name_id,
                                        fsym.demangled_name,
                                        hex_addr(utility::normalize_addr(b.start_addr, arch_)),
                                        hex_addr(utility::normalize_addr(b.end_addr, arch_)),
                                        std::move(asm_text),
                                        std::move(block_ids),
                                        std::move(src)};
      }
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("building blocks for symbol failed: ") + e.what());
    }
    // The check waits until all blocks have been seen, and the flag keeps a further call after the
    // end from repeating it.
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
  // The iterator points into the block map of the function held by info_, which must not change
  // while rows are drawn.
  BlockMap::const_iterator it_;
  FileNames files_;
  std::vector<uint64_t> addresses_;
  std::vector<std::pair<uint64_t, uint64_t>> intervals_;
  bool checked_ = false;
};

using RowBuilder = std::function<std::unique_ptr<RowSequence>(std::shared_ptr<FunctionInfo>, Architecture)>;

// The frame of both tables: opens the output, writes the header, then drains one row sequence per
// function in scope. The builder decides the kind of rows, and its column order has to fit
// `header`.
void write_per_function_csv(ElfAnalyser& analyser, const std::string& path, const std::string& start_message,
                            const std::string& failure_prefix, const std::vector<std::string>& header,
                            const RowBuilder& builder) {
  logging::Logger& log = analyser.logger();
  LOG_INFO(log, "{}", start_message);
  auto out = open_output(path, analyser.compress_out_csv);
  try {
    OutputBuffer buffer(*out);
    buffer.append_row(header);
    try {
      // Functions in the order build_function_info presents them, so two runs on one
      // input write the same bytes.
      for (auto& [info, arch] : analyser.build_function_info()) {
        // The test comes before the builder runs, so a function out of scope costs no path
        // enumeration and no source look-ups.
        if (!analyser.function_is_in_scope(*info)) continue;
        auto rows = builder(info, arch);
        // The loop body is empty because write_next does the work itself and returns false once
        // the function has no more rows.
        while (rows->write_next(buffer)) {
        }
      }
      buffer.flush();
    } catch (const std::exception& e) {
      throw CorvalentException(CorvalentError::INTERNAL_ERROR, failure_prefix + e.what());
    }
    // Reached only after all rows are flushed; an exception on the way skips the commit.
    out->commit();
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, failure_prefix + e.what());
  }
}

}  // namespace

// The default for sequences that only build rows as strings: it fetches one through next and lets
// the buffer format it. False means the sequence has ended and nothing was written.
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

// The header names the columns in the order in which SegmentRows emits them, in both of its row
// methods. The lambda may hold the logger by reference because it is used only during this call.
void ElfAnalyser::generate_segments_file(const std::string& output_file_path) {
  logging::Logger& log = *logger_;
  write_per_function_csv(*this, output_file_path, "generating segments file", "generating segments file failed: ",
                         {"r.from_addr", "r.to_addr", "s1.name", "s2.name", "r.asm", "r.addrs", "s1.long_name",
                          "s2.long_name", "r.src_location", "r.loop_flags"},
                         [&log](std::shared_ptr<FunctionInfo> info, Architecture arch) {
                           return build_elf_segments_per_function(std::move(info), arch, log);
                         });
}

// The seven names follow the order of the strings that BlockRows::next returns, so a new column
// needs a change in both places.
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
