# Stand-in for the trace decoder kestrum, built as tools/stand-ins/kestrum of the build
# tree. Trace processor tests name it in their configurations. It is test equipment: it is
# built with the programs and installed beside them, but into <prefix>/libexec/corvalent,
# off the search path, where it cannot be taken for the maker's decoder.
add_executable(stand-in-kestrum ${CMAKE_CURRENT_LIST_DIR}/kestrum.cpp)
set_target_properties(stand-in-kestrum PROPERTIES OUTPUT_NAME kestrum
                      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools/stand-ins)
target_compile_options(stand-in-kestrum PRIVATE -Wall -Wextra)
target_link_libraries(stand-in-kestrum PRIVATE corvalent_support)
add_dependencies(programs stand-in-kestrum)
install(TARGETS stand-in-kestrum RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/corvalent)
