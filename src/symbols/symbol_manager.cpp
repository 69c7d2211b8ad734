#include "symbols/symbol_manager.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <unordered_set>

#include <fmt/format.h>
#include <llvm/Demangle/Demangle.h>

#include "support/errors.h"
#include "support/utility_symbols.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

namespace {

constexpr std::string_view GLOBAL_SUB_I = "_GLOBAL__sub_I_";

bool is_py_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= 0x1c && c <= 0x1f);
}

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_py_space(s.back())) s.remove_suffix(1);
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

// Line splitting as Python's str.splitlines() does it over UTF-8 text (every boundary it
// knows; the final line ending produces no empty last line): demanglers' output lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  size_t i = 0, n = text.size();
  bool pending = false;
  auto flush = [&] {
    lines.push_back(std::move(current));
    current.clear();
    pending = false;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      flush();
      ++i;
    } else if (c == '\r') {
      flush();
      i += (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xc2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      i += 2;
    } else if (c == 0xe2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      flush();
      i += 3;
    } else {
      current.push_back(text[i]);
      pending = true;
      ++i;
    }
  }
  if (pending) lines.push_back(std::move(current));
  return lines;
}

// The status as the messages give it: a negative signal number for a killed child.
int status_of(const support::ProcessResult& r) {
  return r.signalled ? -(r.exit_code - 128) : r.exit_code;
}

std::optional<std::string> itanium_demangle(const std::string& name) {
  int status = 0;
  char* out = llvm::itaniumDemangle(name.c_str(), nullptr, nullptr, &status);
  if (!out) return std::nullopt;
  std::string result(out);
  std::free(out);
  return result;
}

// The base name of an STT_FILE entry: after the last "/", then after the last "\".
std::string source_name(const std::string& path) {
  std::string s = path;
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  size_t back = s.rfind('\\');
  if (back != std::string::npos) s = s.substr(back + 1);
  return s;
}

std::string name_list(const std::vector<ELFSymbolPtr>& symbols) {
  std::string out = "[";
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (i) out += ", ";
    out += "'" + symbols[i]->name + "'";
  }
  return out + "]";
}

bool same_alias_lists(const std::vector<ELFSymbolPtr>& a, const std::vector<ELFSymbolPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && !(*a[i] == *b[i])) return false;
  }
  return true;
}

}  // namespace

SymbolEntry SymbolEntry::from(ElfSymbolEntry&& raw) {
  SymbolEntry e;
  e.name = std::move(raw.name);
  e.st_value = raw.value;
  e.st_size = raw.size;
  e.type = raw.type;
  e.bind = raw.bind;
  e.visibility = raw.visibility & 3;
  switch (raw.shndx) {
    case elf::SHN_UNDEF: e.special_index = "SHN_UNDEF"; break;
    case elf::SHN_ABS: e.special_index = "SHN_ABS"; break;
    case elf::SHN_COMMON: e.special_index = "SHN_COMMON"; break;
    case elf::SHN_XINDEX: e.section = raw.section_index; break;
    default: e.section = raw.shndx < 0xff00 ? raw.section_index : raw.shndx;
  }
  return e;
}

// ---------------------------------------------------------------------------------------
// Construction

SymbolManager::SymbolManager(const ElfFile* elf_, const ElfFile* elf_debug_,
                             std::string symbol_prefix_, const ElfFileInfo& elffile_info_,
                             bool caller_demangles, logging::Logger& logger)
    : logger_(&logger), caller_demangles_(caller_demangles) {
  LOG_INFO(*logger_, "loading elf symbols");
  if (!elf_)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "invalid elf file in symbol manager");
  elf = elf_;
  elf_debug = elf_debug_;
  symbol_prefix = std::move(symbol_prefix_);
  elffile_info = &elffile_info_;
  if (elffile_info->is_relocatable)
    relocations = hadrix::RelocationIndex::build(*elf, elffile_info->section_bases);

  std::vector<SymbolEntry> symbols = get_elf_symbols(*elf, elffile_info->is_relocatable);
  for (const auto& s : symbols) {
    if (!s.name.empty() && s.is_special("SHN_UNDEF")) rust_undefined.insert(s.name);
  }
  // Each name goes to the demanglers once: the table repeats names (groups at shared
  // addresses, versioned copies), and a repeat would only map the name to the same text.
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(symbols.size());
    for (const auto& s : symbols) {
      if (seen.insert(s.name).second) symbols_mangled_.push_back(s.name);
    }
  }

  // One answer serves every step that asks whether this is a Rust program.
  bool rust_elf = utility::is_rust_elf(*elf);
  if (!symbols_mangled_.empty()) demangle_batch(rust_elf);

  _process_elf_symbols(symbols, *elf, rust_elf);
  if (elf_debug) {
    std::vector<SymbolEntry> debug_symbols = get_elf_symbols(*elf_debug);
    _process_elf_symbols(debug_symbols, *elf, rust_elf);
  }
  _post_process_elf_symbols();
  is_rust = rust_elf;
  rust_hashed_keys.clear();
  rust_keys_in_effect.clear();
  if (is_rust) _rekey_rust();
  symbols_mangled_.clear();
  symbols_mangled_.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------
