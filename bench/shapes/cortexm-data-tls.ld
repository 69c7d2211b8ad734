/* picolibc's data: as newlib's, with the thread-local block of the one thread (its
 * initial values after .data, its zeroed part before .bss) at __tls_base. */
  .data : ALIGN(8) {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(8);
  } > RAM AT > FLASH
  .tdata : ALIGN(8) {
    __tls_base = .;
    *(.tdata .tdata.* .gnu.linkonce.td.*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);
  .tbss (NOLOAD) : ALIGN(8) {
    __bss_start = .;
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
    *(.tcommon)
    __tls_end = .;
  } > RAM
  /* GNU ld does not move past .tbss, ld.lld does: room for it either way */
  .tbss_space (NOLOAD) : {
    . = MAX(., ADDR(.tbss) + SIZEOF(.tbss));
  } > RAM
  .bss (NOLOAD) : ALIGN(8) {
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM
  __tls_size = __tls_end - __tls_base;
  __tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss));
  __arm32_tls_tcb_offset = MAX(8, __tls_align);
