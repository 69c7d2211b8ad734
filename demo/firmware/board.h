/* The peripherals the demo firmware touches, at their STM32F4 addresses. */
#ifndef DEMO_BOARD_H
#define DEMO_BOARD_H
#include <stdint.h>

/* Field order is the hardware layout, four bytes per member: SR at offset 0, DR at 4, BRR at 8, so
   members must not be reordered. */
typedef struct {
  volatile uint32_t SR, DR, BRR, CR1, CR2, CR3, GTPR;
} usart_regs;
#define USART2 ((usart_regs *)0x40004400u)
#define USART_SR_TXE (1u << 7)
#define USART_SR_RXNE (1u << 5)

typedef struct {
  volatile uint32_t CTRL, LOAD, VAL, CALIB;
} systick_regs;
#define SYSTICK ((systick_regs *)0xE000E010u)

/* Yields the oldest received byte as 0..255, or -1 when the ring is empty. */
int uart_rx_pop(void);
uint32_t ticks(void);

/* fsm.c */
enum link_event { EV_NONE, EV_BYTE, EV_TIMEOUT, EV_ERROR, EV_RESET };
void link_reset(void);
int link_step(enum link_event event, uint8_t byte);
const char *link_state_name(void);

/* cli.c */
int cli_execute(char *line);

/* checksum.c */
uint32_t checksum(const uint8_t *data, unsigned length);
#endif