// Batch demangling

void SymbolManager::log_no_demangler(const std::string& message) {
  if (caller_demangles_) LOG_DEBUG(*logger_, "{}", message);
  else LOG_WARNING(*logger_, "{}", message);
}

std::optional<support::ProcessResult> SymbolManager::_run_filt_proc(
    const std::vector<std::string>& filt_cmd) {
  std::string path = support::which(filt_cmd.at(0));
  if (path.empty()) return std::nullopt;
  std::string input;
  for (const auto& name : symbols_mangled_) {
    input += name;
    input += '\n';
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), filt_cmd.begin() + 1, filt_cmd.end());
  support::RunOptions options;
  options.input = std::move(input);
  return support::run_process(argv, options);
}

std::optional<support::ProcessResult> SymbolManager::_run_cxxfilt(
    const std::vector<std::string>& extra_args) {
  std::vector<std::string> cmd{"c++filt", "-r"};
  cmd.insert(cmd.end(), extra_args.begin(), extra_args.end());
  auto result = _run_filt_proc(cmd);
  if (result && result->exit_code != 0) {
    std::vector<std::string> retry{"c++filt"};
    retry.insert(retry.end(), extra_args.begin(), extra_args.end());
    return _run_filt_proc(retry);
  }
  return result;
}

void SymbolManager::_demangle_with_package() {
  for (const auto& m : symbols_mangled_) {
    std::string d = itanium_demangle(m).value_or(m);
    std::string stripped = _strip_function_params(d);
    mangled_to_demangled.insert_or_assign(m, std::make_pair(std::move(d), std::move(stripped)));
  }
}

void SymbolManager::demangle_rust_in_process() {
  for (const auto& m : symbols_mangled_) {
    std::optional<std::string> d;
    if (m.rfind("_R", 0) == 0) {
      if (char* out = llvm::rustDemangle(m.c_str())) {
        d = std::string(out);
        std::free(out);
      }
    } else {
      d = itanium_demangle(m);
    }
    std::string text = d.value_or(m);
    mangled_to_demangled.insert_or_assign(m, std::make_pair(text, text));
  }
}

void SymbolManager::demangle_batch(bool rust_elf) {
  if (!rust_elf) {
    // The two runs are independent, so they run side by side; each keeps its own retry
    // without "-r" and the outcome is the same as one after the other.
    auto no_params_run = std::async(std::launch::async, [this] { return _run_cxxfilt({"-p"}); });
    auto full = _run_cxxfilt({});
    auto no_params = no_params_run.get();
    if (!full || !no_params) {
      LOG_INFO(*logger_, "c++filt not found, using cxxfilt Python package");
      _demangle_with_package();
    } else if (full->exit_code != 0) {
      LOG_ERROR(*logger_, "c++filt failed. Code: {}; using cxxfilt Python package",
                status_of(*full));
      _demangle_with_package();
    } else if (no_params->exit_code != 0) {
      LOG_ERROR(*logger_, "c++filt failed (noargs). Code: {}; using cxxfilt Python package",
                status_of(*no_params));
      _demangle_with_package();
    } else {
      auto full_lines = split_lines(full->out);
      auto np_lines = split_lines(no_params->out);
      if (full_lines.size() == symbols_mangled_.size() &&
          np_lines.size() == symbols_mangled_.size()) {
        mangled_to_demangled.clear();
        for (size_t i = 0; i < symbols_mangled_.size(); ++i)
          mangled_to_demangled.insert_or_assign(
              symbols_mangled_[i], std::make_pair(std::move(full_lines[i]), std::move(np_lines[i])));
      } else {
        LOG_ERROR(*logger_, "Number of demangled symbols mismatch; using cxxfilt Python package");
        _demangle_with_package();
      }
    }
    return;
  }

  LOG_INFO(*logger_, "rust elf");
  auto result = _run_filt_proc({"rustfilt"});
  if (!result) {
    log_no_demangler("rustfilt not found, falling back to cxxfilt");
    demangle_rust_in_process();
  } else if (result->exit_code != 0) {
    // A failed run must not leave every name mangled: demangle in process, as for C++.
    LOG_ERROR(*logger_, "rustfilt failed. Code: {}", status_of(*result));
    demangle_rust_in_process();
  } else {
    auto lines = split_lines(result->out);
    if (lines.size() == symbols_mangled_.size()) {
      mangled_to_demangled.clear();
      for (size_t i = 0; i < symbols_mangled_.size(); ++i)
        mangled_to_demangled.insert_or_assign(symbols_mangled_[i],
                                              std::make_pair(lines[i], lines[i]));
    } else {
      LOG_ERROR(*logger_, "Number of demangled symbols mismatch (rust)");
      demangle_rust_in_process();
    }
  }
}

