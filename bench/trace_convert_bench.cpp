// Benchmark of the trace outputs: a decoder CSV of many rows (records entering the
// functions of a real ELF, short traced ranges that repeat as a trace's do) converted into
// the full and lite trace CSVs, beside a plain CSV read and write of the same rows; and,
// with the stand-in decoder, a whole trace run of as many records (ELF discovery, analysis
// files, decoding, conversion), whose own part is its time less the time the decoder
// reports for its work in that run (the median over runs).
//   trace-convert-bench [--rows N] [--runs N] [--kestrum STAND_IN] ELF
// Prints rows per second of each and the result lines; exits 1 when the conversion takes
// more than 3 times the plain read and write, or the run's own part converts fewer than
// 300,000 records a second; 2 when it cannot run.
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>


#include "bench/bench_support.h"
#include "support/csv.h"
#include "symbols/utility_elf_symbols.h"
#include "trace/brenna.h"
#include "trace/brenna_phases.h"

namespace fs = std::filesystem;

namespace {

constexpr double BOUND = 3.0;
constexpr double RUN_RECORDS_PER_SECOND = 300000;

const char* const HEADER =
    "r.prev_name,s1.name,s2.name,s1.container,s1.long_name,s2.container,s2.long_name,r.dt,r.delta_dt,r.cyc,"
    "r.prev_container,r.prev,r.prev_delta_dt,r.prev_cyc,r.ctx_switch,r.is_lbl,r.type,r.path_ids,r.link_idx,"
    "r.from_addr,r.to_addr,r.core_num\r\n";

struct Function {
  std::string name;
  uint64_t start;
  uint64_t size;
};

// Reads every row and writes it again: the floor that any conversion stands on.
void plain_copy(const std::string& in_path, const std::string& out_path) {
  std::ifstream in(in_path, std::ios::binary);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  csv::Reader reader(in);
  std::string buf;
  while (auto row = reader.next()) {
    for (size_t i = 0; i < row->size(); ++i) {
      if (i) buf += ',';
      csv::append_minimal_field(buf, (*row)[i]);
    }
    buf += "\r\n";
    if (buf.size() >= (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 1000000;
  int runs = 3;
  std::string elf_path, kestrum;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc)
      rows = std::stoul(argv[++i]);
    else if (a == "--kestrum" && i + 1 < argc)
      kestrum = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::stoi(argv[++i]);
    else
      elf_path = a;
  }
  if (elf_path.empty()) {
    std::cerr << "usage: trace-convert-bench [--rows N] [--runs N] ELF\n";
    return 2;
  }
  try {
    std::string pattern = (fs::temp_directory_path() / "trace_convert_XXXXXX").string();
    const fs::path work = mkdtemp(pattern.data());
    setenv("CORVALENT_CACHE_DIR", (work / "cache").c_str(), 1);
    fs::create_directories(work / "elfs");
    fs::create_directories(work / "out");
    const std::string elf_name = fs::path(elf_path).filename().string();

    // The ELF's functions; the trace enters them round robin with ranges of 16 bytes.
    auto elf = corvalent::ElfFile::open(elf_path);
    if (!elf->symtab()) throw std::runtime_error("the ELF has no symbol table: " + elf_path);
    std::vector<Function> functions;
    for (const auto& s : elf->symbols(*elf->symtab()))
      if (s.type == 2 && s.size >= 16 && !s.name.empty() && functions.size() < 2000)
        functions.push_back({s.name, s.value & ~uint64_t{1}, s.size});
    if (functions.empty()) throw std::runtime_error("no functions in " + elf_path);
    std::string symmap = "name,long_name,start_address,size,namespace,container\r\n";
    for (const auto& f : functions)
      symmap += fmt::format("s_{},{},{},{},,{}\r\n", f.name, f.name, f.start, f.size, elf_name);
    std::ofstream((work / "app.symmap.csv").string(), std::ios::binary) << symmap;

    const std::string decoder = (work / "decoder.csv").string();
    {
      std::ofstream out(decoder, std::ios::binary);
      out << HEADER;
      std::string buf;
      for (size_t r = 0; r < rows; ++r) {
        const Function& f = functions[r % functions.size()];
        const Function& p = functions[(r + functions.size() - 1) % functions.size()];
        buf += fmt::format("{0},{1},{1},0:{2},{1},0:{2},{1},{3},1,{4},0:{2},{0},1,{4},0,0,call,0,{3},0x{5:x},0x{6:x},0\r\n",
                           p.name, f.name, elf_name, r + 1, 10 + r % 7, f.start, f.start + 15);
        if (buf.size() >= (1 << 20)) {
          out << buf;
          buf.clear();
        }
      }
      out << buf;
    }
    const double mb = static_cast<double>(fs::file_size(decoder)) / 1e6;

    std::ofstream((work / "cfg.yml").string()) << "kestrum: /bin/true\nbaremetal_trace: true\ntrasko:\n  elf_dirs: ["
                                               << (work / "elfs").string() << "]\n";
    logging::Logger& log = logging::get_logger("bench.brenna");
    log.set_level(logging::WARNING);
    std::vector<double> convert_times, plain_times;
    for (int run = 0; run < runs; ++run) {
      {
        bench::Stopwatch watch;
        plain_copy(decoder, (work / "out" / "plain.csv").string());
        plain_times.push_back(watch.seconds());
      }
      brenna::RunOptions o;
      o.config_path = (work / "cfg.yml").string();
      o.temp_dir = (work / "tmp").string();
      o.out_full = (work / "out" / "full").string();
      o.out_lite = (work / "out" / "lite").string();
      o.log = &log;
      brenna::TraceDataProcessor processor(o);
      fs::create_directories(o.out_full);
      fs::create_directories(o.out_lite);
      brenna::ELFProcInfo info;
      info.elf = corvalent::OpenedElf::open(elf_path);
      const utility::ArchAndMode am = utility::get_arch_and_mode(*info.elf.file);
      info.elf_arch = am.cs_arch.value_or(-1);
      info.elf_mode = am.cs_mode.value_or(-1);
      info.architecture = corvalent::supported_architecture(info.elf.file->machine_name());
      info.sym_path = (work / "app.symmap.csv").string();
      brenna::ElfInfos elf_infos;
      elf_infos.emplace(elf_name, info);
      brenna::load_symmaps(elf_infos);
      brenna::CountedMessages counted;
      {
        brenna::TraceTables tables(processor, elf_infos, counted);
        bench::Stopwatch watch;
        tables.generate_output_data("bench", decoder);
        convert_times.push_back(watch.seconds());
      }
      processor.cleanup();
    }
    // The whole run with the stand-in decoder: a trace of as many records, each entering
    // a function. The decoder reports the time its own work took inside that same run, so
    // the run's own part is what is left of the run's time (timing the decoder again on
    // its own would measure another run of a program whose time varies by a second).
    std::vector<double> run_times, decoder_times, own_times;
    size_t records = 0;
    if (!kestrum.empty()) {
      fs::create_directories(work / "bins");
      fs::copy_file(elf_path, work / "bins" / elf_name, fs::copy_options::overwrite_existing);
      {
        std::ofstream out((work / "run.ad").string(), std::ios::binary);
        std::string buf;
        for (size_t r = 0; r < rows; ++r) {
          buf += "CALL " + elf_name + " " + functions[r % functions.size()].name + "\n";
          if (buf.size() >= (1 << 20)) {
            out << buf;
            buf.clear();
          }
        }
        out << buf;
      }
      std::ofstream((work / "run.yml").string()) << "kestrum: " << kestrum
                                                 << "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: ["
                                                 << (work / "bins").string() << "]\n";
      const std::string time_file = (work / "decoder-time.txt").string();
      setenv("KESTRUM_STAND_IN_TIME", time_file.c_str(), 1);
      for (int run = 0; run < runs; ++run) {
        fs::remove_all(work / "run_tmp");
        fs::remove_all(work / "run_out");
        fs::remove(time_file);
        brenna::RunOptions o;
        o.config_path = (work / "run.yml").string();
        o.trace_file = (work / "run.ad").string();
        o.temp_dir = (work / "run_tmp").string();
        o.out_full = (work / "run_out" / "full").string();
        o.out_lite = (work / "run_out" / "lite").string();
        o.log = &log;
        bench::Stopwatch watch;
        if (brenna::process(o) != 0) throw std::runtime_error("the trace run failed");
        run_times.push_back(watch.seconds());
        // Every decoder process of the run adds its line.
        double decoding = 0;
        size_t lines = 0;
        std::ifstream in(time_file);
        for (double t; in >> t; ++lines) decoding += t;
        if (lines == 0) throw std::runtime_error("the stand-in decoder reported no time");
        decoder_times.push_back(decoding);
        own_times.push_back(run_times.back() - decoding);
      }
      unsetenv("KESTRUM_STAND_IN_TIME");
      std::ifstream full((work / "run_out" / "full" / "trace32_full_run.csv").string(), std::ios::binary);
      csv::Reader reader(full);
      while (reader.next()) ++records;
      if (records) --records;  // the header
    }

    const double convert = bench::median(convert_times);
    const double plain = bench::median(plain_times);
    const double ratio = convert / plain;
    std::cout << fmt::format("decoder csv: {} rows, {:.1f} MB, {} functions of {}\n", rows, mb, functions.size(),
                             elf_name);
    std::cout << fmt::format("conversion (full + lite): {:.3f} s, {:.0f} rows/s\n", convert, rows / convert);
    std::cout << fmt::format("plain csv read + write:   {:.3f} s, {:.0f} rows/s\n", plain, rows / plain);
    bool holds = ratio <= BOUND;
    std::cout << fmt::format("BENCH|trace convert {} rows|{:.3f} s ({:.0f} rows/s)|{:.3f} s plain csv read+write|{:.2f}|"
                             "ratio <= {}|{}\n",
                             rows, convert, rows / convert, plain, ratio, BOUND, holds ? "yes" : "no");
    if (!kestrum.empty()) {
      const double whole = bench::median(run_times);
      const double decoder_time = bench::median(decoder_times);
      const double own = bench::median(own_times);
      if (own <= 0) throw std::runtime_error("the decoder's reported time exceeds the whole run's");
      const double per_second = static_cast<double>(records) / own;
      const bool run_holds = records == rows && per_second >= RUN_RECORDS_PER_SECOND;
      std::cout << fmt::format("whole trace run: {:.3f} s, of it the stand-in decoder {:.3f} s; {} records\n", whole,
                               decoder_time, records);
      std::cout << fmt::format("BENCH|trace run {} records, own part|{:.3f} s ({:.0f} records/s)|{:.3f} s whole run less "
                               "{:.3f} s decoder|{:.0f}|records/s >= {:.0f}|{}\n",
                               rows, own, per_second, whole, decoder_time, per_second, RUN_RECORDS_PER_SECOND,
                               run_holds ? "yes" : "no");
      holds = holds && run_holds;
    }
    fs::remove_all(work);
    return holds ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "trace-convert-bench: " << e.what() << "\n";
    return 2;
  }
}
