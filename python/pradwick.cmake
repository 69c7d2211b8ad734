# pradwick: the annotated CFG text for outside services. The module compiles the sources it
# needs itself, position-independent, so that it links in the position-dependent Release
# build as well. It builds against the build machine's Python (python3-dev); a service on
# another Python version rebuilds it against that version's headers.
# Release builds take pybind11's extras (link-time optimisation, stripping); the sanitizer
# build does without them: link-time optimisation of instrumented code takes minutes.
set(pradwick_extras "")
if(CORVALENT_SANITIZE)
  set(pradwick_extras NO_EXTRAS)
endif()
pybind11_add_module(pradwick MODULE ${pradwick_extras}
  ${CMAKE_CURRENT_SOURCE_DIR}/pradwick.cpp
  ${PROJECT_SOURCE_DIR}/src/cfgtext/pradwick.cpp
  ${PROJECT_SOURCE_DIR}/src/cfgtext/pradwick_loops.cpp
  ${PROJECT_SOURCE_DIR}/src/core/constants.cpp
  ${PROJECT_SOURCE_DIR}/src/support/pattern.cpp
  ${PROJECT_SOURCE_DIR}/src/support/csv.cpp
  ${PROJECT_SOURCE_DIR}/src/support/pyformat.cpp
  ${PROJECT_SOURCE_DIR}/src/support/text.cpp)
target_include_directories(pradwick PRIVATE ${PROJECT_SOURCE_DIR}/src)
# -fPIC last, after the Release build's -fno-pie, which would otherwise turn it off.
target_compile_options(pradwick PRIVATE -Wall -Wextra -fPIC)
target_link_libraries(pradwick PRIVATE PkgConfig::PCRE2 ZLIB::ZLIB)
set_target_properties(pradwick PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVALENT_PYTHON_DIR})
