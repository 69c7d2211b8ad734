#include "cuda/cli.h"

#include <chrono>
#include <filesystem>

#include "core/elf_file.h"
#include "core/fatbin.h"
#include "storage/output_check.h"
#include "storage/stream.h"
#include "support/posixpath.h"
#include "support/pyformat.h"
#include "support/subprocess.h"
#include "support/walk.h"

namespace fennick {

namespace fs = std::filesystem;

namespace {

std::string absolute(const std::string& path) { return posixpath::normpath(posixpath::abspath(path)); }

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A folder's files first, then its sub-folders (links to folders are not followed); an
// unreadable folder is passed over with a warning.
void find_fatbins(walk::Walker& walker, const std::string& dir, logging::Logger& logger, const CudaToolPaths& tools,
          std::vector<std::pair<std::string, std::vector<std::string>>>& out) {
  auto entries = walker.enter(dir);
  if (!entries) return;
  std::vector<std::string> folders;
  for (const walk::Entry& e : *entries) {
    if (e.kind == walk::Kind::Folder) {
      if (!e.link) folders.push_back(e.path);
      continue;
    }
    if (e.kind != walk::Kind::File) continue;  // devices and FIFOs are not read
    const std::string path = posixpath::join(dir, e.name);
    auto [is_fatbin, needed] = CudaAnalyser::is_cuda_fatbin(path, logger, tools);
    if (is_fatbin) out.emplace_back(path, std::move(needed));
  }
  for (const auto& f : folders) find_fatbins(walker, f, logger, tools, out);
}

}  // namespace

int main(const Options& args, logging::Logger& logger) {
  LOG_INFO(logger, "fennick start");
  const auto started = std::chrono::steady_clock::now();
  const std::string input = absolute(args.input);
  if (!is_regular_file(input)) {
    LOG_ERROR(logger, "invalid input path {}", input);
    return EXIT_BAD_INPUT;
  }
  // A file that is no readable ELF (empty, text, cut short) is bad input, not a host
  // without a fat binary.
  bool has_fatbin = false;
  try {
    has_fatbin = corvalent::has_fatbin_section(*corvalent::ElfFile::open(input));
  } catch (const std::exception& e) {
    LOG_ERROR(logger, "invalid input path {}: {}", input, e.what());
    return EXIT_BAD_INPUT;
  }
  // A host with a fat binary that the CUDA tool cannot read for want of the tool is no
  // host without one: the run fails rather than report nothing.
  if (has_fatbin) {
    const std::string& tool = CudaToolPaths::from_environment().objdump;
    if (support::which(tool).empty()) {
      LOG_ERROR(logger, "cuda object dump tool not found: {} (CUDA_TOOL_OBJDUMP or the search path). {} holds a fat binary",
                tool, input);
      return EXIT_MISSING_TOOL;
    }
  }
  const std::string symmap = absolute(args.symmap);
  if (!is_regular_file(symmap)) {
    LOG_ERROR(logger, "invalid symmap path {}", symmap);
    return EXIT_BAD_INPUT;
  }
  const std::string output = absolute(args.output);
  // The report is named after the input in the output folder; it may not replace an input.
  const std::string report = output + "/" + posixpath::basename(input) + std::string(FENNICK_ANALYSE_REPORT_NAME);
  if (auto conflict = pellam::find_output_conflict({{"--input", input}, {"--symmap", symmap}}, {{"report", report}})) {
    LOG_ERROR(logger, "{}", *conflict);
    return EXIT_BAD_INPUT;
  }
  std::error_code ec;
  fs::create_directories(output, ec);
  if (!fs::is_directory(output)) {
    LOG_ERROR(logger, "cannot create the output folder {}: {}", output,
              ec ? ec.message() : std::string("something else is there"));
    return EXIT_OUTPUT;
  }
  run_cuda_analyser(input, output, symmap, logger);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  LOG_INFO(logger, "fennick done in {} seconds", pyformat::float_repr(pyformat::py_round(seconds, 2)));
  return 0;
}

void run_cuda_analyser(const std::string& input_path, const std::string& output_path, const std::string& symmap_path,
                       logging::Logger& logger, const CudaToolPaths& tools) {
  LOG_INFO(logger, "running cuda analyser");
  CudaAnalyser analyser(input_path, symmap_path, logger, tools);
  CudaFatbinAnalyses result = analyser.analyse();
  if (!result.is_fatbin) {
    LOG_WARNING(logger, "file {} is not a fatbin.", input_path);
    return;
  }
  const std::string report = output_path + "/" + analyser.elf_file_name() + std::string(FENNICK_ANALYSE_REPORT_NAME);
  // A name made in the output folder: a link or a pipe found there is replaced.
  pellam::write_text(report, report_text(CudaAnalyser::generate_fatbin_report(result.fatbin, logger)),
                     {.replace_existing = true});
}

std::vector<std::pair<std::string, std::vector<std::string>>> identify_fatbins(const std::string& directory_path,
                                                                               logging::Logger& logger,
                                                                               const CudaToolPaths& tools) {
  LOG_INFO(logger, "identifying fatbins");
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  walk::Walker walker(directory_path, [&](const std::string& message) { LOG_WARNING(logger, "{}", message); });
  find_fatbins(walker, directory_path, logger, tools, out);
  return out;
}

}  // namespace fennick
