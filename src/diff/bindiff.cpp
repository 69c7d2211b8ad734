#include "diff/bindiff.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "analysis/address_resolution.h"
#include "analysis/address_table.h"
#include "analysis/output_file.h"
#include "analysis/ref_resolver.h"
#include "analysis/resolved_data.h"
#include "core/constants.h"
#include "core/elf_file.h"
#include "diff/masking.h"
#include "diff/similarity.h"
#include "disasm/elf_disassembler.h"
#include "support/posixpath.h"
#include "support/thread_pool.h"

namespace corvalent {

namespace {

// What assemblers and linkers put between functions to align the next one: zero bytes
// (as data, or decoded: Thumb's "movs r0, r0", AArch64's "udf #0") and nops.
bool is_fill(const InsnPtr& insn) {
  if (!insn) return true;
  const auto raw = insn->raw();
  if (!raw.empty() && std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; })) return true;
  if (insn->is_data()) return false;
  const std::string_view m = insn->mnemonic.view();
  return m == "nop" || m == "nop.w" || (m == "mov" && insn->op_str.view() == "r8, r8");
}

// The analyser's selection of one symbol type, keyed by address in ascending order. The
// symbol manager keeps one record per address (its primary alias), so which alias names a
// function never depends on the order of the symbol table.
SymbolsByAddress relevant_symbols(const RunContext& elf, uint8_t symbol_type) {
  SymbolsByAddress out;
  for (const ELFSymbolPtr& sym : elf.get_all_elf_symbols(symbol_type)) out[sym->addr()] = sym;
  return out;
}

ReportSymbolEntry create_report_symbol_entry(const RunContext& elf, uint64_t total_symbols, const ELFSymbol& symbol,
                                             std::vector<std::string> masked_instructions,
                                             std::string instructions_hash, std::string masked_instructions_hash,
                                             std::string stt_type, std::string instruction_mnemonics_hash = "") {
  ReportSymbolEntry e;
  e.elf_name = elf.elf_base_name();
  e.elf_hash = elf.elf_hash();
  e.elf_symbols_count = total_symbols;
  e.symbol_name = symbol.name_id();
  e.symbol_size = symbol.size();
  e.masked_instructions = std::move(masked_instructions);
  e.instructions_hash = std::move(instructions_hash);
  e.masked_instructions_hash = std::move(masked_instructions_hash);
  e.instruction_mnemonics_hash = std::move(instruction_mnemonics_hash);
  e.stt_type = std::move(stt_type);
  return e;
}

// Python's json.dump(indent=2): ASCII escapes, no newline after the closing brace. Names
// that are not valid UTF-8 are written with replacement characters rather than refused.
std::string summary_json(const std::vector<std::string>& added, const std::vector<std::string>& removed,
                         const std::vector<std::string>& modified) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["added_symbols"] = added;
  j["removed_symbols"] = removed;
  j["modified_symbols"] = modified;
  return j.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// A variable's content as two builds can compare it: its bytes, each aligned word that
