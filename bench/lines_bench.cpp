// Times the source resolver (tonsel) beside llvm-symbolizer on the same addresses of an
// ELF and counts the answers that agree on file and line.
//
// usage: lines-bench [--runs N] [--label NAME] [--sample K] [--show D] ELF
// The addresses: the start of every function symbol, and every instruction (not data word)
// of every K-th function in address order (default 20), as the disassembler finds them.
// Ours is the library entry as the main analysis builds it (no file prefix on local names,
// compiler clones such as ".part.0" kept): a resolver built for the ELF, then resolve() for
// each address, once with its subprogram-map cache cold (an empty cache folder) and once warm. The
// reference is llvm-symbolizer-16 (LLVM_SYMBOLIZER) with the addresses on standard input.
// After one untimed round, N rounds (default 5) alternate cold, reference and warm; the
// medians of the times and of the per-round ratios are printed, then the result lines. An
// answer agrees when it names the same file (see same_file) and the same line; the first D
// (default 5) answers that differ are printed. The resolver answers only inside function
// symbols that have a size; an address it leaves unanswered outside all of them (assembly
// whose symbols carry no size) is counted apart, not against it.
// Exits 1 when either ratio is above 1 or an address with a line row gets another answer.
#include <fmt/format.h>
#include <llvm/BinaryFormat/ELF.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/constants.h"
#include "core/utility_elf.h"
#include "dwarf/tonsel.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;

