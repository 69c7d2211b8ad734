// The ELF side of the heap scan: the direct calls of every function, decoded with
// capstone, handed to the package module `heap` (support/heap.h).
//
// Functions are the sized STT_FUNC symbols of the static symbol table (the dynamic one
// when there is none), in address order; a call's callee is the function symbol at its
// target. The first argument register (r0 on Arm, x0/w0 on AArch64, d4 on TriCore) holds a
// known constant after an unconditional move of an immediate into it; any other write to
// it, a call, or a branch forgets the value. Linked images of Cortex-M, AArch64 and TriCore
// are scanned; other machines and relocatable objects are refused.
#pragma once

#include <string>

#include "support/heap.h"

namespace wexley {

// Throws corvalent::CorvalentException: BAD_INPUT_ERROR for an ELF that cannot be read,
// UNSUPPORTED_FEATURE_ERROR for a machine or file type the scan does not handle.
heap::HeapReport scan_heap(const std::string& elf_path, const heap::AllocatorSet& allocators);

}  // namespace wexley
