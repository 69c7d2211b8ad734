// Preparing the ELFs of a run: their working copies in the run's "elfs" folder (the found
// file's bytes, read on through the found file's record, or a stripped build given its
// symbol table back from a debug build or a linker map, opened once when made), and their
// analysis files: which kinds a run wants, the content-keyed cache ("slicer" and "cfg"
// folders of an ELF's cache folder), the main analysis for the kinds that must be made, and
// the generation of all ELFs one by one or on a pool of workers.
//
// The cache entry of a kind is "<slicer folder>/<S><suffix>", S standing for the ELF's
// content, the architecture, the function filter and the build. The CFG entry
// is the file under which the analysis itself stores the ELF's CFG (the same naming
// function, utility::gen_cfg_file): while it exists the analysis reuses it. An ELF that
// the analysis reads without the CFG engine has no CFG, so its entries alone decide.
// Entries are written under a temporary name and renamed, each with the digest of its
// bytes beside it ("<entry>.xxh128"); an entry that no longer holds those bytes (edited or
// damaged since) is made again, never used. A local entry is opened once, never through a
// link nor as a pipe or device, and checked against its digest before a byte of it is
// copied: the copy comes from the same opened file, so what was checked is what is used.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "analysis/run_context.h"
#include "driver/process.h"
#include "core/constants.h"
#include "elfkit/varnock.h"
#include "core/elf_file.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/text.h"
#include "support/thread_pool.h"
#include "support/utility_cache.h"
#include "core/utility_elf.h"
#include "trace/brenna.h"
#include "trace/rimbault.h"
#include "trace/brenna_files.h"
#include "trace/brenna_phases.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;
using files::LocalCopy;

const SlicerKind SLICER_KINDS[4] = {
    {"sym", ".sym", ".symmap.csv"},
    {"dot", ".dot", ".callgraph.dot"},
    {"var", ".var", ".vars.csv"},
    {"seg", ".seg", ".segments.csv"},
};

