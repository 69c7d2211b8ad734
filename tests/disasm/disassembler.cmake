corvalent_test(disasm_disassembler_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/disassembler_test.cpp
  DEPS corvalent_disasm corvalent_core corvalent_support)
