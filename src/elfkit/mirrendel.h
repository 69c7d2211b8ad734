// `mirrendel`: the dynamic dependency resolver.
//
// A run takes a set of dynamically linked ELFs (one file, a folder walked recursively, or a
// version configuration JSON naming artifacts, their locations and their link names), reads
// each one's DT_NEEDED libraries, exported and imported dynamic symbol names (also under
// their version-qualified forms) and PLT stubs, closes every needed-library list breadth
// first, and resolves each import to the first library of that closure that exports it.
// Pre-generated stub libraries listed under an object-storage prefix take part in the
// resolution; each one that some import resolves to is stored, with its symbol map and its
// node-only call graph, in a "pregenerated" folder beside the output. The result is the
// dependency JSON ("deps-info.json" for the front end) or a text report per ELF.
//
// A needed library that no input provides is a gap, never dropped in silence: it is
// warned about and marked "not found" in the text report; the dependency JSON keeps only
// what was resolved. An ELF never counts among its own needed libraries.
//
// Everything runs on the caller's thread; each call builds its state afresh. Inputs that
// can be stepped over (an entry of a folder that is neither file nor folder, a file that is
// not an ELF, cannot be read or is malformed) are logged on the "mirrendel" logger and
// skipped; an input path that does not exist and a malformed version configuration raise
// InputError, a failed write of an output or of the text report raises OutputError.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "support/log.h"
#include "symbols/caskey.h"

namespace mirrendel {

inline constexpr const char* PROGRAM_NAME = "mirrendel";

// The module's logger, named PROGRAM_NAME. No level or format is set on it here.
logging::Logger& logger();

// One input ELF: its artifact name and where it is read from (host path or "s3://" URI).
struct ElfFileInfo {
  std::string artifact;
  std::string path;
  bool operator==(const ElfFileInfo&) const = default;
};

// The input set of one run: the ELFs in reading order, and link name -> artifact name.
struct ElfsInfo {
  std::vector<ElfFileInfo> elfs;
  std::map<std::string, std::string> artifact_by_link;
  size_t skipped = 0;  // files of a walked folder that are no ELF (or no file): each logged at DEBUG
};

// What the resolver knows of one ELF.
struct MirrendelData {
  std::string name;
  std::string path;
  std::set<std::string> exports;
  tsl::ordered_map<std::string, std::string> imports;  // imported name -> providing library ("" unresolved)
  std::vector<std::string> needed_libs;
  std::vector<caskey::PLTStubEntry> plt_stubs;
  // Needed libraries that no input provides: as read, the DT_NEEDED names the link map
  // does not know; after update_needed_libs, every such name of the whole closure and
  // every closure name that no record stands for.
  std::vector<std::string> missing_libs = {};
  // Read but not resolved: no ELF, or an ELF that is neither an executable nor a shared
  // library (an object file, a core dump).
  bool discarded = false;
};

// ELF name -> record, in input order.
using SrdMap = tsl::ordered_map<std::string, MirrendelData>;

// A version configuration (or another input the run cannot go without) that is missing,
// unreadable or malformed. `not_found` tells a missing file or object from the rest.
class InputError : public std::runtime_error {
 public:
  InputError(const std::string& message, bool not_found) : std::runtime_error(message), not_found(not_found) {}
  const bool not_found;
};

// An output of the run (the dependency JSON, the stub folder and its files) that could not
// be written.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::optional<std::string> get_artifact(const std::map<std::string, std::string>& artifact_by_link,
                                        const std::string& link);

// Reads one ELF into a new record; files that cannot be read, are no ELF, are malformed,
// or are neither shared objects nor executables give the record with empty collections.
MirrendelData process_file(const ElfFileInfo& fileinfo, const std::map<std::string, std::string>& artifact_by_link);
// Every input in order; records with an empty name are left out.
std::vector<MirrendelData> process_elfs(const ElfsInfo& elfs_info);

// One ELF file, or every ELF below a folder (entries in name order, depth first; links
// followed, a folder link that leads back to one of its own ancestors is skipped).
ElfsInfo get_elf_files(const std::string& path);
// The artifacts and links of a version configuration, local or "s3://". Raises InputError.
ElfsInfo get_elfs_from_version_config(const std::string& path);

// The ELF's needed libraries without repeats and without the ELF itself: its direct list,
// then (with `include_indirect`) what those need, breadth first.
std::vector<std::string> get_needed_libs(const MirrendelData& srd, const SrdMap& srds, bool include_indirect = true);
// Replaces every record's needed_libs and missing_libs by those of its closure, and warns
// once per ELF and library about each library it needs directly that no input provides.
void update_needed_libs(SrdMap& srds);
void resolve_imports(SrdMap& srds);

// The dependency JSON text: ELF name (sorted) -> resolved import -> library.
std::string dependency_json(const SrdMap& srds);
// Writes dependency_json to `out_file` (host path or "s3://"), published only when
// complete. Raises OutputError. `made_name`: the caller made the name inside an output
// folder, so whatever already has it (a link, a pipe) is replaced, never followed.
void output_results(const SrdMap& srds, const std::string& out_file, bool made_name = false);
// The text report of one ELF; missing libraries close its needed list, marked
// " [not found]".
void print_srd(const MirrendelData& srd, std::ostream& out);

// The prefix under which the pre-generated stub libraries lie: "s3://" + the bucket +
// "/pregenerated/cuda/13.0/aarch64/stub/", the bucket being $MIRRENDEL_STUB_BUCKET; none
// when the variable is unset or empty. There is no default bucket: stub libraries are
// code the resolution trusts, so they come only from a bucket the user names.
inline constexpr const char* STUB_KEY_PREFIX = "pregenerated/cuda/13.0/aarch64/stub/";
std::string default_stub_prefix();
// The prefix a run lists: `pregenerated` when non-empty ("/" appended when missing),
// else default_stub_prefix().
std::string stub_prefix(const std::string& pregenerated);
// A listed stub name that may become a file name in the stub folder: not empty, not "."
// or "..", without "/", "\" or NUL.
bool valid_stub_name(const std::string& name);

// One whole run. `out_file` empty: the text report of every ELF on `report_out`. A
// `path` that names nothing (or an object-storage folder, which is not walked) raises
// InputError; a report that `report_out` does not take raises OutputError. `made_name` as
// for output_results.
void process(const std::string& path, const std::string& out_file, const std::string& pregenerated,
             std::ostream& report_out, bool made_name = false);
void process(const std::string& path, const std::string& out_file, const std::string& pregenerated,
             bool made_name = false);

}  // namespace mirrendel
