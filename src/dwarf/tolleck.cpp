/*
 * Turns the DWARF of an ELF file into two lists sorted by address, line entries and functions, and
 * looks up what covers an address in them. Tolleck loads each list on first request and keeps it.
 * Both loads go through initialize, which opens the file, builds a context and lends it to the
 * loader; the context is gone afterwards, so the loaders copy what they keep. The lookup functions
 * at the end take the lists from the caller and depend on the ascending order the loaders leave.
 */
#include "dwarf/tolleck.h"

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "dwarf/dwarf_common.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/utility_path.h"

namespace tolleck {

using llvm::DWARFDie;
using llvm::DWARFFormValue;
namespace dw = llvm::dwarf;

logging::Logger& module_logger() { return logging::get_logger(PROGRAM_NAME); }

namespace {

// The steady clock keeps a change of the system time out of the logged durations; the value is
// meaningful only as a difference.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// stat follows symbolic links, so a link to a regular file passes, while folders, pipes and
// devices do not.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the file and hands its DWARF context to `callback`; a missing file, an ELF the
// object library refuses and a file without DWARF give a warning (unless silent) and false.
template <typename Fn>
bool initialize(const std::string& filename, Fn&& callback, bool silent, logging::Logger& logger) {
  if (!is_regular_file(filename)) {
    if (!silent) LOG_WARNING(logger, "file: {}. not found", filename);
    return false;
  }
  try {
    // Declared before the context on purpose: the context reads from this object, and reverse
    // destruction order releases the context first.
    auto file = dwarfcommon::open_elf(filename);
    if (!dwarfcommon::has_dwarf_info(*file.binary.getBinary())) {
      if (!silent) LOG_WARNING(logger, "file: {}. no dwarf info", filename);
      return false;
    }
    auto ctx = dwarfcommon::make_context(*file.binary.getBinary(), &logger);
    callback(*ctx, file.elf->getEType() == llvm::ELF::ET_REL);
    return true;
  } catch (const dwarfcommon::ElfFormatError& e) {
    // Only a refusal of the ELF ends as false. Other exceptions from the callback, such as the one
    // for a line table LLVM returns as an error, pass on to the caller.
    if (!silent) LOG_WARNING(logger, "file: {}. elf error: {}", filename, e.what());
    return false;
  }
}

std::vector<LineEntry> load_line_entries(llvm::DWARFContext& ctx, bool is_rel,
                                         const std::string& elf_path, logging::Logger& logger) {
  LOG_DEBUG(logger, "loading line entries...");
  const double start = now_seconds();
  // Addresses already taken. When several rows claim one, the first in unit order keeps it, so an
  // address occurs once in the result.
  std::unordered_set<uint64_t> added;
  std::vector<LineEntry> entries;
  const std::string elf_folder = posixpath::dirname(elf_path);
  for (const auto& unit : ctx.compile_units()) {
    if (unit->isTypeUnit()) continue;
    if (auto unreadable = dwarfcommon::unreadable_unit(*unit)) {
      LOG_WARNING(logger, "{}: {}; its rows are left out", elf_path, *unreadable);
      continue;
    }
    // Comes after the unit check because it asks LLVM for the unit's own entry, which must be
    // known to be readable by then.
    if (auto unreadable = dwarfcommon::unreadable_line_table(ctx, *unit)) {
      LOG_WARNING(logger, "{}: {}; its rows are left out", elf_path, *unreadable);
      continue;
    }
    auto lt_or = ctx.getLineTableForUnit(unit.get(), [](llvm::Error e) { llvm::consumeError(std::move(e)); });
    // Problems LLVM can recover from go to the handler above and are dropped; an error in the
    // result itself ends the load of the whole file, not just of this unit.
    if (!lt_or) throw std::runtime_error(dwarfcommon::error_text(lt_or.takeError()));
    const auto* lt = *lt_or;
    if (lt == nullptr) continue;
    const auto& p = lt->Prologue;
    // The line program's own version decides its numbering: GCC pairs DWARF 5 units with
    // version 3 line programs when the assembler predates DWARF 5.
    const uint16_t version = p.getVersion() != 0 ? p.getVersion() : unit->getVersion();
    // Relative include directories (and files in the compilation folder) belong under the
    // unit's compilation folder; the ELF's folder stands in when that is unknown.
    std::string comp_dir;
    if (auto cd = unit->getUnitDIE(true).find(dw::DW_AT_comp_dir)) {
      try {
        comp_dir = dwarfcommon::form_string(*cd);
      } catch (const std::exception& e) {
        LOG_WARNING(logger, "retreiving dwarf info failed: {}", e.what());
      }
    }
    // For an ELF in /out, a compilation folder `build` gives the anchor /out/build, and an empty
    // one, also left by a failed decoding, gives /out.
    const std::string anchor = utility::is_absolute(comp_dir)
                                   ? comp_dir
                                   : posixpath::abspath(posixpath::join(elf_folder, comp_dir));
    // Line headers state an address size only from DWARF 5 on, so 0 falls back to the unit's. The
    // width decides which values count as tombstones.
    const uint8_t addr_size = p.getAddressSize() != 0 ? p.getAddressSize() : unit->getAddressByteSize();
    // Rows are handled per sequence: the row that closes a sequence describes no byte, and
    // a sequence at a tombstone, or at 0 in a linked image, is code the linker removed.
    size_t seq_begin = 0;
    const auto& rows = lt->Rows;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Rows wait until the one that closes their sequence is found, because its address is their
      // upper bound. Trailing rows that no such row closes give no entries.
      if (!rows[i].EndSequence) continue;
      const uint64_t first = i > seq_begin ? rows[seq_begin].Address.Address : 0;
      // In a relocatable object code can really start at 0, so there a first address of 0 does not
      // condemn the sequence.
      const bool dead = i > seq_begin && (dwarfcommon::is_tombstone(first, addr_size) || (first == 0 && !is_rel));
      for (size_t k = seq_begin; k < i && !dead; ++k) {
        const auto& row = rows[k];
        const uint64_t address = row.Address.Address;
        // A row at 0 is dropped even where its sequence is kept, and a row at or past the end of
        // the sequence covers no byte.
        if (address == 0 || address >= rows[i].Address.Address) continue;
        // Only the last row at an address covers the bytes there.
        if (k + 1 < i && rows[k + 1].Address.Address == address) continue;
        if (added.count(address)) continue;
        try {
          // Files are numbered from 1 before version 5 and from 0 since: file 1 is FileNames[0] in
          // version 4 and FileNames[1] in version 5. File 0 in an older table becomes -1 and is
          // refused.
          const int64_t file_index = version < 5 ? int64_t{row.File} - 1 : int64_t{row.File};
          if (file_index < 0 || file_index >= static_cast<int64_t>(p.FileNames.size()))
            throw std::out_of_range("file index " + std::to_string(row.File) + " out of range");
          const auto& fe = p.FileNames[static_cast<size_t>(file_index)];
          std::string filename = dwarfcommon::form_string(fe.Name);
          // Marked once the file name is decoded: a row that fails before this leaves the address
          // to a later row, while one that fails on its directory keeps it taken.
          added.insert(address);
          std::string directory;
          // Version 5 stores the compilation folder as directory 0 of the table. Older versions
          // leave it out, so 0 means comp_dir and the table itself counts from 1.
          if (version >= 5) {
            if (fe.DirIdx >= p.IncludeDirectories.size())
              throw std::out_of_range("directory index " + std::to_string(fe.DirIdx) + " out of range");
            directory = dwarfcommon::form_string(p.IncludeDirectories[fe.DirIdx]);
          } else if (fe.DirIdx == 0) {
            directory = comp_dir;
          } else {
            if (fe.DirIdx - 1 >= p.IncludeDirectories.size())
              throw std::out_of_range("directory index " + std::to_string(fe.DirIdx) + " out of range");
            directory = dwarfcommon::form_string(p.IncludeDirectories[fe.DirIdx - 1]);
          }
          if (!directory.empty()) {
            // With the anchor /src/app, a directory `../inc` becomes /src/inc.
            if (!utility::is_absolute(directory))
              directory = posixpath::normpath(posixpath::join(anchor, directory));
            filename = posixpath::join(directory, filename);
          }
          // Comes after the join, so the test for an absolute directory sees the text as recorded;
          // backslashes of paths recorded on Windows turn into slashes only in the result.
          std::replace(filename.begin(), filename.end(), '\\', '/');
          entries.push_back({address, std::move(filename), row.Line, row.Column});
        } catch (const std::exception& e) {
          // A row that cannot be resolved costs only itself; the loop goes on with the next one.
          LOG_WARNING(logger, "retreiving dwarf info failed: {}", e.what());
        }
      }
      seq_begin = i + 1;
    }
  }
  // Units arrive in file order, while find_line_entry searches by halving and needs ascending
  // addresses. Addresses are unique, so an unstable sort still gives one fixed result.
  std::sort(entries.begin(), entries.end(),
            [](const LineEntry& a, const LineEntry& b) { return a.address < b.address; });
  LOG_INFO(logger, "line entries: {}. time: {:.2f} sec", entries.size(), now_seconds() - start);
  return entries;
}

// The DWARF form class of a value other than an address or a constant, as text.
std::string form_class_text(const DWARFFormValue& v) {
  const std::pair<DWARFFormValue::FormClass, const char*> classes[] = {
      {DWARFFormValue::FC_Block, "block"},         {DWARFFormValue::FC_Exprloc, "exprloc"},
      {DWARFFormValue::FC_Flag, "flag"},           {DWARFFormValue::FC_Reference, "reference"},
      {DWARFFormValue::FC_String, "string"},       {DWARFFormValue::FC_SectionOffset, "lineptr"},
      {DWARFFormValue::FC_Indirect, "indirect"}};
  // The first class that matches gives the text, so the order of the table decides for a form that
  // belongs to several. A form of none of them is named by its encoding.
  for (const auto& [fc, text] : classes)
    if (v.isFormClass(fc)) return text;
  return dw::FormEncodingString(v.getForm()).str();
}

// Follows references until a name is found. At each DIE a linkage name wins at once; otherwise
// abstract_origin, then specification, leads on, and DW_AT_name counts only at a DIE without
// either. A plain name beside a reference is therefore ignored in favour of what the reference
// leads to. An empty result means no usable name.
std::string referenced_name(const DWARFDie& start) {
  std::set<uint64_t> visited;
  DWARFDie die = start;
  while (die.isValid()) {
    // Damaged DWARF can make references run in a circle; a DIE offset seen twice ends the walk
    // with an exception instead of looping forever.
    if (!visited.insert(die.getOffset()).second)
      throw std::runtime_error("reference cycle at DIE " + std::to_string(die.getOffset()));
    for (dw::Attribute attr : {dw::DW_AT_linkage_name, dw::DW_AT_MIPS_linkage_name}) {
      if (auto v = die.find(attr)) {
        // Strings kept in a supplementary file are out of this reader's reach.
        if (v->getForm() == dw::DW_FORM_GNU_strp_alt || v->getForm() == dw::DW_FORM_strp_sup) return {};
        return dwarfcommon::form_string(*v);
      }
    }
    DWARFDie next;
    bool has_ref = false;
    for (dw::Attribute attr : {dw::DW_AT_abstract_origin, dw::DW_AT_specification}) {
      if (auto v = die.find(attr)) {
        has_ref = true;
        next = die.getAttributeValueAsReferencedDie(*v);
        break;
      }
    }
    // A reference that cannot be resolved leaves `next` invalid, which ends the loop with an empty
    // name; the DIE's own DW_AT_name is not tried.
    if (has_ref) {
      die = next;
      continue;
    }
    if (auto v = die.find(dw::DW_AT_name)) {
      if (v->getForm() == dw::DW_FORM_GNU_strp_alt || v->getForm() == dw::DW_FORM_strp_sup) return {};
      return dwarfcommon::form_string(*v);
    }
    return {};
  }
  return {};
}

std::vector<FunctionInfo> load_functions(llvm::DWARFContext& ctx, logging::Logger& logger) {
  LOG_INFO(logger, "loading functions...");
  const double start = now_seconds();
  std::unordered_set<uint64_t> added;
  std::vector<FunctionInfo> functions;
  for (const auto& unit : ctx.compile_units()) {
    if (unit->isTypeUnit()) continue;
    if (auto unreadable = dwarfcommon::unreadable_unit(*unit)) {
      LOG_WARNING(logger, "{}; it is left out", *unreadable);
      continue;
    }
    for (const auto& entry : unit->dies()) {
      DWARFDie die(unit.get(), &entry);
      if (die.getTag() != dw::DW_TAG_subprogram) continue;
      auto low_attr = die.find(dw::DW_AT_low_pc);
      auto high_attr = die.find(dw::DW_AT_high_pc);
      // Declarations, abstract instances of inlined functions and functions described by
      // DW_AT_ranges lack one of the two bounds and give no entry.
      if (!low_attr || !high_attr) continue;
      // The flag counts as set unless its value reads as 0, so a value that is not a constant also
      // drops the DIE.
      if (auto decl = die.find(dw::DW_AT_declaration); decl && decl->getAsUnsignedConstant().value_or(1) != 0)
        continue;
      // An address that cannot be resolved becomes 0 and is dropped together with functions that
      // start at 0.
      const uint64_t low = low_attr->getAsAddress().value_or(0);
      if (low == 0) continue;
      uint64_t high;
      if (high_attr->isFormClass(DWARFFormValue::FC_Address)) {
        high = high_attr->getAsAddress().value_or(0);
      } else if (high_attr->isFormClass(DWARFFormValue::FC_Constant)) {
        // A constant high_pc is a length: low 0x1000 with constant 0x40 gives the exclusive end
        // 0x1040. A wrapped sum is set to 0 so that the test of low against high rejects it.
        high = low + high_attr->getAsUnsignedConstant().value_or(0);
        if (high < low) high = 0;  // wrapped
      } else {
        LOG_WARNING(logger, "Error: invalid DW_AT_high_pc class: {}", form_class_text(*high_attr));
        continue;
      }
      if (low >= high) {
        LOG_WARNING(logger, "Error: low: {}. high: {}", low, high);
        continue;
      }
      std::string name = referenced_name(die);
      if (name.empty()) {
        LOG_WARNING(logger, "Error: low: {}. high: {}. no name", low, high);
        continue;
      }
      // The start is recorded only once a name is known, so a nameless DIE does not block a named
      // one at the same address.
      if (!added.insert(low).second) continue;
      functions.push_back({std::move(name), low, high});
    }
  }
  // find_function_for_address needs this order, and the indexes it returns are positions in it.
  std::sort(functions.begin(), functions.end(),
            [](const FunctionInfo& a, const FunctionInfo& b) { return a.beg < b.beg; });
  LOG_INFO(logger, "functions: {}. time: {:.2f} sec", functions.size(), now_seconds() - start);
  return functions;
}

}  // namespace

