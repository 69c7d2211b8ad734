// A hand-made trace root for the scanner's tests: two usable projects with TRACE32 and
// CoreSight bundles, and folders that the scan must drop.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/log.h"
#include "test_files.h"
#include "test_log.h"

namespace scan_test {

namespace fs = std::filesystem;

struct Scratch : test_files::ScratchDir {
  Scratch() : ScratchDir("scan_test_") {}
  // A file that the ELF test accepts: the ELF magic and a few bytes.
  std::string elf(const std::string& name) const { return write(name, std::string("\x7f" "ELF\x01\x01\x01", 7)); }
  void dir(const std::string& name) const { fs::create_directories(root / name); }
};

// Layout under "<scratch>/root":
//   P1/1.0/arm64: Bins/a.elf, Bins/sub/b.elf, Bins/.cache/c.elf (skipped), Bins/readme.txt;
//     config.ini (aarch64, not bare-metal);
//     Data/B1: TRACE32 with all three QNX dumps and a task map folder; traces T1 (two ".ad"),
//       T2 (no trace file: dropped), and a stray ".ad" directly in traces/;
//     Data/B2: CoreSight, traces C1 and C2 holding capture folders;
//     Data/B3: one dump only (dropped: inconsistent maps); Data/B4: no traces (dropped).
//   P1/2.0/arm64: Bins only (dropped, and with it the version).
//   P2/v1/tricore: Bins/t.elf, Data/B/traces/T/t.ad, config.ini bare-metal.
//   P3/v/a: no ELF under Bins (dropped, and with it P3).
inline std::string make_trace_root(const Scratch& s) {
  const std::string a = "root/P1/1.0/arm64/";
  s.elf(a + "Bins/a.elf");
  s.elf(a + "Bins/sub/b.elf");
  s.elf(a + "Bins/.cache/c.elf");
  s.write(a + "Bins/readme.txt", "not an elf");
  s.write(a + "config.ini", "[trace]\nArchitecture = aarch64\nBaremetal = no\n");
  s.write(a + "Data/B1/proc/target_qnx_tasks.txt", "tasks");
  s.write(a + "Data/B1/proc/target_processes.pmap.txt", "pmap");
  s.write(a + "Data/B1/proc/target_processes.mappings.txt", "mappings");
  s.write(a + "Data/B1/tasks/tasks.txt", "1\n");
  s.write(a + "Data/B1/tasks/task_maps_0x1A.txt", "map\n");
  s.write(a + "Data/B1/traces/T1/run1.ad", std::string(2048, 'x'));
  s.write(a + "Data/B1/traces/T1/run2.ad", std::string(1024, 'y'));
  s.write(a + "Data/B1/traces/T1/notes.txt", "ignored");
  s.write(a + "Data/B1/traces/T2/notes.AD", "upper-case extension: no trace file");
  s.write(a + "Data/B1/traces/stray.ad", "at the root");
  s.write(a + "Data/B2/traces/C1/cap/cstrace.bin", std::string(100, 'c'));
  s.write(a + "Data/B2/traces/C2/cap/cstrace.bin", std::string(10, 'c'));
  s.write(a + "Data/B3/proc/target_qnx_tasks.txt", "tasks");
  s.write(a + "Data/B3/traces/T/t.ad", "t");
  s.dir(a + "Data/B4/traces");
  s.elf("root/P1/2.0/arm64/Bins/a.elf");
  s.elf("root/P2/v1/tricore/Bins/t.elf");
  s.write("root/P2/v1/tricore/Data/B/traces/T/t.ad", "t");
  s.write("root/P2/v1/tricore/config.ini", "[DEFAULT]\nbare = on\n[trace]\nBaremetal = %(bare)s\n");
  s.write("root/P3/v/a/Bins/readme.txt", "text");
  s.write("root/P3/v/a/Data/B/traces/T/t.ad", "t");
  s.write("root/notes.txt", "a plain file in the root");
  return s.path("root");
}

// A program run through the shell with `args` as written, standard error joined to its
// output: the exit status (-1 when it did not exit) and everything it printed.
struct CliRun {
  int status;
  std::string out;
};

inline CliRun run_cli(const std::string& program, const std::string& args) {
  const std::string cmd = program + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

struct Capture : test_log::CapturedLogger {
  explicit Capture(const std::string& name = "brenna_scan") : CapturedLogger(name) {}
};

}  // namespace scan_test
