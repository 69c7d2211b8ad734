/* Start-up code, interrupt handlers and system calls of the shape matrix's Cortex-M
 * programs, for newlib (its _write/_sbrk family) and picolibc (its stdout stream and POSIX
 * calls). A serial port at a fixed address stands for the console; files do not exist. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>

#define UART_DATA (*(volatile uint32_t *)0x40011004u)
#define UART_STATUS (*(volatile uint32_t *)0x40011000u)
#define UART_READY 0x80u

extern uint32_t __data_start[], __data_end[], __data_load[], __bss_start[], __bss_end[];
extern char __heap_start[], __heap_end[];
extern void __stack_top(void);
extern void __libc_init_array(void);
int main(void);

/* Linked without the compiler's start files: the handle C++ registers its destructors
 * under, and newlib's constructor hooks. */
void *__dso_handle __attribute__((visibility("hidden"))) = &__dso_handle;
#ifndef __PICOLIBC__
void _init(void) {}
void _fini(void) {}
#endif

static volatile uint32_t ticks;
static volatile uint8_t rx_ring[64];
/* Both indices run freely and are reduced modulo 64 only on access. Equal values mean an empty
   ring; the interrupt handler alone advances rx_head and uart_get alone advances rx_tail. */
static volatile uint32_t rx_head, rx_tail;

static void uart_put(char c) {
  while (!(UART_STATUS & UART_READY)) {
  }
  UART_DATA = (uint8_t)c;
}

/* Never waits: an empty ring gives -1, which no received byte can equal because bytes come back as
   0 to 255. */
static int uart_get(void) {
  if (rx_head == rx_tail) return -1;
  int c = rx_ring[rx_tail % sizeof rx_ring];
  rx_tail++;
  return c;
}

void Default_Handler(void) {
  for (;;) {
  }
}

/* Weak aliases let a program replace any of these by defining a function of the same name;
   otherwise the exception ends in the endless loop above. */
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));

void SysTick_Handler(void) { ticks++; }

void USART1_IRQHandler(void) {
  /* Drains the port while the receive bit stays set, so one interrupt can store several bytes. */
  while (UART_STATUS & 1u) {
    rx_ring[rx_head % sizeof rx_ring] = (uint8_t)UART_DATA;
    rx_head++;
  }
}

#ifdef __PICOLIBC__
extern void _set_tls(void *);
extern char __tls_base[];
#endif

/* Memory must be ready before any C code relies on it: initialised data is copied from its load
   address and .bss is cleared, which also zeroes ticks and the ring indices. Only then may library
   set-up, constructors and main run. */
void __attribute__((noreturn)) Reset_Handler(void) {
  uint32_t *src = __data_load, *dst = __data_start;
  while (dst < __data_end) *dst++ = *src++;
  for (dst = __bss_start; dst < __bss_end; dst++) *dst = 0;
#ifdef __PICOLIBC__
  /* Thread-local variables are reached through this pointer, so it is set before constructors can
     touch one. */
  _set_tls(__tls_base);
#endif
  __libc_init_array();
  /* Going through exit runs the registered exit handlers and flushes stdio before _exit stops the
     program. */
  exit(main());
}

/* The position of an entry is its exception number. Word 0 is the initial stack pointer, which is
   why __stack_top is declared as a function; SysTick is 15, and USART1_IRQHandler at index 18
   serves external interrupt 2. No code refers to the table, so "used" keeps it from being dropped. */
__attribute__((section(".isr_vector"), used)) void (*const vector_table[])(void) = {
    __stack_top,        Reset_Handler,    NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
    UsageFault_Handler, 0,                0,           0,                 0,                 SVC_Handler,
    0,                  0,                PendSV_Handler, SysTick_Handler, Default_Handler, Default_Handler,
    USART1_IRQHandler,
};

static char *heap_top = __heap_start;

/* Follows the sbrk contract: returns the old top, so an increment of 0 just reports it, and a
   negative one gives memory back but not below __heap_start. The request is compared with the
   remaining distance before the pointer moves: with 100 bytes left, 101 fails with ENOMEM and
   heap_top stays put. */
static void *heap_grow(ptrdiff_t incr) {
  char *prev = heap_top;
  if (incr > __heap_end - heap_top || incr < __heap_start - heap_top) {
    errno = ENOMEM;
    return (void *)-1;
  }
  heap_top += incr;
  return prev;
}

static int console_write(int fd, const char *buf, int len) {
  if (fd != 1 && fd != 2) {
    errno = EBADF;
    return -1;
  }
  for (int i = 0; i < len; i++) uart_put(buf[i]);
  return len;
}

