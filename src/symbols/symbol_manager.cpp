#include "symbols/symbol_manager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <future>
#include <span>
#include <unordered_set>

#include <llvm/Demangle/Demangle.h>

#include "support/errors.h"
#include "support/utility_symbols.h"
#include "symbols/utility_elf_symbols.h"
#include "support/pyformat.h"
#include "support/text.h"

namespace corvalent {

namespace {

constexpr std::string_view GLOBAL_SUB_I = "_GLOBAL__sub_I_";

using text::rstrip;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

using pyformat::hex;

// Line splitting as Python's str.splitlines() does it over UTF-8 text (every boundary it
// knows; the final line ending produces no empty last line): demanglers' output lines.
// `line` is called with each line, in order.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  // Bytes that may start a boundary: \n \v \f \x1c-\x1e \r, and the lead bytes of U+0085,
  // U+2028 and U+2029.
  static constexpr auto may_break = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\n', '\v', '\f', '\x1c', '\x1d', '\x1e', '\r', '\xc2', '\xe2'}) t[c] = true;
    return t;
  }();
  const size_t n = text.size();
  size_t start = 0, i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!may_break[c]) {
      ++i;
      continue;
    }
    size_t width = 0;
    if (c == '\r') {
      width = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xc2) {
      if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) width = 2;
    } else if (c == 0xe2) {
      if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
           static_cast<unsigned char>(text[i + 2]) == 0xa9))
        width = 3;
    } else {
      width = 1;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    line(text.substr(start, i - start));
    i += width;
    start = i;
  }
  if (start < n) line(text.substr(start));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

size_t count_lines(std::string_view text) {
  size_t count = 0;
  for_each_line(text, [&](std::string_view) { ++count; });
  return count;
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
    out += "'" + symbols[i]->name() + "'";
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

namespace {
template <class Raw>
SymbolEntry entry_from(Raw&& raw) {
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
}  // namespace

SymbolEntry SymbolEntry::from(ElfSymbolEntry&& raw) { return entry_from(std::move(raw)); }
SymbolEntry SymbolEntry::from(const ElfSymbolView& raw) { return entry_from(raw); }

// ---------------------------------------------------------------------------------------
// Construction

SymbolManager::SymbolManager(const ElfFile* elf, const ElfFile* elf_debug, std::string symbol_prefix,
                             const ElfFileInfo& elffile_info, bool caller_demangles, logging::Logger& logger)
    : logger_(&logger), caller_demangles_(caller_demangles) {
  LOG_INFO(*logger_, "loading elf symbols");
  if (!elf)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "invalid elf file in symbol manager");
  elf_ = elf;
  elf_debug_ = elf_debug;
  symbol_prefix_ = std::move(symbol_prefix);
  elffile_info_ = &elffile_info;
  if (elffile_info_->is_relocatable())
    relocations_ = hadrix::RelocationIndex::build(*elf_, elffile_info_->section_bases());

  SymbolTableList list = read_elf_symbols(*elf_, elffile_info_->is_relocatable());
  const std::vector<const SymbolEntry*>& symbols = list.order;
  for (const SymbolEntry* s : symbols) {
    if (!s->name.empty() && s->is_special("SHN_UNDEF")) rust_undefined_.insert(s->name);
  }
  // Each name goes to the demanglers once: the table repeats names (groups at shared
  // addresses, versioned copies), and a repeat would only map the name to the same text.
  demangle_keys_.reserve(symbols.size());
  for (const SymbolEntry* s : symbols) {
    if (demangle_keys_.insert(s->name).second) symbols_mangled_.push_back(s->name);
  }

  // One answer serves every step that asks whether this is a Rust program.
  bool rust_elf = utility::is_rust_elf(*elf_);
  std::unique_ptr<Pass> pass;
  if (symbols_mangled_.empty()) {
    pass = _process_elf_symbols(symbols, *elf_, rust_elf);
  } else {
    // The demanglers run while the first part of the pass registers the records, which
    // leaves their demangled forms to its end. Its messages wait for the demanglers' own,
    // and so does an error it meets: the outcome is that of one step after the other.
    DemanglerRuns runs = demangle_batch(rust_elf);
    logging::HeldRecords held(*logger_);
    std::exception_ptr failure;
    try {
      pass = _process_elf_symbols(symbols, *elf_, rust_elf);
    } catch (...) {
      failure = std::current_exception();
    }
    held.stop();
    demangle_batch(runs, rust_elf);
    held.release();
    if (failure) std::rethrow_exception(failure);
  }
  _process_elf_symbols(*pass);
  if (elf_debug_) {
    SymbolTableList debug_list = read_elf_symbols(*elf_debug_);
    _process_elf_symbols(*_process_elf_symbols(debug_list.order, *elf_, rust_elf));
  }
  _post_process_elf_symbols();
  is_rust_ = rust_elf;
  rust_hashed_keys_.clear();
  rust_keys_in_effect_.clear();
  if (is_rust_) _rekey_rust();
  symbols_mangled_.clear();
  symbols_mangled_.shrink_to_fit();
  demangle_keys_.clear();
}

// ---------------------------------------------------------------------------------------
// Batch demangling

void SymbolManager::log_no_demangler(const std::string& message) {
  if (caller_demangles_) LOG_DEBUG(*logger_, "{}", message);
  else LOG_WARNING(*logger_, "{}", message);
}

std::optional<support::ProcessResult> SymbolManager::_run_filt_proc(
    const std::vector<std::string>& filt_cmd, char separator) {
  std::string path = support::which(filt_cmd.at(0));
  if (path.empty()) return std::nullopt;
  size_t length = 0;
  for (std::string_view name : symbols_mangled_) length += name.size() + 1;
  std::string input;
  input.reserve(length);
  for (std::string_view name : symbols_mangled_) {
    input += name;
    input += separator;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), filt_cmd.begin() + 1, filt_cmd.end());
  support::RunOptions options;
  options.input = std::move(input);
  return support::run_process(argv, options);
}

