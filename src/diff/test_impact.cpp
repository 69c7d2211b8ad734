#include "diff/test_impact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "analysis/output_file.h"
#include "analysis/run_context.h"
#include "core/constants.h"
#include "core/corvalent_utils.h"
#include "core/elf_file.h"
#include "dwarf/dwarf_common.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/utility_elf.h"
#include "support/walk.h"

namespace corvalent {

namespace fs = std::filesystem;

namespace {

const char* const REPORTS_KEY = "test_execution_reports_location";
const char* const TEST_ELFS_KEY = "test_elfs_location";
const char* const RELEASE_ELFS_KEY = "release_elfs_location";

// ---------------------------------------------------------------------------------------
// Reading inputs

// The whole of a local regular file. std::system_error with the errno of a file that cannot
// be opened or read (EISDIR for a folder); a pipe or a device (which would block the reader
// or never end) is refused as bad input, and the text is bounded by the limit of outside text.
std::string read_local_file(const std::string& path) {
  // Opened without waiting for a writer: a pipe is refused below instead of blocking.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path);
  if (!S_ISREG(st.st_mode))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, path + " is not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > pellam::MAX_OUTSIDE_TEXT_BYTES)
      throw std::runtime_error(fmt::format("{}: more than {} bytes", path, pellam::MAX_OUTSIDE_TEXT_BYTES));
  }
  return text;
}

// The configuration's text, or the failure as the configuration's error table words it.
std::string read_config_text(const std::string& path) {
  try {
    return read_local_file(path);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    if (err == ENOENT)
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                               "loading mtts config failed, file " + path + " not found");
    if (err == EACCES || err == EPERM)
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                               "loading mtts config failed, permission denied to read " + path);
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("loading mtts config failed: ") + e.what());
  } catch (const CorvalentException& e) {
    throw CorvalentException(e.error_code, "loading mtts config failed, " + e.message);
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("loading mtts config failed: ") + e.what());
  }
}

// The offset of the first byte that is not part of well-formed UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF), or none.
std::optional<size_t> invalid_utf8_at(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return i;
    }
    if (i + length > text.size()) return i;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return i;
    for (size_t k = 2; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
    i += length;
  }
  return std::nullopt;
}

// Line and column (both from 1, the column in characters) of a byte offset.
std::pair<size_t, size_t> line_and_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// The parser's description of an error without its own position prefix.
std::string parse_error_description(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  const size_t at = what.find("parse error");
  if (at == std::string::npos) return what;
  const size_t colon = what.find(": ", at);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

CorvalentException invalid_json(const std::string& path, const std::string& description, std::string_view text,
                                size_t offset) {
  auto [line, column] = line_and_column(text, offset);
  return CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                            fmt::format("loading mtts config failed, invalid json: {} at line {}, column {} of {}",
                                        description, line, column, path));
}

// A location of the configuration: present and a text.
std::string config_location(const nlohmann::ordered_json& config, const char* key, const std::string& path) {
  auto it = config.find(key);
  if (it == config.end()) throw std::runtime_error(fmt::format("mtts config {}: missing key \"{}\"", path, key));
  if (!it->is_string())
    throw std::runtime_error(fmt::format("mtts config {}: \"{}\" must be a text, not {}", path, key, it->type_name()));
  return it->get<std::string>();
}

// ---------------------------------------------------------------------------------------
// Folder walk

