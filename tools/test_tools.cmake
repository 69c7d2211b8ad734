add_executable(fixture-patch ${CMAKE_CURRENT_LIST_DIR}/fixture-patch.cpp)
add_executable(elf-facts ${CMAKE_CURRENT_LIST_DIR}/elf-facts.cpp)
target_link_libraries(elf-facts PRIVATE corvalent_core corvalent_cli)
