/*
 * Narrows a buffer to its aligned 2 MiB pages and advises the kernel on those.
 */
#include "support/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace support {

void advise_huge_pages(void* data, size_t size) {
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // The start rounds up and the end down: 3 MiB at address 1 MiB gives 2 to 4 MiB. Without a whole
  // page inside, last is not above first and no call is made.
  const uintptr_t first = (begin + huge - 1) & ~(huge - 1), last = (begin + size) & ~(huge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace support
