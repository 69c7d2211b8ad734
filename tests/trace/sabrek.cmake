corvalent_test(trace_sabrek_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sabrek_test.cpp
  DEPS corvalent_trace)
