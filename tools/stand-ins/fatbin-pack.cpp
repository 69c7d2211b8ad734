// Test equipment: writes a fat-binary container (layout in fatbin_layout.h) for fixtures.
//   fatbin-pack OUT (elf|ptx):ARCH:FILE ...
#include <fstream>
#include <iostream>
#include <sstream>

#include "fatbin_layout.h"

// Turns each KIND:ARCH:FILE argument into an entry holding the whole file, then writes all entries
// as one container in argument order.
int main(int argc, char** argv) {
  const char* usage = "usage: fatbin-pack OUT (elf|ptx):ARCH:FILE ...\n";
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::cout << usage;
    return 0;
  }
  if (argc < 2) {
    std::cerr << usage;
    return 2;
  }
  std::vector<fatbin_layout::Entry> entries;
  for (int i = 2; i < argc; ++i) {
    std::string spec = argv[i];
    // Only the first two colons separate fields, so a file name may contain more: "ptx:87:a:b.ptx"
    // gives a=3, b=6 and the file "a:b.ptx".
    size_t a = spec.find(':'), b = spec.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      std::cerr << "fatbin-pack: bad entry " << spec << "\n";
      return 2;
    }
    std::ifstream in(spec.substr(b + 1), std::ios::binary);
    if (!in) {
      std::cerr << "fatbin-pack: cannot read " << spec.substr(b + 1) << "\n";
      return 1;
    }
    std::stringstream body;
    body << in.rdbuf();
    fatbin_layout::Entry e;
    e.kind = spec.substr(0, a) == "ptx" ? fatbin_layout::KIND_PTX : fatbin_layout::KIND_ELF;
    e.arch = uint32_t(std::stoul(spec.substr(a + 1, b - a - 1)));
    e.payload = body.str();
    entries.push_back(std::move(e));
  }
  // Opened only after every entry has been read, so a bad argument leaves an existing OUT
  // untouched.
  std::ofstream out(argv[1], std::ios::binary);
  out << fatbin_layout::write_container(entries);
  return out.flush() ? 0 : 1;
}