// The regular files below `top` that `keep` accepts: a folder's own files in name order,
// then each subfolder the same way, in name order.
template <class Keep>
std::vector<std::string> walk_files(const std::string& top, Keep keep) {
  std::vector<std::string> out;
  std::vector<std::string> pending{top};
  // A folder that cannot be listed contributes nothing, as if it were empty (with a
  // warning); a link to a file counts as the file, a link to a folder is not entered.
  walk::Walker walker(top, [](const std::string& message) { LOG_WARNING(logging::get_logger("slicer"), "{}", message); });
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto entries = walker.enter(dir);
    if (!entries) continue;
    std::vector<std::string> subdirs;
    for (const walk::Entry& entry : *entries) {
      const std::string path = posixpath::join(dir, entry.name);
      if (entry.kind == walk::Kind::Folder && !entry.link) subdirs.push_back(path);
      else if (entry.kind == walk::Kind::File && keep(path, entry.name)) out.push_back(path);
    }
    for (auto sub = subdirs.rbegin(); sub != subdirs.rend(); ++sub) pending.push_back(std::move(*sub));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Source files of functions

// The source file name of a path as the symbol table's file symbols give it: after the
// last "/", then after the last "\".
std::string source_file_name(std::string_view path) {
  std::string name = posixpath::basename(path);
  const size_t back = name.rfind('\\');
  return back == std::string::npos ? name : name.substr(back + 1);
}

// The compile units of a linked ELF by address: each unit's code ranges to the file name
// of the unit's main source. Where units claim one address, the first unit keeps it;
// ranges at 0 or at a tombstone are code the linker removed.
class CompileUnitIndex {
 public:
  CompileUnitIndex(const std::string& elf_path, logging::Logger& log) {
    try {
      auto file = dwarfcommon::open_elf(elf_path);
      const auto& object = *file.binary.getBinary();
      // A relocatable object's debug addresses are section offsets, and its one file
      // symbol already names its one compile unit.
      if (file.elf->getEType() == llvm::ELF::ET_REL || !dwarfcommon::has_dwarf_info(object)) return;
      auto context = dwarfcommon::make_context(object, &log);
      for (const auto& unit : context->compile_units()) {
        if (unit->isTypeUnit()) continue;
        if (auto unreadable = dwarfcommon::unreadable_unit(*unit, true)) {
          LOG_WARNING(log, "{}: {}; its functions are attributed by the symbol table", elf_path, *unreadable);
          continue;
        }
        const llvm::DWARFDie die = unit->getUnitDIE(true);
        auto name = die.find(llvm::dwarf::DW_AT_name);
        if (!name) continue;
        std::string source;
        try {
          source = source_file_name(dwarfcommon::form_string(*name));
        } catch (const std::exception& e) {
          LOG_WARNING(log, "{}: compile unit at {:#x}: {}", elf_path, unit->getOffset(), e.what());
          continue;
        }
        if (source.empty()) continue;
        auto ranges = die.getAddressRanges();
        if (!ranges) {
          LOG_DEBUG(log, "{}: compile unit at {:#x}: {}", elf_path, unit->getOffset(),
                    dwarfcommon::error_text(ranges.takeError()));
          continue;
        }
        names_.push_back(std::move(source));
        for (const auto& r : *ranges) {
          if (r.LowPC >= r.HighPC || r.LowPC == 0 || dwarfcommon::is_tombstone(r.LowPC, unit->getAddressByteSize()))
            continue;
          add(r.LowPC, r.HighPC, names_.size() - 1);
        }
      }
    } catch (const std::exception& e) {
      LOG_WARNING(log,
                  "{}: its debug information cannot be read ({}); its functions are attributed by the symbol table",
                  elf_path, e.what());
      spans_.clear();
    }
  }

  // The source file of the unit that holds `address`, or null.
  const std::string* source_of(uint64_t address) const {
    auto it = spans_.upper_bound(address);
    if (it == spans_.begin()) return nullptr;
    --it;
    return address < it->second.first ? &names_[it->second.second] : nullptr;
  }

 private:
  // Adds the parts of [lo, hi) that no earlier unit holds.
  void add(uint64_t lo, uint64_t hi, size_t name) {
    uint64_t cursor = lo;
    auto before = spans_.upper_bound(cursor);
    if (before != spans_.begin() && std::prev(before)->second.first > cursor) cursor = std::prev(before)->second.first;
    while (cursor < hi) {
      auto next = spans_.lower_bound(cursor);
      const uint64_t gap_end = next == spans_.end() ? hi : std::min(hi, next->first);
      if (cursor < gap_end) spans_.emplace(cursor, std::make_pair(gap_end, name));
      if (next == spans_.end() || next->first >= hi) break;
      cursor = next->second.first;
    }
  }

  std::vector<std::string> names_;
  std::map<uint64_t, std::pair<uint64_t, size_t>> spans_;  // start -> (end, name), disjoint
};

}  // namespace

// ---------------------------------------------------------------------------------------
// The mapping