std::string SymbolManager::get_demangled_name(const std::string& mangled_name,
                                              bool no_args) const {
  bool prefixed = mangled_name.rfind(GLOBAL_SUB_I, 0) == 0;
  std::string key = prefixed ? mangled_name.substr(GLOBAL_SUB_I.size()) : mangled_name;
  auto it = mangled_to_demangled.find(key);
  if (it != mangled_to_demangled.end()) {
    const std::string& form = no_args ? it->second.second : it->second.first;
    return prefixed ? std::string(GLOBAL_SUB_I) + form : form;
  }
  LOG_DEBUG(*logger_, "No demangled name found for: {}. Skipping demangling.", mangled_name);
  return mangled_name;
}

std::string SymbolManager::get_prefixed_symbol_name(const std::string& symbol) const {
  bool generated = symbol.size() > 4 && symbol.compare(0, 4, "sub_") == 0 &&
                   std::isxdigit(static_cast<unsigned char>(symbol[4]));
  return generated ? symbol_prefix + symbol : symbol;
}

// ---------------------------------------------------------------------------------------
// Name shortening

bool SymbolManager::_is_operator_keyword(std::string_view text) {
  if (!ends_with(text, "operator")) return false;
  if (text.size() == 8) return true;
  unsigned char c = static_cast<unsigned char>(text[text.size() - 9]);
  // Any non-ASCII byte is part of a (Unicode) letter.
  if (c >= 0x80 || std::isalnum(c) || c == '_') return false;
  return true;
}

