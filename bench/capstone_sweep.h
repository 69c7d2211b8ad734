// The reference of the disassembler benchmark: a plain capstone linear sweep over the bytes
// of every function symbol of an ELF, with the capstone architecture and mode the toolkit
// picks for that ELF and instruction details on (the disassembler needs them too). No
// pools, no tables, no records kept: an undecodable unit (2 bytes in Thumb, 4 elsewhere) is
// skipped. One handle and one instruction buffer serve every pass.
#pragma once

#include <capstone/capstone.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "bench/bench_support.h"

namespace bench {

class CapstoneSweep {
 public:
  struct Counts {
    size_t instructions = 0;
    size_t bytes = 0;
    size_t skipped = 0;  // undecodable units
  };

  // Throws std::runtime_error when capstone refuses the ELF's architecture.
  explicit CapstoneSweep(const LoadedElf& loaded) : loaded_(loaded) {
    const corvalent::ElfFileInfo& info = *loaded.info;
    if (cs_open(static_cast<cs_arch>(info.cs_arch().value_or(0)), static_cast<cs_mode>(info.cs_mode().value_or(0)),
                &handle_) != CS_ERR_OK)
      throw std::runtime_error("capstone refuses the architecture of " + info.path());
    cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
    unit_ = (info.cs_mode().value_or(0) & CS_MODE_THUMB) ? 2 : 4;
    insn_ = cs_malloc(handle_);
  }
  ~CapstoneSweep() {
    cs_free(insn_, 1);
    cs_close(&handle_);
  }
  CapstoneSweep(const CapstoneSweep&) = delete;
  CapstoneSweep& operator=(const CapstoneSweep&) = delete;

  // One pass over every function symbol.
  Counts run() {
    Counts c;
    const corvalent::ElfFileInfo& info = *loaded_.info;
    for (const auto& [addr, symbol] : loaded_.functions) {
      auto section = std::find_if(info.exec_sections().begin(), info.exec_sections().end(),
                                  [&](const corvalent::ExecSection& s) { return s.contains(addr); });
      if (section == info.exec_sections().end() || symbol.size == 0) continue;
      uint64_t end = std::min(addr + symbol.size, section->end + 1);
      const uint8_t* code = section->bytes.data() + (addr - section->begin);
      size_t left = end - addr;
      uint64_t address = addr;
      c.bytes += left;
      while (left > 0) {
        if (cs_disasm_iter(handle_, &code, &left, &address, insn_)) {
          ++c.instructions;
          continue;
        }
        size_t step = std::min(unit_, left);
        code += step, left -= step, address += step;
        ++c.skipped;
      }
    }
    return c;
  }

 private:
  const LoadedElf& loaded_;
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
  size_t unit_ = 4;
};

}  // namespace bench
