/* A Cortex-M4 firmware for bench/stack_real.sh: what a real one holds that the stack
 * verdicts must judge right. A command table {name, fn} called through a pointer as a tail
 * call, a variable-length array, a recursive tree walk, an 8-deep call chain, interrupt
 * handlers, compression through zlib and a configuration read with cJSON, on newlib-nano. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cJSON.h"
#include "zlib.h"

static volatile uint32_t uart_data;
static volatile uint32_t ticks;
static char line[128];

/* ---- commands, called through the table ---- */

typedef int (*command_fn)(int argc, char** argv);

struct command {
  const char* name;
  command_fn fn;
};

static int cmd_echo(int argc, char** argv) {
  /* the reply is as long as the arguments: a frame sized at run time */
  size_t total = 1;
  for (int i = 1; i < argc; ++i) total += strlen(argv[i]) + 1;
  char reply[total];
  reply[0] = '\0';
  for (int i = 1; i < argc; ++i) {
    strcat(reply, argv[i]);
    strcat(reply, " ");
  }
  return printf("%s\n", reply);
}

static int cmd_pack(int argc, char** argv) {
  static unsigned char packed[512];
  uLongf size = sizeof packed;
  const char* text = argc > 1 ? argv[1] : "the quick brown fox jumps over the lazy dog";
  if (compress(packed, &size, (const Bytef*)text, (uLong)strlen(text) + 1) != Z_OK) return -1;
  static char unpacked[256];
  uLongf back = sizeof unpacked;
  if (uncompress((Bytef*)unpacked, &back, packed, size) != Z_OK) return -2;
  return printf("packed %lu into %lu\n", (unsigned long)back, (unsigned long)size);
}

static int cmd_config(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : "{\"rate\": 115200, \"name\": \"bench\", \"taps\": [1, 2, 3]}";
  cJSON* root = cJSON_Parse(text);
  if (!root) return -1;
  const cJSON* rate = cJSON_GetObjectItemCaseSensitive(root, "rate");
  int value = cJSON_IsNumber(rate) ? rate->valueint : 0;
  char* printed = cJSON_PrintUnformatted(root);
  if (printed) {
    puts(printed);
    cJSON_free(printed);
  }
  cJSON_Delete(root);
  return value;
}

struct node {
  struct node* left;
  struct node* right;
  int value;
};

static int tree_sum(const struct node* n) {
  if (!n) return 0;
  return n->value + tree_sum(n->left) + tree_sum(n->right);
}

static int cmd_tree(int argc, char** argv) {
  (void)argc;
  (void)argv;
  static struct node leaves[3] = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}};
  static struct node root = {&leaves[0], &leaves[1], 4};
  leaves[1].left = &leaves[2];
  return tree_sum(&root);
}

/* eight levels, each with a frame of its own */
__attribute__((noinline)) static int level8(int x) { volatile int scratch[16]; scratch[x & 15] = x; return scratch[(x + 1) & 15]; }
__attribute__((noinline)) static int level7(int x) { volatile int scratch[8]; scratch[x & 7] = level8(x + 1); return scratch[(x + 2) & 7]; }
__attribute__((noinline)) static int level6(int x) { volatile int scratch[8]; scratch[x & 7] = level7(x + 1); return scratch[(x + 2) & 7]; }
__attribute__((noinline)) static int level5(int x) { volatile int scratch[8]; scratch[x & 7] = level6(x + 1); return scratch[(x + 2) & 7]; }
__attribute__((noinline)) static int level4(int x) { volatile int scratch[8]; scratch[x & 7] = level5(x + 1); return scratch[(x + 2) & 7]; }
__attribute__((noinline)) static int level3(int x) { volatile int scratch[8]; scratch[x & 7] = level4(x + 1); return scratch[(x + 2) & 7]; }
__attribute__((noinline)) static int level2(int x) { volatile int scratch[8]; scratch[x & 7] = level3(x + 1); return scratch[(x + 2) & 7]; }
__attribute__((noinline)) static int level1(int x) { volatile int scratch[8]; scratch[x & 7] = level2(x + 1); return scratch[(x + 2) & 7]; }

static int cmd_chain(int argc, char** argv) {
  (void)argv;
  return level1(argc);
}

static const struct command commands[] = {
    {"echo", cmd_echo}, {"pack", cmd_pack}, {"config", cmd_config}, {"tree", cmd_tree}, {"chain", cmd_chain},
};

/* Ends in a jump to the command's function once its own frame is gone. */
__attribute__((noinline)) int dispatch(int argc, char** argv) {
  for (size_t i = 0; i < sizeof commands / sizeof commands[0]; ++i) {
    if (strcmp(argv[0], commands[i].name) == 0) return commands[i].fn(argc, argv);
  }
  return -1;
}

__attribute__((noinline)) int run_line(char* text) {
  char* argv[8];
  int argc = 0;
  for (char* word = strtok(text, " "); word && argc < 8; word = strtok(0, " ")) argv[argc++] = word;
  if (argc == 0) return 0;
  return dispatch(argc, argv);
}

/* ---- interrupts ---- */

void SysTick_Handler(void) { ++ticks; }

void USART1_IRQHandler(void) {
  static size_t fill;
  char c = (char)uart_data;
  if (c == '\n' || fill == sizeof line - 1) {
    line[fill] = '\0';
    fill = 0;
  } else {
    line[fill++] = c;
  }
}

void HardFault_Handler(void) {
  for (;;) {
  }
}

int main(void) {
  int status = 0;
  const char* script[] = {"echo hello there", "pack", "config", "tree", "chain"};
  for (size_t i = 0; i < sizeof script / sizeof script[0]; ++i) {
    strncpy(line, script[i], sizeof line - 1);
    status += run_line(line);
  }
  return status;
}

extern uint32_t _stack;
void Reset_Handler(void);

__attribute__((section(".isr_vector"), used)) void (*const vectors[])(void) = {
    (void (*)(void))&_stack, Reset_Handler, 0, HardFault_Handler, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    SysTick_Handler,         USART1_IRQHandler,
};

void Reset_Handler(void) {
  main();
  for (;;) {
  }
}
