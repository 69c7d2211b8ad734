/* A Cortex-M4 firmware as many vendors' link scripts place it: the vector table, the code
   and the read-only data all in one flash output section, .text; initialised data copied to
   RAM by the startup code; no unwind tables. */
ENTRY(Reset_Handler)
MEMORY {
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 192K
}
SECTIONS {
  .text : {
    KEEP(*(.isr_vector))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) }
  .data : { _sdata = .; *(.data .data.*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { _sbss = .; *(.bss .bss.* COMMON) . = ALIGN(4); _ebss = .; } > RAM
  end = .;
  _end = .;
  _estack = ORIGIN(RAM) + LENGTH(RAM);
}
