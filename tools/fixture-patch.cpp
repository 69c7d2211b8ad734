// Test equipment: copies a file and overwrites a little-endian integer in the copy, or
// keeps only its first bytes. Used to make ELF fixtures with header values that the
// fixture generators cannot express (TriCore e_flags) and truncated files.
//   fixture-patch <in> <out> u32 <offset> <value>
//   fixture-patch <in> <out> truncate <length>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* usage = "usage: fixture-patch IN OUT (u32 OFFSET VALUE | truncate LENGTH)\n";
  if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc < 5) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string op = argv[3];
  if (op == "u32" && argc == 6) {
    size_t offset = std::strtoull(argv[4], nullptr, 0);
    uint32_t value = static_cast<uint32_t>(std::strtoull(argv[5], nullptr, 0));
    if (offset + 4 > bytes.size()) return 1;
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  } else if (op == "truncate") {
    size_t length = std::strtoull(argv[4], nullptr, 0);
    if (length < bytes.size()) bytes.resize(length);
  } else {
    return 2;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
