// lz4's block, HC and frame compressors on a buffer, with formatted output (newlib-nano).
#include <stdio.h>
#include <string.h>

#include "lz4.h"
#include "lz4frame.h"
#include "lz4hc.h"

static char src[4096], dst[LZ4_COMPRESSBOUND(4096)], back[4096];

int main(void) {
  // The 19-character text repeats, and the value XORed into it rises by one every 128 bytes, from
  // 0 to 31, so the input compresses well without being one single repeat.
  for (unsigned i = 0; i < sizeof src; ++i) src[i] = "firmware benchmark "[i % 19] ^ (i >> 7);
  int n = LZ4_compress_default(src, dst, sizeof src, sizeof dst);
  // Decoding has to happen here, because the HC call reuses dst.
  int m = LZ4_decompress_safe(dst, back, n, sizeof back);
  int h = LZ4_compress_HC(src, dst, sizeof src, sizeof dst, LZ4HC_CLEVEL_MAX);
  size_t f = LZ4F_compressFrame(dst, sizeof dst, src, sizeof src, NULL);
  printf("lz4 %d -> %d, back %d (%s), hc %d, frame %u\n", (int)sizeof src, n, m,
         memcmp(src, back, sizeof src) ? "differs" : "same", h, (unsigned)f);
  return 0;
}
