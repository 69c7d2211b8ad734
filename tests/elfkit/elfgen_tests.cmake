corvalent_test(elfgen_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ondrell_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/varnock_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/garrow_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brimwell_test.cpp
  DEPS corvalent_elfkit)
