# The programs that walk an input folder, over a folder whose links loop or lead out of it
# (to /proc among others): each run ends, reads only what lies inside and says what it
# passed over.
corvalent_test(trace_folder_walk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_walk_test.cpp
  DEPS corvalent_support)
add_dependencies(trace_folder_walk_tests mirrendel brenna-cli tonsel brenna_scan quenby)
target_compile_definitions(trace_folder_walk_tests PRIVATE
  MIRRENDEL_BIN="$<TARGET_FILE:mirrendel>" BRENNA_CLI_BIN="$<TARGET_FILE:brenna-cli>"
  TONSEL_BIN="$<TARGET_FILE:tonsel>" BRENNA_SCAN_BIN="$<TARGET_FILE:brenna_scan>" QUENBY_BIN="$<TARGET_FILE:quenby>")
