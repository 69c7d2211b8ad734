/* Reset and the vector table of a Cortex-M4: copy .data from flash, clear .bss, run the
   C++-style constructors newlib keeps in .init_array, then main. Faults park the core. */
#include <stdint.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
extern int main(void);
extern void __libc_init_array(void);
void Reset_Handler(void);
void SysTick_Handler(void);
void USART2_IRQHandler(void);

/* No crti/crtn here: the init and fini hooks newlib calls are empty. */
void _init(void) {}
void _fini(void) {}

void Default_Handler(void)
{
  for (;;) {
  }
}

void HardFault_Handler(void)
{
  for (;;) {
    __asm volatile("bkpt #1");
  }
}

void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));

__attribute__((section(".isr_vector"), used)) void (*const vector_table[])(void) = {
    (void (*)(void))&_estack,
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    0, 0, 0, 0,
    SVC_Handler,
    0, 0,
    PendSV_Handler,
    SysTick_Handler,
    /* external interrupts 0..37 unused, 38 is USART2 */
    [16 + 38] = USART2_IRQHandler,
};

void Reset_Handler(void)
{
  uint32_t *src = &_sidata;
  for (uint32_t *dst = &_sdata; dst < &_edata;)
    *dst++ = *src++;
  for (uint32_t *dst = &_sbss; dst < &_ebss;)
    *dst++ = 0;
  __libc_init_array();
  main();
  for (;;) {
  }
}