std::optional<support::ProcessResult> SymbolManager::_run_cxxfilt(
    const std::vector<std::string>& extra_args) {
  auto run = [&](char separator) {
    std::vector<std::string> cmd{"c++filt", "-r"};
    cmd.insert(cmd.end(), extra_args.begin(), extra_args.end());
    auto result = _run_filt_proc(cmd, separator);
    if (result && result->exit_code != 0) {
      std::vector<std::string> retry{"c++filt"};
      retry.insert(retry.end(), extra_args.begin(), extra_args.end());
      return _run_filt_proc(retry, separator);
    }
    return result;
  };
  // c++filt flushes its output at every line feed: one write per name, and one wake-up of
  // this reader per write. A vertical tab ends a name as a line feed does and comes back
  // unchanged, without the flush, and it is a line boundary of the output too; so the
  // names go in separated by vertical tabs and their lines come back in one buffered
  // stream. Only a name ending in a carriage return would split differently ("\r\n" is
  // one boundary, "\r\v" two); that, a failure, or any other count of lines is left to a
  // run with line feeds, whose outcome then stands as it always did.
  auto batched = run('\v');
  if (!batched) return batched;
  if (batched->exit_code == 0 && batched->out.find("\r\v") == std::string::npos &&
      count_lines(batched->out) == symbols_mangled_.size())
    return batched;
  return run('\n');
}

void SymbolManager::keep_demangled(std::string_view mangled, std::string full, std::string no_params) {
  if (full == mangled && no_params == mangled) {
    if (!mangled_to_demangled_.empty()) mangled_to_demangled_.erase(std::string(mangled));
    return;
  }
  mangled_to_demangled_.insert_or_assign(std::string(mangled), std::make_pair(std::move(full), std::move(no_params)));
}

void SymbolManager::_demangle_with_package() {
  for (std::string_view view : symbols_mangled_) {
    std::string m(view);
    std::string d = itanium_demangle(m).value_or(m);
    std::string stripped = _strip_function_params(d);
    keep_demangled(m, std::move(d), std::move(stripped));
  }
}

void SymbolManager::demangle_rust_in_process() {
  for (std::string_view view : symbols_mangled_) {
    std::string m(view);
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
    keep_demangled(m, text, text);
  }
}

SymbolManager::DemanglerRuns SymbolManager::demangle_batch(bool rust_elf) {
  DemanglerRuns runs;
  if (!rust_elf) {
    // The two runs are independent, so they run side by side; each keeps its own retry
    // without "-r" and the outcome is the same as one after the other.
    runs.full = std::async(std::launch::async, [this] { return _run_cxxfilt({}); });
    runs.no_params = std::async(std::launch::async, [this] { return _run_cxxfilt({"-p"}); });
  } else {
    LOG_INFO(*logger_, "rust elf");
    runs.rust = std::async(std::launch::async, [this] { return _run_filt_proc({"rustfilt"}, '\n'); });
  }
  return runs;
}

