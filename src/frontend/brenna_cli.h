// `brenna_cli`: the front end "brenna-cli" with the subcommands diff, slice, hollenby, deps
// and wexley.
//
// diff and slice take their ELFs as host paths, "file://" URIs or "s3://" URIs: each input
// is staged in a private temporary directory (a host input is used in place unless it is
// stripped or KORV mode asks for a copy; an object is downloaded), optionally KORV-patched
// (the symbol table entries of the functions and variables that the symbol extractor
// reports at another address get that address), checked, and analysed. slice has the
// analysis write its outputs straight to a host folder or an object-storage prefix; diff
// delivers its diff table to one. hollenby prints the stack depth report, wexley the memory
// report, as JSON; deps runs the dependency resolver. Each subcommand is an entry taking
// its options as a record (the program's command line, in apps/, fills them); failures
// are raised as CorvalentException. Temporary directories are removed on every path.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/options.h"
#include "stack/report.h"
#include "storage/pellam.h"
#include "support/log.h"

namespace brenna_cli {

inline constexpr const char* DEPS_INFO_JSON_FILE_NAME = "deps-info.json";
inline constexpr bool GEN_ELF_FOR_STRIPPED_ELF = false;

// The front end's logger, "brenna-cli".
logging::Logger& logger();

// ---- staging ----

// The input as a host file: `uri` itself when it is a host file that is neither stripped
// nor to be copied, else a copy (or download) in `temp_dir`. INTERNAL_ERROR "downloading
// file failed: ..." on any failure.
pellam::LocalFile download_file(const std::string& uri, const std::string& temp_dir, bool copy_local = false);
// KORV mode: patches the staged file's symbol table in place (see above); every entry the
// extractor reports at another address is logged at DEBUG ("+ patch. 00000121 -> 00000801
// name", or "-" when the reported symbol has no symbol table entry to patch).
// INTERNAL_ERROR "elf pre-processing failed: ..." on failures that are not CorvalentException.
pellam::LocalFile preprocess_elf(pellam::LocalFile elf_file, bool korv_mode, const std::optional<std::string>& architecture,
                                 bool filter_functions, bool show_progress);
// BAD_INPUT_ERROR "file not found: ", "file is a folder, not an ELF: ", "not a regular file: " or
// "file is not elf: " + path.
void ensure_elf_exists(const std::string& elf);

// ---- subcommands ----

struct SliceArgs {
  std::string elf;
  std::optional<std::string> arc;
  bool dot = false, seg = false, blc = false, sym = false, var = false, asm_ = false;
  std::string out;
  bool korv_mode = false;
  bool deps_info = false;
  std::optional<std::string> deps_path;
  // The analyser's options; the ELF and the outputs are set by the slice itself.
  corvalent::AnalyserOptions analyser;
};
void do_slice(SliceArgs args);
// A slice whose output would replace its local input ELF (a link in the output folder) or
// another output, described; none when there is none. A usage error.
std::optional<std::string> find_slice_output_conflict(const SliceArgs& args);

struct DiffArgs {
  std::string elf1;
  std::string elf2;
  std::optional<std::string> arc;  // for the KORV pre-processing; the analysers read each ELF's own
  std::string out;
  bool korv_mode = false;
  // The analysers' options; the ELFs and the output folder are set by the diff itself.
  corvalent::AnalyserOptions analyser;
};
void do_diff(const DiffArgs& args);
// Delivers every entry of `src_dir` (but those whose absolute path is a skip file's) to a
// host folder (moved or copied) or an object-storage prefix (uploaded). INTERNAL_ERROR
// "uploading file failed: ..." on any failure.
void upload_files(const std::string& src_dir, const std::string& dst, bool move_local,
                  const std::vector<pellam::LocalFile>& skip_files);

void do_wexley(const std::string& elf_path, const std::optional<std::string>& comparing_elf_path,
               const std::optional<std::string>& map_file, long long top_n, std::ostream& out);

// The path the dependency JSON is written to for the `deps` option --output.
std::string deps_output_path(const std::string& output);
// A dependency JSON that would replace the --input it is made from (the version
// configuration), described; none when there is none. A usage error.
std::optional<std::string> find_deps_output_conflict(const std::string& input_path, const std::string& output);
void do_deps(const std::string& input_path, const std::string& output, const std::string& pregenerated);

// The stack depth report of an ELF, or of a listing made before (`asm_path`, which needs
// the architecture), printed as JSON on `out`.
struct HollenbyArgs {
  std::string elf;       // empty: none
  std::string asm_path;  // empty: none
  std::optional<std::string> callgraph_dot;
  std::optional<std::string> architecture;
  hollenby::StackOptions options;
};
// Prints the report; returns 0 when every verdict is PASS (or no budget was given), else 1.
int do_hollenby(const HollenbyArgs& args, std::ostream& out);

}  // namespace brenna_cli
