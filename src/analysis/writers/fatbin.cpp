// The fatbin outputs of a CUDA host program: the fat binary's JSON report beside the
// host's symbol map and, for every cubin with a kernel linked to a host symbol, the
// cubin's symbol map, call graph and blocks table, written by a pool of workers.
#include "analysis/writers/writers.h"
#include "cuda/cubin_outputs.h"
#include "cuda/fennick.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/posixpath.h"
#include "support/thread_pool.h"

namespace corvalent {

namespace {

std::string before_at(const std::string& name) { return name.substr(0, name.find('@')); }

// The CUDA runtime library that provides the kernel launch function to any ELF of the
// dependency information, and the host's symbol of that function (without "@plt"); two
// empty texts when there is none.
std::pair<std::string, std::string> find_gpu_symbol(const RunContext& context) {
  for (const auto& [elf, imports] : context.deps_info())
    for (const auto& [import, library] : imports) {
      if (!library.starts_with("libcudart.so") || before_at(import) != "__cudaLaunchKernel") continue;
      for (const auto& [addr, symbol] : context.symbol_manager().elf_symbols()) {
        std::vector<ELFSymbolPtr> names{symbol};
        names.insert(names.end(), symbol->aliases().begin(), symbol->aliases().end());
        for (const auto& s : names) {
          if (before_at(s->name()) != "__cudaLaunchKernel") continue;
          std::string name = s->name();
          if (name.ends_with("@plt")) name.resize(name.size() - 4);
          return {library, name};
        }
      }
    }
  return {"", ""};
}

}  // namespace

void write_fatbin_outputs(const RunContext& context, const std::string& out_fatbin_file,
                          const std::string& out_sym_map_file, const std::string& out_plot_file) {
  logging::Logger& log = context.logger();
  LOG_INFO(log, "generating fatbin file");
  if (out_sym_map_file.empty() || !pellam::Path::exists(out_sym_map_file)) {
    LOG_ERROR(log, "failed to generate fatbin file because of missing symmap file");
    return;
  }
  if (out_plot_file.empty() || !pellam::Path::exists(out_plot_file)) {
    LOG_ERROR(log, "failed to generate fatbin file because of missing callgraph file");
    return;
  }
  LOG_INFO(log, "creating cuda analyser");
  // The tools as the environment names them now, as for the fatbin test of the ELF facts.
  fennick::CudaAnalyser analyser(context.elf_file_path(), out_sym_map_file, log, fennick::CudaToolPaths::locate());
  LOG_INFO(log, "analysing fatbin");
  fennick::CudaFatbinAnalyses analyses = analyser.analyse();
  if (!analyses.is_fatbin) return;
  LOG_INFO(log, "generating fatbin report");
  pellam::write_text(out_fatbin_file,
                     fennick::report_text(fennick::CudaAnalyser::generate_fatbin_report(analyses.fatbin, log)),
                     {.replace_existing = true});

  const std::string symmaps_parent_dir = posixpath::dirname(out_sym_map_file);
  std::vector<const fennick::CudaCubin*> relevant_cubins;
  for (const auto& cubin : analyses.fatbin.cubins)
    if (cubin.has_linked_kernel()) relevant_cubins.push_back(&cubin);
  const auto [gpu_runtime_lib, gpu_entry_function] = find_gpu_symbol(context);
  if (!gpu_runtime_lib.empty() && !gpu_entry_function.empty()) {
    LOG_INFO(log, "gpu_runtime_lib: {}", gpu_runtime_lib);
    LOG_INFO(log, "gpu_entry_function: {}", gpu_entry_function);
  }
  support::ThreadPool pool(support::default_worker_count());  // at least one worker
  LOG_INFO(log, "generating cubin data");
  std::vector<std::future<void>> jobs;
  for (const fennick::CudaCubin* cubin : relevant_cubins)
    jobs.push_back(pool.submit([&, cubin] {
      fennick::generate_cubin_data(*cubin, symmaps_parent_dir, symmaps_parent_dir,
                                   fennick::cubin_output_path(symmaps_parent_dir, cubin->name, ".blocks.csv"),
                                   gpu_runtime_lib, gpu_entry_function, log);
    }));
  // One cubin's failure is that cubin's alone; it is named, and the others go on.
  for (size_t i = 0; i < jobs.size(); ++i) {
    try {
      jobs[i].get();
    } catch (const std::exception& e) {
      LOG_WARNING(log, "cubin data of {} could not be generated: {}", relevant_cubins[i]->name, e.what());
    }
  }
}

}  // namespace corvalent