// Nothing is opened yet. A given logger is held by pointer and must outlive this object; null
// selects the module's logger.
Tolleck::Tolleck(std::string filename, logging::Logger* logger)
    : filename_(std::move(filename)), logger_(logger != nullptr ? logger : &module_logger()) {}

const std::vector<LineEntry>& Tolleck::get_line_entries() {
  if (line_entries_) return *line_entries_;
  // The empty list is stored before the load, so a file that cannot be read is tried and warned
  // about once, and later calls return the empty list. The same holds after a loader has thrown.
  line_entries_.emplace();
  initialize(
      filename_,
      [&](llvm::DWARFContext& ctx, bool is_rel) {
        line_entries_ = load_line_entries(ctx, is_rel, filename_, *logger_);
      },
      false, *logger_);
  return *line_entries_;
}

const std::vector<FunctionInfo>& Tolleck::get_functions() {
  if (functions_) return *functions_;
  // Filled independently of the line entries, by opening the file anew, so either list can be
  // requested first or alone.
  functions_.emplace();
  initialize(
      filename_, [&](llvm::DWARFContext& ctx, bool) { functions_ = load_functions(ctx, *logger_); },
      false, *logger_);
  return *functions_;
}

// The empty callback makes this a trial run of the opening steps: true means that a context could
// be built, not merely that the section exists. No units are walked.
bool Tolleck::has_dwarf_info(const std::string& filename) {
  return initialize(filename, [](llvm::DWARFContext&, bool) {}, true, module_logger());
}