// holds an address inside the image written as what is there (the name of the symbol
// that starts there, else the text there) rather than the address, which moves with the
// layout. Zero-filled data: its size. Empty when the variable's bytes are not in the file.
std::string variable_content(const ElfFile& elf, const SymbolsByAddress& functions, const SymbolsByAddress& variables,
                             const ELFSymbol& variable) {
  const uint64_t addr = variable.addr(), size = variable.size();
  const ElfSection* home = nullptr;
  for (const ElfSection& section : elf.sections())
    if (section.has_flag(elf::SHF_ALLOC) && addr >= section.addr && size <= section.size &&
        addr - section.addr <= section.size - size)
      home = &section;
  if (!home) return {};
  if (home->is_nobits()) return "zero:" + std::to_string(size);
  std::span<const uint8_t> data;
  try {
    data = elf.section_data(*home);
  } catch (const std::exception&) {
    return {};
  }
  const auto bytes = data.subspan(addr - home->addr, size);
  const unsigned word = elf.is_64bit() ? 8 : 4;
  // What is at an address of the image: a symbol's name, or up to 64 bytes of text that
  // ends there.
  auto pointee = [&](uint64_t target) -> std::optional<std::string> {
    if (auto f = functions.find(target & ~uint64_t{1}); f != functions.end()) return "&" + f->second->name_id();
    if (auto v = variables.find(target); v != variables.end()) return "&" + v->second->name_id();
    for (const ElfSection& section : elf.sections()) {
      if (!section.has_flag(elf::SHF_ALLOC) || section.is_nobits() || target < section.addr ||
          target - section.addr >= section.size)
        continue;
      std::span<const uint8_t> there;
      try {
        there = elf.section_data(section);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      std::string text = "\"";
      for (uint64_t i = target - section.addr; i < there.size() && text.size() <= 65; ++i) {
        if (there[i] == 0) return text + "\"";
        if (there[i] < 0x20 || there[i] >= 0x7f) break;
        text += static_cast<char>(there[i]);
      }
      return "@" + section.name;
    }
    return std::nullopt;
  };
  std::string out;
  const uint64_t shift = addr % word;
  for (uint64_t i = 0; i < bytes.size();) {
    if ((i + shift) % word == 0 && i + word <= bytes.size()) {
      uint64_t value = 0;
      for (unsigned k = 0; k < word; ++k) {
        const unsigned at = elf.is_little_endian() ? k : word - 1 - k;
        value |= uint64_t{bytes[i + k]} << (8 * at);
      }
      if (value != 0) {
        if (auto named = pointee(value)) {
          out += '[' + *named + ']';
          i += word;
          continue;
        }
      }
    }
    out += fmt::format("{:02x}", bytes[i]);
    ++i;
  }
  return out;
}

// The name with each number the compiler gives its own objects (`CSWTCH.51`, `buf.3`,
// `f.part.0`, `f.constprop.2.isra.0`) replaced by "#"; empty when the name has none.
std::string numbering_family(std::string_view name) {
  std::string out;
  bool numbered = false;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '.' && i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
      size_t end = i + 1;
      while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
      if (end == name.size() || name[end] == '.') {
        out += ".#";
        numbered = true;
        i = end;
        continue;
      }
    }
    out += name[i++];
  }
  return numbered ? out : std::string();
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == '@';
}

// `text` with every name that `renamed` holds, standing alone, replaced.
bool rename_in(std::string& text, const std::unordered_map<std::string, std::string>& renamed) {
  std::string out;  // begun at the first name replaced
  size_t copied = 0;  // text before this is in `out`
  for (size_t i = 0; i < text.size();) {
    if (!name_char(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && name_char(text[end])) ++end;
    if (auto it = renamed.find(text.substr(i, end - i)); it != renamed.end()) {
      out.append(text, copied, i - copied);
      out += it->second;
      copied = end;
    }
    i = end;
  }
  if (copied == 0) return false;
  out.append(text, copied);
  text = std::move(out);
  return true;
}

}  // namespace

