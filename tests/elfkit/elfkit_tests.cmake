corvalent_test(elfkit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/elf_memory_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/map_regions_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/wexley_test.cpp
  DEPS corvalent_elfkit)