void SymbolManager::demangle_batch(DemanglerRuns& runs, bool rust_elf) {
  if (!rust_elf) {
    auto full = runs.full.get();
    auto no_params = runs.no_params.get();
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
        mangled_to_demangled_.clear();
        for (size_t i = 0; i < symbols_mangled_.size(); ++i)
          keep_demangled(symbols_mangled_[i], std::move(full_lines[i]), std::move(np_lines[i]));
      } else {
        LOG_ERROR(*logger_, "Number of demangled symbols mismatch; using cxxfilt Python package");
        _demangle_with_package();
      }
    }
    return;
  }

  auto result = runs.rust.get();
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
      mangled_to_demangled_.clear();
      for (size_t i = 0; i < symbols_mangled_.size(); ++i) {
        std::string copy = lines[i];
        keep_demangled(symbols_mangled_[i], std::move(copy), std::move(lines[i]));
      }
    } else {
      LOG_ERROR(*logger_, "Number of demangled symbols mismatch (rust)");
      demangle_rust_in_process();
    }
  }
}

std::string SymbolManager::get_demangled_name(const std::string& mangled_name,
                                              bool no_args) const {
  bool prefixed = mangled_name.rfind(GLOBAL_SUB_I, 0) == 0;
  auto it = prefixed ? mangled_to_demangled_.find(mangled_name.substr(GLOBAL_SUB_I.size()))
                     : mangled_to_demangled_.find(mangled_name);
  if (it != mangled_to_demangled_.end()) {
    const std::string& form = no_args ? it->second.second : it->second.first;
    return prefixed ? std::string(GLOBAL_SUB_I) + form : form;
  }
  // A name the demanglers gave back as it was (while the manager is built, it knows them).
  if (demangle_keys_.contains(prefixed ? std::string_view(mangled_name).substr(GLOBAL_SUB_I.size())
                                       : std::string_view(mangled_name)))
    return mangled_name;
  LOG_DEBUG(*logger_, "No demangled name found for: {}. Skipping demangling.", mangled_name);
  return mangled_name;
}