void match_renumbered_symbols(const SymbolAnalysisMap& base, SymbolAnalysisMap& comparing, logging::Logger& log) {
  // A renamed variable changes the texts of the code that uses it, which may then pair a
  // numbered function; a few rounds settle every chain of them there is in practice.
  for (int round = 0; round < 4; ++round) {
    // (family, type) -> the names of one build only, in the build's order.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> only_base, only_comparing;
    for (const auto& [name, entry] : base)
      if (!comparing.contains(name) && !is_synthetic_name(name))
        if (std::string family = numbering_family(name); !family.empty())
          only_base[{family, entry.stt_type}].push_back(name);
    if (only_base.empty()) return;
    for (const auto& [name, entry] : comparing)
      if (!base.contains(name) && !is_synthetic_name(name))
        if (std::string family = numbering_family(name); !family.empty())
          only_comparing[{family, entry.stt_type}].push_back(name);
    std::unordered_map<std::string, std::string> renamed;  // comparing's name -> base's
    for (const auto& [key, names] : only_base) {
      auto others = only_comparing.find(key);
      if (others == only_comparing.end()) continue;
      std::vector<bool> taken(others->second.size());
      for (const std::string& name : names) {
        const ReportSymbolEntry& b = base.at(name);
        const std::string& held = b.stt_type == "STT_OBJECT" ? b.content : b.masked_instructions_hash;
        if (held.empty()) continue;
        for (size_t k = 0; k < others->second.size(); ++k) {
          if (taken[k]) continue;
          const ReportSymbolEntry& c = comparing.at(others->second[k]);
          const std::string& other = c.stt_type == "STT_OBJECT" ? c.content : c.masked_instructions_hash;
          if (other != held || c.symbol_size != b.symbol_size) continue;
          taken[k] = true;
          renamed.emplace(others->second[k], name);
          LOG_INFO(log, "{} of the comparing build is {} of the base build: the same content under another number",
                   others->second[k], name);
          break;
        }
      }
    }
    if (renamed.empty()) return;
    SymbolAnalysisMap next;
    next.reserve(comparing.size());
    for (auto at = comparing.begin(); at != comparing.end(); ++at) {
      const std::string& name = at->first;
      ReportSymbolEntry& entry = at.value();
      bool changed = false;
      for (std::string& text : entry.masked_instructions) changed |= rename_in(text, renamed);
      if (changed) entry.masked_instructions_hash = hash_instructions(entry.masked_instructions);
      auto it = renamed.find(name);
      if (it != renamed.end()) {
        entry.symbol_name = it->second;
        // A variable's digests are its name.
        if (entry.instructions_hash == name) entry.instructions_hash = it->second;
        if (entry.masked_instructions_hash == name) entry.masked_instructions_hash = it->second;
      }
      next.insert_or_assign(it != renamed.end() ? it->second : name, std::move(entry));
    }
    comparing = std::move(next);
  }
}

Bindiff::Bindiff(RunContext& base_elf_analyser, RunContext& comparing_elf_analyser, std::string out_dir,
                 bool verbose)
    : base_elf_analyser_(base_elf_analyser),
      comparing_elf_analyser_(comparing_elf_analyser),
      out_dir_(std::move(out_dir)),
      verbose_(verbose),
      log_(base_elf_analyser.logger()) {
  LOG_INFO(log_, "initializing bindiff");
}

std::string Bindiff::out_path(const std::string& name) const {
  return out_dir_.empty() ? name : posixpath::join(out_dir_, name);
}

void Bindiff::analyse() {
  LOG_INFO(log_, "starting bindiff analyses");
  SymbolManager::share_rust_keys(
      {&base_elf_analyser_.mutable_symbol_manager(), &comparing_elf_analyser_.mutable_symbol_manager()});
  SymbolAnalysisMap base = analyse_elf_symbols(&base_elf_analyser_, "base", verbose_);
  SymbolAnalysisMap comparing = analyse_elf_symbols(&comparing_elf_analyser_, "comparing", verbose_);
  match_renumbered_symbols(base, comparing, log_);
  bindiff_analysis(base, comparing);
}

