// The trace-decoding half of the run object, as far as the phase driver needs it today:
// the trace path and name, the symbol tables read back from the symbol maps, and the
// copies of the per-ELF files into the output folders. The decoder run and the per-trace
// CSV outputs are not built yet: a run that processes traces stops there with a clear
// error once the ELFs and their analysis files are prepared.
#include <filesystem>

#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/posixpath.h"
#include "trace/brenna.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

std::optional<std::pair<std::string, std::string>> TraceDataProcessor::_get_trace_paths(
    const std::string& trace_file, const std::string& temp_dir, bool coresight_trace, logging::Logger& log) {
  if (trace_file.empty()) return std::make_pair(std::string(), std::string());
  if (Path::is_s3(trace_file)) {
    if (coresight_trace)
      throw std::runtime_error("object-storage CoreSight captures are not available yet: " + trace_file);
    Path::makedirs(temp_dir);
    auto file = pellam::to_file(trace_file);
    const std::string local = pellam::download_file_s3(std::get<pellam::S3File>(*file), temp_dir, "", &log).path;
    return std::make_pair(local, _get_filename(local, true));
  }
  if (coresight_trace) {
    // The capture is named after the folder that holds the trace file.
    std::string folder = trace_file;
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "" : folder.substr(0, slash);
    while (folder.ends_with("/")) folder.pop_back();
    return std::make_pair(trace_file, _get_filename(folder));
  }
  return std::make_pair(trace_file, _get_filename(trace_file, true));
}

std::vector<std::tuple<int, std::string, std::string>> TraceDataProcessor::_process_trace_data() {
  ensure_live();
  throw std::runtime_error("trace decoding is not available yet: the ELF files and their analysis files are in " +
                           _get_temp_dir() + " (keep them with keep_temp)");
}

void TraceDataProcessor::_load_symmaps() {
  ensure_live();
  for (auto it = _elf_infos.begin(); it != _elf_infos.end(); ++it) {
    ELFProcInfo& info = it.value();
    if (info.sym_path.empty() || !Path::exists(info.sym_path)) continue;
    auto rows = csv::parse(pellam::read_text(info.sym_path));
    if (rows.empty() || rows[0].size() < 2 || rows[0][0] != "name" || rows[0][1] != "long_name")
      throw std::runtime_error("invalid header: " + info.sym_path);
    info.symbols.clear();
    for (size_t i = 1; i < rows.size(); ++i)
      if (rows[i].size() >= 2) info.symbols[rows[i][1]] = rows[i][0];
  }
}

void TraceDataProcessor::_generate_output_data(const std::string& trace_name, const std::string& trace_csv) {
  ensure_live();
  throw std::runtime_error("trace outputs are not available yet: " + trace_name + " from " + trace_csv);
}

void TraceDataProcessor::_copy_files_in_target_dirs() const {
  ensure_live();
  for (const std::string* out : {&_out_lite, &_out_full}) {
    if (out->empty()) continue;
    const std::string symbols = Path::join(*out, {"symbols"}).value();
    Path::makedirs(symbols);
    for (const auto& [name, info] : _elf_infos) {
      std::vector<std::string> sources;
      if (_analyse)
        for (const auto* p : {&info.sym_path, &info.dot_path, &info.var_path, &info.seg_path, &info.blc_path})
          sources.push_back(*p);
      if (_out_elfs) sources.push_back(info.elf_path);
      for (const auto& source : sources) {
        if (source.empty()) continue;
        const std::string destination = Path::join(symbols, {posixpath::basename(source)}).value();
        if (Path::exists(destination)) continue;
        pellam::copy_file(source, destination);
      }
    }
  }
}

}  // namespace brenna