std::string SymbolManager::get_prefixed_symbol_name(const std::string& symbol) const {
  bool generated = symbol.size() > 4 && symbol.compare(0, 4, "sub_") == 0 &&
                   std::isxdigit(static_cast<unsigned char>(symbol[4]));
  return generated ? symbol_prefix_ + symbol : symbol;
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

SymbolManager::SymbolTableList SymbolManager::read_elf_symbols(const ElfFile& elf_file,
                                                                bool is_relocatable) {
  auto dyn_syms = utility::get_dynsym_with_versions(elf_file);
  SymbolTableList list;
  for (const ElfSection& section : elf_file.sections()) {
    if ((section.type != elf::SHT_SYMTAB && section.type != elf::SHT_DYNSYM) ||
        section.name == ".dynsym")
      continue;
    std::vector<SymbolEntry> entries;
    if (section.entsize && section.size <= elf_file.bytes().size())
      entries.reserve(section.size / section.entsize);
    elf_file.for_each_symbol(section, [&](const ElfSymbolView& raw) {
      entries.push_back(SymbolEntry::from(raw));
    });
    list.tables.push_back(std::move(entries));
  }
  auto skipped_by_name = [](const SymbolEntry& e) { return e.name.empty() && e.type != elf::STT_FILE; };

  auto& order = list.order;
  if (is_relocatable) {
    for (const auto& table : list.tables) {
      for (const auto& e : table) {
        if (skipped_by_name(e) || e.type == elf::STT_SECTION) continue;
        order.push_back(&e);
      }
    }
    return list;
  }

  // The entries at each address with one, in table order, found by binary search: the
  // global ones stand for the address when it has any, else all of them.
  struct Member {
    uint64_t addr;
    const SymbolEntry* entry;
  };
  std::vector<Member> members;
  for (const auto& table : list.tables) {
    for (const auto& e : table) {
      if (skipped_by_name(e) || e.st_value == 0 || e.type == elf::STT_NOTYPE) continue;
      members.push_back({e.st_value, &e});
    }
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.addr < b.addr; });
  struct Group {
    uint64_t addr;
    uint32_t begin, end;  // the address's run in `members`
    bool has_global;
    bool laid_out = false;
    std::vector<const SymbolEntry*> sequence;  // what each of its entries stands for
  };
  std::vector<Group> groups;
  for (size_t i = 0; i < members.size();) {
    size_t j = i;
    bool global = false;
    // An IFUNC is no function record here: a global one must not hide the function
    // symbol of its resolver.
    for (; j < members.size() && members[j].addr == members[i].addr; ++j)
      global = global || (members[j].entry->bind == elf::STB_GLOBAL && members[j].entry->type != elf::STT_GNU_IFUNC);
    groups.push_back({members[i].addr, static_cast<uint32_t>(i), static_cast<uint32_t>(j), global});
    i = j;
  }
  auto group_at = [&](uint64_t addr) -> Group& {
    return *std::lower_bound(groups.begin(), groups.end(), addr,
                             [](const Group& g, uint64_t a) { return g.addr < a; });
  };

  size_t total = 0;
  for (const auto& table : list.tables) total += table.size();
  order.reserve(total);
  for (const auto& table : list.tables) {
    for (const auto& e : table) {
      if (skipped_by_name(e)) continue;
      if (e.st_value == 0 || e.type == elf::STT_NOTYPE) {
        order.push_back(&e);
        continue;
      }
      Group& g = group_at(e.st_value);
      auto versions = dyn_syms.find(e.st_value);
      if (g.end - g.begin == 1 && versions == dyn_syms.end()) {
        order.push_back(&e);  // alone at its address
        continue;
      }
      // Every entry of a shared address stands for the whole group, each member followed by
      // its copies under the address's versioned names; the copies are made once.
      if (!g.laid_out) {
        g.laid_out = true;
        for (uint32_t k = g.begin; k < g.end; ++k) {
          const SymbolEntry* member = members[k].entry;
          if (g.has_global && member->bind != elf::STB_GLOBAL) continue;
          g.sequence.push_back(member);
          if (versions == dyn_syms.end()) continue;
          for (const auto& versioned : versions->second) {
            if (versioned == member->name) continue;
            SymbolEntry& copy = list.versioned.emplace_back(*member);
            copy.name = versioned;
            g.sequence.push_back(&copy);
          }
        }
      }
      order.insert(order.end(), g.sequence.begin(), g.sequence.end());
    }
  }
  return list;
}

std::vector<SymbolEntry> SymbolManager::get_elf_symbols(const ElfFile& elf_file,
                                                        bool is_relocatable) {
  SymbolTableList list = read_elf_symbols(elf_file, is_relocatable);
  std::vector<SymbolEntry> out;
  out.reserve(list.order.size());
  for (const SymbolEntry* e : list.order) out.push_back(*e);
  return out;
}

uint64_t SymbolManager::get_effective_addr(const SymbolEntry& symbol,
                                           const ElfFileInfo& elffile_info) {
  uint64_t addr = symbol.st_value;
  if (elffile_info.machine() == "EM_ARM" && symbol.type == elf::STT_FUNC)
    addr = utility::normalize_addr(addr, elffile_info.architecture());
  if (elffile_info.is_relocatable() && symbol.section) {
    auto base = elffile_info.section_bases().find(*symbol.section);
    if (base != elffile_info.section_bases().end()) addr = base->second + addr;
  }
  return addr;
}