TestImpactMapper::TestImpactMapper(const std::string& mtts_config_path, const std::string& architecture,
                                   bool show_progress, bool dump_cfg, const std::string& cfg_dir,
                                   logging::Logger* logger)
    : mtts_config_path_(mtts_config_path),
      architecture_(architecture),
      show_progress_(show_progress),
      logger_(logger ? logger : &logging::get_logger("slicer")) {
  logging::Logger& log = *logger_;
  const nlohmann::ordered_json config = _load_mtts_config(mtts_config_path);
  // A configuration without settings would map nothing and still look like a success.
  if (config.is_null() || config.empty())
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid mtts config: " + mtts_config_path + " holds " +
                                                                  (config.is_null() ? "null" : "an empty object"));
  const std::string reports_location = config_location(config, REPORTS_KEY, mtts_config_path);
  const std::string test_elfs_location = config_location(config, TEST_ELFS_KEY, mtts_config_path);
  const std::string release_elfs_location = config_location(config, RELEASE_ELFS_KEY, mtts_config_path);

  std::set<std::string> test_source_files;
  for (const std::string& report : find_xml_files(reports_location)) {
    std::set<std::string> named = parse_junit_xml(report, log);
    test_source_files.insert(named.begin(), named.end());
  }
  LOG_INFO(log, "test reports name {} test source files", test_source_files.size());

  const LocationSymbols all_test_symbols =
      get_symbols_from_elfs(test_elfs_location, test_source_files, dump_cfg, cfg_dir);
  const LocationSymbols all_release_symbols =
      get_symbols_from_elfs(release_elfs_location, std::nullopt, dump_cfg, cfg_dir);
  const std::vector<SymbolImpact> symbol_impacts_test_map =
      generate_symbol_impacts_test_map(all_test_symbols, all_release_symbols);

  auto out = open_output(SYMBOL_IMPACTS_TEST_MAP_FILE, false, OutputName::made);
  out->write(symbol_impacts_text(symbol_impacts_test_map));
  out->commit();
  LOG_INFO(log, "test impact map of {} pairs written to {}", symbol_impacts_test_map.size(),
           SYMBOL_IMPACTS_TEST_MAP_FILE);
}

nlohmann::ordered_json TestImpactMapper::_load_mtts_config(const std::string& path) {
  const std::string text = read_config_text(path);
  if (auto bad = invalid_utf8_at(text))
    throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                             fmt::format("loading mtts config failed: {} is not UTF-8 text: invalid byte {:#04x} at "
                                         "offset {}",
                                         path, static_cast<unsigned char>(text[*bad]), *bad));
  // UTF-8 text with a byte order mark is not a JSON document as such; the parser would
  // skip the mark silently.
  if (text.starts_with("\xEF\xBB\xBF")) throw invalid_json(path, "Unexpected UTF-8 BOM", text, 0);
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw invalid_json(path, parse_error_description(e), text, e.byte > 0 ? e.byte - 1 : 0);
  }
  if (!document.is_object() && !document.is_null())
    throw CorvalentException(
        CorvalentError::INTERNAL_ERROR,
        fmt::format("loading mtts config failed: {} holds {} where an object belongs", path, document.type_name()));
  return document;
}

std::string TestImpactMapper::validate_directory(const std::string& dir_path) {
  const std::string path = dir_path.empty() ? "." : dir_path;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "directory " + dir_path + " does not exist.");
  if (!fs::is_directory(status))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "path " + dir_path + " is not a directory.");
  return path;
}

std::vector<std::string> TestImpactMapper::find_elf_files(const std::string& dir_path) {
  return walk_files(validate_directory(dir_path),
                    [](const std::string& path, const std::string&) { return utility::is_elf_file(path); });
}

std::vector<std::string> TestImpactMapper::find_xml_files(const std::string& dir_path) {
  return walk_files(validate_directory(dir_path),
                    [](const std::string&, const std::string& name) { return name.ends_with(".xml"); });
}

std::set<std::string> TestImpactMapper::parse_junit_xml(const std::string& file_path, logging::Logger& logger) {
  auto failed = [&](const std::string& description) {
    return CorvalentException(CorvalentError::INTERNAL_ERROR, "parsing junit xml failed: " + description);
  };
  std::string text;
  try {
    text = read_local_file(file_path);
  } catch (const CorvalentException& e) {
    throw CorvalentException(e.error_code, "parsing junit xml failed: " + e.message);
  } catch (const std::exception& e) {
    throw failed(e.what());
  }
  // The parser expands no entities beyond the five predefined ones and character
  // references, so a report cannot make it read other files or grow without bound.
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    auto [line, column] = line_and_column(text, static_cast<size_t>(std::max<ptrdiff_t>(parsed.offset, 0)));
    throw failed(fmt::format("{}: {} at line {}, column {}", file_path, parsed.description(), line, column));
  }
  const pugi::xml_node root = document.document_element();
  if (!root) throw failed(file_path + ": no root element");

  // Every test case below a suite (at any depth, the root being a suite or holding some)
  // names its source; a test case outside every suite is not part of the run. The
  // elements are visited in document order, each once.
  std::set<std::string> out;
  struct Pending {
    pugi::xml_node element;
    bool in_suite;  // below an element named "testsuite"
  };
  std::vector<Pending> pending{{root, false}};
  size_t without_file = 0;
  while (!pending.empty()) {
    const Pending here = pending.back();
    pending.pop_back();
    const std::string_view name = here.element.name();
    if (name == "testcase" && here.in_suite) {
      const pugi::xml_attribute file = here.element.attribute("file");
      if (file) {
        out.insert(posixpath::basename(file.value()));
      } else {
        // Many report writers leave the attribute out; such a test case names no source.
        ++without_file;
        LOG_DEBUG(logger, "{}: test case \"{}\" names no file", file_path, here.element.attribute("name").value());
      }
    }
    const bool children_in_suite = here.in_suite || name == "testsuite";
    for (pugi::xml_node child = here.element.last_child(); child; child = child.previous_sibling())
      if (child.type() == pugi::node_element) pending.push_back({child, children_in_suite});
  }
  if (without_file > 0)
    LOG_WARNING(logger, "{}: {} without a \"file\" attribute name no test source; left out", file_path,
                without_file == 1 ? std::string("1 test case") : fmt::format("{} test cases", without_file));
  return out;
}