namespace {

enum Kind { SYM, DOT, VAR, SEG, KINDS };

// Where the digest of a cache entry's bytes is kept.
std::string digest_path_of(const std::string& entry) { return entry + ".xxh128"; }

// The digest recorded beside an entry; empty when there is none or it is not the user's own.
std::string recorded_digest(const std::string& entry) {
  const std::string path = digest_path_of(entry);
  try {
    if (Path::is_s3(path)) return std::string(text::strip(pellam::read_text(path, 256)));
    auto opened = utility::CacheEntry::open(path);
    if (!opened || opened->size() > 256) return "";
    return std::string(text::strip(opened->read(0, 256).value_or("")));
  } catch (const std::exception&) {
    return "";
  }
}

// Stores a made file as a cache entry, and then its digest: a local entry appears
// complete or not at all, and one stored without its digest counts as absent. Neither is
// left writable by anyone else, whatever the umask: readers would refuse them.
void store_cache_entry(const std::string& file, const std::string& entry) {
  pellam::copy_file(file, entry);
  // Whatever is planted at the digest's name (a link, a pipe) is replaced, never written through.
  pellam::write_text(digest_path_of(entry), utility::hash_file_xxh128(file) + "\n", {.replace_existing = true});
  if (!Path::is_s3(entry))
    for (const std::string& made : {entry, digest_path_of(entry)}) {
      struct stat st {};
      if (::stat(made.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        ::chmod(made.c_str(), st.st_mode & 07755);
    }
}

// Why a cache entry was not taken: `opened` false when the entry itself was refused (a
// link, a pipe, another owner's; logged at debug), true when its bytes are not those its
// digest names.
struct NotTaken {
  bool opened = false;
  std::string why;
};

// Copies a cache entry to `file` and returns nothing when its bytes are those its digest
// names; otherwise leaves nothing at `file` and says why. A local entry is checked before
// anything is copied, and copied from the file that was checked.
std::optional<NotTaken> take_cache_entry(const std::string& entry, const std::string& file) {
  const std::string recorded = recorded_digest(entry);
  if (Path::is_s3(entry)) {
    pellam::copy_file(entry, file);
    if (!recorded.empty() && recorded == utility::hash_file_xxh128(file)) return std::nullopt;
    std::error_code ec;
    fs::remove(file, ec);
    return NotTaken{true, "its bytes are not those stored"};
  }
  std::string refused;
  auto opened = utility::CacheEntry::open(entry, &refused);
  if (!opened) return NotTaken{false, refused.empty() ? "absent" : refused};
  if (recorded.empty()) return NotTaken{true, "its bytes are not those stored"};
  if (opened->digest() != recorded) return NotTaken{true, "its bytes are not those stored"};
  if (opened->copy_to(file) == recorded) return std::nullopt;
  std::error_code ec;
  fs::remove(file, ec);
  return NotTaken{true, "its bytes changed while it was copied"};
}

// Thrown into work items that were not started when an earlier item failed.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

// Writes the bytes of an opened ELF to `target`, published whole.
void write_copy(const corvalent::OpenedElf& elf, const std::string& target, logging::Logger& log) {
  LOG_INFO(log, "Copy. From: {}. To: {}", elf.path, target);
  const std::span<const uint8_t> bytes = elf.file->bytes();
  pellam::OutputStream out(target, {.gzip = false});
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
}

// Gives the stripped build its symbol table back from a linker map; false (and nothing
// at `target`) when the map cannot give it.
bool generate_with_map(const TraceDataProcessor& run, const ELFProcInfo& info, const std::string& target) {
  try {
    LocalCopy map(info.map_path, &run.logger());
    varnock::generate_with_map_file(*info.stripped->file, map.path(), target, run.varnock_logger());
  } catch (const corvalent::CorvalentException& e) {
    LOG_WARNING(run.logger(), "{}", e.message);
  }
  if (fs::is_regular_file(target)) return true;
  std::error_code ec;
  fs::remove(target, ec);
  return false;
}

}  // namespace

ElfInfos copy_elf_files_to_temp(const TraceDataProcessor& run, const trasko::ProcessResult& task_maps) {
  logging::Logger& log = run.logger();
  const std::string elfs = run.elfs_temp_dir();
  ElfInfos elf_infos = scan_elf_directories(run, task_maps);
  // The "elfs" folder is the run's own, made fresh: nothing of an earlier run is there.
  for (auto it = elf_infos.begin(); it != elf_infos.end(); ++it) {
    const std::string& name = it->first;
    ELFProcInfo& info = it.value();
    const std::string target = posixpath::join(elfs, name);
    // The working copy is the found file itself, or a new file opened and hashed once.
    const corvalent::OpenedElf* same = nullptr;
    if (info.stripped && info.non_stripped) {
      LOG_INFO(log, "varnock: {} (stripped + non-stripped)", name);
      varnock::generate_with_debug_elf(*info.stripped->file, *info.non_stripped->file, target, run.varnock_logger());
      info.debug = info.non_stripped;
    } else if (info.stripped && !info.map_path.empty()) {
      LOG_INFO(log, "varnock: {} (stripped + map)", name);
      if (!generate_with_map(run, info, target)) {
        // A map the reader cannot take costs that ELF its names, not the whole run.
        info.without_symbols =
            "unreadable map: " + info.map_path + ". stripped elf used as it is: " + info.stripped->path;
        LOG_WARNING(log, "{}. the map reader takes maps with an image summary, a module summary and a symbol "
                         "table; going on without the symbols of {}",
                    info.without_symbols, name);
        same = &*info.stripped;
      }
    } else if (info.non_stripped) {
      LOG_INFO(log, "copying: {} (non-stripped)", name);
      same = &*info.non_stripped;
    } else if (info.stripped) {
      LOG_INFO(log, "copying: {} (stripped)", name);
      same = &*info.stripped;
    } else {
      throw std::runtime_error("no elf file for " + name);
    }
    if (same) write_copy(*same, target, log);
    if (!fs::is_regular_file(target)) throw std::runtime_error("failed to create temp file: " + name);
    if (same) {
      info.elf = corvalent::OpenedElf{target, same->file, same->digest};
    } else {
      std::optional<corvalent::OpenedElf> made = open_elf(run, target);
      if (!made) throw std::runtime_error("failed to create temp file: " + name);
      info.elf = std::move(*made);
    }
    info.engine = info.architecture &&
                  corvalent::RunContext::uses_engine(*info.architecture,
                                                     info.elf.file->e_type() == corvalent::elf::ET_REL,
                                                     run.options().analyser.use_angr);
  }
  return elf_infos;
}

bool cache_entry_is_sound(const std::string& entry, logging::Logger& log) {
  if (!Path::exists(entry)) return false;
  const std::string recorded = recorded_digest(entry);
  if (recorded.empty()) return false;
  if (Path::is_s3(entry)) {
    LocalCopy local(entry, &log);
    return recorded == utility::hash_file_xxh128(local.path());
  }
  std::string refused;
  auto opened = utility::CacheEntry::open(entry, &refused);
  if (!opened) {
    LOG_DEBUG(log, "cache entry {}: {}", entry, refused);
    return false;
  }
  return opened->digest() == recorded;
}

CacheNames cache_names(const ELFProcInfo& info, const std::string& architecture, bool filter_functions) {
  CacheNames n;
  n.cache = info.cache_path && !info.cache_path->empty() ? *info.cache_path : utility::get_cache_dir(info.elf.path);
  n.slicer_dir = Path::join(n.cache, {"slicer"}).value();
  n.cfg_dir = Path::join(n.cache, {"cfg"}).value();
  // An analysis that also reads a debug build (its source lines) is named by both.
  const std::string content =
      info.debug ? utility::hash_text_xxh128(info.elf.digest + " " + info.debug->digest) : info.elf.digest;
  n.key = utility::gen_slicer_file_from_hash(content, architecture, filter_functions);
  const bool gen_symbols = info.engine && utility::is_stripped(*info.elf.file);
  n.cfg_name = utility::gen_cfg_file(info.elf.digest, gen_symbols);
  return n;
}

std::pair<std::string, ELFProcInfo> generate_slicer_files(const TraceDataProcessor& run,
                                                          const std::pair<std::string, ELFProcInfo>& id_info) {
  const std::string& name = id_info.first;
  const ELFProcInfo& info = id_info.second;
  const RunOptions& options = run.options();
  // The analysis takes the architecture's own name ("arm" and "cortexm" mean Cortex-M),
  // and the cache key is that name, so that every spelling finds one entry.
  const std::string architecture = rimbault::facts_architecture(run.config().architecture);
  const bool analyse = options.analyse;
  const bool wants_full = !run.out_full().empty();
  logging::Logger& log = run.logger();
  try {
    const CacheNames names = cache_names(info, architecture, options.analyser.filter_functions);
    const std::string& cache = names.cache;
    const std::string& slicer_dir = names.slicer_dir;
    const std::string& cfg_dir = names.cfg_dir;
    const std::string& key = names.key;
    const bool engine = info.engine;
    const std::string& cfg_name = names.cfg_name;
    LOG_INFO(log, "using cache: {}", cache);
    LOG_INFO(log, "generate slicer files: {}. hash: {}", name, key);
    LOG_INFO(log, "generate cfg files: {}. hash: {}", name, cfg_name);
    std::string entries[KINDS];
    for (int k = 0; k < KINDS; ++k) entries[k] = slicer_dir + "/" + key + SLICER_KINDS[k].cache_suffix;
    const std::string cfg_entry = cfg_dir + "/" + cfg_name;
    // The cache only saves work: a folder the run cannot write (a read-only `.cache/` beside
    // the ELFs) leaves the files made and not kept, entries there still read.
    bool writable = true;
    try {
      Path::makedirs(slicer_dir);
      Path::makedirs(cfg_dir);
      if (!Path::is_s3(slicer_dir))
        writable = ::access(slicer_dir.c_str(), W_OK) == 0 && ::access(cfg_dir.c_str(), W_OK) == 0;
    } catch (const std::exception&) {
      writable = false;
    }
    if (!writable) LOG_WARNING(log, "cache folder {} cannot be written: the analysis files of {} are not kept", cache, name);
    if (writable && (options.recache || options.recache_lite)) {
      for (const auto& e : entries) {
        if (Path::exists(e)) Path::rm(e);
        if (Path::exists(digest_path_of(e))) Path::rm(digest_path_of(e));
      }
      if (options.recache && Path::exists(cfg_entry)) Path::rm(cfg_entry);
    }
    const std::string base = posixpath::join(run.symbols_temp_dir(), name);
    // The variables table is written only by an analysis with the CFG engine.
    const bool wants_var = analyse && (wants_full || !options.process_traces);
    std::string temp[KINDS];
    temp[SYM] = base + SLICER_KINDS[SYM].temp_suffix;
    if (analyse) temp[DOT] = base + SLICER_KINDS[DOT].temp_suffix;
    if (wants_var && engine) temp[VAR] = base + SLICER_KINDS[VAR].temp_suffix;
    if (analyse && wants_full) temp[SEG] = base + SLICER_KINDS[SEG].temp_suffix;
    if (wants_var && !engine)
      LOG_DEBUG(log, "var: not made without the CFG engine: {}", name);

    bool gen_cfg = false;
    if (engine && writable) {
      gen_cfg = !Path::exists(cfg_entry);
      if (!gen_cfg) LOG_DEBUG(log, " exists: {}", cfg_entry);
    }
    // The "symbols" folder is the run's own, made fresh: a kind is taken from the cache or made.
    auto should_generate_file = [&](const std::string& file, const std::string& cache_file, const char* kind) {
      if (file.empty()) return false;
      if (!gen_cfg && Path::exists(cache_file)) {
        // An entry edited or damaged since it was stored is made again, never used; one
        // refused as it is (a link, a pipe, another owner's) is a plain miss.
        const std::optional<NotTaken> not_taken = take_cache_entry(cache_file, file);
        if (!not_taken) {
          LOG_DEBUG(log, "{} cached: {}", kind, file);
          return false;
        }
        if (not_taken->opened)
          LOG_WARNING(log, "ignoring damaged cache entry: {}. {}", cache_file, not_taken->why);
        else
          LOG_DEBUG(log, "cache entry {}: {}", cache_file, not_taken->why);
      }
      return true;
    };
    bool make[KINDS] = {};
    std::string types;
    for (int k = 0; k < KINDS; ++k) {
      make[k] = should_generate_file(temp[k], entries[k], SLICER_KINDS[k].text);
      if (make[k]) types += (types.empty() ? "" : ", ") + std::string(SLICER_KINDS[k].text);
    }
    if (!types.empty()) {
      LOG_INFO(log, "generating: {}. types: {}. name: {}", key, types, name);
      corvalent::ProcessOptions po;
      po.analyser = options.analyser;
      // The analysis reads the ELF as the run opened it, with the run's choice of the
      // engine (the analysis's own rule, applied where the ELF was prepared).
      po.analyser.elf_file_path = info.elf.path;
      po.analyser.opened_elf = std::make_shared<const corvalent::OpenedElf>(info.elf);
      if (info.debug) {
        po.analyser.elf_debug_file_path = info.debug->path;
        po.analyser.opened_debug_elf = std::make_shared<const corvalent::OpenedElf>(*info.debug);
      }
      po.analyser.use_angr = engine;
      if (info.architecture) po.analyser.provided_architecture = std::string(corvalent::to_string(*info.architecture));
      po.analyser.dump_cfg = gen_cfg;
      po.analyser.cfg_dir = cfg_dir;
      po.segments = make[SEG] ? temp[SEG] : "";
      po.out_sym_map_file = make[SYM] ? temp[SYM] : "";
      po.out_plot_file = make[DOT] ? temp[DOT] : "";
      po.out_vars_file = make[VAR] ? temp[VAR] : "";
      po.log = &run.slicer_logger();
      run.analyse(po);
      for (int k = 0; k < KINDS; ++k)
        if (make[k] && !Path::exists(temp[k]))
          throw std::runtime_error(std::string("failed to generate ") + SLICER_KINDS[k].text + ": " + temp[k]);
      for (int k = 0; k < KINDS; ++k)
        if (make[k] && writable) store_cache_entry(temp[k], entries[k]);
    }
    ELFProcInfo made = info;
    made.sym_path = temp[SYM];
    made.dot_path = temp[DOT];
    made.var_path = temp[VAR];
    made.seg_path = temp[SEG];
    return {name, std::move(made)};
  } catch (const trasko::ExitRequest&) {
    throw;
  } catch (const corvalent::CorvalentException& e) {
    if (e.error_code == corvalent::CorvalentError::ELF_STRIPPED) {
      // A stripped ELF without a debug build or a map (a system library, say) costs its
      // names, not the run: its symbol map is empty and its records keep their long names.
      ELFProcInfo made = info;
      const std::string why = "stripped elf without a debug build or a map: " + info.elf.path;
      LOG_WARNING(log, "{}. going on without the symbols of {}", why, name);
      // The first reason stands: a map that could not be read says more than this.
      if (made.without_symbols.empty()) made.without_symbols = why;
      made.sym_path = posixpath::join(run.symbols_temp_dir(), name) + SLICER_KINDS[SYM].temp_suffix;
      pellam::write_text(made.sym_path, "name,long_name,start_address,size,namespace,container\r\n");
      return {name, std::move(made)};
    }
    LOG_ERROR(log, "{}", e.message);
    throw trasko::ExitRequest(e.message, e.exit_status());
  } catch (const std::exception& e) {
    LOG_ERROR(log, "{}", failure_report(std::current_exception(), "analysis files of " + name));
    std::throw_with_nested(std::runtime_error(std::string("Failed generating symmap and dot files. Error: ") + e.what()));
  }
}

void generate_all_slicer_files(const TraceDataProcessor& run, ElfInfos& elf_infos) {
  if (elf_infos.empty()) return;
  const int jobs = run.options().jobs;
  const size_t count = elf_infos.size();
  std::optional<size_t> limit;
  if (jobs > 0) limit = std::min(count, static_cast<size_t>(jobs));
  std::vector<std::pair<std::string, ELFProcInfo>> work(elf_infos.begin(), elf_infos.end());
  auto store = [&](std::pair<std::string, ELFProcInfo>&& result) {
    auto it = elf_infos.find(result.first);
    if (it == elf_infos.end()) throw std::runtime_error("analysis files for an unknown elf: " + result.first);
    it.value() = std::move(result.second);
  };
  if (count >= 2 && (!limit || *limit > 1)) {
    std::atomic<bool> cancelled{false};
    std::vector<std::future<std::pair<std::string, ELFProcInfo>>> results;
    {
      support::ThreadPool pool(limit ? static_cast<unsigned>(*limit) : support::available_cpu_count());
      for (const auto& item : work)
        results.push_back(pool.submit([&run, &item, &cancelled] {
          if (cancelled) throw Cancelled();
          return generate_slicer_files(run, item);
        }));
      std::exception_ptr failure;
      for (auto& r : results) {
        if (failure) {
          r.wait();
          continue;
        }
        try {
          store(r.get());
        } catch (...) {
          failure = std::current_exception();
          cancelled = true;
        }
      }
      if (failure) std::rethrow_exception(failure);
    }
  } else {
    for (const auto& item : work) store(generate_slicer_files(run, item));
  }
  for (const auto& [name, info] : elf_infos)
    if (info.sym_path.empty() || (run.options().analyse && info.dot_path.empty() && info.without_symbols.empty()))
      throw std::runtime_error("failed to generate slicer files for: " + name);
}

void copy_elfs_symmaps(const TraceDataProcessor& run, const ElfInfos& elf_infos) {
  const std::string elfs = posixpath::normpath(run.elfs_temp_dir());
  for (const auto& [name, info] : elf_infos) {
    const std::string& source = info.sym_path;
    const std::string destination = posixpath::join(elfs, posixpath::basename(source));
    pellam::copy_file(source, destination);
  }
}

}  // namespace brenna
