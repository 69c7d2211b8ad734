corvalent_test(trace_brenna_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brenna_config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/brenna_run_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brenna_elfs_test.cpp
  DEPS corvalent_trace corvalent_storage corvalent_support)
add_dependencies(trace_brenna_tests brenna)
