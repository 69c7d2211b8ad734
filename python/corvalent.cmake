# corvalent: the main analysis entry `process` for Python callers. It links the whole
# analysis, position-independent (see cmake/PythonAreas.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/PythonAreas.cmake)
pybind11_add_module(corvalent_python MODULE NO_EXTRAS ${CMAKE_CURRENT_SOURCE_DIR}/corvalent_module.cpp)
target_include_directories(corvalent_python PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
corvalent_python_areas(corvalent_python driver)
# The program of the same name is the target "corvalent"; the module file is corvalent.*.so.
set_target_properties(corvalent_python PROPERTIES OUTPUT_NAME corvalent LIBRARY_OUTPUT_DIRECTORY ${CORVALENT_PYTHON_DIR})
