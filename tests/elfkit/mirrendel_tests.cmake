corvalent_test(mirrendel_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mirrendel_test.cpp
  DEPS corvalent_elfkit)