/* Returns what the ring holds now, up to len. An empty ring gives 0, which stdio takes as end of
   file. */
static int console_read(int fd, char *buf, int len) {
  int n = 0;
  if (fd != 0) {
    errno = EBADF;
    return -1;
  }
  while (n < len) {
    int c = uart_get();
    if (c < 0) break;
    buf[n++] = (char)c;
  }
  return n;
}

#ifdef __PICOLIBC__
static int stdio_put(char c, FILE *f) {
  (void)f;
  uart_put(c);
  /* The cast keeps a byte of 0xFF from being returned as a negative value that looks like EOF. */
  return (unsigned char)c;
}
static int stdio_get(FILE *f) {
  (void)f;
  int c = uart_get();
  return c < 0 ? EOF : c;
}
static FILE console = FDEV_SETUP_STREAM(stdio_put, stdio_get, NULL, _FDEV_SETUP_RW);
/* picolibc leaves these three pointers for the program to define; all of them share the one
   console stream. */
FILE *const stdin = &console;
FILE *const stdout = &console;
FILE *const stderr = &console;

void *sbrk(ptrdiff_t incr) { return heap_grow(incr); }
ssize_t write(int fd, const void *buf, size_t len) { return console_write(fd, buf, (int)len); }
ssize_t read(int fd, void *buf, size_t len) { return console_read(fd, buf, (int)len); }
int open(const char *path, int flags, ...) {
  (void)path;
  (void)flags;
  errno = ENOENT;
  return -1;
}
int close(int fd) { return fd <= 2 ? 0 : -1; }
off_t lseek(int fd, off_t off, int whence) {
  (void)fd;
  (void)off;
  (void)whence;
  errno = ESPIPE;
  return -1;
}
int unlink(const char *path) {
  (void)path;
  errno = ENOENT;
  return -1;
}
void _exit(int status) {
  /* Bit 8 sets the exit status apart from console output, which uart_put limits to 0 to 255:
     status 3 is written as 0x103. */
  UART_DATA = 0x100u | (uint8_t)status;
  for (;;) {
  }
}
int rename(const char *from, const char *to) {
  (void)from;
  (void)to;
  errno = ENOENT;
  return -1;
}
pid_t getpid(void) { return 1; }
int kill(pid_t pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}
clock_t times(struct tms *t) {
  t->tms_utime = t->tms_stime = t->tms_cutime = t->tms_cstime = ticks;
  return ticks;
}
int gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  /* Counts a tick as one millisecond since reset, not wall-clock time: 1234 ticks give 1 s and
     234000 us. */
  tv->tv_sec = ticks / 1000;
  tv->tv_usec = (ticks % 1000) * 1000;
  return 0;
}
#else
void *_sbrk(ptrdiff_t incr) { return heap_grow(incr); }
int _write(int fd, const char *buf, int len) { return console_write(fd, buf, len); }
int _read(int fd, char *buf, int len) { return console_read(fd, buf, len); }
int _open(const char *path, int flags, int mode) {
  (void)path;
  (void)flags;
  (void)mode;
  errno = ENOENT;
  return -1;
}
int _close(int fd) { return fd <= 2 ? 0 : -1; }
int _lseek(int fd, int off, int whence) {
  (void)fd;
  (void)off;
  (void)whence;
  errno = ESPIPE;
  return -1;
}
int _fstat(int fd, struct stat *st) {
  (void)fd;
  memset(st, 0, sizeof *st);
  /* Reporting a character device, together with _isatty, makes newlib line-buffer the console
     instead of holding output until a block fills. */
  st->st_mode = S_IFCHR;
  return 0;
}
int _isatty(int fd) { return fd <= 2; }
int _getpid(void) { return 1; }
int _kill(int pid, int sig) {
  (void)pid;
  (void)sig;
  errno = EINVAL;
  return -1;
}
void _exit(int status) {
  UART_DATA = 0x100u | (uint8_t)status;
  for (;;) {
  }
}
int _gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  tv->tv_sec = ticks / 1000;
  tv->tv_usec = (ticks % 1000) * 1000;
  return 0;
}
clock_t _times(struct tms *t) {
  t->tms_utime = t->tms_stime = t->tms_cutime = t->tms_cstime = ticks;
  return ticks;
}
int _unlink(const char *path) {
  (void)path;
  errno = ENOENT;
  return -1;
}
int _link(const char *a, const char *b) {
  (void)a;
  (void)b;
  errno = EMLINK;
  return -1;
}
#endif