namespace {

struct Answer {
  std::string file;  // lexically normal; empty for no answer
  uint64_t line = 0;
  bool operator==(const Answer&) const = default;
};

// Same file: equal once normalised. The resolver names a file as the line table's directory
// and name give it, which may be relative to the compilation folder; llvm-symbolizer joins it
// to that folder. A relative name therefore agrees when the other path ends with it, its
// leading "../" steps left out.
bool same_file(const std::string& ours, const std::string& theirs) {
  fs::path mine = fs::path(ours).lexically_normal(), other = fs::path(theirs).lexically_normal();
  if (mine.is_absolute()) return mine == other;
  fs::path tail;
  for (const auto& part : mine) {
    if (tail.empty() && (part == ".." || part == ".")) continue;
    tail /= part;
  }
  if (tail.empty()) return false;
  const std::string t = "/" + tail.string(), o = other.string();
  return o == tail.string() || (o.size() > t.size() && o.compare(o.size() - t.size(), t.size(), t) == 0);
}

std::vector<Answer> resolve_all(const std::string& elf, const std::vector<uint64_t>& addresses) {
  const auto opened = tonsel::Tonsel::open(elf, false, false, {}, &bench::quiet_logger());
  const tonsel::Tonsel& resolver = *opened;
  if (resolver.build_failed()) throw std::runtime_error("tonsel: " + resolver.build_error());
  std::vector<Answer> out(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (auto p = resolver.resolve(addresses[i])) out[i] = {p->file, p->line};
  }
  return out;
}

// llvm-symbolizer prints "FILE:LINE:COLUMN" and an empty line per address ("??:0:0" for none).
std::vector<Answer> symbolize(const std::string& tool, const std::string& elf, const std::string& input, size_t count) {
  support::RunOptions options;
  options.input = input;
  auto r = support::run_process({tool, "--obj=" + elf, "--no-inlines", "--functions=none"}, options);
  if (r.exit_code != 0) throw std::runtime_error("llvm-symbolizer failed: " + r.err);
  std::vector<Answer> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    size_t column = line.rfind(':');
    size_t row = column == std::string::npos || column == 0 ? std::string::npos : line.rfind(':', column - 1);
    Answer a;
    if (row != std::string::npos && line.compare(0, row, "??") != 0) {
      a.line = std::strtoull(line.c_str() + row + 1, nullptr, 10);
      if (a.line != 0) a.file = line.substr(0, row);
    }
    out.push_back(std::move(a));
  }
  if (out.size() != count) throw std::runtime_error("llvm-symbolizer answered " + std::to_string(out.size()) +
                                                    " of " + std::to_string(count) + " addresses");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  size_t sample = 20, show = 5;
  std::string label, path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--sample" && i + 1 < argc) sample = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--label" && i + 1 < argc) label = argv[++i];
    else if (arg == "--show" && i + 1 < argc) show = std::strtoul(argv[++i], nullptr, 10);
    else path = arg;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: lines-bench [--runs N] [--label NAME] [--sample K] [--show D] ELF\n");
    return 2;
  }
  if (label.empty()) label = fs::path(path).filename().string();
  std::string cache_template = (fs::temp_directory_path() / "lines-bench.XXXXXX").string();
  if (!mkdtemp(cache_template.data())) {
    std::perror("lines-bench: cache folder");
    return 2;
  }
  const fs::path cache = cache_template;
  setenv("CORVALENT_CACHE_DIR", cache.c_str(), 1);
  int status = 0;
  try {
    const std::string symbolizer = support::find_tool("LLVM_SYMBOLIZER", "llvm-symbolizer-16");

    std::set<uint64_t> chosen;
    // The spans of the function symbols that have a size. The resolver answers only inside
    // them: a symbol of size 0 (assembly without a .size directive) spans nothing.
    std::map<uint64_t, uint64_t> sized;
    {
      bench::LoadedElf loaded(path);
      const std::optional<corvalent::Architecture> architecture =
          corvalent::supported_architecture(loaded.elf->machine_name());
      std::set<uint64_t> starts;
      for (const auto& [addr, symbol] : loaded.functions) starts.insert(addr);
      for (const auto& section : loaded.elf->sections()) {
        if (section.type != llvm::ELF::SHT_SYMTAB && section.type != llvm::ELF::SHT_DYNSYM) continue;
        for (const auto& symbol : loaded.elf->symbols(section)) {
          if (symbol.type != llvm::ELF::STT_FUNC || symbol.size == 0) continue;
          const uint64_t addr = architecture ? utility::normalize_addr(symbol.value, *architecture) : symbol.value;
          sized[addr] = std::max(sized[addr], addr + symbol.size);
        }
      }
      corvalent::DisasmSymbolMap sampled;
      size_t i = 0;
      for (uint64_t addr : starts) {
        if (i++ % sample == 0) sampled.insert({addr, loaded.functions.at(addr)});
      }
      corvalent::ElfDisassembler::DisassembleOptions options{.scope_symbols = &sampled};
      auto disassembly = corvalent::ElfDisassembler::disassemble(*loaded.info, loaded.functions, options,
                                                                 bench::quiet_logger());
      chosen = starts;
      size_t instructions = 0;
      for (const auto& [addr, entry] : disassembly) {
        if (!entry.asm_) continue;
        for (const auto& insn : entry.asm_->instructions) {
          if (!insn->is_data()) chosen.insert(insn->address), ++instructions;
        }
      }
      std::printf("%s: %zu function starts, %zu instructions of %zu sampled functions, %zu distinct addresses\n",
                  label.c_str(), starts.size(), instructions, sampled.size(), chosen.size());
    }
    const std::vector<uint64_t> addresses(chosen.begin(), chosen.end());
    std::string input;
    for (uint64_t a : addresses) input += fmt::format("{:#x}\n", a);

    auto empty_cache = [&] {
      for (const auto& entry : fs::directory_iterator(cache)) fs::remove_all(entry.path());
    };
    auto resolve = [&] { return resolve_all(path, addresses); };
    auto reference = [&] { return symbolize(symbolizer, path, input, addresses.size()); };

    // Agreement, from the untimed round.
    empty_cache();
    auto ours = resolve();
    auto theirs = reference();
    if (resolve() != ours) throw std::runtime_error("the resolver answers differently with its cache warm");
    auto in_sized_symbol = [&](uint64_t a) {
      auto it = sized.upper_bound(a);
      while (it != sized.begin()) {
        --it;
        if (a < it->second) return true;
      }
      return false;
    };
    size_t with_row = 0, agree = 0, ours_only = 0, shown = 0, unanswered = 0, other_line = 0, unsized = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (theirs[i].file.empty()) {
        ours_only += !ours[i].file.empty();
        continue;
      }
      if (ours[i].file.empty() && !in_sized_symbol(addresses[i])) {
        ++unsized;
        continue;
      }
      ++with_row;
      if (!ours[i].file.empty() && same_file(ours[i].file, theirs[i].file) && ours[i].line == theirs[i].line) {
        ++agree;
        continue;
      }
      if (ours[i].file.empty()) ++unanswered;
      else if (same_file(ours[i].file, theirs[i].file)) ++other_line;
      if (shown++ < show) {
        std::printf("  differs at %#llx: ours %s:%llu, llvm-symbolizer %s:%llu\n",
                    static_cast<unsigned long long>(addresses[i]),
                    ours[i].file.empty() ? "??" : ours[i].file.c_str(), static_cast<unsigned long long>(ours[i].line),
                    theirs[i].file.c_str(), static_cast<unsigned long long>(theirs[i].line));
      }
    }
    std::printf("agreement: %zu of %zu addresses with a line row agree on file and line, %zu differ "
                "(%zu another line of the same file, %zu another file, %zu no answer of ours); "
                "%zu answered by us only; %zu outside every function symbol with a size, left out\n",
                agree, with_row, with_row - agree, other_line, with_row - agree - other_line - unanswered,
                unanswered, ours_only, unsized);

    std::vector<double> cold_times, warm_times, reference_times, cold_ratios, warm_ratios;
    for (int i = 0; i < runs; ++i) {
      empty_cache();
      bench::Stopwatch c;
      resolve();
      cold_times.push_back(c.seconds());
      bench::Stopwatch r;
      reference();
      reference_times.push_back(r.seconds());
      bench::Stopwatch w;
      resolve();
      warm_times.push_back(w.seconds());
      cold_ratios.push_back(cold_times.back() / reference_times.back());
      warm_ratios.push_back(warm_times.back() / reference_times.back());
    }
    const double cold_ratio = bench::median(cold_ratios), warm_ratio = bench::median(warm_ratios);
    const double reference_time = bench::median(reference_times);
    std::printf("runs: %d rounds, medians\ntonsel, cache cold: %.3f s\ntonsel, cache warm: %.3f s\n"
                "llvm-symbolizer: %.3f s\nratios: cold %.2f, warm %.2f\n",
                runs, bench::median(cold_times), bench::median(warm_times), reference_time, cold_ratio, warm_ratio);
    const std::string reference_text = bench::seconds_text(reference_time, " llvm-symbolizer");
    bench::print_result("lines " + label + " cold", bench::seconds_text(bench::median(cold_times)), reference_text,
                        cold_ratio, "ratio <= 1", cold_ratio <= 1.0);
    bench::print_result("lines " + label + " warm", bench::seconds_text(bench::median(warm_times)), reference_text,
                        warm_ratio, "ratio <= 1", warm_ratio <= 1.0);
    bench::print_result("lines " + label + " agreement", std::to_string(agree) + " agree",
                        std::to_string(with_row) + " with a line row", with_row ? double(agree) / with_row : 1.0,
                        "all agree", agree == with_row);
    status = cold_ratio <= 1.0 && warm_ratio <= 1.0 && agree == with_row ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lines-bench: %s\n", e.what());
    status = 2;
  }
  std::error_code ignored;
  fs::remove_all(cache, ignored);
  return status;
}
