// zlib's deflate, inflate and checksums on a buffer, with formatted output (newlib-nano).
#include <stdio.h>
#include <string.h>

#include "zlib.h"

static unsigned char src[4096], dst[8192], back[4096];

int main(void) {
  for (unsigned i = 0; i < sizeof src; ++i) src[i] = "firmware benchmark "[i % 19] ^ (i >> 7);
  // Both lengths go in as the room available and come back as the bytes written, so n is already
  // the compressed size when uncompress reads it.
  uLongf n = sizeof dst, m = sizeof back;
  int rc = compress2(dst, &n, src, sizeof src, 9);
  int rd = uncompress(back, &m, dst, n);
  // CRC-32 starts from 0 and Adler-32 from 1.
  printf("zlib %d %d: %lu -> %lu -> %lu, crc %08lx adler %08lx %s\n", rc, rd, (unsigned long)sizeof src,
         (unsigned long)n, (unsigned long)m, crc32(0, src, sizeof src), adler32(1, src, sizeof src),
         memcmp(src, back, sizeof src) ? "differs" : "same");
  return 0;
}
