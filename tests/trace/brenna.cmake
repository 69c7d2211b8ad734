corvalent_test(trace_brenna_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brenna_config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/brenna_run_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brenna_elfs_test.cpp ${CMAKE_CURRENT_LIST_DIR}/brenna_decode_test.cpp
  DEPS corvalent_trace corvalent_storage corvalent_support)
add_dependencies(trace_brenna_tests brenna stand-in-kestrum)

# Object-storage runs, against the moto server that the storage tests start.
corvalent_test(trace_brenna_s3_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brenna_s3_test.cpp
  DEPS corvalent_trace corvalent_storage corvalent_support
  FIXTURES storage_s3)
add_dependencies(trace_brenna_s3_tests stand-in-kestrum)
target_compile_definitions(trace_brenna_s3_tests PRIVATE MOTO_STATE_DIR="${PROJECT_BINARY_DIR}/tests/storage/moto")
