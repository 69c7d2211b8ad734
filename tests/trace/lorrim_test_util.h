// Helpers of the trace bundle validator's tests: trace rows written in the layout of the
// full trace CSV, bundle folders in a scratch directory, and a captured logger.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/csv.h"
#include "support/log.h"
#include "test_files.h"
#include "test_log.h"

namespace lorrim_test {

namespace fs = std::filesystem;

// One traced link. The defaults make the first link of context 0 of path "p".
struct Link {
  std::string path = "p_0";
  std::string idx = "0";
  std::string prev = " _ ";
  std::string from = "main";
  std::string to = "leaf";
  std::string prevc = "c0:_";
  std::string s1c = "c0:lorrim_flow_a64.elf";
  std::string s2c = "c0:lorrim_flow_a64.elf";
  std::string delta = "1";
  std::string cyc = "10";
  std::string from_addr;
  std::string to_addr;
};

// The full trace CSV's 23 columns, in the decoder's order with the assembly text last.
inline std::vector<std::string> full_columns(bool with_addresses = true) {
  std::vector<std::string> c = {"r.prev_name", "s1.name", "s2.name", "s1.container", "s1.long_name",
                                "s2.container", "s2.long_name", "r.dt", "r.delta_dt", "r.cyc",
                                "r.prev_container", "r.prev", "r.prev_delta_dt", "r.prev_cyc",
                                "r.ctx_switch", "r.is_lbl", "r.type", "r.path_ids", "r.link_idx"};
  if (with_addresses) {
    c.push_back("r.from_addr");
    c.push_back("r.to_addr");
  }
  c.push_back("r.core_num");
  c.push_back("r.asm");
  return c;
}

inline std::string trace_csv(const std::vector<Link>& links, bool with_addresses = true) {
  std::string text;
  std::vector<csv::Cell> header;
  for (const auto& c : full_columns(with_addresses)) header.emplace_back(c);
  text += csv::format_row(header);
  for (const Link& l : links) {
    std::vector<csv::Cell> row = {l.prev, l.from, l.to, l.s1c, l.from + "_long", l.s2c, l.to + "_long",
                                  std::string("100"), l.delta, l.cyc, l.prevc, l.prev + "_long",
                                  std::string("0"), std::string("0"), std::string("False"),
                                  std::string("False"), std::string("call"), l.path, l.idx};
    if (with_addresses) {
      row.emplace_back(l.from_addr);
      row.emplace_back(l.to_addr);
    }
    row.emplace_back(std::string("0"));
    row.emplace_back(std::string("nop\nnop"));
    text += csv::format_row(row);
  }
  return text;
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh scratch folder per test, removed afterwards.
struct Scratch {
  fs::path dir;
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() /
          ("lorrim_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
};

struct Capture : test_log::CapturedLogger {
  explicit Capture(const std::string& name = "test.lorrim") : CapturedLogger(name) {}
  std::vector<std::string> errors() const { return messages(logging::ERROR); }
  std::vector<std::string> all() const { return messages(logging::DEBUG); }
};

}  // namespace lorrim_test
