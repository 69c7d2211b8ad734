// AddressRange: a span of byte addresses [begin, end), end excluded, as the load
// segments and executable sections of an ELF are kept. One rule for "is this address
// inside" serves every such span: an empty span (begin == end) holds no address, and a
// span never needs an inclusive last address that would wrap below an empty span at 0.
#pragma once

#include <cstdint>

namespace corvalent {

struct AddressRange {
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive

  bool contains(uint64_t address) const { return begin <= address && address < end; }
  uint64_t size() const { return end - begin; }
  bool operator==(const AddressRange&) const = default;
};

}  // namespace corvalent