uint64_t SymbolManager::get_section_alignment(int64_t section_index) const {
  const auto& sections = elf_->sections();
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
  const ElfFileInfo& info = *elffile_info_;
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
    if (info.is_relocatable()) {
      auto b = info.section_bases().find(shndx);
      if (b != info.section_bases().end()) base = b->second;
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
  const ElfFile* elf_file = nullptr;
  // The pass's entries without mapping symbols (and, in a relocatable file, common
  // symbols), their effective addresses, and their positions in address order.
  std::vector<const SymbolEntry*> filtered;
  std::vector<uint64_t> effective;
  std::vector<size_t> sorted_symbol_indices;
  // The primary name of an address: its first sized function or object, else its first.
  std::unordered_map<uint64_t, const std::string*> defined_non_alias_symbols;
  // Alias records of this pass per address, in registration order; equal records are
  // dropped but the first when the pass ends.
  std::unordered_map<uint64_t, std::vector<ELFSymbolPtr>> elf_symbol_aliases;
  // Records whose demangled forms wait for the end of the pass, with the name they come
  // from and whether they are a PLT stub's.
  struct Pending {
    ELFSymbol* symbol;
    const std::string* name;
    bool plt;
  };
  std::vector<Pending> pending;
  bool names_pending = false;

  bool is_alias_at(uint64_t addr, const std::string& name) const {
    auto it = defined_non_alias_symbols.find(addr);
    return it != defined_non_alias_symbols.end() && *it->second != name;
  }
  static bool is_import(const SymbolEntry& e) {
    return e.is_special("SHN_UNDEF") && (e.bind == elf::STB_GLOBAL || e.bind == elf::STB_WEAK);
  }

  // Stub names looked up by views of a symbol's name and its shorter forms.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, caskey::PLTStubEntry, NameHash, std::equal_to<>> plt_stub_entries;
  bool is_rust = false;
  // Names at addresses with many aliases, so that the "already known here" test stays one
  // lookup there; small groups are scanned. Dropped when an address's aliases are replaced.
  std::unordered_map<uint64_t, std::unordered_set<std::string>> large_groups;

  bool known_at(uint64_t addr, const ELFSymbol& kept, const std::string& name) {
    if (kept.name() == name) return true;
    if (kept.aliases().size() < 16) {
      for (const auto& alias : kept.aliases())
        if (alias->name() == name) return true;
      return false;
    }
    auto it = large_groups.find(addr);
    if (it == large_groups.end()) {
      it = large_groups.emplace(addr, std::unordered_set<std::string>{}).first;
      it->second.insert(kept.name());
      for (const auto& alias : kept.aliases()) it->second.insert(alias->name());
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
  // The candidates of get_matching_symbol_names, in its order, without making them.
  std::string_view candidate = symbol_name;
  while (true) {
    auto it = pass.plt_stub_entries.find(candidate);
    if (it != pass.plt_stub_entries.end()) return {it->first, &it->second};
    size_t at = candidate.rfind('@');
    if (at == std::string_view::npos) return {std::nullopt, nullptr};
    candidate = candidate.substr(0, at);
  }
}

ELFSymbolPtr SymbolManager::_add_symbol(Pass& pass, uint64_t sym_addr, uint64_t sym_size,
                                        const std::string& sym_name, SymbolFact sym_bind,
                                        SymbolFact sym_type, SymbolFact sym_visibility,
                                        const std::string& associated_object, bool sym_is_import,
                                        bool sym_is_plt, bool sym_is_alias) {
  if (sym_addr == 0 && !elffile_info_->is_relocatable()) return nullptr;
  if (sym_size == 0) {
    LOG_DEBUG(*logger_, "skipping zero-sized symbol {}", sym_name);
    return nullptr;
  }
  std::string name = sym_name;
  if (sym_is_plt) name += PLT_SUFFIX;
  // A name the address already has makes nothing: its record would be dropped unused.
  auto existing = sym_is_alias ? elf_symbols_.end() : elf_symbols_.find(sym_addr);
  if (existing != elf_symbols_.end() && pass.known_at(sym_addr, *existing->second, name))
    return nullptr;

  // A name the demanglers were given gets its demangled forms when the pass ends (they may
  // still be at work); any other is looked up now, where the lookup reports it missing.
  std::string_view key = sym_name;
  if (key.starts_with(GLOBAL_SUB_I)) key.remove_prefix(GLOBAL_SUB_I.size());
  bool later = pass.names_pending && demangle_keys_.count(key) != 0;
  utility::SimpleName simple;
  std::string demangled;
  if (!later) {
    demangled = get_demangled_name(sym_name);
    simple = utility::extract_symbol_simple_name(demangled, pass.is_rust);
    if (sym_is_plt) simple.short_name += PLT_SUFFIX;
  } else {
    // Until then the record stands in with its name, which most demangled forms are and
    // which its record then holds alone.
    simple.short_name = demangled = name;
  }
  auto symbol = std::make_shared<ELFSymbol>(std::move(name), std::move(simple.short_name),
                                            std::move(demangled), sym_addr, sym_size, sym_bind,
                                            sym_type, sym_visibility, associated_object,
                                            std::move(simple.namespace_), false, sym_is_import,
                                            pass.is_rust);
  if (later) pass.pending.push_back({symbol.get(), &sym_name, sym_is_plt});
  if (sym_is_alias) return symbol;
  if (existing == elf_symbols_.end()) {
    elf_symbols_.emplace(sym_addr, symbol);
    return symbol;
  }
  const ELFSymbolPtr& kept = existing->second;
  if (elffile_info_->is_relocatable())
    LOG_WARNING(*logger_, "synthetic address collision in relocatable file: {} and {} both at {}",
                kept->name(), symbol->name(), hex(sym_addr));
  LOG_INFO(*logger_, "Found existing symbol: {} at address {}. Add symbol: {} as alias.",
           kept->name(), hex(sym_addr), symbol->name());
  kept->add_alias(symbol);
  pass.added_alias(sym_addr, symbol->name());
  return symbol;
}

std::unique_ptr<SymbolManager::Pass> SymbolManager::_process_elf_symbols(
    const std::vector<const SymbolEntry*>& symbols, const ElfFile& elf_file, bool rust_elf) {
  const ElfFileInfo& info = *elffile_info_;
  auto owned = std::make_unique<Pass>();
  Pass& pass = *owned;
  pass.elf_file = &elf_file;
  for (auto& stub : caskey::get_dyn_elf_symbols(elf_file, info.cs_arch(), info.cs_mode(), *logger_))
    pass.plt_stub_entries.insert_or_assign(stub.symbol.name, stub);
  pass.is_rust = rust_elf;

  // Mapping symbols mark code and data regions; they are not symbols of their own.
  std::vector<const SymbolEntry*>& filtered = pass.filtered;
  filtered.reserve(symbols.size());
  bool arm_family = info.architecture() == Architecture::ARM ||
                    info.architecture() == Architecture::AARCH64 ||
                    info.architecture() == Architecture::ARM_CORTEXM;
  for (const SymbolEntry* e : symbols) {
    if (arm_family && (e->name == "$a" || e->name == "$t" || e->name == "$t.x" || e->name == "$d" ||
                       e->name == "$x"))
      continue;
    if (info.is_relocatable() && e->is_special("SHN_COMMON")) continue;
    filtered.push_back(e);
  }
  size_t n = filtered.size();
  std::vector<uint64_t>& effective = pass.effective;
  effective.resize(n);
  for (size_t i = 0; i < n; ++i) effective[i] = get_effective_addr(*filtered[i], info);

  std::vector<size_t>& sorted_symbol_indices = pass.sorted_symbol_indices;
  sorted_symbol_indices.resize(n);
  for (size_t i = 0; i < n; ++i) sorted_symbol_indices[i] = i;
  std::stable_sort(sorted_symbol_indices.begin(), sorted_symbol_indices.end(),
                   [&](size_t x, size_t y) {
                     uint64_t kx = info.is_relocatable() ? effective[x] : filtered[x]->st_value;
                     uint64_t ky = info.is_relocatable() ? effective[y] : filtered[y]->st_value;
                     return kx < ky;
                   });

  auto is_candidate = [&](size_t i) {
    const SymbolEntry& e = *filtered[i];
    if (e.type != elf::STT_FUNC && e.type != elf::STT_OBJECT) return false;
    if (effective[i] == 0 && !info.is_relocatable()) return false;
    if (info.is_relocatable() && e.is_special("SHN_UNDEF")) return false;
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    if (is_candidate(i) && filtered[i]->st_size != 0)
      pass.defined_non_alias_symbols.try_emplace(effective[i], &filtered[i]->name);
  }
  for (size_t i = 0; i < n; ++i) {
    if (is_candidate(i)) pass.defined_non_alias_symbols.try_emplace(effective[i], &filtered[i]->name);
  }

  SizeCache calculate_size_cache;
  std::optional<std::string> source;
  const std::string no_source;
  // Whether a record of this pass carries the name an entry gives it.
  auto named = [](const ELFSymbol& s, const std::string& name, bool plt) {
    if (!plt) return s.name() == name;
    return s.name().size() == name.size() + PLT_SUFFIX.size() &&
           s.name().compare(0, name.size(), name) == 0 && ends_with(s.name(), PLT_SUFFIX);
  };
  pass.names_pending = true;
  for (size_t idx = 0; idx < n; ++idx) {
    const SymbolEntry& e = *filtered[idx];
    bool sym_is_import = Pass::is_import(e);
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
    bool sym_is_alias = pass.is_alias_at(sym_addr, e.name);
    if (sym_size == 0 && !sym_is_alias)
      sym_size = _calculate_size(filtered, sorted_symbol_indices, static_cast<int64_t>(idx),
                                 elf_file, calculate_size_cache);
    const std::string& associated_object = source ? *source : no_source;
    if (sym_is_alias) {
      // An address's group comes once per member, so most alias entries repeat one already
      // collected. Records made from the same entry facts are equal, and of equal records
      // only the first is kept: the repeat is recognised by those facts before its record
      // is made. (In this loop a record is a PLT stub's exactly when it is an import's.)
      auto listed = pass.elf_symbol_aliases.find(sym_addr);
      if (listed != pass.elf_symbol_aliases.end() &&
          std::any_of(listed->second.begin(), listed->second.end(), [&](const ELFSymbolPtr& s) {
            return s->is_import() == sym_is_import && s->size() == sym_size && s->bind() == e.bind &&
                   s->type() == e.type && s->visibility() == e.visibility &&
                   named(*s, e.name, sym_is_plt) && s->associated_object() == associated_object;
          }))
        continue;
    }
    ELFSymbolPtr elf_symbol =
        _add_symbol(pass, sym_addr, sym_size, e.name, e.bind, e.type, e.visibility,
                    associated_object, sym_is_import, sym_is_plt, sym_is_alias);
    if (sym_is_alias && elf_symbol) pass.elf_symbol_aliases[sym_addr].push_back(std::move(elf_symbol));
  }
  pass.names_pending = false;
  return owned;
}

void SymbolManager::_process_elf_symbols(Pass& pass) {
  for (const Pass::Pending& p : pass.pending) {
    ELFSymbol& symbol = *p.symbol;
    std::string demangled = get_demangled_name(*p.name);
    utility::SimpleName simple = utility::extract_symbol_simple_name(demangled, pass.is_rust);
    if (p.plt) simple.short_name += PLT_SUFFIX;
    symbol.set_demangled_names(std::move(demangled), std::move(simple.short_name), std::move(simple.namespace_));
  }
  pass.pending.clear();
  // With every record complete, an alias equal to an earlier one of its address goes.
  for (auto& [addr, list] : pass.elf_symbol_aliases) {
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      bool known = std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept),
                               [&](const ELFSymbolPtr& s) { return *s == *list[i]; });
      if (!known) list[kept++] = std::move(list[i]);
    }
    list.resize(kept);
  }

  const std::vector<const SymbolEntry*>& filtered = pass.filtered;
  const size_t n = filtered.size();
  // The aliases this pass collected replace what an address's record held.
  for (size_t idx = 0; idx < n; ++idx) {
    const SymbolEntry& e = *filtered[idx];
    uint64_t addr = pass.effective[idx];
    if (pass.is_alias_at(addr, e.name)) continue;
    auto collected = pass.elf_symbol_aliases.find(addr);
    if (collected == pass.elf_symbol_aliases.end()) continue;
    auto record = elf_symbols_.find(addr);
    if (record == elf_symbols_.end()) continue;  // nothing was kept at this address
    ELFSymbol& kept = *record->second;
    const std::vector<ELFSymbolPtr>& new_aliases = collected->second;
    if (!kept.aliases().empty() && same_alias_lists(kept.aliases(), new_aliases)) continue;
    if (!kept.aliases().empty())
      LOG_WARNING(*logger_,
                  "Overwriting existing aliases: {} for symbol at address {}, with new aliases: {}",
                  name_list(kept.aliases()), hex(addr), name_list(new_aliases));
    std::vector<ELFSymbolPtr> replaced;
    for (const auto& alias : new_aliases) {
      if (alias->name() != e.name) replaced.push_back(alias);
    }
    kept.set_aliases(std::move(replaced));
    pass.large_groups.erase(addr);
  }

  // Defined functions that a PLT stub still calls get a record at the stub too.
  if (!pass.plt_stub_entries.empty()) {
    std::optional<std::string> source;
    const std::string no_source;
    for (size_t idx = 0; idx < n; ++idx) {
      const SymbolEntry& e = *filtered[idx];
      if (e.type == elf::STT_FILE) {
        source = source_name(e.name);
        continue;
      }
      if (e.type != elf::STT_FUNC || Pass::is_import(e)) continue;
      auto [stub_name, stub] = _find_plt_stub(pass, e.name);
      if (!stub) continue;
      caskey::PLTStubEntry entry = *stub;
      pass.plt_stub_entries.erase(*stub_name);
      _add_symbol(pass, entry.addr, entry.size, e.name, e.bind, elf::STT_FUNC, e.visibility,
                  source ? *source : no_source, true, true, false);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Alias ranking

void SymbolManager::_post_process_elf_symbols() {
  auto rank = [](const ELFSymbol& s) {
    bool plt = ends_with(s.name(), PLT_SUFFIX);
    if (s.name().find("@@") != std::string::npos) return 0;
    if (s.name().find('@') != std::string::npos && !plt) return 1;
    if (!plt) return 2;
    if (s.bind() == elf::STB_GLOBAL) return 3;
    if (s.bind() == elf::STB_WEAK) return 4;
    if (s.bind() == elf::STB_LOCAL) return 5;
    return 6;
  };
  std::vector<ELFSymbolPtr> group;
  std::vector<int> ranks;
  std::vector<uint32_t> by_rank;
  for (auto it = elf_symbols_.begin(); it != elf_symbols_.end(); ++it) {
    const ELFSymbol& record = *it->second;
    if (record.aliases().empty()) continue;
    group.assign(1, it->second);
    group.insert(group.end(), record.aliases().begin(), record.aliases().end());
    ranks.clear();
    by_rank.clear();
    for (uint32_t k = 0; k < group.size(); ++k) {
      ranks.push_back(rank(*group[k]));
      by_rank.push_back(k);
    }
    std::stable_sort(by_rank.begin(), by_rank.end(), [&](uint32_t x, uint32_t y) {
      if (ranks[x] != ranks[y]) return ranks[x] < ranks[y];
      return group[x]->name_id() < group[y]->name_id();
    });
    ELFSymbolPtr parent = group[by_rank.front()];
    auto rest = std::span(by_rank).subspan(1);

    ELFSymbolPtr copy;
    size_t at = parent->name().find("@@");
    if (at != std::string::npos) {
      std::string_view after = std::string_view(parent->name()).substr(at + 2);
      std::string needle = "@" + std::string(after.substr(0, after.find("@@")));
      bool named = std::any_of(rest.begin(), rest.end(), [&](uint32_t k) {
        return group[k]->name().find(needle) != std::string::npos;
      });
      if (!named) {
        copy = std::make_shared<ELFSymbol>(parent->copy_without_aliases());
        copy->_replace_substr_in_names("@@", "@", *logger_);
      }
    }
    for (uint32_t k : rest) group[k]->clear_aliases();
    std::vector<ELFSymbolPtr> aliases;
    aliases.reserve(rest.size() + (copy ? 1 : 0));
    if (copy) aliases.push_back(std::move(copy));
    for (uint32_t k : rest) aliases.push_back(group[k]);
    parent->set_aliases(std::move(aliases));
    it.value() = std::move(parent);
  }
}

// ---------------------------------------------------------------------------------------
// Rust keys

std::vector<ELFSymbol*> SymbolManager::rust_members() const {
  std::vector<ELFSymbol*> members;
  for (const auto& [addr, symbol] : elf_symbols_) {
    members.push_back(symbol.get());
    for (const auto& alias : symbol->aliases()) members.push_back(alias.get());
  }
  return members;
}

void SymbolManager::_rekey_rust(const tsl::ordered_set<std::string>& also) {
  auto colliding = disambiguate_rust_name_ids(rust_members(), also, rust_undefined_);
  if (also.empty()) rust_hashed_keys_ = colliding;
  rust_keys_in_effect_ = colliding;
  for (const auto& key : also) rust_keys_in_effect_.insert(key);
}

void SymbolManager::share_rust_keys(const std::vector<SymbolManager*>& managers) {
  tsl::ordered_set<std::string> shared;
  for (SymbolManager* m : managers) {
    if (!m->is_rust_) continue;
    for (const auto& key : m->rust_hashed_keys_) shared.insert(key);
  }
  for (SymbolManager* m : managers) {
    if (!m->is_rust_) continue;
    bool lacks = std::any_of(shared.begin(), shared.end(),
                             [&](const std::string& k) { return !m->rust_hashed_keys_.count(k); });
    if (lacks) m->_rekey_rust(shared);
  }
}

}  // namespace corvalent
