// Huge-page backing for large buffers about to be filled.
#pragma once

#include <cstddef>

namespace support {

// Asks that the whole 2 MiB pages inside [data, data + size) be backed by huge pages, where
// the system allows it: filling hundreds of megabytes of fresh memory one 4 KiB page fault
// at a time costs more than the work that fills it. Advice only: where it is refused, the
// memory stays on small pages. Best given before the memory is first touched.
void advise_huge_pages(void* data, size_t size);

}  // namespace support
