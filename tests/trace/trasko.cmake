corvalent_test(trace_trasko_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trasko_test.cpp
  DEPS corvalent_trace corvalent_storage corvalent_support)
