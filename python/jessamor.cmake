# jessamor: block graphs with cycle weights for an outside service. The module compiles
# its few library sources itself (graphs, the text classifier and the instruction tables it
# reads, architecture names) and links the support and storage areas position-independent.
include(${PROJECT_SOURCE_DIR}/cmake/PythonAreas.cmake)
pybind11_add_module(jessamor MODULE NO_EXTRAS
  ${CMAKE_CURRENT_SOURCE_DIR}/jessamor_module.cpp
  ${PROJECT_SOURCE_DIR}/src/cfgtext/jessamor.cpp
  ${PROJECT_SOURCE_DIR}/src/cfgtext/jessamor_table.cpp
  ${PROJECT_SOURCE_DIR}/src/cfgtext/jessamor_graphs.cpp
  ${PROJECT_SOURCE_DIR}/src/cfgtext/sabrek.cpp
  ${PROJECT_SOURCE_DIR}/src/core/insns.cpp
  ${PROJECT_SOURCE_DIR}/src/core/constants.cpp)
target_include_directories(jessamor PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
find_path(TSL_ORDERED_MAP_INCLUDE tsl/ordered_map.h REQUIRED)
target_include_directories(jessamor SYSTEM PRIVATE ${TSL_ORDERED_MAP_INCLUDE})
corvalent_python_areas(jessamor support storage)
set_target_properties(jessamor PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CORVALENT_PYTHON_DIR})
set(CORVALENT_PYTHON_EXECUTABLE ${Python_EXECUTABLE} CACHE INTERNAL "The Python that the modules are built for")
