// Test equipment: a stand-in for the CUDA disassembler's basic-block graph,
// "nvdisasm -bbcfg -poff <cubin>". Our cubins carry made-up 16-byte instructions (byte 0
// the opcode, byte 1 a register, bytes 2-3 a branch target offset):
//   01 MOV  02 IADD3  03 BRA target  04 @P0 BRA target  05 EXIT  06 ST.E  07 RET
// The graph has one subgraph per STT_FUNC symbol; a function's first block is named after
// it, its later blocks "<function>.L_x_<k>" (k counted per function); labels read
// "{<block>:\l<offset>:  <instruction> ;\l...}" with record characters escaped.
// With CUDA_STAND_IN_DOT_DIR set and "<dir>/<cubin>.dot" present, that file is printed
// instead.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "core/elf_file.h"
#include "stand_in_common.h"

namespace {

// Both offset and target count bytes from the function's start. The target is decoded for each
// opcode but only read for 3 and 4.
struct Insn {
  uint64_t offset;
  uint8_t op;
  uint8_t reg;
  uint64_t target;
};

std::string text_of(const Insn& i) {
  char buf[64];
  switch (i.op) {
    case 1: std::snprintf(buf, sizeof buf, "MOV R%u, c[0x0][0x28]", i.reg); break;
    case 2: std::snprintf(buf, sizeof buf, "IADD3 R%u, R%u, 0x1, RZ", i.reg, i.reg); break;
    case 3: std::snprintf(buf, sizeof buf, "BRA 0x%llx", (unsigned long long)i.target); break;
    case 4: std::snprintf(buf, sizeof buf, "@P0 BRA 0x%llx", (unsigned long long)i.target); break;
    case 5: return "EXIT";
    case 6: std::snprintf(buf, sizeof buf, "ST.E [R%u.64], R5", i.reg); break;
    case 7: return "RET.REL.NODEC R20 0x0";
    default: return "NOP";
  }
  return buf;
}

// Keeps names and instruction text from being read as record fields or ending the quoted DOT
// string. Callers add the \l line breaks after escaping.
std::string escape_record(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("[]{}<>|").find(c) != std::string_view::npos) out += '\\';
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

void function_graph(const std::string& fn, std::span<const uint8_t> code, std::ostream& out) {
  std::vector<Insn> insns;
  // A tail shorter than 16 bytes is dropped. The target is little-endian: bytes 0x20 0x01 give
  // 0x120.
  for (size_t at = 0; at + 16 <= code.size(); at += 16)
    insns.push_back({at, code[at], code[at + 1], uint64_t(code[at + 2]) | uint64_t(code[at + 3]) << 8});
  // Offset 0 is a leader even when there is no code, so the function gets at least the block that
  // carries its name.
  std::set<uint64_t> leaders{0};
  for (size_t k = 0; k < insns.size(); ++k) {
    const Insn& i = insns[k];
    if (i.op == 3 || i.op == 4) leaders.insert(i.target);
    // The instruction after a control transfer starts a block, including the one after a
    // conditional branch, which is its fall-through path.
    if ((i.op >= 3 && i.op <= 5) || i.op == 7)
      if (k + 1 < insns.size()) leaders.insert(insns[k + 1].offset);
  }
  std::map<uint64_t, std::string> names;
  size_t k = 0;
  // The set iterates in ascending order, so numbers follow address: leaders 0, 0x20, 0x30 become
  // f, f.L_x_0, f.L_x_1.
  for (uint64_t l : leaders) names[l] = l == 0 ? fn : fn + ".L_x_" + std::to_string(k++);
  out << "    subgraph \"cluster_" << fn << "\" {\n        label=\"" << fn << "\";\n";
  // Edges are held back so that the subgraph's nodes are all printed before them.
  std::vector<std::pair<std::string, std::string>> edges;
  // A block runs up to the next leader, or to the end of the decoded code for the last one, so
  // this loop depends on the map's address order.
  for (auto it = names.begin(); it != names.end(); ++it) {
    auto next = std::next(it);
    uint64_t end = next == names.end() ? insns.size() * 16 : next->first;
    std::string label = "{" + escape_record(it->second) + ":\\l";
    const Insn* last = nullptr;
    for (const auto& i : insns)
      if (i.offset >= it->first && i.offset < end) {
        char off[16];
        std::snprintf(off, sizeof off, "%04llx", (unsigned long long)i.offset);
        label += std::string(off) + ":  " + escape_record(text_of(i)) + " ;\\l";
        last = &i;
      }
    label += "}";
    out << "        \"" << it->second << "\" [label=\"" << label << "\"];\n";
    // A block that holds no instructions keeps its node but has no outgoing edges.
    if (!last) continue;
    if ((last->op == 3 || last->op == 4) && names.count(last->target)) edges.emplace_back(it->second, names[last->target]);
    // Opcode 4 gets both edges, taken first. With MOV, @P0 BRA 0x30, IADD3, EXIT, block f links to
    // f.L_x_1 and then f.L_x_0, and f.L_x_0 falls into f.L_x_1.
    bool falls = last->op != 3 && last->op != 5 && last->op != 7;
    if (falls && next != names.end()) edges.emplace_back(it->second, next->second);
  }
  for (const auto& [a, b] : edges) out << "        \"" << a << "\" -> \"" << b << "\";\n";
  out << "    }\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Logging comes first so that calls rejected below are recorded too.
  stand_in::log_call(argc, argv);
  if (argc != 4 || std::string(argv[1]) != "-bbcfg" || std::string(argv[2]) != "-poff") {
    std::cerr << "usage: nvdisasm -bbcfg -poff CUBIN\n";
    return 2;
  }
  if (stand_in::should_fail("bbcfg")) {
    std::cerr << "nvdisasm: failed (asked for)\n";
    return 1;
  }
  const std::string cubin = argv[3];
  if (const char* dir = std::getenv("CUDA_STAND_IN_DOT_DIR")) {
    // Without a slash, npos + 1 wraps to 0 and the whole name is kept. The extension stays:
    // out/a.cubin looks for a.cubin.dot.
    std::string base = cubin.substr(cubin.find_last_of('/') + 1);
    std::ifstream canned(std::string(dir) + "/" + base + ".dot");
    if (canned) {
      std::cout << canned.rdbuf();
      return 0;
    }
  }
  try {
    auto elf = corvalent::ElfFile::open(cubin);
    // The graph is built in memory, so an exception partway leaves standard output empty.
    std::ostringstream out;
    std::string stem = cubin.substr(cubin.find_last_of('/') + 1);
    // Cuts at the first dot, so a.b.cubin gives a.
    stem = stem.substr(0, stem.find('.'));
    out << "digraph " << (stem.empty() ? "cubin" : stem) << " {\n";
    out << "    node [fontname=\"Courier\",fontsize=10,shape=Mrecord];\n";
    if (const auto* symtab = elf->symtab())
      for (const auto& s : elf->symbols(*symtab)) {
        // Type 2 is STT_FUNC and section 0 means undefined; the upper bound keeps the index below
        // valid.
        if (s.type != 2 || s.section_index == 0 || s.section_index >= elf->sections().size()) continue;
        auto data = elf->section_data(elf->sections()[s.section_index]);
        // Must precede the unsigned subtraction below, which would otherwise wrap. A size running
        // past the section is clipped to what remains.
        if (s.value > data.size()) continue;
        function_graph(s.name, data.subspan(s.value, std::min<uint64_t>(s.size, data.size() - s.value)), out);
      }
    out << "}\n";
    std::cout << out.str();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "nvdisasm: " << e.what() << "\n";
    return 1;
  }
}
