// Test equipment: the fat-binary layout that the CUDA tool stand-ins read and that
// fatbin-pack writes for the fixtures. It follows the shape of the CUDA container closely
// enough for the analyser, which never reads these bytes itself (only the tools do).
//
// A ".nv_fatbin" section holds containers back to back; trailing zero bytes are padding.
// All numbers are little-endian.
//
//   container header, 16 bytes:
//     0  u32 magic 0xBA55ED50      4  u16 version (1)     6  u16 header size (16)
//     8  u64 size of the entries that follow
//   entry header, 64 bytes, followed by its payload:
//     0  u16 kind (1 PTX text, 2 ELF cubin)                2  u16 version (0x0101)
//     4  u32 header size (64)      8  u64 payload size     16  u32 flags (0)
//     28 u32 SM architecture (87 for sm_87); every other byte is 0
//
// The tools name the n-th entry of a host (counted from 1 over all containers, PTX and ELF
// alike) "<host stem>.<n>.sm_<arch>.cubin" or "<host stem>.<n>.sm_<arch>.ptx", where the
// host stem is the host file's name without its last extension.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fatbin_layout {

inline constexpr uint32_t MAGIC = 0xBA55ED50;
inline constexpr uint16_t KIND_PTX = 1;
inline constexpr uint16_t KIND_ELF = 2;
inline constexpr size_t CONTAINER_HEADER = 16;
inline constexpr size_t ENTRY_HEADER = 64;

struct Entry {
  uint16_t kind = 0;
  uint32_t arch = 0;
  std::string payload;
};

inline uint64_t read_le(std::string_view b, size_t at, size_t n) {
  if (at + n > b.size()) throw std::runtime_error("fat binary truncated");
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

inline void put_le(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// Every entry of the containers in `section`, in order. Throws on a malformed container.
inline std::vector<Entry> read_entries(std::string_view section) {
  std::vector<Entry> entries;
  size_t at = 0;
  while (at + CONTAINER_HEADER <= section.size()) {
    if (read_le(section, at, 4) != MAGIC) {
      for (size_t i = at; i < section.size(); ++i)
        if (section[i] != 0) throw std::runtime_error("bad fat binary magic");
      break;  // padding
    }
    uint64_t header = read_le(section, at + 6, 2), size = read_le(section, at + 8, 8);
    if (header < CONTAINER_HEADER || size > section.size() - at - header)
      throw std::runtime_error("fat binary container larger than its section");
    size_t pos = at + header, end = pos + size;
    while (pos < end) {
      Entry e;
      e.kind = uint16_t(read_le(section, pos, 2));
      uint64_t entry_header = read_le(section, pos + 4, 4), payload = read_le(section, pos + 8, 8);
      e.arch = uint32_t(read_le(section, pos + 28, 4));
      if (entry_header < ENTRY_HEADER || payload > end - pos - entry_header)
        throw std::runtime_error("fat binary entry larger than its container");
      e.payload = std::string(section.substr(pos + entry_header, payload));
      entries.push_back(std::move(e));
      pos += entry_header + payload;
    }
    at = end;
  }
  return entries;
}

// One container holding `entries`.
inline std::string write_container(const std::vector<Entry>& entries) {
  std::string body;
  for (const auto& e : entries) {
    std::string h;
    put_le(h, e.kind, 2);
    put_le(h, 0x0101, 2);
    put_le(h, ENTRY_HEADER, 4);
    put_le(h, e.payload.size(), 8);
    put_le(h, 0, 4);
    put_le(h, 0, 8);
    put_le(h, e.arch, 4);
    h.resize(ENTRY_HEADER, '\0');
    body += h + e.payload;
  }
  std::string out;
  put_le(out, MAGIC, 4);
  put_le(out, 1, 2);
  put_le(out, CONTAINER_HEADER, 2);
  put_le(out, body.size(), 8);
  return out + body;
}

// "<stem>.<n>.sm_<arch>.cubin" / ".ptx" for the n-th entry (from 1).
inline std::string entry_name(const std::string& host_path, size_t n, const Entry& e) {
  std::string base = host_path.substr(host_path.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot != 0) base.resize(dot);
  return base + "." + std::to_string(n) + ".sm_" + std::to_string(e.arch) + (e.kind == KIND_PTX ? ".ptx" : ".cubin");
}

}  // namespace fatbin_layout
