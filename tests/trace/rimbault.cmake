corvalent_test(trace_rimbault_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rimbault_test.cpp
  DEPS corvalent_trace corvalent_disasm corvalent_core corvalent_support)
