/* The frame checksum. Built with -DDEMO_CRC32 it becomes a bitwise CRC-32, the one edit
   the demo's second build makes. */
#include "board.h"

#ifdef DEMO_CRC32
uint32_t checksum(const uint8_t *data, unsigned length)
{
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1u));
  }
  return ~crc;
}
#else
uint32_t checksum(const uint8_t *data, unsigned length)
{
  uint32_t sum = 0;
  for (unsigned i = 0; i < length; ++i)
    sum += data[i];
  return sum;
}
#endif
