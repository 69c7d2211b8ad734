/* The few system calls newlib needs on bare metal: output goes to USART2's data register,
   input comes from a ring the receive interrupt fills, and the heap grows from the end of
   .bss up to the stack's reserve. */
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>

#include "board.h"

extern char _heap_start, _heap_end;
static char *heap_top = &_heap_start;

void *_sbrk(ptrdiff_t increment)
{
  if (heap_top + increment > &_heap_end || heap_top + increment < &_heap_start) {
    errno = ENOMEM;
    return (void *)-1;
  }
  char *previous = heap_top;
  heap_top += increment;
  return previous;
}

int _write(int fd, const char *data, int length)
{
  (void)fd;
  for (int i = 0; i < length; ++i) {
    while (!(USART2->SR & USART_SR_TXE)) {
    }
    USART2->DR = (uint8_t)data[i];
  }
  return length;
}

int _read(int fd, char *data, int length)
{
  (void)fd;
  int n = 0;
  while (n < length) {
    int c = uart_rx_pop();
    if (c < 0)
      break;
    data[n++] = (char)c;
    if (c == '\n')
      break;
  }
  return n;
}

int _close(int fd) { (void)fd; return -1; }
int _fstat(int fd, struct stat *st) { (void)fd; st->st_mode = S_IFCHR; return 0; }
int _isatty(int fd) { (void)fd; return 1; }
int _lseek(int fd, int offset, int whence) { (void)fd; (void)offset; (void)whence; return 0; }
int _getpid(void) { return 1; }
int _kill(int pid, int sig) { (void)pid; (void)sig; errno = EINVAL; return -1; }
void _exit(int status)
{
  (void)status;
  for (;;) {
  }
}