std::string SymbolManager::_strip_function_params(std::string_view demangled) {
  if (demangled.find('(') == std::string_view::npos) return std::string(demangled);
  int angle = 0, paren = 0;
  long last_open = -1;
  size_t i = 0, n = demangled.size();
  while (i < n) {
    char c = demangled[i];
    if (c == '<') {
      if (_is_operator_keyword(rstrip(demangled.substr(0, i)))) {
        while (i < n && (demangled[i] == '<' || demangled[i] == '>' || demangled[i] == '='))
          ++i;
        continue;
      }
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (angle == 0) {
      if (c == '(') {
        if (paren == 0) last_open = static_cast<long>(i);
        ++paren;
      } else if (c == ')') {
        --paren;
      }
    }
    ++i;
  }
  if (last_open <= 0) return std::string(demangled);
  std::string_view prefix = rstrip(demangled.substr(0, static_cast<size_t>(last_open)));
  if (ends_with(prefix, "operator")) return std::string(demangled);
  return std::string(prefix);
}

// ---------------------------------------------------------------------------------------
// Symbol-table reading and effective addresses

std::vector<SymbolEntry> SymbolManager::get_elf_symbols(const ElfFile& elf_file,
                                                        bool is_relocatable) {
  auto dyn_syms = utility::get_dynsym_with_versions(elf_file);
  std::vector<std::vector<SymbolEntry>> tables;
  for (const ElfSection& section : elf_file.sections()) {
    if ((section.type != elf::SHT_SYMTAB && section.type != elf::SHT_DYNSYM) ||
        section.name == ".dynsym")
      continue;
    std::vector<SymbolEntry> entries;
    auto raw_entries = elf_file.symbols(section);
    entries.reserve(raw_entries.size());
    for (auto& raw : raw_entries) entries.push_back(SymbolEntry::from(std::move(raw)));
    tables.push_back(std::move(entries));
  }
  auto skipped_by_name = [](const SymbolEntry& e) { return e.name.empty() && e.type != elf::STT_FILE; };

  std::vector<SymbolEntry> out;
  if (is_relocatable) {
    for (auto& table : tables) {
      for (auto& e : table) {
        if (skipped_by_name(e) || e.type == elf::STT_SECTION) continue;
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  struct Group {
    std::vector<SymbolEntry*> global;
    std::vector<SymbolEntry*> non_global;
  };
  std::unordered_map<uint64_t, Group> by_address;
  for (auto& table : tables) {
    for (auto& e : table) {
      if (skipped_by_name(e) || e.st_value == 0 || e.type == elf::STT_NOTYPE) continue;
      Group& g = by_address[e.st_value];
      (e.bind == elf::STB_GLOBAL ? g.global : g.non_global).push_back(&e);
    }
  }
  size_t total = 0;
  for (const auto& table : tables) total += table.size();
  out.reserve(total);
  for (auto& table : tables) {
    for (auto& e : table) {
      if (skipped_by_name(e)) continue;
      if (e.st_value == 0 || e.type == elf::STT_NOTYPE) {
        out.push_back(std::move(e));
        continue;
      }
      const Group& g = by_address.at(e.st_value);
      auto versions = dyn_syms.find(e.st_value);
      if (g.global.size() + g.non_global.size() == 1 && versions == dyn_syms.end()) {
        // Alone at its address: produced once, here, so it can be moved.
        out.push_back(std::move(e));
        continue;
      }
      const auto& list = g.global.empty() ? g.non_global : g.global;
      for (const SymbolEntry* member : list) {
        out.push_back(*member);
        if (versions == dyn_syms.end()) continue;
        for (const auto& versioned : versions->second) {
          if (versioned == member->name) continue;
          SymbolEntry copy = *member;
          copy.name = versioned;
          out.push_back(std::move(copy));
        }
      }
    }
  }
  return out;
}

uint64_t SymbolManager::get_effective_addr(const SymbolEntry& symbol,
                                           const ElfFileInfo& elffile_info) {
  uint64_t addr = symbol.st_value;
  if (elffile_info.machine == "EM_ARM" && symbol.type == elf::STT_FUNC)
    addr = utility::normalize_addr(addr, elffile_info.architecture);
  if (elffile_info.is_relocatable && symbol.section) {
    auto base = elffile_info.section_bases.find(*symbol.section);
    if (base != elffile_info.section_bases.end()) addr = base->second + addr;
  }
  return addr;
}

uint64_t SymbolManager::get_section_alignment(int64_t section_index) const {
  const auto& sections = elf->sections();
  if (section_index < 0 || static_cast<uint64_t>(section_index) >= sections.size()) return 0;
  return sections[static_cast<size_t>(section_index)].addralign;
}

// ---------------------------------------------------------------------------------------
// Size inference

// Address index of one pass's entry list: the position of every entry in address order,
// the effective address at each position, a max-tree of function ends (to find the
// nearest earlier function that contains an address) and the next position that can end
// a size. It answers what the linear scans would, in logarithmic time.
struct SizeCache::Index {
  const std::vector<const SymbolEntry*>* symbols = nullptr;
  const std::vector<size_t>* sorted = nullptr;
  size_t n = 0;
  std::vector<size_t> first_pos;
  std::vector<uint32_t> pos_count;
  std::vector<uint64_t> addr_at;
  std::vector<size_t> next_stopper;  // n: none
  size_t leaves = 1;
  std::vector<uint64_t> tree;  // max of function end addresses (saturating)

  // Rightmost position q < limit whose function end exceeds a; n when none.
  size_t rightmost_above(size_t limit, uint64_t a) const {
    if (limit == 0) return n;
    return descend(1, 0, leaves, limit, a);
  }
  size_t descend(size_t node, size_t lo, size_t hi, size_t limit, uint64_t a) const {
    if (lo >= limit || tree[node] <= a) return n;
    if (hi - lo == 1) return lo;
    size_t mid = (lo + hi) / 2;
    size_t r = descend(2 * node + 1, mid, hi, limit, a);
    if (r != n) return r;
    return descend(2 * node, lo, mid, limit, a);
  }
};

uint64_t SymbolManager::_calculate_size(const std::vector<const SymbolEntry*>& symbols,
                                        const std::vector<size_t>& sorted_symbol_indices,
                                        int64_t idx, const ElfFile& elf_file,
                                        SizeCache& cache) const {
  if (symbols.empty() || idx < 0) return 0;
  if (symbols.size() != sorted_symbol_indices.size()) {
    LOG_WARNING(*logger_, "mismatch of symbols and sorted_symbol_indices lengths.");
    return 0;
  }
  if (static_cast<size_t>(idx) >= symbols.size()) return 0;
  const SymbolEntry& sym = *symbols[static_cast<size_t>(idx)];
  const ElfFileInfo& info = *elffile_info;
  uint64_t a = get_effective_addr(sym, info);
  if (sym.st_size > 0) return sym.st_size;
  if (a == 0 || sym.type != elf::STT_FUNC) return sym.st_size;
  if (sorted_symbol_indices.back() == static_cast<size_t>(idx)) return sym.st_size;

  if (!cache.index || cache.index->symbols != &symbols ||
      cache.index->sorted != &sorted_symbol_indices || cache.index->n != symbols.size()) {
    auto index = std::make_shared<SizeCache::Index>();
    size_t n = symbols.size();
    index->symbols = &symbols;
    index->sorted = &sorted_symbol_indices;
    index->n = n;
    index->first_pos.assign(n, n);
    index->pos_count.assign(n, 0);
    index->addr_at.resize(n);
    while (index->leaves < n) index->leaves *= 2;
    index->tree.assign(2 * index->leaves, 0);
    std::vector<bool> stopper(n, false);
    for (size_t p = 0; p < n; ++p) {
      size_t k = sorted_symbol_indices[p];
      if (k >= n) continue;
      if (index->pos_count[k]++ == 0) index->first_pos[k] = p;
      const SymbolEntry& e = *symbols[k];
      uint64_t addr = get_effective_addr(e, info);
      index->addr_at[p] = addr;
      if (e.type == elf::STT_FUNC) {
        uint64_t end = addr + e.st_size < addr ? UINT64_MAX : addr + e.st_size;
        index->tree[index->leaves + p] = end;
      }
      bool boundary = e.type == elf::STT_FUNC || e.bind == elf::STB_GLOBAL || e.bind == elf::STB_WEAK;
      stopper[p] = e.type == elf::STT_OBJECT || (boundary && !e.is_special("SHN_ABS"));
    }
    for (size_t node = index->leaves - 1; node >= 1; --node)
      index->tree[node] = std::max(index->tree[2 * node], index->tree[2 * node + 1]);
    index->next_stopper.assign(n + 1, n);
    for (size_t p = n; p-- > 0;) index->next_stopper[p] = stopper[p] ? p : index->next_stopper[p + 1];
    cache.index = std::move(index);
  }
  const SizeCache::Index& index = *cache.index;

  size_t k = static_cast<size_t>(idx);
  if (index.pos_count[k] != 1) {
    std::string found;
    for (size_t p = 0; p < sorted_symbol_indices.size(); ++p) {
      if (sorted_symbol_indices[p] != k) continue;
      if (!found.empty()) found += ", ";
      found += std::to_string(p);
    }
    LOG_WARNING(*logger_,
                "corrupted sorted_symbol_indices list. for symbol idx: {}, sorted symbol "
                "indices: [{}] were found.",
                idx, found);
    return 0;
  }
  size_t pos = index.first_pos[k];

  if (!sym.section) return 0;
  uint32_t shndx = *sym.section;
  uint64_t section_end;
  auto cached = cache.section_ends.find(shndx);
  if (cached != cache.section_ends.end()) {
    section_end = cached->second;
  } else {
    const auto& sections = elf_file.sections();
    if (shndx >= sections.size())
      throw ElfError(elf_file.path() + ": symbol " + sym.name + " names section " +
                     std::to_string(shndx) + ", which does not exist");
    const ElfSection& section = sections[shndx];
    uint64_t base = section.addr;
    if (info.is_relocatable) {
      auto b = info.section_bases.find(shndx);
      if (b != info.section_bases.end()) base = b->second;
    }
    section_end = base + section.size;
    cache.section_ends.emplace(shndx, section_end);
  }
  uint64_t limit = section_end > a ? section_end - a : 0;

  // Inside an earlier function: the nearest one in address order is named.
  for (size_t bound = pos;;) {
    size_t q = index.rightmost_above(bound, a);
    if (q == index.n) break;
    const SymbolEntry& other = *symbols[sorted_symbol_indices[q]];
    uint64_t ca = index.addr_at[q];
    if (ca <= a) {
      LOG_DEBUG(*logger_, "zero-sized symbol {} ({}) overlaps with symbol {} ({} - {})", sym.name,
                hex(a), other.name, hex(ca), hex(ca + other.st_size));
      return 0;
    }
    bound = q;
  }

  for (size_t q = index.next_stopper[pos + 1]; q < index.n; q = index.next_stopper[q + 1]) {
    uint64_t na = index.addr_at[q];
    if (na <= a) continue;
    const SymbolEntry& next = *symbols[sorted_symbol_indices[q]];
    uint64_t size = std::min(na - a, limit);
    if (next.type == elf::STT_OBJECT) return size;
    LOG_INFO(*logger_, "assigning calculated size {} to symbol {}", size, sym.name);
    return size;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Processing pass and registration

struct SymbolManager::Pass {
  std::unordered_map<std::string, caskey::PLTStubEntry> plt_stub_entries;
  bool is_rust = false;
  // Names at addresses with many aliases, so that the "already known here" test stays one
  // lookup there; small groups are scanned. Dropped when an address's aliases are replaced.
  std::unordered_map<uint64_t, std::unordered_set<std::string>> large_groups;

  bool known_at(uint64_t addr, const ELFSymbol& kept, const std::string& name) {
    if (kept.name == name) return true;
    if (kept.aliases.size() < 16) {
      for (const auto& alias : kept.aliases)
        if (alias->name == name) return true;
      return false;
    }
    auto it = large_groups.find(addr);
    if (it == large_groups.end()) {
      it = large_groups.emplace(addr, std::unordered_set<std::string>{}).first;
      it->second.insert(kept.name);
      for (const auto& alias : kept.aliases) it->second.insert(alias->name);
    }
    return it->second.count(name) != 0;
  }
  void added_alias(uint64_t addr, const std::string& name) {
    auto it = large_groups.find(addr);
    if (it != large_groups.end()) it->second.insert(name);
  }
};

std::pair<std::optional<std::string>, const caskey::PLTStubEntry*> SymbolManager::_find_plt_stub(
    const Pass& pass, const std::string& symbol_name) const {
  for (const auto& candidate : get_matching_symbol_names(symbol_name)) {
    auto it = pass.plt_stub_entries.find(candidate);
    if (it != pass.plt_stub_entries.end()) return {candidate, &it->second};
  }
  return {std::nullopt, nullptr};
}

ELFSymbolPtr SymbolManager::_add_symbol(Pass& pass, uint64_t sym_addr, uint64_t sym_size,
                                        std::string sym_name, SymbolFact sym_bind,
                                        SymbolFact sym_type, SymbolFact sym_visibility,
                                        const std::string& associated_object, bool sym_is_import,
                                        bool sym_is_plt, bool sym_is_alias) {
  if (sym_addr == 0 && !elffile_info->is_relocatable) return nullptr;
  if (sym_size == 0) {
    LOG_DEBUG(*logger_, "skipping zero-sized symbol {}", sym_name);
    return nullptr;
  }
  std::string demangled = get_demangled_name(sym_name);
  utility::SimpleName simple = utility::extract_symbol_simple_name(demangled, pass.is_rust);
  if (sym_is_plt) {
    sym_name += PLT_SUFFIX;
    simple.short_name += PLT_SUFFIX;
  }
  auto symbol = std::make_shared<ELFSymbol>(sym_name, std::move(simple.short_name),
                                            std::move(demangled), sym_addr, sym_size, sym_bind,
                                            sym_type, sym_visibility, associated_object,
                                            std::move(simple.namespace_), false, sym_is_import,
                                            pass.is_rust);
  if (sym_is_alias) return symbol;
  auto existing = elf_symbols.find(sym_addr);
  if (existing == elf_symbols.end()) {
    elf_symbols.emplace(sym_addr, symbol);
    return symbol;
  }
  const ELFSymbolPtr& kept = existing->second;
  if (pass.known_at(sym_addr, *kept, sym_name)) return symbol;
  if (elffile_info->is_relocatable)
    LOG_WARNING(*logger_, "synthetic address collision in relocatable file: {} and {} both at {}",
                kept->name, sym_name, hex(sym_addr));
  LOG_INFO(*logger_, "Found existing symbol: {} at address {}. Add symbol: {} as alias.",
           kept->name, hex(sym_addr), sym_name);
  kept->aliases.push_back(symbol);
  pass.added_alias(sym_addr, sym_name);
  return symbol;
}

void SymbolManager::_process_elf_symbols(const std::vector<SymbolEntry>& symbols,
                                         const ElfFile& elf_file, bool rust_elf) {
  const ElfFileInfo& info = *elffile_info;
  Pass pass;
  for (auto& stub : caskey::get_dyn_elf_symbols(elf_file, info.cs_arch, info.cs_mode, *logger_))
    pass.plt_stub_entries.insert_or_assign(stub.symbol.name, stub);
  pass.is_rust = rust_elf;

  // Mapping symbols mark code and data regions; they are not symbols of their own.
  std::vector<const SymbolEntry*> filtered;
  filtered.reserve(symbols.size());
  bool arm_family = info.architecture == Architecture::ARM ||
                    info.architecture == Architecture::AARCH64 ||
                    info.architecture == Architecture::ARM_CORTEXM;
  for (const auto& e : symbols) {
    if (arm_family && (e.name == "$a" || e.name == "$t" || e.name == "$t.x" || e.name == "$d" ||
                       e.name == "$x"))
      continue;
    if (info.is_relocatable && e.is_special("SHN_COMMON")) continue;
    filtered.push_back(&e);
  }
  size_t n = filtered.size();
  std::vector<uint64_t> effective(n);
  for (size_t i = 0; i < n; ++i) effective[i] = get_effective_addr(*filtered[i], info);

  std::vector<size_t> sorted_symbol_indices(n);
  for (size_t i = 0; i < n; ++i) sorted_symbol_indices[i] = i;
  std::stable_sort(sorted_symbol_indices.begin(), sorted_symbol_indices.end(),
                   [&](size_t x, size_t y) {
                     uint64_t kx = info.is_relocatable ? effective[x] : filtered[x]->st_value;
                     uint64_t ky = info.is_relocatable ? effective[y] : filtered[y]->st_value;
                     return kx < ky;
                   });

  // The primary name of an address: its first sized function or object, else its first.
  std::unordered_map<uint64_t, const std::string*> defined_non_alias_symbols;
  auto is_candidate = [&](size_t i) {
    const SymbolEntry& e = *filtered[i];
    if (e.type != elf::STT_FUNC && e.type != elf::STT_OBJECT) return false;
    if (effective[i] == 0 && !info.is_relocatable) return false;
    if (info.is_relocatable && e.is_special("SHN_UNDEF")) return false;
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    if (is_candidate(i) && filtered[i]->st_size != 0)
      defined_non_alias_symbols.try_emplace(effective[i], &filtered[i]->name);
  }
  for (size_t i = 0; i < n; ++i) {
    if (is_candidate(i)) defined_non_alias_symbols.try_emplace(effective[i], &filtered[i]->name);
  }
  auto is_alias_at = [&](uint64_t addr, const std::string& name) {
    auto it = defined_non_alias_symbols.find(addr);
    return it != defined_non_alias_symbols.end() && *it->second != name;
  };
  auto is_import = [](const SymbolEntry& e) {
    return e.is_special("SHN_UNDEF") && (e.bind == elf::STB_GLOBAL || e.bind == elf::STB_WEAK);
  };

  // Alias records of this pass per address, in registration order, equal records once.
  std::unordered_map<uint64_t, std::vector<ELFSymbolPtr>> elf_symbol_aliases;
  SizeCache calculate_size_cache;
  std::optional<std::string> source;
  for (size_t idx = 0; idx < n; ++idx) {
    const SymbolEntry& e = *filtered[idx];
    bool sym_is_import = is_import(e);
    if (e.type == elf::STT_FILE) {
      source = source_name(e.name);
      continue;
    }
    if (e.type != elf::STT_FUNC && e.type != elf::STT_OBJECT) continue;
    uint64_t sym_addr = effective[idx];
    uint64_t sym_size = e.st_size;
    bool sym_is_plt = false;
    if (sym_is_import) {
      auto [stub_name, stub] = _find_plt_stub(pass, e.name);
      if (!stub) {
        LOG_DEBUG(*logger_, "unresolved external symbol: {}", e.name);
        continue;
      }
      sym_is_plt = true;
      sym_addr = stub->addr;
      sym_size = stub->size;
      pass.plt_stub_entries.erase(*stub_name);
    }
    bool sym_is_alias = is_alias_at(sym_addr, e.name);
    if (sym_size == 0 && !sym_is_alias)
      sym_size = _calculate_size(filtered, sorted_symbol_indices, static_cast<int64_t>(idx),
                                 elf_file, calculate_size_cache);
    ELFSymbolPtr elf_symbol =
        _add_symbol(pass, sym_addr, sym_size, e.name, e.bind, e.type, e.visibility,
                    source.value_or(""), sym_is_import, sym_is_plt, sym_is_alias);
    if (sym_is_alias && elf_symbol) {
      auto& list = elf_symbol_aliases[sym_addr];
      bool known = std::any_of(list.begin(), list.end(),
                               [&](const ELFSymbolPtr& s) { return *s == *elf_symbol; });
      if (!known) list.push_back(elf_symbol);
    }
  }

  // The aliases this pass collected replace what an address's record held.
  for (size_t idx = 0; idx < n; ++idx) {
    const SymbolEntry& e = *filtered[idx];
    uint64_t addr = effective[idx];
    if (is_alias_at(addr, e.name)) continue;
    auto collected = elf_symbol_aliases.find(addr);
    if (collected == elf_symbol_aliases.end()) continue;
    auto record = elf_symbols.find(addr);
    if (record == elf_symbols.end()) continue;  // nothing was kept at this address
    ELFSymbol& kept = *record->second;
    const std::vector<ELFSymbolPtr>& new_aliases = collected->second;
    if (!kept.aliases.empty() && same_alias_lists(kept.aliases, new_aliases)) continue;
    if (!kept.aliases.empty())
      LOG_WARNING(*logger_,
                  "Overwriting existing aliases: {} for symbol at address {}, with new aliases: {}",
                  name_list(kept.aliases), hex(addr), name_list(new_aliases));
    std::vector<ELFSymbolPtr> replaced;
    for (const auto& alias : new_aliases) {
      if (alias->name != e.name) replaced.push_back(alias);
    }
    kept.aliases = std::move(replaced);
    pass.large_groups.erase(addr);
  }

  // Defined functions that a PLT stub still calls get a record at the stub too.
  if (!pass.plt_stub_entries.empty()) {
    source.reset();
    for (size_t idx = 0; idx < n; ++idx) {
      const SymbolEntry& e = *filtered[idx];
      if (e.type == elf::STT_FILE) {
        source = source_name(e.name);
        continue;
      }
      if (e.type != elf::STT_FUNC || is_import(e)) continue;
      auto [stub_name, stub] = _find_plt_stub(pass, e.name);
      if (!stub) continue;
      caskey::PLTStubEntry entry = *stub;
      pass.plt_stub_entries.erase(*stub_name);
      _add_symbol(pass, entry.addr, entry.size, e.name, e.bind, elf::STT_FUNC, e.visibility,
                  source.value_or(""), true, true, false);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Alias ranking

void SymbolManager::_post_process_elf_symbols() {
  auto rank = [](const ELFSymbol& s) {
    bool plt = ends_with(s.name, PLT_SUFFIX);
    if (s.name.find("@@") != std::string::npos) return 0;
    if (s.name.find('@') != std::string::npos && !plt) return 1;
    if (!plt) return 2;
    if (s.bind == elf::STB_GLOBAL) return 3;
    if (s.bind == elf::STB_WEAK) return 4;
    if (s.bind == elf::STB_LOCAL) return 5;
    return 6;
  };
  for (auto it = elf_symbols.begin(); it != elf_symbols.end(); ++it) {
    ELFSymbolPtr record = it->second;
    if (record->aliases.empty()) continue;
    std::vector<ELFSymbolPtr> group{record};
    group.insert(group.end(), record->aliases.begin(), record->aliases.end());
    std::stable_sort(group.begin(), group.end(), [&](const ELFSymbolPtr& x, const ELFSymbolPtr& y) {
      int rx = rank(*x), ry = rank(*y);
      if (rx != ry) return rx < ry;
      return x->name_id < y->name_id;
    });
    ELFSymbolPtr parent = group.front();
    std::vector<ELFSymbolPtr> rest(group.begin() + 1, group.end());

    ELFSymbolPtr copy;
    size_t at = parent->name.find("@@");
    if (at != std::string::npos) {
      std::string after = parent->name.substr(at + 2);
      std::string version = after.substr(0, after.find("@@"));
      std::string needle = "@" + version;
      bool named = std::any_of(rest.begin(), rest.end(), [&](const ELFSymbolPtr& s) {
        return s->name.find(needle) != std::string::npos;
      });
      if (!named) {
        copy = std::make_shared<ELFSymbol>(parent->copy_without_aliases());
        copy->_replace_substr_in_names("@@", "@", *logger_);
      }
    }
    for (const auto& alias : rest) alias->aliases.clear();
    std::vector<ELFSymbolPtr> aliases;
    if (copy) aliases.push_back(copy);
    aliases.insert(aliases.end(), rest.begin(), rest.end());
    parent->aliases = std::move(aliases);
    it.value() = parent;
  }
}

// ---------------------------------------------------------------------------------------
// Rust keys

std::vector<ELFSymbol*> SymbolManager::rust_members() const {
  std::vector<ELFSymbol*> members;
  for (const auto& [addr, symbol] : elf_symbols) {
    members.push_back(symbol.get());
    for (const auto& alias : symbol->aliases) members.push_back(alias.get());
  }
  return members;
}

void SymbolManager::_rekey_rust(const tsl::ordered_set<std::string>& also) {
  auto colliding = disambiguate_rust_name_ids(rust_members(), also, rust_undefined);
  if (also.empty()) rust_hashed_keys = colliding;
  rust_keys_in_effect = colliding;
  for (const auto& key : also) rust_keys_in_effect.insert(key);
}

void SymbolManager::share_rust_keys(const std::vector<SymbolManager*>& managers) {
  tsl::ordered_set<std::string> shared;
  for (SymbolManager* m : managers) {
    if (!m->is_rust) continue;
    for (const auto& key : m->rust_hashed_keys) shared.insert(key);
  }
  for (SymbolManager* m : managers) {
    if (!m->is_rust) continue;
    bool lacks = std::any_of(shared.begin(), shared.end(),
                             [&](const std::string& k) { return !m->rust_hashed_keys.count(k); });
    if (lacks) m->_rekey_rust(shared);
  }
}

}  // namespace corvalent
