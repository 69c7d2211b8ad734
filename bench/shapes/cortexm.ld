/* The memory of the shape matrix's Cortex-M programs: code and read-only data in FLASH,
 * the rest in RAM, for GNU ld and ld.lld alike, with a secure image's gateway veneers
 * (.gnu.sgstubs). Large enough for any configuration's program, -O0 included. The data
 * sections come from shapes-data.ld, found on the library path: cortexm-data.ld for
 * newlib, cortexm-data-tls.ld for picolibc, whose errno is thread-local. */
ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 16M
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 4M
}

__stack_top = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH

  /* GNU ld puts the gateway veneers of a secure image at a fixed address, in a section it
   * must find (the assignment keeps it before the veneers exist). */
  .gnu.sgstubs 0x08000400 : { . = ALIGN(32); *(.gnu.sgstubs*) } > FLASH

  .text : {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .rodata : ALIGN(8) { *(.rodata .rodata.* .gnu.linkonce.r.*) } > FLASH

  .preinit_array : ALIGN(4) {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } > FLASH
  .init_array : ALIGN(4) {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    PROVIDE_HIDDEN(__init_array_end = .);
  } > FLASH
  .fini_array : ALIGN(4) {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } > FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx : {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  INCLUDE shapes-data.ld

  __heap_start = __bss_end;
  __heap_end = __stack_top - 0x4000;  /* the stack's 16 KiB below its top */
  end = __bss_end;
}
