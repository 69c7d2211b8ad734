// corvalent: slices one ELF into its ELF information, symbol map, call graph, segments and
// blocks tables and assembly listing (usage: slicer -e ELF [outputs...]).
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "analysis/process.h"
#include "storage/cleanup.h"

namespace {

// A run builds a large number of small records (instructions, blocks, graph nodes, row
// text), a hundred megabytes and more on a large ELF, and faulting that memory in one
// 4 KiB page at a time cost more than building the records. The heap therefore grows in
// large steps, keeps what it freed, and asks for transparent huge pages on its first
// step where the system grants them on request. Only the program does this: it tunes
// the process, not the library.
void prepare_heap() {
  constexpr size_t pad = size_t{256} << 20;
  constexpr size_t step = size_t{64} << 10;  // below the mmap threshold: from the heap
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * pad));
  // Take small blocks until the heap has grown by one step of the pad.
  void* blocks[64];
  size_t n = 0;
  const uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  while (n < 64 && reinterpret_cast<uintptr_t>(sbrk(0)) - start < pad) {
    blocks[n] = std::malloc(step);
    if (!blocks[n]) break;
    ++n;
  }
  const uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  while (n > 0) std::free(blocks[--n]);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_heap();
  pellam::install_interrupt_cleanup();
  return corvalent::run_slicer(argc, argv);
}
