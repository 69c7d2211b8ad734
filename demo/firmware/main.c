/* A small serial console: bytes received on USART2 feed a framing state machine, and each
   complete line is run by the command interpreter. */
#include <stdio.h>
#include <string.h>

#include "board.h"

#define RX_SIZE 128u
static volatile uint8_t rx_ring[RX_SIZE];
/* The interrupt advances only rx_head and the reader only rx_tail. Equal indexes mean empty, so
   one slot stays unused and the ring holds at most 127 bytes. */
static volatile unsigned rx_head, rx_tail;
static volatile uint32_t tick_count;

void SysTick_Handler(void) { ++tick_count; }

uint32_t ticks(void) { return tick_count; }

void USART2_IRQHandler(void)
{
  if (USART2->SR & USART_SR_RXNE) {
    /* Reading DR clears RXNE, so it happens even when the ring is full and the byte must be
       dropped. */
    uint8_t byte = (uint8_t)USART2->DR;
    unsigned next = (rx_head + 1u) % RX_SIZE;
    if (next != rx_tail) {
      rx_ring[rx_head] = byte;
      rx_head = next;
    }
  }
}

int uart_rx_pop(void)
{
  if (rx_tail == rx_head)
    return -1;
  int byte = rx_ring[rx_tail];
  rx_tail = (rx_tail + 1u) % RX_SIZE;
  return byte;
}

static char line[96];
static unsigned line_length;

static void poll_console(void)
{
  int c;
  while ((c = uart_rx_pop()) >= 0) {
    if (link_step(EV_BYTE, (uint8_t)c) < 0) {
      printf("link error in %s\r\n", link_state_name());
      link_reset();
      line_length = 0;
      continue;
    }
    if (c == '\r' || c == '\n') {
      line[line_length] = '\0';
      if (line_length > 0)
        cli_execute(line);
      /* Keeps one place for the terminator: at most 95 characters are stored, and the rest of a
         longer line is discarded. */
      line_length = 0;
    } else if (line_length + 1 < sizeof line) {
      line[line_length++] = (char)c;
    }
  }
}

int main(void)
{
  /* The counter includes zero, so 16000 cycles make one tick. */
  SYSTICK->LOAD = 16000u - 1u;
  SYSTICK->VAL = 0;
  SYSTICK->CTRL = 7u;
  USART2->BRR = 0x8B;
  USART2->CR1 = (1u << 13) | (1u << 5) | (1u << 3) | (1u << 2);
  setvbuf(stdout, NULL, _IONBF, 0);
  link_reset();
  printf("demo console ready, type 'help'\r\n");
  uint32_t last = ticks();
  for (;;) {
    poll_console();
    /* Unsigned subtraction survives counter wrap: 5 - 0xFFFFFFF0 is 21. */
    if (ticks() - last > 1000u) {
      last = ticks();
      if (link_step(EV_TIMEOUT, 0) < 0)
        link_reset();
    }
  }
}