SymbolAnalysisMap Bindiff::analyse_elf_symbols(const RunContext* elf_for_analyses, const std::string& out_file_prefix,
                                               bool dump_analysis) const {
  SymbolAnalysisMap result;
  if (!elf_for_analyses) {
    LOG_ERROR(log_, "elf not provided for bindiff");
    return result;
  }
  const RunContext& elf = *elf_for_analyses;
  LOG_INFO(log_, "analysing elf {}", elf.elf_base_name());
  const Architecture arch = elf.architecture();

  const SymbolsByAddress functions = relevant_symbols(elf, elf::STT_FUNC);
  const SymbolsByAddress variables = relevant_symbols(elf, elf::STT_OBJECT);

  const ElfDisassembler::AsmPerSymbol asm_ =
      ElfDisassembler::disassemble(elf.elffile_info(), to_disasm_symbols(functions), {}, log_);

  std::unique_ptr<RefResolver> resolver = make_resolver(elf, functions, variables, asm_, log_);
  std::unique_ptr<AddressTable> own_table;
  TrackerVariables own_variables;
  const TrackerVariables* tracker_variables = nullptr;
  const AddressTable* address_table = nullptr;
  if (resolver) {
    tracker_variables = &resolver->tracker_variables();
    address_table = &resolver->table();
  } else {
    own_variables = tracker_variables_of(variables);
    own_table = std::make_unique<AddressTable>(functions, own_variables);
    tracker_variables = &own_variables;
    address_table = own_table.get();
  }

  // First pass: what every instruction of every function refers to. Kept per function
  // address: two functions can share one name key.
  std::unordered_map<uint64_t, ResolvedMap> resolved_addresses;
  // Which A-profile Arm code is Thumb, read once for all functions of a linked ELF.
  std::optional<ArmCodeModes> code_modes;
  if (arch == Architecture::ARM && !resolver) code_modes = ArmCodeModes::of(elf.elffile_info());
  for (const auto& [function, insns] : function_insns(functions, asm_, elf.elf_base_name(), log_))
    resolved_addresses[function->addr()] =
        resolve_addresses(*insns, functions, *tracker_variables, arch, resolver.get(), address_table,
                          elf.elffile_info(), log_, code_modes ? &*code_modes : nullptr);

  // Second pass: masked texts and digests. Functions that share one name key (two static
  // functions of one name in two sources of one file name) are compared as one: their
  // texts are joined in address order, so a change to either of them shows.
  struct Texts {
    uint64_t addr = 0;
    std::vector<std::string> plain, mnemonics;
  };
  std::unordered_map<std::string, Texts> texts_by_name;
  const ResolvedMap no_entries;
  for (const auto& [function, insns] : function_insns(functions, asm_, elf.elf_base_name(), log_)) {
    std::vector<std::string> plain, masked, mnemonics;
    auto found = resolved_addresses.find(function->addr());
    const ResolvedMap& resolved = found == resolved_addresses.end() ? no_entries : found->second;
    uint64_t size = function->size();
    auto [earlier, first] = texts_by_name.try_emplace(function->name_id());
    if (!first) {
      LOG_WARNING(log_, "{}: functions at 0x{:x} and 0x{:x} share the name {}; compared as one", elf.elf_base_name(),
                  earlier->second.addr, function->addr(), function->name_id());
      ReportSymbolEntry& entry = result.at(function->name_id());
      plain = std::move(earlier->second.plain);
      mnemonics = std::move(earlier->second.mnemonics);
      masked = std::move(entry.masked_instructions);
      size += entry.symbol_size;
    }
    earlier->second.addr = function->addr();
    InstructionMasker masker(arch, functions, variables, &resolved);
    // A function's code ends where the next function starts: a symbol size that reaches
    // over padding into its neighbour (hand-written assembly) must not compare those bytes.
    // Nor is the alignment fill after its last instruction its own: how much of it there
    // is depends only on where the function and its neighbour were placed.
    auto next = functions.upper_bound(function->addr());
    const uint64_t end = next == functions.end() ? UINT64_MAX : next->first;
    size_t own = 0;
    for (size_t i = 0; i < insns->size() && (*insns)[i]->address < end; ++i)
      if (!is_fill((*insns)[i])) own = i + 1;
    for (size_t i = 0; i < own; ++i) {
      const InsnPtr& insn = (*insns)[i];
      std::string text = insn->mnemonic.str();
      mnemonics.push_back(text);
      text += ' ';
      text += insn->op_str;
      plain.push_back(std::move(text));
      masked.push_back(masker.mask(*insn));
    }
    std::string masked_hash = hash_instructions(masked);
    ReportSymbolEntry entry =
        create_report_symbol_entry(elf, functions.size(), *function, std::move(masked), hash_instructions(plain),
                                   std::move(masked_hash), "STT_FUNC", hash_instructions(mnemonics));
    entry.symbol_size = size;  // both twins' bytes when two functions share the name
    earlier->second.plain = std::move(plain);
    earlier->second.mnemonics = std::move(mnemonics);
    result.insert_or_assign(function->name_id(), std::move(entry));
  }

  for (const auto& [addr, variable] : variables) {
    ReportSymbolEntry entry = create_report_symbol_entry(elf, variables.size(), *variable, {}, variable->name_id(),
                                                         variable->name_id(), "STT_OBJECT");
    // Wanted only to pair a variable the compiler numbered with its renumbered twin.
    if (!numbering_family(variable->name_id()).empty())
      entry.content = variable_content(*elf.elffile_info().elf(), functions, variables, *variable);
    result.insert_or_assign(variable->name_id(), std::move(entry));
  }

  if (dump_analysis) {
    auto out = open_output(out_path("bindiff_analysis_" + out_file_prefix + "_" + elf.elf_base_name() + ".csv"), false,
                           OutputName::made);
    {
      OutputBuffer buffer(*out);
      buffer.append_row(std::vector<std::string>{"elf_name", "elf_hash", "elf_symbols_count", "symbol_name", "symbol_size", "op_hash",
                             "op_masked_hash"});
      for (const auto& [name, e] : result)
        buffer.append_row(std::vector<std::string>{e.elf_name, e.elf_hash, std::to_string(e.elf_symbols_count), e.symbol_name,
                               std::to_string(e.symbol_size), e.instructions_hash, e.masked_instructions_hash});
      buffer.flush();
    }
    out->commit();
  }
  return result;
}

