corvalent_test(symbols_relocs_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relocs_test.cpp
  DEPS corvalent_symbols corvalent_core corvalent_support)