// Needs `functions` sorted by start; ends are exclusive. With [0x10, 0x100) and [0x20, 0x30),
// address 0x40 first meets the second range, fails its end and steps back to the first. An address
// in no range is compared with every function that starts at or below it, so a miss can take
// linear time.
std::pair<const FunctionInfo*, std::optional<size_t>> find_function_for_address(
    uint64_t address, const std::vector<FunctionInfo>& functions) {
  auto it = std::upper_bound(functions.begin(), functions.end(), address,
                             [](uint64_t a, const FunctionInfo& f) { return a < f.beg; });
  // Ranges may overlap (nested or duplicated code): the nearest start that holds the
  // address answers, not merely the nearest start.
  while (it != functions.begin()) {
    --it;
    if (address < it->end) return {&*it, static_cast<size_t>(it - functions.begin())};
  }
  return {nullptr, std::nullopt};
}

// Finds the last entry at or below the address. With functions given, the address must lie in one
// and only that function's entries are searched, so a line of the preceding function cannot
// answer. Without them, an address beyond the last entry still gets that entry.
const LineEntry* find_line_entry(uint64_t address, const std::vector<LineEntry>& entries,
                                 const std::vector<FunctionInfo>* functions,
                                 const std::map<size_t, std::vector<size_t>>* function_entry_map) {
  if (entries.empty()) return nullptr;
  if (functions != nullptr && !functions->empty()) {
    auto [func, idx] = find_function_for_address(address, *functions);
    if (func == nullptr) return nullptr;
    // The map is demanded only once a function is found; an address outside all functions has
    // already returned null. Its keys are the indexes from find_function_for_address.
    if (function_entry_map == nullptr)
      throw std::invalid_argument("find_line_entry: function_entry_map is required with functions");
    auto it = function_entry_map->find(*idx);
    if (it == function_entry_map->end() || it->second.empty()) return nullptr;
    const auto& indexes = it->second;
    // The indexes must be in ascending order of the addresses they stand for. With entries at
    // 0x10, 0x14 and 0x20, address 0x16 finds 0x20 as the first one above and steps back to 0x14;
    // below 0x10 there is no answer.
    auto up = std::upper_bound(indexes.begin(), indexes.end(), address,
                               [&](uint64_t a, size_t i) { return a < entries[i].address; });
    return up == indexes.begin() ? nullptr : &entries[*std::prev(up)];
  }
  // Searching for the first entry above the address makes an exact hit return its own entry after
  // the step back.
  auto up = std::upper_bound(entries.begin(), entries.end(), address,
                             [](uint64_t a, const LineEntry& e) { return a < e.address; });
  return up == entries.begin() ? nullptr : &*std::prev(up);
}

}  // namespace tolleck
