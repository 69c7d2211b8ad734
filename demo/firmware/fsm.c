/* The framing state machine of the console link: a frame is STX, a length byte, that many
   payload bytes and a checksum byte; plain text bytes outside a frame pass through. */
#include "board.h"

enum link_state { IDLE, LENGTH, PAYLOAD, CHECK, FAULT };

static enum link_state state;
static uint8_t payload[32];
static unsigned expected, received;
static unsigned faults;

void link_reset(void)
{
  state = IDLE;
  expected = received = 0;
}

const char *link_state_name(void)
{
  switch (state) {
  case IDLE: return "idle";
  case LENGTH: return "length";
  case PAYLOAD: return "payload";
  case CHECK: return "check";
  case FAULT: return "fault";
  }
  return "?";
}

int link_step(enum link_event event, uint8_t byte)
{
  if (event == EV_RESET) {
    link_reset();
    return 0;
  }
  if (event == EV_ERROR) {
    state = FAULT;
    ++faults;
    return -1;
  }
  if (event == EV_TIMEOUT) {
    if (state == IDLE)
      return 0;
    state = FAULT;
    ++faults;
    return -1;
  }
  switch (state) {
  case IDLE:
    if (byte == 0x02)
      state = LENGTH;
    return 0;
  case LENGTH:
    if (byte == 0 || byte > sizeof payload) {
      state = FAULT;
      ++faults;
      return -1;
    }
    expected = byte;
    received = 0;
    state = PAYLOAD;
    return 0;
  case PAYLOAD:
    payload[received++] = byte;
    if (received == expected)
      state = CHECK;
    return 0;
  case CHECK:
    state = IDLE;
    if ((uint8_t)checksum(payload, expected) != byte) {
      ++faults;
      return -1;
    }
    return 1;
  case FAULT:
  default:
    return -1;
  }
}
