corvalent_test(disasm_classify_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/classify_test.cpp ${CMAKE_CURRENT_LIST_DIR}/block_checks_test.cpp
  DEPS corvalent_disasm corvalent_cfg corvalent_cfgtext corvalent_stack corvalent_core corvalent_support)
