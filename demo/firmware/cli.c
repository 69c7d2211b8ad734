/* The command interpreter: the first word of a line picks a handler from a table of
   function pointers; the handlers exercise newlib's formatted I/O, heap and strings. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"

/* Counts the command word too, so a handler sees at most seven arguments; cli_execute ignores
   further words. */
#define MAX_ARGS 8

typedef int (*command_fn)(int argc, char **argv);

struct command {
  const char *name;
  command_fn run;
  const char *help;
};

/* Declared early because the table names this handler and the handler walks the table. */
static int cmd_help(int argc, char **argv);

static int cmd_echo(int argc, char **argv)
{
  for (int i = 1; i < argc; ++i)
    printf("%s%s", argv[i], i + 1 < argc ? " " : "\r\n");
  return 0;
}

static int cmd_calc(int argc, char **argv)
{
  if (argc != 4) {
    printf("usage: calc A OP B\r\n");
    return 1;
  }
  double a = strtod(argv[1], NULL), b = strtod(argv[3], NULL), r;
  /* Only the operator's first character decides. */
  switch (argv[2][0]) {
  case '+': r = a + b; break;
  case '-': r = a - b; break;
  case '*': r = a * b; break;
  /* A zero divisor gives 0 instead of infinity: calc 5 / 0 prints 5 / 0 = 0. */
  case '/': r = b != 0.0 ? a / b : 0.0; break;
  default: printf("unknown operator %s\r\n", argv[2]); return 1;
  }
  printf("%g %s %g = %.6g\r\n", a, argv[2], b, r);
  return 0;
}

static int compare_ints(const void *a, const void *b)
{
  int x = *(const int *)a, y = *(const int *)b;
  /* Comparing rather than subtracting avoids signed overflow; 3 against 7 gives 0 - 1 = -1. */
  return (x > y) - (x < y);
}

static int cmd_sort(int argc, char **argv)
{
  int count = argc - 1;
  /* Without arguments one element is still requested, since malloc(0) may return NULL and would
     look like exhausted memory. */
  int *values = malloc(sizeof *values * (count > 0 ? count : 1));
  if (!values) {
    printf("out of memory\r\n");
    return 1;
  }
  for (int i = 0; i < count; ++i)
    values[i] = atoi(argv[i + 1]);
  qsort(values, count, sizeof *values, compare_ints);
  for (int i = 0; i < count; ++i)
    printf("%d ", values[i]);
  printf("\r\n");
  free(values);
  return 0;
}

static int cmd_mem(int argc, char **argv)
{
  /* Base 0 takes the radix from the prefix, so 64, 0x40 and 0100 all mean 64. */
  size_t size = argc > 1 ? strtoul(argv[1], NULL, 0) : 64;
  char *block = calloc(1, size);
  if (!block) {
    printf("cannot allocate %u bytes\r\n", (unsigned)size);
    return 1;
  }
  /* The result goes to a second pointer because a failed realloc returns NULL and leaves the old
     block allocated, still to be freed. */
  char *copy = realloc(block, size * 2);
  if (copy)
    block = copy;
  memset(block, 0xA5, size);
  printf("allocated %u bytes at %p\r\n", (unsigned)size * 2, (void *)block);
  free(block);
  return 0;
}

static int cmd_upper(int argc, char **argv)
{
  char buffer[64] = "";
  for (int i = 1; i < argc; ++i) {
    /* strncat adds a terminator beyond its limit, hence the minus one: an empty buffer accepts 63
       characters, and longer text is cut. */
    strncat(buffer, argv[i], sizeof buffer - strlen(buffer) - 1);
    if (i + 1 < argc)
      strncat(buffer, " ", sizeof buffer - strlen(buffer) - 1);
  }
  for (char *p = buffer; *p; ++p)
    *p = (char)toupper((unsigned char)*p);
  puts(buffer);
  return 0;
}

static int cmd_sum(int argc, char **argv)
{
  uint8_t bytes[32];
  unsigned n = 0;
  /* Stops at 32 bytes. Words that do not parse as hex are skipped, and larger values keep their
     low byte, so 1ff is stored as ff. */
  for (int i = 1; i < argc && n < sizeof bytes; ++i) {
    unsigned value;
    if (sscanf(argv[i], "%x", &value) == 1)
      bytes[n++] = (uint8_t)value;
  }
  printf("checksum of %u bytes: %08lx\r\n", n, (unsigned long)checksum(bytes, n));
  return 0;
}

static int cmd_link(int argc, char **argv)
{
  (void)argv;
  /* Any argument triggers the reset, whatever its text. */
  if (argc > 1)
    link_reset();
  printf("link state %s, uptime %lu ms\r\n", link_state_name(), (unsigned long)ticks());
  return 0;
}

static const struct command commands[] = {
    {"help", cmd_help, "list the commands"},
    {"echo", cmd_echo, "print the arguments"},
    {"calc", cmd_calc, "A OP B: arithmetic in double precision"},
    {"sort", cmd_sort, "N...: sort integers"},
    {"mem", cmd_mem, "[SIZE]: allocate and free a block"},
    {"upper", cmd_upper, "TEXT: upper-case the text"},
    {"sum", cmd_sum, "HEX...: checksum of bytes"},
    {"link", cmd_link, "[reset]: state of the framing link"},
};

static int cmd_help(int argc, char **argv)
{
  (void)argc;
  (void)argv;
  for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i)
    printf("  %-6s %s\r\n", commands[i].name, commands[i].help);
  return 0;
}

/* Splits the line in place, so argv points into the caller's buffer and is valid only until that
   buffer is reused. A blank line returns 0, an unknown command -1, otherwise the handler's result
   is passed on. */
int cli_execute(char *line)
{
  char *argv[MAX_ARGS];
  int argc = 0;
  char *save = NULL;
  for (char *word = strtok_r(line, " \t", &save); word && argc < MAX_ARGS;
       word = strtok_r(NULL, " \t", &save))
    argv[argc++] = word;
  if (argc == 0)
    return 0;
  for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i)
    if (strcmp(argv[0], commands[i].name) == 0)
      return commands[i].run(argc, argv);
  printf("unknown command '%s'\r\n", argv[0]);
  return -1;
}