void Bindiff::bindiff_analysis(const SymbolAnalysisMap& base_elf_symbols,
                               const SymbolAnalysisMap& comparing_elf_symbols) const {
  LOG_INFO(log_, "calculating bindiff");
  std::set<std::string> base_names, comparing_names;
  for (const auto& [name, entry] : base_elf_symbols)
    if (!is_synthetic_name(name)) base_names.insert(name);
  for (const auto& [name, entry] : comparing_elf_symbols)
    if (!is_synthetic_name(name)) comparing_names.insert(name);

  std::vector<std::string> added, removed, modified;
  std::set_difference(comparing_names.begin(), comparing_names.end(), base_names.begin(), base_names.end(),
                      std::back_inserter(added));
  std::set_difference(base_names.begin(), base_names.end(), comparing_names.begin(), comparing_names.end(),
                      std::back_inserter(removed));
  for (const auto& [name, entry] : base_elf_symbols) {
    auto other = comparing_elf_symbols.find(name);
    if (other != comparing_elf_symbols.end() && other->second.masked_instructions_hash != entry.masked_instructions_hash)
      modified.push_back(name);
  }
  std::sort(modified.begin(), modified.end());

  const bool gzip = base_elf_analyser_.options().compress_out_csv && comparing_elf_analyser_.options().compress_out_csv;
  const std::string base_name = base_elf_analyser_.elf_base_name();
  const std::string comparing_name = comparing_elf_analyser_.elf_base_name();

  auto out = open_output(out_path(base_name + "~" + comparing_name + ".diff.csv"), gzip, OutputName::made);
  {
    OutputBuffer buffer(*out);
    buffer.append_row(std::vector<std::string>{"status", "symbol", "stt_type", "similarity_ratio", "reason"});
    for (const std::string& name : added)
      buffer.append_row(std::vector<std::string>{"added", name, comparing_elf_symbols.at(name).stt_type, "0.0", "-"});
    for (const std::string& name : removed)
      buffer.append_row(std::vector<std::string>{"removed", name, base_elf_symbols.at(name).stt_type, "0.0", "-"});

    // The edit distances run on the pool; rows are written in submission order.
    if (!modified.empty()) {
      support::ThreadPool pool(std::min<unsigned>(support::default_worker_count(), modified.size()));
      std::vector<std::future<SimilarityResult>> results;
      results.reserve(modified.size());
      for (const std::string& name : modified) {
        const ReportSymbolEntry& b = base_elf_symbols.at(name);
        const ReportSymbolEntry& c = comparing_elf_symbols.at(name);
        const bool mnemonics_matched = b.instruction_mnemonics_hash == c.instruction_mnemonics_hash;
        results.push_back(pool.submit([&name, &b, &c, mnemonics_matched] {
          return calculate_similarity_ratio_ext(name, b.stt_type, b.masked_instructions, c.masked_instructions,
                                                mnemonics_matched);
        }));
      }
      for (auto& f : results) {
        SimilarityResult r = f.get();
        buffer.append_row(std::vector<std::string>{"modified", r.symbol, r.stt_type, r.ratio, r.reason});
      }
    }
    buffer.flush();
  }
  out->commit();

  if (verbose_) {
    auto summary = open_output(out_path("bindiff_analysis_" + base_name + "~" + comparing_name + "_summary.json"), gzip,
                               OutputName::made);
    summary->write(summary_json(added, removed, modified));
    summary->commit();
  }
}

}  // namespace corvalent