LocationSymbols TestImpactMapper::get_symbols_from_elfs(const std::string& elfs_location,
                                                        const std::optional<std::set<std::string>>& test_source_files,
                                                        bool dump_cfg, const std::string& cfg_dir) const {
  logging::Logger& log = *logger_;
  const std::vector<std::string> elf_paths = find_elf_files(elfs_location);

  // The output names ELFs by file name only: two of one name would be one record.
  std::map<std::string, const std::string*> first_with_name;
  for (const std::string& path : elf_paths) {
    auto [it, added] = first_with_name.emplace(posixpath::basename(path), &path);
    if (!added)
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                               fmt::format("ELF files {} and {} below {} have the same name {}; the test impact map "
                                           "names each ELF by its file name",
                                           *it->second, path, elfs_location, it->first));
  }

  const bool restricted = test_source_files && !test_source_files->empty();
  LocationSymbols symbols;
  for (const std::string& path : elf_paths) {
    AnalyserOptions options{.elf_file_path = path,
                            .elf_debug_file_path = "",
                            .filter_functions = true,
                            .symbol_prefix = CorvalentUtils::get_elf_prefix(path),
                            .provided_architecture = architecture_,
                            .show_progress = show_progress_,
                            .dump_cfg = dump_cfg,
                            .cfg_dir = cfg_dir};
    // One analyser at a time: it is released, with everything it read, before the next.
    auto context = std::make_unique<RunContext>(options, log);
    try {
      std::optional<CompileUnitIndex> units;
      if (restricted) units.emplace(context->elf_file_path(), log);
      ElfFunctionNames names;
      for (const ELFSymbolPtr& symbol : context->get_all_elf_symbols(elf::STT_FUNC)) {
        const ELFSymbol& s = *symbol;
        if (restricted) {
          // The compile unit names a function's source; without debug information for
          // it, the symbol table's file symbol does.
          const std::string* unit_source = units->source_of(s.addr());
          const std::string& source = unit_source ? *unit_source : s.associated_object();
          if (!source.empty() && !test_source_files->contains(source)) continue;
        }
        if (s.demangled_name() == "main") continue;
        names.defined.insert(s.demangled_name());
        if (s.generated()) names.generated.insert(s.demangled_name());
      }
      LOG_INFO(log, "{}: {} functions", context->elf_base_name(), names.defined.size());
      symbols[context->elf_base_name()] = std::move(names);
    } catch (const std::exception& e) {
      std::throw_with_nested(CorvalentException(CorvalentError::INTERNAL_ERROR,
                                                "loading symbols from elf failed: " + path + ": " + e.what()));
    }
  }
  return symbols;
}

std::vector<SymbolImpact> TestImpactMapper::generate_symbol_impacts_test_map(const LocationSymbols& test_symbols,
                                                                             const LocationSymbols& release_symbols) {
  std::vector<SymbolImpact> out;
  for (const auto& [release_elf, release] : release_symbols) {
    for (const auto& [test_elf, test] : test_symbols) {
      std::vector<std::string> shared;
      for (const std::string& name : test.defined)
        if (release.defined.contains(name)) shared.push_back(name);
      if (shared.empty()) continue;
      SymbolImpact impact{release_elf, test_elf, {}};
      for (const std::string& name : shared) {
        if (has_prefix_to_skip(name)) continue;
        if (test.generated.contains(name) || release.generated.contains(name)) continue;
        impact.common_symbols.push_back(name);
      }
      std::sort(impact.common_symbols.begin(), impact.common_symbols.end());
      out.push_back(std::move(impact));
    }
  }
  return out;
}

std::string TestImpactMapper::symbol_impacts_text(const std::vector<SymbolImpact>& impacts) {
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (const SymbolImpact& impact : impacts) {
    nlohmann::ordered_json record;
    record["release_elf"] = impact.release_elf;
    record["test_elf"] = impact.test_elf;
    record["common_symbols"] = impact.common_symbols;
    document.push_back(std::move(record));
  }
  // Names read from an ELF need not be UTF-8: a stray byte becomes U+FFFD.
  return document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvalent
